/*
 * Tests the planner through Config normalisation, the Refusal text, Plan's outcomes on
 * hand-written policies, Equivalent's notion of meaning, and randomly generated policies. The
 * generated tests use policyGen, seeded so each seed gives the same text on every run. The untamed
 * mode checks that Plan never fails with an internal error and always proposes text that parses.
 * The tame mode feeds a round trip: share two apps, stop sharing one, then the other, and expect
 * the original bytes back. Fixture cases come from plan_fixture.hpp through readCase.
 */
#include "internal/policy/plan.hpp"

#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/policy/plan_fixture.hpp"

namespace policy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// "b" is in both Apps and Remove, so it stays only in Apps; the repeats of "a" and "d" collapse;
// the owner's login is kept exactly as given, capitals and all.
TEST(Config, WithDefaults) {
  Config c = Config{.Owner = "Amelie@example.com", .Apps = {"b", "a", "a", "c"}, .Remove = {"d", "b", "d", "e"}}
                 .withDefaults();
  EXPECT_EQ(c.Apps, (Strings{"a", "b", "c"}));
  EXPECT_EQ(c.Remove, (Strings{"d", "e"}));  // b stays shared
  EXPECT_EQ(c.TagOwner, "autogroup:admin");
  EXPECT_EQ(c.Port, DefaultPort);
  EXPECT_EQ(c.AdminPort, DefaultAdminPort);
  EXPECT_EQ(c.Owner, "Amelie@example.com");
  // Non-zero TagOwner, Port and AdminPort are kept rather than replaced by the defaults.
  Config given = Config{.TagOwner = "group:it", .Port = 8080, .AdminPort = 9090}.withDefaults();
  EXPECT_EQ(given.TagOwner, "group:it");
  EXPECT_EQ(given.Port, 8080);
  EXPECT_EQ(given.AdminPort, 9090);
}

// The first case has an empty suggestion, so no "Suggested manual edit:" block appears; the second
// shows a blank line before that block and the suggestion's trailing line breaks dropped.
TEST(Refusal, Text) {
  struct Case {
    Refusal r;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"one"}, ""}, "Zantrobel won't change this policy on its own:\n  - one"},
      {{{"one", "two"}, "  do this\n  then that\n\n"},
       "Zantrobel won't change this policy on its own:\n  - one\n  - two\n\nSuggested manual edit:\n  do this\n  then "
       "that"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Error(), c.text);
    base::Error e = refusalError(c.r);
    EXPECT_EQ(e.message(), c.text);
    // A Refusal wrapped in context by base::wrap must still be found by base::as, since callers
    // look for it under such wrappers.
    const Refusal* found = base::as<Refusal>(base::wrap("setup", e));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Reasons, c.r.Reasons);
  }
}

// Notes already shared for amelie: both tags owned by autogroup:admin, the owner's rule as grants
// rule 1 on 443 and 8443, the guest rule, and a person's rule reaching "*" on tcp:22, which is
// grants rule 3.
const std::string sharedNotes =
    "{\n"
    "\t\"tagOwners\": {\n"
    "\t\t\"tag:zantrobel-app-notes\": [\"autogroup:admin\"],\n"
    "\t\t\"tag:zantrobel-guest-notes\": [\"autogroup:admin\"],\n"
    "\t},\n"
    "\t\"grants\": [\n"
    "\t\t{\"src\": [\"amelie@example.com\"], \"dst\": [\"tag:zantrobel-app-notes\"], \"ip\": [\"tcp:443\", "
    "\"tcp:8443\"]},\n"
    "\t\t{\"src\": [\"tag:zantrobel-guest-notes\"], \"dst\": [\"tag:zantrobel-app-notes\"], \"ip\": [\"tcp:443\"]},\n"
    "\t\t{\"src\": [\"group:eng\"], \"dst\": [\"*\"], \"ip\": [\"tcp:22\"]},\n"
    "\t],\n"
    "}\n";

// The repeated "notes" collapses; nothing needs changing, so the text comes back unchanged with an
// empty diff, yet the report still names grants rule 3 as exposing guests because its destination
// "*" includes them.
TEST(Plan, NothingToDoStillReports) {
  Planned p = Plan(sharedNotes, {}, {.Owner = "amelie@example.com", .Apps = {"notes", "notes"}});
  ASSERT_FALSE(p.error) << p.error->message();
  EXPECT_EQ(p.text, sharedNotes);
  EXPECT_EQ(p.diff, "");
  EXPECT_FALSE(p.report.Changed());
  EXPECT_EQ(p.report.Exposed, Strings{"grants rule 3"});
  ASSERT_EQ(p.report.Notes.size(), 1u);
  EXPECT_THAT(p.report.Notes[0], StartsWith("grants rule 3 lets its source reach guest devices"));
}

// After withDefaults both configs are the same: a's {"b","a","a"} becomes {"a","b"}, and in b "a"
// is in both lists and so is only shared; the same config must give the same text and sentences.
TEST(Plan, AppsInAnyOrderPlanAlike) {
  const std::string text = "{\n\t\"acls\": [\n\t\t{\"action\": \"accept\", \"src\": [\"group:eng\"], \"dst\": "
                           "[\"tag:db:5432\"]},\n\t],\n}\n";
  Planned a = Plan(text, {}, {.Owner = "amelie@example.com", .Apps = {"b", "a", "a"}});
  Planned b = Plan(text, {}, {.Owner = "amelie@example.com", .Apps = {"a", "b"}, .Remove = {"a"}});
  ASSERT_FALSE(a.error) << a.error->message();
  ASSERT_FALSE(b.error) << b.error->message();
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.report.Changes, b.report.Changes);
  EXPECT_THAT(a.diff, StartsWith("--- current policy\n+++ proposed policy\n@@ -1,"));
}

TEST(Plan, Failures) {
  // Sharing an app without an owner is a plain error, raised before the policy is read.
  Planned noOwner = Plan("{}", {}, {.Apps = {"notes"}});
  ASSERT_TRUE(noOwner.error);
  EXPECT_EQ(noOwner.error->message(), "sharing apps needs their owner's login");

  // A policy whose "acls" isn't a list is a plain error, not a Refusal.
  Planned unreadable = Plan("{\"acls\": 1}", {}, {});
  ASSERT_TRUE(unreadable.error);
  EXPECT_EQ(unreadable.error->message(), "\"acls\" must be a list");
  EXPECT_EQ(base::as<Refusal>(*unreadable.error), nullptr);

  // A rule of the person's names the removed app's tag: only the app tag is still used.
  std::string used = sharedNotes;
  // Replaces the three bytes "*" in the tcp:22 rule with the app tag, so a rule the planner
  // doesn't manage still uses it.
  used.replace(used.find("\"*\"], \"ip\": [\"tcp:22\"]"), 3, "\"tag:zantrobel-app-notes\"");
  Planned p = Plan(used, {}, {.Owner = "amelie@example.com", .Remove = {"notes"}});
  ASSERT_TRUE(p.error);
  const Refusal* r = base::as<Refusal>(*p.error);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(
      r->Reasons,
      Strings{"tag:zantrobel-app-notes would go, but the policy still uses it outside the rules Zantrobel manages"});
  EXPECT_EQ(r->Suggestion, "  Remove those uses in the admin console (Access controls), then run the command again.");
  // The failed plan still reports the removal step's one change sentence, while its text stays
  // empty.
  EXPECT_EQ(p.report.Changes.size(), 1u);  // the full report comes with it
  EXPECT_EQ(p.text, "");
}

TEST(Plan, ShareThenRemoveGivesBackTheBytes) {
  // share-first-app's config shares notes; stopping sharing must give back the original policy
  // byte for byte.
  auto c = testing::readCase(std::string(POLICY_TESTDATA) + "/add/share-first-app.txtar");
  const std::string original = c.at("policy");
  Planned shared = Plan(original, {}, c.cfg);
  ASSERT_FALSE(shared.error) << shared.error->message();
  Planned removed = Plan(shared.text, {}, {.Owner = "amelie@example.com", .Remove = {"notes"}});
  ASSERT_FALSE(removed.error) << removed.error->message();
  EXPECT_EQ(removed.text, original);
  // One sentence covers both tags, the guest rule between them, and the tag taken out of the
  // owner's rule, grants rule 1.
  EXPECT_EQ(
      removed.report.Changes,
      Strings{"Stop sharing notes: remove tag:zantrobel-app-notes and tag:zantrobel-guest-notes, the rule between "
              "them, and tag:zantrobel-app-notes from grants rule 1."});
}

TEST(Equivalent, ByMeaning) {
  const std::string base = R"({"acls": [{"src": ["a", "b"], "dst": ["*:*"]}], "n": 1, "o": {"x": true, "y": null}})";
  struct Case {
    std::string other;
    bool same;
  };
  // In order: the same text; comments and trailing commas; members reordered with 1.0; 1e0; then
  // what differs: src order, another number, a string "1", a missing member (null isn't absence),
  // a renamed member, and -1.
  const std::vector<Case> cases = {
      {base, true},
      {"// c\n{\"acls\": [{\"src\": [\"a\", /* x */ \"b\"], \"dst\": [\"*:*\"],},], \"n\": 1, \"o\": {\"x\": true, "
       "\"y\": null}}",
       true},
      {R"({"o": {"y": null, "x": true}, "n": 1.0, "acls": [{"dst": ["*:*"], "src": ["a", "b"]}]})", true},
      {R"({"acls": [{"src": ["a", "b"], "dst": ["*:*"]}], "n": 1e0, "o": {"x": true, "y": null}})", true},
      {R"({"acls": [{"src": ["b", "a"], "dst": ["*:*"]}], "n": 1, "o": {"x": true, "y": null}})", false},
      {R"({"acls": [{"src": ["a", "b"], "dst": ["*:*"]}], "n": 2, "o": {"x": true, "y": null}})", false},
      {R"({"acls": [{"src": ["a", "b"], "dst": ["*:*"]}], "n": "1", "o": {"x": true, "y": null}})", false},
      {R"({"acls": [{"src": ["a", "b"], "dst": ["*:*"]}], "n": 1, "o": {"x": true}})", false},
      {R"({"acls": [{"src": ["a", "b"], "dst": ["*:*"]}], "n": 1, "o": {"x": true, "z": null}})", false},
      {R"({"acls": [{"src": ["a", "b"], "dst": ["*:*"]}], "n": -1, "o": {"x": true, "y": null}})", false},
  };
  for (const auto& c : cases) {
    auto e = Equivalent(base, c.other);
    ASSERT_TRUE(e) << c.other << ": " << e.error().message();
    EXPECT_EQ(*e, c.same) << c.other;
  }
  // Unparsable text on either side gives an error result, not false.
  EXPECT_FALSE(Equivalent(base, "{\"acls\": [}"));
  EXPECT_FALSE(Equivalent("{", base));
}

// --- generated policies ---------------------------------------------------------------------------

// Random policies in many formattings. With `tame`, every one is multi-line, holds "acls" or a
// non-empty "grants", and nothing the planner would refuse, narrow or recognise as its own.
class policyGen {
 public:
  // The seed alone fixes rng_, so the same seed and tame flag give the same sequence of texts.
  policyGen(uint32_t seed, bool tame) : rng_(seed), tame_(tame) {}

  std::string text() {
    // The indentation unit, the trailing comma and the one-line layout are chosen once per text;
    // one line is only possible untamed, one time in ten.
    unit_ = pick<std::string>({"\t", "  ", "    "});
    trailing_ = coin();
    oneLine_ = !tame_ && chance(10);
    std::vector<std::string> members;
    if (coin())
      members.push_back(member("groups", object({entry("group:eng", "[\"ana@corp.example\", \"bo@corp.example\"]")})));
    if (coin())
      members.push_back(member("hosts", object({entry("lab", "\"10.20.0.0/16\""), entry("db", "\"192.168.1.9\"")})));
    if (coin()) {
      std::vector<std::string> tags = {entry("tag:server", "[\"group:eng\"]"),
                                       entry("tag:ci", "[\"autogroup:admin\"]")};
      // Untamed tag owners sometimes carry the planner's own tag names, once in mixed case, or
      // owned by group:eng instead of autogroup:admin.
      if (!tame_ && coin())
        tags.push_back(
            entry(pick<std::string>({"tag:zantrobel-app-a", "Tag:Zantrobel-Guest-B"}), "[\"autogroup:admin\"]"));
      if (!tame_ && chance(10)) tags.push_back(entry("tag:zantrobel-app-b", "[\"group:eng\"]"));
      members.push_back(member("tagOwners", object(tags)));
    }
    // At least one of "acls" and "grants" is always present: grants is forced when acls is not.
    const bool acls = coin(), grants = !acls || coin();
    if (acls) members.push_back(member("acls", list(rules(true))));
    if (grants) {
      auto g = rules(false);
      // rules can return none, so tame mode adds one grant to keep "grants" non-empty.
      if (g.empty() && tame_) g.push_back(grantRule());
      members.push_back(member("grants", list(g)));
    }
    if (coin())
      members.push_back(member("ssh", list({"{\"action\": \"check\", \"src\": [\"autogroup:member\"], \"dst\": "
                                            "[\"autogroup:self\"], \"users\": [\"root\"]}"})));
    if (chance(30))
      members.push_back(member("nodeAttrs", list({"{\"target\": [\"autogroup:member\"], \"attr\": [\"funnel\"]}"})));
    // Shuffled so the planner meets the top-level members in any order.
    std::shuffle(members.begin(), members.end(), rng_);
    std::string head = coin() ? "// The tailnet's policy.\n" : "";
    // One-line texts end with a line break only half the time; multi-line texts put the closing
    // brace on its own line and always end with one.
    if (oneLine_) return head + "{" + join(members, ", ") + "}" + (coin() ? "\n" : "");
    return head + "{" + lines(members, unit_) + "\n}\n";
  }

 private:
  template <class T>
  T pick(const std::vector<T>& v) {
    // Uniform over the indices 0 to size-1.
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  bool coin() { return chance(50); }
  // Draws 0 to 99 and is true below percent, so chance(50) holds half the time and chance(10) one
  // time in ten.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  static std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? std::string(sep) : "") + v[i];
    return out;
  }
  // Items one per line at ind, with the file's trailing comma and now and then a comment.
  std::string lines(const std::vector<std::string>& items, const std::string& ind) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      // One item in five gets a comment line above it at the same indentation.
      if (chance(20))
        out += "\n" + ind + "// " + pick<std::string>({"kept by hand", "see the wiki", "Zantrobel: not ours"});
      out += "\n" + ind + items[i];
      // A comma follows every item but the last, and the last too when the text uses trailing
      // commas; an end-of-line comment then comes after that comma.
      if (i + 1 < items.size() || trailing_) out += ",";
      if (chance(15)) out += " // why";
    }
    return out;
  }
  std::string member(const std::string& name, const std::string& value) { return "\"" + name + "\": " + value; }
  std::string entry(const std::string& name, const std::string& value) { return "\"" + name + "\": " + value; }
  // An object or list at the second level: one line, or one item per line.
  std::string object(const std::vector<std::string>& items) {
    // Nested objects and lists sit at two units, with their closing bracket at one unit.
    if (oneLine_ || chance(25)) return "{" + join(items, ", ") + "}";
    return "{" + lines(items, unit_ + unit_) + "\n" + unit_ + "}";
  }
  std::string list(const std::vector<std::string>& items) {
    // An empty list is always written "[]", whatever the layout.
    if (items.empty()) return "[]";
    if (oneLine_ || chance(20)) return "[" + join(items, ", ") + "]";
    return "[" + lines(items, unit_ + unit_) + "\n" + unit_ + "]";
  }
  std::string aclRule() {
    // Untamed, 15% of rules take shapes tame mode keeps out: allow-all rules, rules using the
    // planner's tags and owner, a deny, and an unknown autogroup.
    if (!tame_ && chance(15))
      return pick<std::string>({
          R"({"action": "accept", "src": ["*"], "dst": ["*:*"]})",
          R"({"action": "accept", "src": ["*"], "dst": ["tag:server:22"]})",
          R"({"action": "accept", "src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a:443"]})",
          R"({"action": "accept", "src": ["amelie@example.com"], "dst": ["tag:zantrobel-app-a:443,8443"]})",
          R"({"action": "deny", "src": ["group:eng"], "dst": ["tag:server:22"]})",
          R"({"action": "accept", "src": ["autogroup:foo"], "dst": ["tag:server:22"]})",
      });
    // The doubled braces are fmt's escapes for literal braces in the rule's JSON.
    return fmt::format(
        R"({{"action": "accept", "src": ["{}"], "dst": ["{}"]}})",
        pick<std::string>({"group:eng", "ana@corp.example", "autogroup:member", "tag:server", "10.0.0.0/8"}),
        pick<std::string>({"tag:server:22", "autogroup:self:*", "lab:*", "db:5432", "tag:ci:443,8443"}));
  }
  std::string grantRule() {
    if (!tame_ && chance(15))
      return pick<std::string>({
          R"({"src": ["*"], "dst": ["*"], "ip": ["*"]})",
          R"({"src": ["*"], "dst": ["*"]})",
          R"({"src": ["tag:zantrobel-guest-b"], "dst": ["tag:zantrobel-app-b"], "ip": ["tcp:443"]})",
          R"({"src": ["Amelie@example.com"], "dst": ["tag:zantrobel-app-b", "tag:zantrobel-app-a"], "ip": ["tcp:8443", "tcp:443"]})",
          R"({"src": ["jon@example.com"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443", "tcp:8443"]})",
          R"({"src": ["amelie@example.com"], "dst": ["tag:zantrobel-app-a" /* c */], "ip": ["tcp:443", "tcp:8443"]})",
      });
    return fmt::format(R"({{"src": ["{}"], "dst": ["{}"], "ip": ["{}"]}})",
                       pick<std::string>({"group:eng", "ana@corp.example", "autogroup:member", "tag:ci"}),
                       pick<std::string>({"tag:server", "autogroup:self", "lab", "192.168.0.0/16"}),
                       pick<std::string>({"tcp:22", "*", "tcp:443"}));
  }
  std::vector<std::string> rules(bool acls) {
    std::vector<std::string> out;
    // From 0 to 4 rules, so an acls list may be empty.
    int n = std::uniform_int_distribution<int>(0, 4)(rng_);
    for (int i = 0; i < n; ++i) out.push_back(acls ? aclRule() : grantRule());
    return out;
  }

  std::mt19937 rng_;
  bool tame_;
  std::string unit_;
  bool trailing_ = true;
  bool oneLine_ = false;
};

TEST(GeneratedPolicies, PlanNeverDisagreesWithItself) {
  const std::vector<std::string> slugs = {"a", "b", "c"};
  int planned = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    policyGen gen(seed, false);
    const std::string text = gen.text();
    // A second generator with the same seed picks the config: no owner one time in four; each slug
    // shared one time in three, otherwise removed half the time.
    std::mt19937 rng(seed);
    Config cfg{.Owner = rng() % 4 == 0 ? "" : "amelie@example.com"};
    for (const auto& s : slugs) {
      if (rng() % 3 == 0)
        cfg.Apps.push_back(s);
      else if (rng() % 2 == 0)
        cfg.Remove.push_back(s);
    }
    Planned p = Plan(text, {}, cfg);
    // Refusals and plain errors are accepted here; only a message containing "internal error"
    // fails the test.
    if (p.error) {
      EXPECT_THAT(p.error->message(), ::testing::Not(HasSubstr("internal error"))) << text;
      continue;
    }
    ++planned;
    // Every proposal must still parse as HuJSON.
    EXPECT_TRUE(hujson::parse(p.text)) << p.text;
  }
  // More than 50 of the 300 seeds must plan without an error.
  EXPECT_GT(planned, 50);  // the generator isn't refused all the time
}

TEST(GeneratedPolicies, ShareThenRemoveGivesBackTheBytes) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    policyGen gen(seed, true);
    const std::string text = gen.text();
    // Every tame text lacks both apps, so sharing notes and photos must change something.
    Planned shared = Plan(text, {}, {.Owner = "amelie@example.com", .Apps = {"notes", "photos"}});
    ASSERT_FALSE(shared.error) << shared.error->message() << "\n" << text;
    ASSERT_TRUE(shared.report.Changed());
    Planned one = Plan(shared.text, {}, {.Owner = "amelie@example.com", .Apps = {"photos"}, .Remove = {"notes"}});
    ASSERT_FALSE(one.error) << one.error->message() << "\n" << shared.text;
    Planned none = Plan(one.text, {}, {.Owner = "amelie@example.com", .Remove = {"photos"}});
    ASSERT_FALSE(none.error) << none.error->message() << "\n" << one.text;
    // After sharing both apps and then removing them one at a time, the text must be byte for byte
    // the generated one.
    EXPECT_EQ(none.text, text) << "shared:\n" << shared.text << "\none left:\n" << one.text;
  }
}

}  // namespace
}  // namespace policy
