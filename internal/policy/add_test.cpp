/*
 * Tests the helpers that add an owner's rules to a policy plan. It covers the shared "add" fixture
 * cases, JSON quoting of strings and lists, refusal of invalid UTF-8 before any plan text exists,
 * and how the owner's rule is found and its destinations merged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/policy/plan.hpp"
#include "internal/policy/plan_fixture.hpp"

namespace policy {
namespace {

using ::testing::HasSubstr;

TEST(PlanAdditions, Fixtures) {
  // Every case in the shared "add" fixture set goes through checkCase, whose expectations live
  // with the fixture.
  for (const auto& c : testing::planCases("add")) testing::checkCase(c);
}

TEST(PlanAdditions, QuotingWritesJSONEscapesOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\a\v\x1b\x1f", "\"\\u0007\\u000b\\u001b\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      // DEL, C1 controls, U+2028 and characters outside the BMP are valid in JSON strings.
      {"\x7f\xc2\x85\xe2\x80\xa8\xf0\x9f\x98\x80 caf\xc3\xa9",
       "\"\x7f\xc2\x85\xe2\x80\xa8\xf0\x9f\x98\x80 caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto q = jsonQuote(c.in);
    ASSERT_TRUE(q) << c.in;
    EXPECT_EQ(*q, c.out);
  }
  // jsonQuote rejects each of these byte strings with an error; jsonQuoteLossy still returns text
  // for them, and that text must hold no backslash at all.
  for (std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    auto q = jsonQuote(bad);
    ASSERT_FALSE(q) << ::testing::PrintToString(bad);
    EXPECT_THAT(q.error().message(), HasSubstr("isn't valid UTF-8, so Zantrobel won't write it into the policy"));
    EXPECT_EQ(jsonQuoteLossy(bad).find('\\'), std::string::npos);
  }
  // quoteList quotes each item as jsonQuote does and joins them with a comma and a space inside
  // brackets.
  EXPECT_EQ(*quoteList({"a", "b\tc"}), "[\"a\", \"b\\tc\"]");
  EXPECT_EQ(*quoteList({}), "[]");
  // Sentences keep Go's quoting.
  EXPECT_EQ(sayList({"a\ab"}), "[\"a\\ab\"]");
}

TEST(PlanAdditions, InvalidUTF8StopsThePlan) {
  const std::string policy =
      "{\"acls\": [{\"action\": \"accept\", \"src\": [\"autogroup:member\"], \"dst\": [\"autogroup:self:*\"]}]}";
  struct Case {
    Config cfg;
    std::string what;
  };
  // Each config puts invalid bytes in a different field (owner, tag owner, app name); the expected
  // message shows them as \x escapes, quoted for the first two.
  const std::vector<Case> cases = {
      {{.Owner = "ami\xffle@example.com", .Apps = {"notes"}}, "\"ami\\xffle@example.com\""},
      {{.TagOwner = "group:\xc3", .Owner = "amelie@example.com", .Apps = {"notes"}}, "\"group:\\xc3\""},
      {{.Owner = "amelie@example.com", .Apps = {"n\xe9"}}, "\\xe9"},
  };
  for (const auto& c : cases) {
    Planned p = Plan(policy, {}, c.cfg);
    ASSERT_TRUE(p.error) << p.text;
    // A UTF-8 failure is a plain error, not a Refusal, and it leaves the plan text empty.
    EXPECT_EQ(base::as<Refusal>(*p.error), nullptr);
    EXPECT_THAT(p.error->message(), HasSubstr(c.what));
    EXPECT_THAT(p.error->message(), HasSubstr("isn't valid UTF-8"));
    EXPECT_EQ(p.text, "");
  }
}

TEST(PlanAdditions, OwnerRuleGainsAppsInItsSection) {
  const Config cfg = Config{.Owner = "amelie@example.com"}.withDefaults();
  auto d = parseDoc("{\"acls\": [{\"src\": [\"amelie@example.com\"], \"dst\": [\"TAG:zantrobel-app-a:443,8443\"]}],"
                    " \"grants\": [{\"src\": [\"amelie@example.com\"], \"dst\": [\"tag:zantrobel-app-b\"], \"ip\": "
                    "[\"tcp:8443\", \"tcp:443\"]}]}");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(isOwnerRule(d->rules[0], cfg));  // the host's prefix is compared as written
  ASSERT_TRUE(isOwnRule(d->rules[1], cfg));
  EXPECT_EQ(ownerRuleAt(*d, cfg), 1);
  // The mixed-case second tag matches the destination already in the rule, so only the first tag
  // is added, appended after the existing entries.
  unionResult u = unionTags({"tag:zantrobel-app-a", "tag:Zantrobel-App-B"}, d->rules[1], cfg);
  EXPECT_EQ(u.added, std::vector<std::string>{"tag:zantrobel-app-a"});
  EXPECT_EQ(u.dst, (std::vector<std::string>{"tag:zantrobel-app-b", "tag:zantrobel-app-a"}));
  // ownerDst appends the ports only for an acls section, and allPorts appends ":*" only there;
  // grants keep the bare target.
  EXPECT_EQ(ownerDst("acls", "tag:x", cfg), "tag:x:443,8443");
  EXPECT_EQ(ownerDst("grants", "tag:x", cfg), "tag:x");
  EXPECT_EQ(allPorts("acls", "autogroup:member"), "autogroup:member:*");
  EXPECT_EQ(allPorts("grants", "autogroup:member"), "autogroup:member");
}

}  // namespace
}  // namespace policy
