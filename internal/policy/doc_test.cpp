/*
 * Checks parseDoc end to end on small policy texts: which inputs are refused and with what exact
 * sentence, which odd shapes are quietly accepted, and where each section lands in the doc,
 * including offsets back into the source text. The free helpers are then checked on their own:
 * folded mullvad matching, every classifySource outcome and its alias path, hostOf splitting, and
 * isAllowAll and dstSummary on hand-built rules. The tag-name helpers and the sizes of the two
 * fixed tables are checked last. Messages are compared whole, so any change to the parser's
 * wording must be made here too.
 */
#include "internal/policy/doc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/strings.hpp"

namespace policy {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

TEST(ParseDoc, Refusals) {
  // The shared tail of every non-ASCII key message; the key itself comes before it, quoted by
  // base::quote.
  const std::string nonASCII =
      ", which isn't plain ASCII: a JSON reader may take it for another key, so Zantrobel won't read the file. "
      "Rename or remove it in the admin console (Access controls)";
  struct Case {
    std::string text, message;
  };
  // The cases roughly follow the order of the parser's checks: syntax, root shape, non-ASCII keys,
  // duplicate sections, section shapes, then errors inside single elements.
  const std::vector<Case> cases = {
      {"{", "the policy file isn't valid HuJSON: unexpected end of input at offset 1"},
      {std::string(101, '[') + std::string(101, ']'),
       "the policy file isn't valid HuJSON: nesting deeper than 100 levels at offset 100"},
      {"[]", "the policy file isn't a JSON object"},
      {"\"acls\"", "the policy file isn't a JSON object"},
      {"{\"acls\": [{\"dst\xc3\xa9\": []}]}", "the policy file has the key \"dst\xc3\xa9\"" + nonASCII},
      {"{\"a\\u00e9\": 1}", "the policy file has the key \"a\xc3\xa9\"" + nonASCII},
      {"{\"x\": [[{\"ok\": {\"\xe2\x80\x8b\": 1}}]]}", "the policy file has the key \"\\u200b\"" + nonASCII},
      {"{\"ACLs\": [], \"acls\": []}", "the policy file has \"acls\" twice"},
      {"{\"ssh\": [], \"SSH\": 1}", "the policy file has \"SSH\" twice"},
      {"{\"hosts\": {}, \"Hosts\": []}", "the policy file has \"Hosts\" twice"},
      {"{\"autoApprovers\": {}, \"autoapprovers\": {}}", "the policy file has \"autoapprovers\" twice"},
      {"{\"acls\": {}}", "\"acls\" must be a list"},
      {"{\"Grants\": null}", "\"Grants\" must be a list"},
      {"{\"nodeAttrs\": {}}", "\"nodeAttrs\" must be a list"},
      {"{\"TagOwners\": []}", "\"tagOwners\" must be an object"},
      {"{\"tagOwners\": {\"tag:a\": \"x\"}}", "tagOwners \"tag:a\" must be a list of strings"},
      {"{\"tagOwners\": {\"tag:a\": [\"x\", 1]}}", "tagOwners \"tag:a\" must be a list of strings"},
      {"{\"AutoApprovers\": []}", "\"AutoApprovers\" must be an object"},
      {"{\"acls\": [1]}", "acls rule 1 isn't an object"},
      {"{\"grants\": [{}, {\"src\": \"*\"}]}", "grants rule 2: \"src\" must be a list of strings"},
      {"{\"acls\": [{\"Users\": [1]}]}", "acls rule 1: \"Users\" must be a list of strings"},
      {"{\"acls\": [{\"ports\": {}}]}", "acls rule 1: \"ports\" must be a list of strings"},
      {"{\"grants\": [{\"DST\": null}]}", "grants rule 1: \"DST\" must be a list of strings"},
      {"{\"grants\": [{\"ip\": \"*\"}]}", "grants rule 1: \"ip\" must be a list of strings"},
      {"{\"nodeAttrs\": [{}, []]}", "nodeAttrs entry 2 isn't an object"},
      {"{\"nodeAttrs\": [{\"target\": \"x\"}]}", "nodeAttrs entry 1: \"target\" must be a list of strings"},
      {"{\"nodeAttrs\": [{\"Attr\": [true]}]}", "nodeAttrs entry 1: \"Attr\" must be a list of strings"},
      {"{\"nodeAttrs\": [{\"app\": []}]}", "nodeAttrs entry 1: \"app\" must be an object"},
      {"{\"nodeAttrs\": [{\"app\": {\"tailscale.com/app-connectors\": {}}}]}",
       "nodeAttrs entry 1: \"tailscale.com/app-connectors\" must be a list of objects with a list of connectors"},
      {"{\"nodeAttrs\": [{\"app\": {\"tailscale.com/app-connectors\": [1]}}]}",
       "nodeAttrs entry 1: \"tailscale.com/app-connectors\" must be a list of objects with a list of connectors"},
      {"{\"nodeAttrs\": [{\"app\": {\"tailscale.com/app-connectors\": [{\"Connectors\": \"tag:c\"}]}}]}",
       "nodeAttrs entry 1: \"tailscale.com/app-connectors\" must be a list of objects with a list of connectors"},
      {"{\"autoApprovers\": {\"routes\": {\"10.0.0.0/8\": \"tag:r\"}}}",
       "autoApprovers.routes[\"10.0.0.0/8\"] must be a list of strings"},
      {"{\"autoApprovers\": {\"exitNode\": [1]}}", "autoApprovers.exitNode must be a list of strings"},
  };
  for (const auto& c : cases) {
    auto d = parseDoc(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message) << c.text;
  }
  // The reader's error stays recognisable through the wrapping.
  auto bad = parseDoc("{\"a\": 1,, }");
  ASSERT_FALSE(bad);
  ASSERT_NE(base::as<hujson::SyntaxError>(bad.error()), nullptr);
  // Offset 8 is the second comma of {"a": 1,, }.
  EXPECT_EQ(base::as<hujson::SyntaxError>(bad.error())->offset, 8u);
}

TEST(ParseDoc, EmptyAndOddShapes) {
  // All four texts are accepted but yield nothing: comments around the object, repeated unknown
  // keys, and an "ssh" or "hosts" of the wrong shape are skipped rather than refused.
  for (std::string text : {"{}", "// nothing\n{ /* at all */ }",
                           "{\"ssh\": 1, \"hosts\": [], \"groups\": 2, \"groups\": 3, \"tests\": \"x\"}",
                           "{\"ssh\": [1, {\"src\": \"x\"}, {\"src\": [1]}], \"hosts\": {\"a\": [], \"b\": {}}}"}) {
    auto d = parseDoc(text);
    ASSERT_TRUE(d) << text << ": " << d.error().message();
    // The source text is kept byte for byte, so every offset stays valid against it.
    EXPECT_EQ(d->src, text);
    EXPECT_TRUE(d->root->isObject());
    EXPECT_TRUE(d->sections.empty());
    EXPECT_TRUE(d->rules.empty());
    EXPECT_TRUE(d->owners.empty());
    EXPECT_TRUE(d->approvers.empty());
    EXPECT_TRUE(d->hosts.empty());
    EXPECT_TRUE(d->sshSources.empty());
    EXPECT_EQ(d->tagOwners, nullptr);
  }
  // A letter outside ASCII in a value or a comment is fine.
  auto d = parseDoc("// caf\xc3\xa9\n{\"hosts\": {\"h\": \"caf\xc3\xa9\"}, /* \xc3\xa9 */ \"x\": [\"\xc3\xa9\"]}");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->hosts.at("h"), "caf\xc3\xa9");
}

TEST(ParseDoc, Sections) {
  // Trailing commas are valid HuJSON, and "Grants" still files under the lower-case section key.
  const std::string text = R"({
  "Grants": [
    {"src": ["*"], "dst": ["*"]},
    {"src": ["*"], "dst": ["*"], "ip": []},
    {"src": ["group:a"], "dst": ["tag:x"], "ip": ["tcp:1"], "IP": ["tcp:443", "tcp:8443"], "via": ["tag:v"], "users": []},
  ],
  "acls": [
    {"action": "accept", "src": ["a@example.com"], "users": ["group:b"], "dst": ["tag:x:80"], "ports": ["[fd7a::1]:22"], "proto": 6},
    {"Action": "accept", "src": ["*"], "dst": ["*:*"], "proto": ["tcp"], "ip": ["x"]},
  ],
  "ssh": [{"SRC": ["autogroup:member", "a@b"]}, {"src": ["a@b"], "dst": ["x"]}],
  "hosts": {"h": "100.101.102.103", "n": 5, "l": [], "H": "10.0.0.1"},
})";
  auto d = parseDoc(text);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->rules.size(), 5u);
  ASSERT_EQ(d->sections.size(), 2u);
  // Section pointers refer to the member values inside root, in file order.
  EXPECT_EQ(d->sections.at("grants"), &d->root->members[0].value);
  EXPECT_EQ(d->sections.at("acls"), &d->root->members[1].value);

  const rule& g0 = d->rules[0];
  EXPECT_EQ(g0.section, "grants");
  EXPECT_EQ(g0.label(), "grants rule 1");
  EXPECT_FALSE(g0.ip.has_value());
  EXPECT_TRUE(isAllowAll(g0));
  EXPECT_EQ(g0.dstSummary(), "[\"*\"]");
  ASSERT_EQ(g0.src.size(), 1u);
  // A string's offsets cover the whole literal, quotes included.
  EXPECT_EQ(text.substr(g0.src[0].start, g0.src[0].end - g0.src[0].start), "\"*\"");

  const rule& g1 = d->rules[1];
  ASSERT_TRUE(g1.ip.has_value());
  EXPECT_TRUE(g1.ip->empty());
  EXPECT_FALSE(isAllowAll(g1));

  const rule& g2 = d->rules[2];
  EXPECT_EQ(g2.ip, (Strings{"tcp:443", "tcp:8443"}));  // the later "ip" member wins
  EXPECT_TRUE(g2.extra);                               // "via", and "users" in a grant
  EXPECT_EQ(g2.dstSummary(), "[\"tag:x\"] (ip tcp:443, tcp:8443)");

  const rule& a0 = d->rules[3];
  EXPECT_EQ(a0.section, "acls");
  EXPECT_EQ(a0.index, 0);
  EXPECT_EQ(a0.label(), "acls rule 1");
  EXPECT_EQ(a0.srcValues(), (Strings{"a@example.com", "group:b"}));
  EXPECT_EQ(a0.dst, (Strings{"tag:x:80", "[fd7a::1]:22"}));
  // The "dst" and "ports" lists are merged in member order, and dstVal points at the later one.
  EXPECT_EQ(a0.dstLists, 2);
  ASSERT_NE(a0.dstVal, nullptr);
  EXPECT_EQ(text.substr(a0.dstVal->start, a0.dstVal->end - a0.dstVal->start), "[\"[fd7a::1]:22\"]");
  // A numeric proto keeps its literal text.
  EXPECT_EQ(a0.proto, "6");
  EXPECT_EQ(a0.action, "accept");
  EXPECT_FALSE(a0.extra);
  EXPECT_FALSE(a0.ip.has_value());

  const rule& a1 = d->rules[4];
  EXPECT_TRUE(isAllowAll(a1));
  EXPECT_EQ(a1.action, "accept");
  EXPECT_EQ(a1.proto, "");  // not a literal: passed over
  EXPECT_TRUE(a1.extra);    // "ip" in acls

  // "SRC" is matched ignoring case, duplicate sources stay, and the ssh "dst" is ignored.
  EXPECT_EQ(d->sshSources, (Strings{"autogroup:member", "a@b", "a@b"}));
  // The number 5 is kept as text, the list under "l" is dropped, and "h" and "H" stay separate.
  EXPECT_EQ(d->hosts, (std::map<std::string, std::string>{{"h", "100.101.102.103"}, {"n", "5"}, {"H", "10.0.0.1"}}));
}

TEST(ParseDoc, TagOwnersNodeAttrsAndApprovers) {
  const std::string text = R"({
  "tagOwners": {
    "tag:A": ["x", "y"],
    "tag:a": ["y", "z", "x"],
    "tag:b": [],
  },
  "nodeAttrs": [
    {"target": ["*"], "attr": ["funnel", "MULLVAD"]},
    {"target": ["tag:c"], "app": {"tailscale.com/app-connectors": [
      {"name": "one", "connectors": ["tag:c1"], "domains": ["a.example"]},
      {"Connectors": ["tag:c2", "tag:c3"]},
      {"domains": []},
    ], "example.com/cap": []}, "ipPool": ["100.80.0.0/16"]},
    {"target": ["*"], "app": {"Tailscale.com/app-connectors": [1]}},
  ],
  "autoApprovers": {
    "routes": {"10.0.0.0/8": ["tag:router"], "192.168.0.0/16": []},
    "exitNode": ["tag:exit", "group:e"],
    "tag:odd": {"deep": ["x"]},
  },
})";
  auto d = parseDoc(text);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_NE(d->tagOwners, nullptr);
  EXPECT_EQ(d->tagOwners, &d->root->members[0].value);
  // "tag:A" and "tag:a" merge in first-seen order without duplicates, and the empty "tag:b" still
  // gets an entry.
  EXPECT_EQ(d->owners, (std::map<std::string, Strings>{{"tag:a", {"x", "y", "z"}}, {"tag:b", {}}}));
  EXPECT_EQ(d->spelled, (std::map<std::string, Strings>{{"tag:a", {"tag:A"}}}));

  ASSERT_EQ(d->nodeAttrs.size(), 3u);
  EXPECT_EQ(d->nodeAttrs[0].label(), "nodeAttrs entry 1");
  // attr values keep their spelling; mullvad() folds case only when it compares.
  EXPECT_EQ(d->nodeAttrs[0].gives, (Strings{"funnel", "MULLVAD"}));
  EXPECT_TRUE(d->nodeAttrs[0].mullvad());
  const nodeAttr& c = d->nodeAttrs[1];
  EXPECT_EQ(c.target, (Strings{"tag:c"}));
  // Both capabilities get the "app:" prefix in order, followed by "ipPool". The "name" and
  // "domains" members are ignored, and the connectors object without "connectors" adds nothing.
  EXPECT_EQ(c.gives, (Strings{"app:tailscale.com/app-connectors", "app:example.com/cap", "ipPool"}));
  EXPECT_EQ(c.connectors, (Strings{"tag:c1", "tag:c2", "tag:c3"}));
  EXPECT_FALSE(c.mullvad());
  // The capability's name is compared exactly: another spelling is just another capability.
  EXPECT_EQ(d->nodeAttrs[2].gives, (Strings{"app:Tailscale.com/app-connectors"}));
  // Because the misspelled capability is never parsed, its malformed value [1] causes no error.
  EXPECT_TRUE(d->nodeAttrs[2].connectors.empty());

  // Approver lists follow file order. Keys containing '.', '/' or ':' are bracketed, an empty list
  // is kept, and a nested object extends the path with a dot.
  EXPECT_THAT(d->approvers, ElementsAre(approverList{"autoApprovers.routes[\"10.0.0.0/8\"]", {"tag:router"}},
                                        approverList{"autoApprovers.routes[\"192.168.0.0/16\"]", {}},
                                        approverList{"autoApprovers.exitNode", {"tag:exit", "group:e"}},
                                        approverList{"autoApprovers[\"tag:odd\"].deep", {"x"}}));
}

TEST(NodeAttr, MullvadFoldsUnicodeCase) {
  for (std::string g : {"mullvad", "Mullvad", "MULLVAD", "mUlLvAd"})
    EXPECT_TRUE((nodeAttr{0, {}, {g}, {}}).mullvad()) << g;
  // No trimming, no prefix stripping, and an empty value never matches.
  for (std::string g : {"mullvad ", "mullva", "app:mullvad", ""})
    EXPECT_FALSE((nodeAttr{0, {}, {g}, {}}).mullvad()) << g;
}

TEST(ClassifySource, EachClass) {
  // Aliases cover a tailnet address, an outside range, unparsable text and an IPv6 tailnet
  // address, so each kind of alias lookup is exercised.
  const std::map<std::string, std::string> hosts = {{"tailnet-box", "100.101.102.103"},
                                                    {"office", "10.1.0.0/16"},
                                                    {"odd", "not an address"},
                                                    {"v6", "fd7a:115c:a1e0::5"}};
  struct Case {
    std::string source;
    sourceKind want;
  };
  const std::vector<Case> cases = {
      {"*", srcWildcard},
      {"100.101.102.103", srcGuests},
      {"tailnet-box", srcGuests},
      {"v6", srcGuests},
      {"10.0.0.0/8", srcNoGuests},
      {"office", srcNoGuests},
      {"missing-alias", srcUnknown},
      {"odd", srcUnknown},
      {"autogroup:member", srcNoGuests},
      {"autogroup:internet", srcNoGuests},
      {"Autogroup:member", srcUnknown},
      {"autogroup:nonroot", srcUnknown},
      {"tag:zantrobel-guest-notes", srcGuests},
      {"TAG:ZANTROBEL-GUEST-NOTES", srcGuests},
      {"tag:zantrobel-app-notes", srcNoGuests},
      {"tag:server", srcNoGuests},
      {"autogroup:tagged", srcGuests},
      {"autogroup:danger-all", srcGuests},
      {"Autogroup:Tagged", srcUnknown},
      {"group:eng", srcNoGuests},
      {"alice@example.com", srcNoGuests},
      {"fd7a:115c:a1e0::1", srcGuests},
      {"::ffff:100.64.1.1", srcGuests},
      {"100.64.0.0/8", srcGuests},  // host bits set, overlapping all the same
      {"0.0.0.0/0", srcGuests},
      {"192.168.1.0/24", srcNoGuests},
      {"192.168.1.7", srcNoGuests},
      {"fe80::1%eth0", srcNoGuests},
      {"100.101.102.103:80", srcUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classifySource(c.source, hosts), c.want) << c.source;
}

TEST(Rules, HostOfAndAllowAll) {
  using Split = std::pair<std::string, std::string>;
  // The split happens at the last colon, and only a non-empty bracketed host loses its brackets.
  EXPECT_EQ(hostOf("acls", "tag:x:443"), (Split{"tag:x", "443"}));
  EXPECT_EQ(hostOf("acls", "*:*"), (Split{"*", "*"}));
  EXPECT_EQ(hostOf("acls", "[fd7a::1]:22"), (Split{"fd7a::1", "22"}));
  EXPECT_EQ(hostOf("acls", "[]:22"), (Split{"[]", "22"}));
  EXPECT_EQ(hostOf("acls", "host"), (Split{"host", ""}));
  EXPECT_EQ(hostOf("grants", "tag:x:443"), (Split{"tag:x:443", ""}));

  // Builds a rule with zero offsets, which isAllowAll never reads.
  auto r = [](std::string section, Strings src, Strings dst, std::optional<Strings> ip = std::nullopt) {
    rule x;
    x.section = section;
    for (auto& s : src) x.src.push_back({s, 0, 0});
    x.dst = dst;
    x.ip = ip;
    return x;
  };
  EXPECT_TRUE(isAllowAll(r("acls", {"*"}, {"*:*"})));
  EXPECT_FALSE(isAllowAll(r("acls", {"*"}, {"*"})));
  EXPECT_FALSE(isAllowAll(r("acls", {"*", "*"}, {"*:*"})));
  EXPECT_FALSE(isAllowAll(r("acls", {"*"}, {"*:*", "*:*"})));
  EXPECT_TRUE(isAllowAll(r("grants", {"*"}, {"*"})));
  EXPECT_TRUE(isAllowAll(r("grants", {"*"}, {"*"}, Strings{"*"})));
  // An explicitly empty ip list is not allow-all, unlike a missing one.
  EXPECT_FALSE(isAllowAll(r("grants", {"*"}, {"*"}, Strings{})));
  EXPECT_FALSE(isAllowAll(r("grants", {"*"}, {"*"}, Strings{"tcp:443"})));
  // In grants a destination must be a bare "*"; "*:*" does not count.
  EXPECT_FALSE(isAllowAll(r("grants", {"*"}, {"*:*"})));
  EXPECT_FALSE(isAllowAll(r("grants", {"autogroup:member"}, {"*"})));

  rule q = r("acls", {"*"}, {"a\"b", "tab\there"});
  // base::quote escapes the embedded quote and the tab in each destination.
  EXPECT_EQ(q.dstSummary(), "[\"a\\\"b\", \"tab\\there\"]");
  q.ip = Strings{"tcp:1"};
  EXPECT_EQ(q.dstSummary(), "[\"a\\\"b\", \"tab\\there\"]");  // "ip" shows for grants only
}

TEST(Tags, Names) {
  // The exact-prefix checks are case-sensitive, while the broader tag check folds ASCII case and
  // needs the whole app- or guest- prefix.
  EXPECT_EQ(AppTag("notes"), "tag:zantrobel-app-notes");
  EXPECT_EQ(GuestTag("notes"), "tag:zantrobel-guest-notes");
  EXPECT_TRUE(IsAppTag("tag:zantrobel-app-x"));
  EXPECT_FALSE(IsAppTag("TAG:zantrobel-app-x"));
  EXPECT_TRUE(IsGuestTag("tag:zantrobel-guest-x"));
  EXPECT_FALSE(IsGuestTag("tag:zantrobel-app-x"));
  EXPECT_TRUE(isZantrobelTag("tag:zantrobel-app-x"));
  EXPECT_TRUE(isZantrobelTag("Tag:Zantrobel-Guest-x"));
  EXPECT_FALSE(isZantrobelTag("tag:zantrobel-other"));
  EXPECT_FALSE(isZantrobelTag("tag:zantrobel-gues"));
  // The table sizes are pinned so that adding or removing a range or an autogroup is a deliberate
  // change.
  EXPECT_EQ(tailnetRanges().size(), 3u);
  EXPECT_EQ(noGuestAutogroups().size(), 10u);
}

}  // namespace
}  // namespace policy
