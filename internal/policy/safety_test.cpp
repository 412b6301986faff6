/*
 * Tests for the guest-safety analysis, one table per entry point: tag-owner, node-attribute, App
 * Connector and auto-approver hazards; the judgement of every rule; what narrowing an allow-all
 * rule would cut off, with the manual edit; and the check of a backup before restore. Each case
 * parses a policy text with read, runs the function with the default Config and compares whole
 * reason lists, so wording, order and count all matter. Devices are given as a name, their tags
 * and their advertised routes.
 */
#include "internal/policy/safety.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace policy {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Parses policy text. On a parse failure it records a non-fatal failure naming the text and the
// parser's message, then returns an empty doc, so the loop goes on and the case also fails on its
// comparison.
doc read(const std::string& text) {
  auto d = parseDoc(text);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error().message());
  return d ? std::move(*d) : doc{};
}

// Config with every default filled in. Every case uses it except the one that sets its own tag
// owner.
const Config defaults = Config{}.withDefaults();

// Each case pairs a policy with the exact reasons expected; an empty list means no hazard. The
// cases expect an owner list with an outside group to be flagged; a mixed-case duplicate key to be
// reported in the same reason as the lowercase key; only the unsafe attrs of a nodeAttrs entry to
// be named ("funnel", not "nextdns:abc"); and a tag that owns only itself to pass.
TEST(Safety, Hazards) {
  struct Case {
    std::string policy;
    Strings want;
  };
  const std::vector<Case> cases = {
      {R"({"tagOwners": {"tag:zantrobel-app-a": ["autogroup:admin", "group:eng"]}})",
       {"tagOwners lets \"autogroup:admin\", \"group:eng\" apply tag:zantrobel-app-a, so they could tag a device as "
        "that "
        "app's node and receive its guests; set its owners to [\"autogroup:admin\"]"}},
      {R"({"tagOwners": {"tag:zantrobel-guest-a": ["group:eng"], "Tag:Zantrobel-Guest-A": ["autogroup:admin"]}})",
       {"tagOwners lets \"group:eng\", \"autogroup:admin\" apply tag:zantrobel-guest-a, so they could tag a device as "
        "a "
        "guest of that app; tagOwners also lists it as \"Tag:Zantrobel-Guest-A\"; list it once, in lowercase, with the "
        "owners [\"autogroup:admin\"]"}},
      {R"({"tagOwners": {"tag:zantrobel-guest-a": ["autogroup:owner"], "tag:zantrobel-app-a": []}})", {}},
      {R"({"tagOwners": {"tag:server": ["autogroup:tagged", "group:eng"]}})",
       {"tagOwners lets \"autogroup:tagged\" apply tag:server, and a device can take on the tags its own tags own, so "
        "a "
        "guest device could become tag:server; remove \"autogroup:tagged\" from its owners"}},
      {R"({"tagOwners": {"tag:server": ["group:eng"], "tag:ci": ["tag:ci"]}})", {}},
      {R"({"nodeAttrs": [{"target": ["*"], "attr": ["funnel", "nextdns:abc"]}]})",
       {"nodeAttrs entry 1 gives [\"funnel\"] to \"*\", which may include guest devices; change its target to "
        "autogroup:member, or the users, groups and tags that need it"}},
      {R"({"nodeAttrs": [{"target": ["*"], "attr": ["nextdns:abc", "randomize-client-port", "disable-captive-portal-detection"]},
                         {"target": ["autogroup:member"], "attr": ["funnel"]}]})",
       {}},
      {R"({"nodeAttrs": [{"target": ["autogroup:tagged"], "app": {"tailscale.com/app-connectors": [{"connectors": ["*", "tag:c"]}]}}]})",
       {"nodeAttrs entry 1 runs App Connectors on \"*\", which may include guest devices, so a guest device could "
        "carry "
        "your traffic to those domains; list only the tags of your own connectors there"}},
      {R"({"autoApprovers": {"routes": {"10.0.0.0/8": ["100.64.0.5", "group:eng"]}, "exitNode": ["group:eng"]}})",
       {"autoApprovers.routes[\"10.0.0.0/8\"] lists \"100.64.0.5\", which may include guest devices, so a guest device "
        "could have what it advertises (routes, an exit node) approved automatically and carry your traffic; list only "
        "the "
        "users, groups or tags of your own devices there"}},
  };
  // The whole vector is compared, and the policy text is printed on failure to show which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(hazards(read(c.policy), defaults), c.want) << c.policy;
  // The Config's own tag owner is no hazard.
  Config it = Config{.TagOwner = "group:it"}.withDefaults();
  // withDefaults keeps every other field at its default, so only TagOwner differs from defaults,
  // and "group:it" passes as an owner of the app tag.
  EXPECT_EQ(hazards(read(R"({"tagOwners": {"tag:zantrobel-app-a": ["group:it"]}})"), it), Strings{});
}

// Checks the reasons and the number of rules from "*" recorded for narrowing. Cases written with
// two fields leave narrows value-initialised to 0.
TEST(Safety, RuleJudgement) {
  struct Case {
    std::string policy;
    Strings reasons;
    size_t narrows;
  };
  const std::vector<Case> cases = {
      {R"({"acls": [{"action": "deny", "src": ["group:eng"], "dst": ["*:*"]}]})",
       {"acls rule 1 has action \"deny\", which this planner doesn't know"},
       0},
      {R"({"acls": [{"action": "Accept", "src": ["group:eng"], "dst": ["*:*"]}]})", {}, 0},
      {R"({"grants": [{"src": ["group:eng", "autogroup:foo"], "dst": ["*"]}]})",
       {"grants rule 1 has the source \"autogroup:foo\", and Zantrobel can't tell whether that includes guest devices"},
       0},
      {R"({"grants": [{"src": ["autogroup:tagged", "autogroup:foo", "*"], "dst": ["*"]}]})",
       {"grants rule 1 has the source \"autogroup:foo\", and Zantrobel can't tell whether that includes guest devices"},
       0},
      {R"({"grants": [{"src": ["autogroup:tagged"], "dst": ["tag:db"], "ip": ["tcp:5432"]}]})",
       {"grants rule 1 lets \"autogroup:tagged\" reach [\"tag:db\"] (ip tcp:5432); a guest device may reach only its "
        "own "
        "app's node, on port 443"}},
      {R"({"acls": [{"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a:443"]}]})", {}, 0},
      {R"({"acls": [{"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a:80"]}]})",
       {"acls rule 1 lets \"tag:zantrobel-guest-a\" reach [\"tag:zantrobel-app-a:80\"]; a guest device may reach only "
        "its "
        "own app's node, on port 443"}},
      {R"({"acls": [{"src": ["*"], "dst": ["*:*"]}], "grants": [{"src": ["*"], "dst": ["*"]}]})", {}, 2},
      {R"({"acls": [{"src": ["*", "group:eng"], "dst": ["db:5432"]}]})",
       {"acls rule 1 lets [\"*\", \"group:eng\"] reach [\"db:5432\"], guest devices included; Zantrobel narrows on its "
        "own "
        "only a rule that lets everything reach everything"},
       1},
  };
  // For each policy, an action spelled "Accept" gives no reason, so the expected case of the
  // action is not significant. A rule whose sources include an unknown autogroup gives only that
  // reason and records no narrowing, even when "*" is also a source. The last case counts one
  // narrowing along with its reason.
  for (const auto& c : cases) {
    doc d = read(c.policy);
    judgement j = judgeRules(d, defaults);
    EXPECT_EQ(j.reasons, c.reasons) << c.policy;
    EXPECT_EQ(j.narrows.size(), c.narrows) << c.policy;
  }
}

// One allow-all acls rule plus two tag-sourced rules. Rule 3 also names the connector's own app
// tag, which must not appear among the other tags.
TEST(Safety, WhatNarrowingWouldCutOff) {
  doc d = read(R"({"acls": [{"src": ["*"], "dst": ["*:*"]}, {"src": ["tag:ci"], "dst": ["tag:db:22"]},
                            {"src": ["tag:zantrobel-app-a", "tag:x", "tag:y"], "dst": ["tag:db:22"]}]})");
  // A guest's device names itself: its name reaches the terminal clipped, without control characters.
  const std::string hostile = "evil\x1b[2J\nname" + std::string(100, 'x');
  const std::vector<Device> devices = {
      {"router", {}, {"10.0.0.0/8", "192.168.0.0/16"}}, {hostile, {"tag:zantrobel-guest-a"}, {"0.0.0.0/0"}},
      {"db", {"tag:db", "tag:zantrobel-app-a"}, {}},    {"db", {"tag:db"}, {"10.0.0.0/8"}},
      {"plain", {"tag:zantrobel-app-b"}, {}},
  };
  otherTagsResult t = otherTags(d, devices);
  // Duplicate names are kept here; one db qualifies through tag:db even though it also carries an
  // app tag.
  EXPECT_EQ(t.devices, (Strings{"db", "db"}));
  EXPECT_EQ(t.rules, (Strings{"acls rule 2", "acls rule 3"}));
  EXPECT_EQ(t.tags, (Strings{"tag:ci", "tag:db", "tag:x"}));
  routesResult r = routes(devices);
  EXPECT_EQ(r.subnets, (Strings{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(r.routers, (Strings{"db", "router"}));
  // The exit-node name comes back raw here. Clipping happens only when it is put into a reason.
  EXPECT_EQ(r.exitNodes, Strings{hostile});

  judgement j = judgeRules(d, defaults);
  ASSERT_EQ(j.narrows.size(), 1u);
  Strings reasons = narrowingBlockers(d, devices, j.narrows);
  EXPECT_TRUE(j.narrows[0].blocked);
  // Worked example: "evil\x1b[2J\nname" plus 100 x is 113 characters. Each control character
  // becomes a space, giving "evil [2J name" (13) plus the x's. The result is cut to 80 characters
  // (13 + 67) and "..." is appended.
  const std::string clipped = "evil [2J name" + std::string(67, 'x') + "...";
  EXPECT_EQ(reasons,
            Strings{"acls rule 1 lets [\"*\"] reach [\"*:*\"], guest devices included; narrowing it to "
                    "autogroup:member reaching autogroup:member would also cut off tagged devices (db, db) and "
                    "rules that use tags as a source (acls rule 2, acls rule 3) and subnet routes (advertised by "
                    "db, router) and exit nodes (" +
                    clipped + ")"});
  // With rules true, the source becomes autogroup:member plus the other tags. The destination
  // gives each of those ":*", then each subnet, then autogroup:internet, because an exit node
  // exists.
  EXPECT_EQ(suggestion(d, devices, j.narrows, true),
            "  In the admin console (Access controls), change acls rule 1:\n"
            "    source: replace \"*\" with [\"autogroup:member\", \"tag:ci\", \"tag:db\", \"tag:x\"]\n"
            "    destination: [\"autogroup:member:*\", \"tag:ci:*\", \"tag:db:*\", \"tag:x:*\", \"10.0.0.0/8:*\", "
            "\"192.168.0.0/16:*\", \"autogroup:internet:*\"]\n"
            "  so your own devices, tagged devices and routes keep their access and guest devices get none.\n"
            "  If a rule above lets guest devices or unknown sources reach more, remove or narrow it.\n"
            "  Then run the same zantrobel command again.");

  // Nothing in the way: not blocked, and no suggestion lines for it.
  doc open = read(R"({"grants": [{"src": ["*"], "dst": ["*"], "ip": ["*"]}]})");
  judgement o = judgeRules(open, defaults);
  // Only a guest device exists, so nothing would be cut off and the record stays unblocked.
  EXPECT_EQ(narrowingBlockers(open, {{"phone", {"tag:zantrobel-guest-a"}, {}}}, o.narrows), Strings{});
  EXPECT_FALSE(o.narrows[0].blocked);
  // With no blockers and rules false, only the short two-line text remains.
  EXPECT_EQ(
      suggestion(open, {}, o.narrows, false),
      "  Make the changes above in the admin console (Access controls).\n  Then run the same zantrobel command again.");
}

// A case passes when reasons is empty. Otherwise it must give a Refusal with exactly those reasons
// and the fixed suggestion. Restore reasons end at "guest devices included", without the narrowing
// tail the planner adds.
TEST(Safety, CheckRestore) {
  const std::string allowAll = R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})";
  const std::string guestRule443 =
      R"({"grants": [{"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:443"]}]})";
  const std::string guestRule8080 =
      R"({"grants": [{"src": ["tag:zantrobel-guest-a"], "dst": ["tag:zantrobel-app-a"], "ip": ["tcp:8080"]}]})";
  const std::vector<Device> guestDevice = {{"phone", {"tag:zantrobel-guest-a"}, {}}};
  struct Case {
    std::string backup;
    std::vector<Device> devices;
    Strings keyTags;
    Strings reasons;  // empty: it passes
  };
  // Case 2 passes: its only key tag is a mixed-case spelling, which isn't treated as a guest tag
  // here, and the device is not a guest. Case 4 fails through an open key for another app alone,
  // with no guest device present. The last case lists hazards first, then the unknown action, then
  // rule 2's guest-capable sources; group:eng is dropped from that list.
  const std::vector<Case> cases = {
      {allowAll, {}, {}, {}},
      {allowAll, {{"db", {"tag:db"}, {"0.0.0.0/0"}}}, {"Tag:Zantrobel-Guest-A"}, {}},
      {allowAll, guestDevice, {}, {"acls rule 1 lets \"*\" reach [\"*:*\"], guest devices included"}},
      {allowAll, {}, {"tag:zantrobel-guest-b"}, {"acls rule 1 lets \"*\" reach [\"*:*\"], guest devices included"}},
      {guestRule443, guestDevice, {}, {}},
      {guestRule8080,
       guestDevice,
       {},
       {"grants rule 1 lets \"tag:zantrobel-guest-a\" reach [\"tag:zantrobel-app-a\"] (ip tcp:8080), guest devices "
        "included"}},
      {R"({"tagOwners": {"tag:zantrobel-app-a": ["group:eng"]},
           "acls": [{"action": "drop", "src": ["group:eng"], "dst": ["*:*"]},
                    {"src": ["autogroup:foo", "tag:zantrobel-guest-a", "group:eng", "*"], "dst": ["tag:db:22"]}]})",
       guestDevice,
       {},
       {"tagOwners lets \"group:eng\" apply tag:zantrobel-app-a, so they could tag a device as that app's node and "
        "receive "
        "its guests; set its owners to [\"autogroup:admin\"]",
        "acls rule 1 has action \"drop\", which this planner doesn't know",
        "acls rule 2 lets \"*\", \"tag:zantrobel-guest-a\", \"autogroup:foo\" reach [\"tag:db:22\"], guest devices "
        "included"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    base::Status s = CheckRestore(c.backup, c.devices, c.keyTags);
    if (c.reasons.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    // as returns null when the error is not a Refusal; the ASSERT then stops this case instead of
    // dereferencing it.
    const Refusal* r = base::as<Refusal>(s.error());
    ASSERT_NE(r, nullptr) << s.error().message();
    EXPECT_EQ(r->Reasons, c.reasons);
    EXPECT_EQ(r->Suggestion,
              "  Guest devices may reach only their own app's node, on port 443.\n"
              "  Revoke the guests (`zantrobel revoke <name>`) and cancel their open invites\n"
              "  (`zantrobel share --cancel <id>`; `zantrobel guests` lists both). Guest devices that\n"
              "  never claimed an invite can't be revoked: delete them in the Tailscale admin console\n"
              "  (Machines). Then run it again,\n"
              "  or edit the backup's rules like that and restore it by hand in the admin console (Access controls).");
  }
  // A backup whose "acls" is an object fails in the reader. That error comes back as it is, not
  // wrapped in a Refusal, even though a guest device exists.
  base::Status unreadable = CheckRestore("{\"acls\": {}}", guestDevice, {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "\"acls\" must be a list");
  EXPECT_EQ(base::as<Refusal>(unreadable.error()), nullptr);
}

}  // namespace
}  // namespace policy
