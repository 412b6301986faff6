/*
 * Checks the policy editor by round trips: each case parses a text with hujson, learns its layout
 * with newLayout, computes edits from that layout, applies them through applyEdits, and compares
 * the result with an exact expected text. Many cases then reparse the edited text, compute
 * deletions from the new layout, and require the original back byte for byte. The `applied` helper
 * also requires every result to parse as HuJSON again. Other tests pin applyEdits' rules for
 * ordering and refusal, the offset and text helpers, and the end-to-end removal of shared apps by
 * Plan, including that a second Plan changes nothing.
 */
#include "internal/policy/editor.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/policy/doc.hpp"
#include "internal/policy/plan.hpp"

namespace policy {
namespace {

using hujson::Value;
using ::testing::HasSubstr;

// Binary mode keeps every byte, so fixtures with "\r\n" line breaks reach the parser and the
// layout unchanged.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(POLICY_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A text with its tree and layout.
struct Parsed {
  std::string src;
  Value root;
  layout l;
};

// A parse failure is only recorded, not fatal: the case goes on with an empty Value, so the checks
// that follow report the mismatch. The layout is learned from the same text, so edits from it
// refer to that text's offsets.
Parsed read(const std::string& text) {
  auto v = hujson::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
  Value root = v ? std::move(*v) : Value{};
  layout l = newLayout(text, root);
  return {text, std::move(root), std::move(l)};
}

// When no member has that name, the failure is recorded and obj itself is returned, so callers
// still get a valid reference and fail later on content, not on a dangling value.
const Value& member(const Value& obj, std::string_view name) {
  for (const auto& m : obj.members)
    if (m.name.text == name) return m.value;
  ADD_FAILURE() << "no member " << name;
  return obj;
}

// Two checks in one helper: applyEdits must accept the edits, and the result must still parse. On
// failure it returns "", so the caller's EXPECT_EQ against the wanted text fails as well.
std::string applied(const std::string& src, const std::vector<edit>& edits) {
  auto out = applyEdits(src, edits);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (out) {
    EXPECT_TRUE(hujson::parse(*out)) << "not HuJSON after the edits:\n" << *out;
  }
  return out ? *out : "";
}

// Both rules carry a "// Zantrobel:" comment line, so deleting a rule must also remove the line
// above it, which commentLineStart finds.
const item ownerRule{
    "// Zantrobel: you reach your shared app nodes, and their admin port 8443 (zantrobel setup-sharing).",
    "{\"src\": [\"amelie@example.com\"], \"dst\": [\"tag:zantrobel-app-notes\"], \"ip\": [\"tcp:443\", \"tcp:8443\"]}"};
const item guestRule{
    "// Zantrobel: guests invited to notes reach only its node, on port 443.",
    "{\"src\": [\"tag:zantrobel-guest-notes\"], \"dst\": [\"tag:zantrobel-app-notes\"], \"ip\": [\"tcp:443\"]}"};
// These entries have no comment lines, so tagOwnersMember writes them directly under its own
// connector comment.
const std::vector<item> tagEntries = {{"", "\"tag:zantrobel-app-notes\": [\"autogroup:admin\"]"},
                                      {"", "\"tag:zantrobel-guest-notes\": [\"autogroup:admin\"]"}};

// Inserts "tagOwners" and "grants" at the top of the root, then deletes both again.
std::string insertedTop(const Parsed& p) {
  // Both members go in front of the existing first member in a single insertRootMembers call, so
  // after a reparse they are root members 0 and 1.
  return applied(p.src, p.l.insertRootMembers(p.root, {p.l.tagOwnersMember(tagEntries),
                                                       p.l.sectionMember("grants", {ownerRule, guestRule})}));
}
// The text is parsed again because edits from a layout are only valid for the text that layout was
// learned from. Indices 0 and 1 are the two members insertedTop put first.
std::string deletedTop(const std::string& text) {
  Parsed q = read(text);
  return applied(text, q.l.deleteElements(q.root, {0, 1}));
}

// The tab fixture has a multi-line container with a trailing comma, so the inserted entries and
// rules get trailing commas too.
TEST(Editor, InsertAtTopThenDeleteOnTabs) {
  const std::string original = fixture("acls-tabs.hujson");
  Parsed p = read(original);
  EXPECT_EQ(p.l.unit, "\t");
  EXPECT_TRUE(p.l.multiline);
  EXPECT_TRUE(p.l.trailing);
  std::string added = insertedTop(p);
  // insertRootMembers inserts right after the brace: a text that starts with a line break and ends
  // with one extra "\n". That extra "\n", followed by the original line break after "{", makes the
  // empty line in front of "groups". The last inserted member always gets a comma, because the old
  // members follow it.
  const std::string want =
      std::string("// Home network, kept by hand.\n{\n") +
      "\t// Zantrobel: tags for shared app nodes and the guests invited to them (zantrobel setup-sharing).\n"
      "\t\"tagOwners\": {\n"
      "\t\t\"tag:zantrobel-app-notes\": [\"autogroup:admin\"],\n"
      "\t\t\"tag:zantrobel-guest-notes\": [\"autogroup:admin\"],\n"
      "\t},\n"
      "\t\"grants\": [\n"
      "\t\t" +
      ownerRule.comment + "\n\t\t" + ownerRule.text +
      ",\n"
      "\t\t" +
      guestRule.comment + "\n\t\t" + guestRule.text +
      ",\n"
      "\t],\n"
      "\n" +
      original.substr(original.find("\t\"groups\""));
  EXPECT_EQ(added, want);
  // Deletion starts at the connector comment above tagOwners. Because the run is the first content
  // of the root, the empty line after it is removed too, which restores the original exactly.
  EXPECT_EQ(deletedTop(added), original);

  // With a comment of its own above "grants" too.
  item grants = p.l.sectionMember("grants", {guestRule});
  // sectionMember leaves comment empty. Setting it here checks that a second connector line is
  // written directly under the closing brace of tagOwners.
  grants.comment = "// Zantrobel: the rules of shared apps.";
  std::string both = applied(p.src, p.l.insertRootMembers(p.root, {p.l.tagOwnersMember(tagEntries), grants}));
  EXPECT_THAT(both, HasSubstr("\t},\n\t// Zantrobel: the rules of shared apps.\n\t\"grants\": [\n"));
  // The connector line above "grants" lies between two deleted members. keptBetween drops it as
  // the connector's, so only the person's text remains.
  EXPECT_EQ(deletedTop(both), original);
}

// The fixtures differ in indentation and in whether the last item has a comma. Each one is
// appended to and then restored.
TEST(Editor, AppendThenDeleteWithAndWithoutTrailingCommas) {
  for (std::string name :
       {"acls-tabs.hujson", "acls-spaces.hujson", "shared-two-spaces.hujson", "default-grants.hujson"}) {
    const std::string original = fixture(name);
    Parsed p = read(original);
    const std::string section = name == "acls-tabs.hujson" || name == "acls-spaces.hujson" ? "acls" : "grants";
    const Value& list = member(p.root, section);
    const size_t n = list.elements.size();
    // The new rule follows the last rule on its own lines. If the fixture had no comma after the
    // last rule, appendTo adds one right after that item.
    std::string added = applied(p.src, p.l.appendTo(list, {guestRule}));
    // The new rule sits on its own lines under its comment, with the last rule's indentation.
    std::string ind = lineIndent(original, list.elements.back().start).first;
    // The indentation comes from the original last element: appendTo reuses it instead of
    // layout.unit.
    EXPECT_THAT(added, HasSubstr("\n" + ind + guestRule.comment + "\n" + ind + guestRule.text)) << name;
    Parsed q = read(added);
    const Value& grown = member(q.root, section);
    ASSERT_EQ(grown.elements.size(), n + 1) << name;
    // Deleting the appended item, the last one, also removes the comma that appendTo added when
    // the original had none, so the text matches the original byte for byte.
    EXPECT_EQ(applied(added, q.l.deleteElements(grown, {static_cast<int>(n)})), original) << name;

    // Two at once, deleted as one run.
    std::string two = applied(p.src, p.l.appendTo(list, {ownerRule, guestRule}));
    Parsed r = read(two);
    EXPECT_EQ(applied(two, r.l.deleteElements(member(r.root, section), {static_cast<int>(n), static_cast<int>(n) + 1})),
              original)
        << name;
  }
}

// The one-line fixture has no line break in its trimmed text and its root has members, so
// newLayout keeps new items inline.
TEST(Editor, OneLinePolicyGetsInlineMembers) {
  const std::string original = fixture("one-line.hujson");
  Parsed p = read(original);
  EXPECT_FALSE(p.l.multiline);
  std::string added = insertedTop(p);
  // inlineItems drops each "//" line, collapses the members' multi-line text to single spaces and
  // removes ", }" before the closing brace. "{\n\t\t" therefore becomes "{ ", and the inserted
  // text ends with ", " before the old first member.
  EXPECT_EQ(added,
            "{\"tagOwners\": { \"tag:zantrobel-app-notes\": [\"autogroup:admin\"], \"tag:zantrobel-guest-notes\": "
            "[\"autogroup:admin\"] }, \"grants\": [ " +
                ownerRule.text + ", " + guestRule.text + " ], " + original.substr(1));
  // None of the connector comments may survive in a one-line policy, since a "//" comment would
  // comment out the rest of the line.
  EXPECT_EQ(added.find("//"), std::string::npos);
  EXPECT_EQ(added.find(", }"), std::string::npos);
  EXPECT_EQ(added.find(", ]"), std::string::npos);
  EXPECT_EQ(deletedTop(added), original);

  // The last rule of "acls" has no comma after it, so appendTo inserts ", " plus the inline items
  // directly after the rule, in front of "]".
  std::string appended = applied(p.src, p.l.appendTo(member(p.root, "acls"), {guestRule, ownerRule}));
  EXPECT_EQ(appended, "{\"acls\":[{\"action\":\"accept\",\"src\":[\"*\"],\"dst\":[\"*:*\"]}, " + guestRule.text + ", " +
                          ownerRule.text + "]" + original.substr(original.find(",\"ssh\"")));
  Parsed q = read(appended);
  // Run 1..2 is not first, has no comma after it and is not on its own lines. It is deleted from
  // the comma after item 0 to the end of item 2.
  EXPECT_EQ(applied(appended, q.l.deleteElements(member(q.root, "acls"), {1, 2})), original);
}

// Each case is a small text, the edits to compute from its parse, and the exact text expected
// after applying them.
TEST(Editor, EdgeCases) {
  struct Case {
    std::string name, before, after;
    // The edits are built from the Parsed `before` text, so their offsets refer to it.
    std::function<std::vector<edit>(const Parsed&)> edits;
  };
  // The items are captured by value, so the returned function stays valid after appendL returns.
  auto appendL = [](std::vector<item> items) {
    return [items](const Parsed& p) { return p.l.appendTo(member(p.root, "l"), items); };
  };
  auto deleteL = [](std::set<int> del) {
    return [del](const Parsed& p) { return p.l.deleteElements(member(p.root, "l"), del); };
  };
  // The cases follow appendTo's branches (a comma or a comment after the last item, an empty list
  // with and without comments), the single-item and run deletions of deleteElements, and where a
  // closing bracket ends up.
  const std::vector<Case> cases = {
      {"comma before the comment", "{\n\t\"l\": [\n\t\t\"a\" // first\n\t]\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\", // first\n\t\t\"b\"\n\t]\n}\n", appendL({{"", "\"b\""}})},
      {"comma then comment", "{\n\t\"l\": [\n\t\t\"a\", // first\n\t],\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\", // first\n\t\t\"b\",\n\t],\n}\n", appendL({{"", "\"b\""}})},
      {"block comment after the last", "{\n\t\"l\": [\n\t\t\"a\" /* first */\n\t]\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\", /* first */\n\t\t\"b\"\n\t]\n}\n", appendL({{"", "\"b\""}})},
      {"empty list, multi-line", "{\n\t\"x\": 1,\n\t\"l\": [],\n}\n",
       "{\n\t\"x\": 1,\n\t\"l\": [\n\t\t// Zantrobel: c\n\t\t\"a\",\n\t\t\"b\",\n\t],\n}\n",
       appendL({{"// Zantrobel: c", "\"a\""}, {"", "\"b\""}})},
      {"empty list holding a comment", "{\n  \"l\": [\n    // later\n  ]\n}\n",
       "{\n  \"l\": [\n    // later\n    \"a\"\n  ]\n}\n", appendL({{"", "\"a\""}})},
      {"empty list, one line", "{\"x\": 1, \"l\": []}", "{\"x\": 1, \"l\": [\"a\", \"b\"]}",
       appendL({{"// Zantrobel: c", "\"a\""}, {"", "\"b\""}})},
      {"empty object", "{\n\t\"o\": {\n\t},\n}\n", "{\n\t\"o\": {\n\t\t\"k\": 1,\n\t},\n}\n",
       [](const Parsed& p) {
         // An empty object follows the list path: the inner white space is replaced by the member
         // at two tabs, plus a trailing comma from the layout.
         return p.l.appendTo(member(p.root, "o"), {{"", "\"k\": 1"}});
       }},
      {"object member", "{\n\t\"o\": {\n\t\t\"a\": 1,\n\t},\n}\n",
       "{\n\t\"o\": {\n\t\t\"a\": 1,\n\t\t\"k\": 2,\n\t},\n}\n",
       [](const Parsed& p) {
         // The existing member already has a comma, so the new member follows it and gets its own
         // trailing comma.
         return p.l.appendTo(member(p.root, "o"), {{"", "\"k\": 2"}});
       }},
      {"only element with its comment", "{\n\t\"l\": [\n\t\t// Zantrobel: x\n\t\t\"a\"\n\t]\n}\n",
       "{\n\t\"l\": [\n\t]\n}\n", deleteL({0})},
      {"only element, trailing comma", "{\n\t\"l\": [\n\t\t// Zantrobel: x\n\t\t\"a\",\n\t],\n}\n",
       "{\n\t\"l\": [\n\t],\n}\n", deleteL({0})},
      {"middle of a one-line list", "{\"l\": [\"a\", \"b\", \"c\"]}", "{\"l\": [\"a\", \"c\"]}", deleteL({1})},
      {"last of a one-line list", "{\"l\": [\"a\", \"b\", \"c\"]}", "{\"l\": [\"a\", \"b\"]}", deleteL({2})},
      {"first of a one-line list", "{\"l\": [\"a\", \"b\", \"c\"]}", "{\"l\": [\"b\", \"c\"]}", deleteL({0})},
      {"all of a one-line list", "{\"l\": [\"a\", \"b\"]}", "{\"l\": []}", deleteL({0, 1})},
      {"one-line list in a multi-line file", "{\n\t\"l\": [\"a\", \"b\", \"c\"],\n}\n",
       "{\n\t\"l\": [\"a\", \"c\"],\n}\n", deleteL({1})},
      {"two runs", "{\"l\": [1, 2, 3, 4, 5]}", "{\"l\": [1, 4]}", deleteL({1, 2, 4})},
      {"another comment stays", "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// keep me\n\t\t\"b\",\n\t\t\"c\",\n\t],\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// keep me\n\t\t\"c\",\n\t],\n}\n", deleteL({1})},
      {"another comment stays above the last", "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// keep me\n\t\t\"b\"\n\t]\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\"\n\t\t// keep me\n\t]\n}\n", deleteL({1})},
      {"the system's comment goes", "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// Zantrobel: mine\n\t\t\"b\"\n\t]\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\"\n\t]\n}\n", deleteL({1})},
      {"a trailing comment joins the line above", "{\n\t\"l\": [\n\t\t\"a\",\n\t\t\"b\" // note\n\t]\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\" // note\n\t]\n}\n", deleteL({1})},
      // The person's comments between the items of a deleted run stay; the connector's lines go.
      {"comment between deleted items, trailing commas",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// Zantrobel: x\n\t\t\"b\",\n\t\t// mine\n\t\t\"c\",\n\t\t\"d\",\n\t],\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// mine\n\t\t\"d\",\n\t],\n}\n", deleteL({1, 2})},
      {"comment between deleted items, trailing commas, all of them",
       "{\n\t\"l\": [\n\t\t// Zantrobel: x\n\t\t\"a\",\n\t\t// mine\n\t\t/* and mine */\n\t\t// Zantrobel: "
       "y\n\t\t\"b\",\n\t],\n}\n",
       "{\n\t\"l\": [\n\t\t// mine\n\t\t/* and mine */\n\t],\n}\n", deleteL({0, 1})},
      {"comment between deleted items, no trailing commas, at the end",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t\"b\",\n\t\t// mine\n\t\t// Zantrobel: y\n\t\t\"c\"\n\t]\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\"\n\t\t// mine\n\t]\n}\n", deleteL({1, 2})},
      {"comment between deleted items, no trailing commas, all of them",
       "{\n  \"l\": [\n    // Zantrobel: x\n    \"a\",\n    // mine\n    \"b\"\n  ]\n}\n",
       "{\n  \"l\": [\n    // mine\n  ]\n}\n", deleteL({0, 1})},
      {"comment between deleted items, no trailing commas, in the middle",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t\"b\",\n\t\t// mine\n\t\t\"c\",\n\t\t\"d\"\n\t]\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// mine\n\t\t\"d\"\n\t]\n}\n", deleteL({1, 2})},
      {"comment between deleted items, line breaks of two bytes",
       "{\r\n\t\"l\": [\r\n\t\t\"a\",\r\n\t\t// mine\r\n\t\t\"b\"\r\n\t]\r\n}\r\n",
       "{\r\n\t\"l\": [\r\n\t\t// mine\r\n\t]\r\n}\r\n", deleteL({0, 1})},
      {"a deleted item's trailing comment goes with its line, a comment below it stays",
       "{\n\t\"l\": [\n\t\t\"a\", // about a\n\t\t// mine\n\t\t\"b\",\n\t\t\"c\",\n\t],\n}\n",
       "{\n\t\"l\": [\n\t\t// mine\n\t\t\"c\",\n\t],\n}\n", deleteL({0, 1})},
      {"comment between deleted items first in the root keeps the empty line below",
       "{\n\t// Zantrobel: x\n\t\"a\": 1,\n\t// mine\n\t\"b\": 2,\n\n\t\"c\": 3,\n}\n",
       "{\n\t// mine\n\n\t\"c\": 3,\n}\n",
       [](const Parsed& p) {
         // Deleting from the root itself: the connector line above "a" goes, "// mine" stays, and
         // the empty line below the run stays under the kept comment.
         return p.l.deleteElements(p.root, {0, 1});
       }},
      {"comment between deleted items, one line, first", "{\"l\": [\"a\", /* mine */ \"b\", \"c\"]}",
       "{\"l\": [/* mine */ \"c\"]}", deleteL({0, 1})},
      {"comment between deleted items, one line, last", "{\"l\": [\"x\", \"a\", /* mine */ \"b\"]}",
       "{\"l\": [\"x\" /* mine */]}", deleteL({1, 2})},
      {"comment between deleted items, one line, all", "{\"l\": [\"a\", /* mine */ \"b\"]}", "{\"l\": [/* mine */]}",
       deleteL({0, 1})},
      {"comment between deleted items, one-line list with trailing comma", "{\"l\": [\"a\", /* m */ \"b\", ]}",
       "{\"l\": [/* m */ ]}", deleteL({0, 1})},
      {"line comment between deleted items of a list not one per line", "{\n\t\"l\": [\"a\", // mine\n\t\t\"b\"],\n}\n",
       "{\n\t\"l\": [// mine\n\t\t],\n}\n", deleteL({0, 1})},
      // The bracket after a deleted last item would join the line above: after a "//" comment
      // there it gets a line of its own; after an item alone, it joins that item's line.
      {"bracket after the last, a comment ending the line above",
       "{\n\t\"l\": [\n\t\t\"a\", // about a\n\t\t\"b\"],\n}\n", "{\n\t\"l\": [\n\t\t\"a\" // about a\n\t],\n}\n",
       deleteL({1})},
      {"bracket after the last, a comment line above", "{\n\t\"l\": [\n\t\t\"a\",\n\t\t// keep me\n\t\t\"b\"],\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\"\n\t\t// keep me\n\t],\n}\n", deleteL({1})},
      {"bracket after the last, a comment kept between deleted items",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t\"b\",\n\t\t// mine\n\t\t\"c\"],\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\"\n\t\t// mine\n\t],\n}\n", deleteL({1, 2})},
      {"bracket after the last, no comment above: it joins the item before",
       "{\n\t\"l\": [\n\t\t\"a\",\n\t\t\"b\"],\n}\n", "{\n\t\"l\": [\n\t\t\"a\"],\n}\n", deleteL({1})},
      {"bracket after the last, a block comment after it",
       "{\n\t\"l\": [\n\t\t\"a\", // about a\n\t\t\"b\" /* b */],\n}\n",
       "{\n\t\"l\": [\n\t\t\"a\" // about a\n\t /* b */],\n}\n", deleteL({1})},
      {"bracket after all of them, a comment after the opening one",
       "{\n  \"l\": [ // mine\n    // Zantrobel: x\n    \"a\",\n    \"b\"],\n}\n", "{\n  \"l\": [ // mine\n  ],\n}\n",
       deleteL({0, 1})},
      {"bracket after the last, line breaks of two bytes",
       "{\r\n\t\"l\": [\r\n\t\t\"a\", // about a\r\n\t\t// Zantrobel: x\r\n\t\t\"b\"],\r\n}\r\n",
       "{\r\n\t\"l\": [\r\n\t\t\"a\" // about a\r\n\t],\r\n}\r\n", deleteL({1})},
      {"indices past the end do nothing", "{\"l\": [\"a\"]}", "{\"l\": [\"a\"]}", deleteL({1, 7})},
      {"two spaces", "{\n  \"acls\": [\n    {\"action\": \"accept\", \"src\": [\"*\"], \"dst\": [\"*:*\"]}\n  ]\n}\n",
       "{\n  // Zantrobel: tags for shared app nodes and the guests invited to them (zantrobel setup-sharing).\n"
       "  \"tagOwners\": {\n    \"tag:zantrobel-app-notes\": [\"autogroup:admin\"],\n"
       "    \"tag:zantrobel-guest-notes\": [\"autogroup:admin\"]\n  },\n\n"
       "  \"acls\": [\n    {\"action\": \"accept\", \"src\": [\"*\"], \"dst\": [\"*:*\"]}\n  ]\n}\n",
       [](const Parsed& p) { return p.l.insertRootMembers(p.root, {p.l.tagOwnersMember(tagEntries)}); }},
      {"comment after the opening brace", "{ // mine\n\t\"a\": 1,\n}\n", "{ // mine\n\t\"n\": 2,\n\n\t\"a\": 1,\n}\n",
       [](const Parsed& p) {
         // The brace's line ends in a "//" comment, so afterTrailingComment moves the insertion
         // point past that comment; the member goes below it.
         return p.l.insertRootMembers(p.root, {{"", "\"n\": 2"}});
       }},
      {"first member on the brace's line", "{\"a\": 1,\n\t\"b\": 2}\n", "{\"n\": 2, \"a\": 1,\n\t\"b\": 2}\n",
       [](const Parsed& p) {
         // The first member shares the brace's line, so the new member is written inline, with the
         // comment line dropped.
         return p.l.insertRootMembers(p.root, {{"// Zantrobel: c", "\"n\": 2"}});
       }},
      {"empty root", "{}", "{\n\t\"n\": [\n\t\t1,\n\t],\n}",
       [](const Parsed& p) {
         // An empty root counts as multi-line, with a tab unit and trailing commas, because
         // newLayout has nothing to learn from.
         return p.l.insertRootMembers(p.root, {p.l.sectionMember("n", {{"", "1"}})});
       }},
      {"empty root with a comment", "{\n\t// nothing yet\n}\n", "{\n\t// nothing yet\n\n\t\"n\": 1,\n}\n",
       [](const Parsed& p) {
         // The root holds only a comment, so the new member goes just before the closing brace,
         // below the comment.
         return p.l.insertRootMembers(p.root, {{"", "\"n\": 1"}});
       }},
  };
  // Every case reparses its own before text, so no layout is shared between cases.
  for (const auto& c : cases) {
    Parsed p = read(c.before);
    EXPECT_EQ(applied(c.before, c.edits(p)), c.after) << c.name;
  }
}

// The Layout cases cover the fallbacks: a tab unit when the first member is not alone at the start
// of its line, and a trailing comma when no multi-line container gives evidence either way.
TEST(Editor, Layout) {
  struct Case {
    std::string text, unit;
    bool multiline, trailing;
  };
  // Example: "{\n  \"a\": 1\n}" counts one multi-line container without a trailing comma and none
  // with one, so trailing is false. "{}" counts none, so trailing defaults to true.
  const std::vector<Case> cases = {
      {"{}", "\t", true, true},
      {"  {\"a\": [1, 2]}  \n", "\t", false, true},
      {"{\n  \"a\": 1\n}", "  ", true, false},
      {"{\n    \"a\": [\n        1,\n    ]\n}", "    ", true, true},  // one "with" is enough
      {"{\"a\": 1,\n \"b\": 2}", "\t", true, false},                  // the first member isn't first on its line
      {"{\n\"a\": 1}", "\t", true, false},                            // no indentation
      {"{\n \t\"a\": {}}", " \t", true, false},
      {"[\n1\n]", "\t", true, false},
  };
  for (const auto& c : cases) {
    Parsed p = read(c.text);
    EXPECT_EQ(p.l.unit, c.unit) << c.text;
    EXPECT_EQ(p.l.multiline, c.multiline) << c.text;
    EXPECT_EQ(p.l.trailing, c.trailing) << c.text;
  }
  layout l = read("{\n  \"a\": 1\n}").l;
  // With trailing false, commas follow all items but the last. The comment line is written above
  // its item at the same indentation.
  EXPECT_EQ(l.lines("  ", {{"// c", "1"}, {"", "2"}}, false), "\n  // c\n  1,\n  2");
  // With trailing true, even a single item ends in a comma, and an empty indentation leaves lines
  // flush left.
  EXPECT_EQ(l.lines("", {{"", "1"}}, true), "\n1,");
  // With no rules, the list is "[" followed by a line break, one unit and "]": the closing bracket
  // sits at one level.
  EXPECT_EQ(l.sectionMember("grants", {}).text, "\"grants\": [\n  ]");
}

// Policies in every layout: indentation, trailing commas and comments above items.
std::string generated(const std::string& unit, bool trailing, bool comments, int rules) {
  // c is appended after the last item of each container, so it decides the trailing comma
  // throughout the policy.
  const std::string c = trailing ? "," : "";
  std::string s = "// generated\n{\n";
  if (comments) s += unit + "// people\n";
  s += unit + "\"groups\": {\n" + unit + unit + "\"group:a\": [\"a@example.com\"],\n" + unit + unit +
       "\"group:b\": [\"b@example.com\"]" + c + "\n" + unit + "},\n";
  if (comments) s += "\n" + unit + "// who reaches what\n";
  s += unit + "\"acls\": [\n";
  for (int i = 0; i < rules; ++i) {
    if (comments) s += unit + unit + fmt::format("// rule {}\n", i);
    // "{{" and "}}" are fmt's escapes for literal braces around the rule's JSON.
    s += unit + unit + fmt::format("{{\"action\": \"accept\", \"src\": [\"group:a\"], \"dst\": [\"tag:t{}:443\"]}}", i);
    // Rules are separated by commas, and only the last one takes c. With comments, the first rule
    // also gets a trailing "//" comment after its comma.
    s += (i + 1 < rules ? "," : c) + std::string(comments && i == 0 ? " // the first" : "") + "\n";
  }
  s += unit + "],\n" + unit + "\"ssh\": []" + c + "\n}\n";
  return s;
}

TEST(Editor, GeneratedFilesComeBackByteForByte) {
  for (std::string unit : {"\t", "  ", "    "}) {
    for (bool trailing : {false, true}) {
      for (bool comments : {false, true}) {
        for (int rules : {0, 1, 3}) {
          const std::string original = generated(unit, trailing, comments, rules);
          // "{:?}" prints the unit escaped, so tabs and spaces are distinguishable in a failure
          // message.
          const std::string what =
              fmt::format("unit {:?} trailing {} comments {} rules {}\n{}", unit, trailing, comments, rules, original);
          Parsed p = read(original);
          EXPECT_EQ(p.l.unit, unit) << what;
          EXPECT_EQ(p.l.trailing, trailing) << what;
          // At the top and at the end of the rules and the groups, in one change.
          std::vector<edit> edits = p.l.insertRootMembers(
              p.root, {p.l.tagOwnersMember(tagEntries), p.l.sectionMember("grants", {ownerRule, guestRule})});
          for (const edit& e : p.l.appendTo(member(p.root, "acls"), {guestRule})) edits.push_back(e);
          for (const edit& e : p.l.appendTo(member(p.root, "groups"), {{"", "\"group:c\": []"}})) edits.push_back(e);
          std::string changed = applied(original, edits);
          Parsed q = read(changed);
          // The assertion expects rules + 3 entries: the original rules, the two inserted into
          // "grants" and the one appended to "acls".
          auto d = parseDoc(changed);
          ASSERT_TRUE(d) << d.error().message() << "\n" << changed;
          ASSERT_EQ(d->rules.size(), static_cast<size_t>(rules) + 3) << changed;
          EXPECT_EQ(q.l.trailing, trailing) << changed;

          const Value& acls = member(q.root, "acls");
          const Value& groups = member(q.root, "groups");
          // All deletions are computed from the changed text's layout and applied together: the
          // two inserted root members, the appended acl at index `rules`, and "group:c" at index
          // 2.
          std::vector<edit> back = q.l.deleteElements(q.root, {0, 1});
          for (const edit& e : q.l.deleteElements(acls, {rules})) back.push_back(e);
          for (const edit& e : q.l.deleteElements(groups, {2})) back.push_back(e);
          EXPECT_EQ(applied(changed, back), original) << what << "\n" << changed;
        }
      }
    }
  }
}

// Each case gives edits, the exact error message, or "" together with the expected result.
TEST(Editor, BadEditsAreRefused) {
  const std::string src = "0123456789";
  struct Case {
    std::vector<edit> edits;
    std::string message;  // "" when fine
    std::string result;
  };
  // Example: edits at 2 deleting "234" with "ab", plus an insertion "X" at 2, give "01" + "X" +
  // "ab". Then "Y" at 5 starts exactly where the deletion ends, which is allowed.
  const std::vector<Case> cases = {
      {{}, "", src},
      {{{1, 0, "X"}, {1, 0, "Y"}}, "", "0YX123456789"},  // the later insertion comes first
      {{{2, 3, "ab"}, {2, 0, "X"}, {5, 0, "Y"}},
       "",
       "01Xab"
       "Y56789"},
      {{{10, 0, "!"}, {0, 10, ""}}, "", "!"},
      {{{0, 10, "x"}, {10, 0, "y"}, {10, 0, "z"}}, "", "xzy"},
      {{{11, 0, "x"}}, "internal error: an edit at offset 11 deleting 0 bytes lies outside the text of 10 bytes", ""},
      {{{8, 3, ""}}, "internal error: an edit at offset 8 deleting 3 bytes lies outside the text of 10 bytes", ""},
      {{{4, SIZE_MAX, ""}},
       "internal error: an edit at offset 4 deleting " + std::to_string(SIZE_MAX) +
           " bytes lies outside the text of 10 bytes",
       ""},
      {{{2, 4, ""}, {4, 0, "x"}}, "internal error: two edits overlap at offset 4", ""},
      {{{2, 4, ""}, {5, 2, ""}}, "internal error: two edits overlap at offset 5", ""},
      {{{6, 1, ""}, {0, 9, ""}}, "internal error: two edits overlap at offset 6", ""},
      {{{3, 0, "x"}, {3, 2, ""}}, "internal error: two edits overlap at offset 3", ""},
      {{{3, 2, ""}, {3, 1, ""}}, "internal error: two edits overlap at offset 3", ""},
  };
  // An empty message means the edits must succeed with exactly that result; otherwise applyEdits
  // must fail with that exact message.
  for (const auto& c : cases) {
    auto out = applyEdits(src, c.edits);
    if (c.message.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.result);
    } else {
      ASSERT_FALSE(out) << *out;
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
}

// Every offset is checked against hand-counted positions in short strings.
TEST(Editor, Offsets) {
  // skipExtra
  EXPECT_EQ(skipExtra(" \t\n x", 0), 4u);
  EXPECT_EQ(skipExtra("a // c\n /* d */ ,", 1), 16u);
  // An unclosed block comment runs to the end of the text.
  EXPECT_EQ(skipExtra("a /* open", 1), 9u);
  // A lone "/" is not a comment, so the skip stops at it.
  EXPECT_EQ(skipExtra("a /", 1), 2u);
  EXPECT_EQ(skipExtra("a // end", 1), 8u);
  // afterTrailingComment
  EXPECT_EQ(afterTrailingComment("x, // c\ny", 2), 7u);
  EXPECT_EQ(afterTrailingComment("x, // c", 2), 7u);
  // The block comment closes at 8; the blanks after it lead to the line break at 12.
  EXPECT_EQ(afterTrailingComment("x, /* c */  \ny", 2), 12u);
  EXPECT_EQ(afterTrailingComment("x, /* c */", 2), 10u);
  // Other text after the block comment on the same line means the comment does not end the line,
  // so i comes back unchanged.
  EXPECT_EQ(afterTrailingComment("x, /* c */ y", 2), 2u);
  EXPECT_EQ(afterTrailingComment("x, /* c\n */", 2), 2u);
  EXPECT_EQ(afterTrailingComment("x, /* c", 2), 2u);
  // A line break is not a blank, so a comment on the next line does not count.
  EXPECT_EQ(afterTrailingComment("x,\n// c", 2), 2u);
  EXPECT_EQ(afterTrailingComment("x, /", 2), 2u);
  // restOfLine
  EXPECT_EQ(restOfLine("a, \r\nb", 2), 5u);
  EXPECT_EQ(restOfLine("a, // c\nb", 2), 8u);
  // Text other than a comment before the line break returns i unchanged.
  EXPECT_EQ(restOfLine("a, b\n", 2), 2u);
  EXPECT_EQ(restOfLine("a,  ", 2), 2u);
  // lineIndent
  EXPECT_EQ(lineIndent("{\n\t\t\"a\"", 4), (std::pair<std::string, bool>{"\t\t", true}));
  // Only the blanks up to the offset count: at 3 that is one tab.
  EXPECT_EQ(lineIndent("{\n\t\t\"a\"", 3), (std::pair<std::string, bool>{"\t", true}));
  // "x," before the offset means the item is not first on its line, though the leading blanks are
  // still returned.
  EXPECT_EQ(lineIndent("{\n  x, \"a\"", 6), (std::pair<std::string, bool>{"  ", false}));
  EXPECT_EQ(lineIndent("\"a\"", 0), (std::pair<std::string, bool>{"", true}));
  // commentLineStart
  layout l;
  // The marker must match exactly, case and colon included, and must begin the trimmed line above.
  l.src = "// Zantrobel: top\n\"a\"\n  // Zantrobel:\n  \"b\"\n  // zantrobel: no\n  \"c\"\n// Zantrobel\n\"d\"";
  EXPECT_EQ(l.commentLineStart(l.src.find("\"a\"")), 0u);
  EXPECT_EQ(l.commentLineStart(l.src.find("\"b\"")), l.src.find("  // Zantrobel:"));
  EXPECT_EQ(l.commentLineStart(l.src.find("\"c\"")), l.src.find("  \"c\""));
  EXPECT_EQ(l.commentLineStart(l.src.find("\"d\"")), l.src.find("\"d\""));
  // Any offset on the first line has no line above it, so the result is 0.
  EXPECT_EQ(l.commentLineStart(3), 0u);
}

TEST(Editor, TextHelpers) {
  // Lines that begin with "//" once trimmed are dropped, including the last one, and no line break
  // is left after "c".
  EXPECT_EQ(stripComments("a\n  // b\nc\n//d"), "a\nc");
  // A comment after code on the same line stays.
  EXPECT_EQ(stripComments("x // y"), "x // y");
  // The comment field is ignored. The multi-line text becomes single spaces, and the trailing
  // commas before "]" and "}" go: "[ 1, ], }" becomes "[ 1 ] }".
  EXPECT_EQ(inlineItems({{"// c", "\"k\": {\n\t\"a\":   [\n\t\t1,\n\t],\n}"}, {"", "2"}}),
            "\"k\": { \"a\": [ 1 ] }, 2");
  EXPECT_EQ(inlineItems({}), "");

  auto root = hujson::parse("{\"a\": 1, \"b\": [2], \"c\": [2]}");
  ASSERT_TRUE(root);
  // The match is by start offset, not by content: "b" and "c" hold equal lists but get their own
  // indices.
  EXPECT_EQ(memberIndex(*root, root->members[1].value), 1);
  EXPECT_EQ(memberIndex(*root, root->members[2].value), 2);
  // An element inside a member's value starts after the value's bracket, so no member's value
  // starts there.
  EXPECT_EQ(memberIndex(*root, root->members[1].value.elements[0]), -1);

  struct Case {
    std::string list;
    bool only;
  };
  // Commas and blanks are trimmed from each piece, so a trailing "// Zantrobel:" comment after a
  // comma counts. A block comment, or a comment without the marker, makes the list fail.
  const std::vector<Case> cases = {
      {"[]", true},
      {"[1 ,\n ]", true},
      {"[\n  // Zantrobel: a\n  1,\n  // Zantrobel: b\n  2, // Zantrobel: c\n]", true},
      {"[\n  // Zantrobel: a\n  1,\n  // mine\n  2,\n]", false},
      {"[1, /* Zantrobel: */ 2]", false},
      {"[1 // Zantrobel: x\n]", true},
      {"[\n// Zantrobel:\n]", true},
  };
  for (const auto& c : cases) {
    auto v = hujson::parse(c.list);
    ASSERT_TRUE(v) << c.list;
    EXPECT_EQ(onlyZantrobelComments(c.list, *v), c.only) << c.list;
  }
}

// Stopping sharing takes the connector's rules out of policies in every layout, the closing
// bracket on the last rule's line included; what is left parses, keeps the person's rules and
// comments, and planning it again changes nothing.
TEST(Editor, RemovingSharingFromEveryLayout) {
  // These rules match the texts of ownerRule and guestRule, so Plan sees the connector's rules for
  // the app "notes".
  const std::string owner =
      R"({"src": ["amelie@example.com"], "dst": ["tag:zantrobel-app-notes"], "ip": ["tcp:443", "tcp:8443"]})";
  const std::string guest =
      R"({"src": ["tag:zantrobel-guest-notes"], "dst": ["tag:zantrobel-app-notes"], "ip": ["tcp:443"]})";
  const std::string hand = R"({"src": ["autogroup:member"], "dst": ["tag:server"], "ip": ["tcp:22"]})";
  const std::string ownerNote =
      "// Zantrobel: you reach your shared app nodes, and their admin port 8443 (zantrobel setup-sharing).";
  const std::string guestNote = "// Zantrobel: guests invited to notes reach only its node, on port 443.";
  // The connector's rules after the person's, each under its comment line, at indentation ind,
  // the last followed by end.
  auto rules = [&](const std::string& ind, const std::string& nl, const std::string& end) {
    return ind + ownerNote + nl + ind + owner + "," + nl + ind + guestNote + nl + ind + guest + end;
  };
  struct Case {
    std::string name, policy, want;
  };
  // The cases cover where the closing bracket lands: after a trailing comment, after a comment
  // line, on its own line, with "\r\n" line breaks, and in one-line lists.
  const std::vector<Case> cases = {
      {"a trailing comment above, the brackets on the last lines",
       "{\n\t\"tagOwners\": {\n\t\t\"tag:server\": [\"autogroup:admin\"], // the build box\n"
       "\t\t\"tag:zantrobel-app-notes\": [\"autogroup:admin\"],\n\t\t\"tag:zantrobel-guest-notes\": "
       "[\"autogroup:admin\"]},\n"
       "\t\"grants\": [\n\t\t" +
           hand + ", // ssh to the build box\n" + rules("\t\t", "\n", "],") + "\n}\n",
       "{\n\t\"tagOwners\": {\n\t\t\"tag:server\": [\"autogroup:admin\"] // the build box\n\t},\n"
       "\t\"grants\": [\n\t\t" +
           hand + " // ssh to the build box\n\t],\n}\n"},
      {"a comment line above, two spaces",
       "{\n  \"grants\": [\n    " + hand + ",\n    // the build box, by hand\n" + rules("    ", "\n", "]") + "\n}\n",
       "{\n  \"grants\": [\n    " + hand + "\n    // the build box, by hand\n  ]\n}\n"},
      {"the bracket on its own line",
       "{\n\t\"grants\": [\n\t\t" + hand + ", // ssh\n" + rules("\t\t", "\n", "\n\t],") + "\n}\n",
       "{\n\t\"grants\": [\n\t\t" + hand + " // ssh\n\t],\n}\n"},
      {"no comment above: the bracket joins the person's rule",
       "{\n\t\"grants\": [\n\t\t" + hand + ",\n" + rules("\t\t", "\n", "],") + "\n}\n",
       "{\n\t\"grants\": [\n\t\t" + hand + "],\n}\n"},
      {"line breaks of two bytes",
       "{\r\n\t\"grants\": [\r\n\t\t" + hand + ", // ssh\r\n" + rules("\t\t", "\r\n", "],") + "\r\n}\r\n",
       "{\r\n\t\"grants\": [\r\n\t\t" + hand + " // ssh\r\n\t],\r\n}\r\n"},
      {"only the connector's rules, a comment after the opening bracket",
       "{\n\t\"grants\": [ // shared apps\n" + rules("\t\t", "\n", "],") + "\n}\n",
       "{\n\t\"grants\": [ // shared apps\n\t],\n}\n"},
      {"a one-line list in a multi-line file",
       "{\n\t\"grants\": [" + hand + ", " + owner + ", " + guest + "], // all of them\n}\n",
       "{\n\t\"grants\": [" + hand + "], // all of them\n}\n"},
      {"a one-line policy", "{\"grants\": [" + hand + ", " + owner + ", " + guest + "]}",
       "{\"grants\": [" + hand + "]}"},
      {"the root's brace after the last member",
       "{\n\t\"grants\": [\n\t\t" + hand +
           ",\n\t], // ssh\n"
           "\t// Zantrobel: tags for shared app nodes and the guests invited to them (zantrobel setup-sharing).\n"
           "\t\"tagOwners\": {\"tag:zantrobel-app-notes\": [\"autogroup:admin\"], \"tag:zantrobel-guest-notes\": "
           "[\"autogroup:admin\"]}}\n",
       "{\n\t\"grants\": [\n\t\t" + hand + ",\n\t] // ssh\n}\n"},
  };
  // Owner and the app in Remove select the rules and tags to take out.
  const Config cfg{.Owner = "amelie@example.com", .Remove = {"notes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plan runs on the raw policy text, so the whole path from parsing to applying the edits is
    // checked against the wanted text.
    Planned p = Plan(c.policy, {}, cfg);
    ASSERT_FALSE(p.error) << p.error->message();
    EXPECT_EQ(p.text, c.want);
    ASSERT_EQ(p.report.Changes.size(), 1u);
    EXPECT_TRUE(p.report.Changes[0].starts_with("Stop sharing notes: ")) << p.report.Changes[0];
    // Planning the result again must leave the text as it is and report no changes.
    Planned again = Plan(p.text, {}, cfg);
    ASSERT_FALSE(again.error) << again.error->message();
    EXPECT_EQ(again.text, p.text);
    EXPECT_EQ(again.report.Changes, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace policy
