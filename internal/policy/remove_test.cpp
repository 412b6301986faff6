/*
 * Runs planRemovals against the shared "remove" fixture cases, checks the rule recognisers on
 * one-rule policies, and checks rewriteDst's replacement text and its refusals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/policy/plan.hpp"
#include "internal/policy/plan_fixture.hpp"

namespace policy {
namespace {

TEST(PlanRemovals, Fixtures) {
  for (const auto& c : testing::planCases("remove")) testing::checkCase(c);
}

// A parse failure or an empty policy is reported and yields a default rule, so the checks fail
// instead of crashing.
rule firstRule(const std::string& text) {
  auto d = parseDoc(text);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error().message());
  return d && !d->rules.empty() ? d->rules[0] : rule{};
}

TEST(PlanRemovals, Recognisers) {
  // The cases rely on withDefaults giving Port 443 and AdminPort 8443, the ports the rule texts
  // use.
  const Config cfg = Config{.Owner = "amelie@example.com"}.withDefaults();
  struct Case {
    std::string rule;
    std::optional<std::string> guestSlug;
    // ownerShaped is the expected isOwnerRule result, and own is the expected isOwnRule result.
    bool ownerShaped, own;
  };
  auto grant = [](const std::string& body) { return "{\"grants\": [" + body + "]}"; };
  auto acl = [](const std::string& body) { return "{\"acls\": [" + body + "]}"; };
  // The first eight cases vary a guest rule. Only the first, which lists TCP 443 in all three
  // spellings, is recognised; a udp entry, a missing ip, another app, "Tag:" in capitals, a second
  // source, an acls udp protocol and a second acls port each break it. The rest vary an owner
  // rule: capitals in the owner still match, and another user is shaped but not own. One port, a
  // non-app destination, a "user:" prefix, an explicit tcp protocol, reversed acls ports or no
  // destination each break the shape.
  const std::vector<Case> cases = {
      {grant(
           R"({"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a"], "ip": ["443", "tcp:443", "6:443"]})"),
       "a", false, false},
      {grant(R"({"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443", "udp:443"]})"),
       {},
       false,
       false},
      {grant(R"({"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a"]})"), {}, false, false},
      {grant(R"({"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-b"], "ip": ["tcp:443"]})"),
       {},
       false,
       false},
      {grant(R"({"src": ["Tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443"]})"),
       {},
       false,
       false},
      {grant(R"({"src": ["tag:zantrobel-guest-a", "tag:x"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443"]})"),
       {},
       false,
       false},
      {acl(R"({"src": ["tag:zantrobel-guest-a"], "proto": "udp", "dst": ["tag:zantrobel-app-a:443"]})"),
       {},
       false,
       false},
      {acl(R"({"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a:443,8443"]})"), {}, false, false},
      {grant(
           R"({"src": ["Amelie@example.com"], "dst": ["tag:zantrobel-app-a", "tag:zantrobel-app-b"], "ip": ["tcp:8443", "tcp:443"]})"),
       {},
       true,
       true},
      {grant(R"({"src": ["jon@example.com"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443", "tcp:8443"]})"),
       {},
       true,
       false},
      {grant(R"({"src": ["amelie@example.com"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443"]})"),
       {},
       false,
       false},
      {grant(
           R"({"src": ["amelie@example.com"], "dst": ["tag:zantrobel-app-a", "tag:db"], "ip": ["tcp:443", "tcp:8443"]})"),
       {},
       false,
       false},
      {grant(R"({"src": ["user:amelie@example.com"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443", "tcp:8443"]})"),
       {},
       false,
       false},
      {acl(R"({"src": ["amelie@example.com"], "dst": ["tag:zantrobel-app-a:443,8443"]})"), {}, true, true},
      {acl(R"({"src": ["amelie@example.com"], "proto": "tcp", "dst": ["tag:zantrobel-app-a:443,8443"]})"),
       {},
       false,
       false},
      {acl(R"({"src": ["amelie@example.com"], "dst": ["tag:zantrobel-app-a:8443,443"]})"), {}, false, false},
      {acl(R"({"src": ["amelie@example.com"], "dst": []})"), {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    rule r = firstRule(c.rule);
    EXPECT_EQ(guestRuleSlug(r, cfg), c.guestSlug);
    EXPECT_EQ(isOwnerRule(r, cfg), c.ownerShaped);
    EXPECT_EQ(isOwnRule(r, cfg), c.own);
    // With no owner configured, no rule counts as the owner's, whatever its shape.
    EXPECT_FALSE(isOwnRule(r, Config{}.withDefaults()));  // no owner, no own rule
  }
  // A prefixed principal isn't a user even with an '@', and neither is text without one.
  EXPECT_TRUE(isUser("a@b"));
  EXPECT_FALSE(isUser("group:a@b"));
  EXPECT_FALSE(isUser("ab"));
}

TEST(PlanRemovals, RewriteDst) {
  // The three rules have a multi-line destination list, a list with a comment inside it, and no
  // destination list.
  auto d = parseDoc("{\"grants\": [\n"
                    "  {\"src\": [\"a@b\"], \"dst\": [\n    \"tag:x\",\n    \"tag:y\"\n  ], \"ip\": [\"*\"]},\n"
                    "  {\"src\": [\"a@b\"], \"dst\": [\"tag:x\" /* mine */], \"ip\": [\"*\"]},\n"
                    "  {\"src\": [\"a@b\"], \"ip\": [\"*\"]},\n"
                    "]}");
  ASSERT_TRUE(d) << d.error().message();
  // The replacement is escaped as JSON, and pos and del cover the whole multi-line list from '['
  // to ']'.
  auto e = rewriteDst(*d, {"tag:x", "q\"\t"}, d->rules[0]);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->text, "[\"tag:x\", \"q\\\"\\t\"]");
  EXPECT_EQ(d->src.substr(e->pos, e->del), "[\n    \"tag:x\",\n    \"tag:y\"\n  ]");

  // A comment inside the list refuses with one reason, plus a suggestion holding the full list to
  // set by hand; labels count from 1, so the second rule is "grants rule 2".
  auto comments = rewriteDst(*d, {"tag:x", "tag:\a"}, d->rules[1]);
  ASSERT_FALSE(comments);
  const Refusal* r = base::as<Refusal>(comments.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Reasons,
            std::vector<std::string>{
                "the destination list of grants rule 2 has comments inside, so Zantrobel won't rewrite it"});
  // The list is for the policy, so it is written with JSON escapes.
  EXPECT_EQ(
      r->Suggestion,
      "  Set the destination of grants rule 2 to [\"tag:x\", \"tag:\\u0007\"] by hand, then run the command again.");

  // A rule with no destination list doesn't have exactly one, and the refusal's message puts each
  // reason on a "  - " line under a fixed heading.
  auto none = rewriteDst(*d, {"tag:x"}, d->rules[2]);
  ASSERT_FALSE(none);
  ASSERT_NE(base::as<Refusal>(none.error()), nullptr);
  EXPECT_EQ(none.error().message(), "Zantrobel won't change this policy on its own:\n  - grants rule 3 has more than "
                                    "one destination list, so Zantrobel can't rewrite it");
}

}  // namespace
}  // namespace policy
