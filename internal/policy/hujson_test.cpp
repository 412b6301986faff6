/*
 * Table-driven tests of the HuJSON reader. They parse texts and check the byte offsets of values
 * and member names, the decoded text of literals, and the exact message and SyntaxError offset of
 * each refusal. They also cover the nesting cap, the order in which walk visits values, and that
 * standardize keeps every byte position. The helper at resolves a path of member names and element
 * indices against a parsed tree, so an offset case can name the value it checks. Every
 * syntax-error case is also given to standardize, which must refuse it with the same message.
 */
#include "internal/policy/hujson.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace policy::hujson {
namespace {

using ::testing::HasSubstr;

// The value at a path of member names and element indices, e.g. {"acls", "0", "src"}.
const Value* at(const Value& root, std::vector<std::string> path) {
  // An empty path yields the root itself. Each step must suit the kind of value reached so far, or
  // the result is null.
  const Value* v = &root;
  for (const auto& step : path) {
    if (v->isObject()) {
      // The loop doesn't stop at the first match, so when a name repeats, the last member in file
      // order wins.
      const Value* next = nullptr;
      for (const auto& m : v->members)
        if (m.name.text == step) next = &m.value;
      v = next;
    } else if (v->isArray()) {
      // std::stoul throws on a step that isn't a number, so giving a name to an array aborts the
      // test instead of returning null.
      size_t i = std::stoul(step);
      v = i < v->elements.size() ? &v->elements[i] : nullptr;
    } else {
      // A literal has no children, so any further step fails.
      v = nullptr;
    }
    if (!v) return nullptr;
  }
  return v;
}

TEST(HuJSON, OffsetsOfNamesAndValues) {
  struct Case {
    std::string text;
    std::vector<std::string> path;  // of the value; its member's name is checked too
    size_t start, end;              // of the value
    // For example, in {"a": 1} the value 1 spans [6, 7), its name "a" spans [1, 4) with both
    // quotes, and the whole object spans [0, 8).
    size_t nameStart, nameEnd;      // of its name; 0, 0 for none
  };
  const std::string commented =
      "// head\n{\n\t\"acls\": [ /* in */ {\"src\": [\"*\",], }, ], // tail\n\t\"n\" /* x */ : -1.5e3,\n}\n";
  // Offsets leave out the comments and white space around a value. The commented root starts at 8,
  // after the eight bytes of "// head\n", and ends one byte before the final line break.
  const std::vector<Case> cases = {
      {"{\"a\": 1}", {}, 0, 8, 0, 0},
      {"{\"a\": 1}", {"a"}, 6, 7, 1, 4},
      {"  [true, null]  ", {}, 2, 14, 0, 0},
      {"  [true, null]  ", {"1"}, 9, 13, 0, 0},
      {commented, {}, 8, commented.size() - 1, 0, 0},
      {commented, {"acls"}, 19, 50, 11, 17},
      {commented, {"acls", "0"}, 30, 47, 0, 0},
      {commented, {"acls", "0", "src"}, 38, 44, 31, 36},
      {commented, {"acls", "0", "src", "0"}, 39, 42, 0, 0},
      {commented, {"n"}, 75, 81, 61, 64},
      {"{\"k\\\"q\": \"v\\u00e9\"}", {"k\"q"}, 9, 18, 1, 7},
  };
  for (const auto& c : cases) {
    auto root = parse(c.text);
    ASSERT_TRUE(root) << c.text << ": " << root.error().message();
    const Value* v = at(*root, c.path);
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(v->start, c.start) << c.text << " at " << c.path.size();
    EXPECT_EQ(v->end, c.end) << c.text << " at " << c.path.size();
    // Cases for the root or an array element have no member name to check.
    if (c.nameEnd == 0) continue;
    // The parent is found by dropping the last step. The member whose value has the same address
    // as v carries the name.
    const Value* parent = at(*root, {c.path.begin(), c.path.end() - 1});
    for (const auto& m : parent->members) {
      if (&m.value != v) continue;
      EXPECT_TRUE(m.name.isString);
      EXPECT_EQ(m.name.start, c.nameStart) << c.text;
      EXPECT_EQ(m.name.end, c.nameEnd) << c.text;
    }
  }
}

TEST(HuJSON, LiteralTexts) {
  struct Case {
    std::string literal, text;
    bool isString;
  };
  const std::vector<Case> cases = {
      {"\"plain\"", "plain", true},
      {"\"a\\\\b\\\"c\\/d\"", "a\\b\"c/d", true},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t", true},
      {"\"\\u00e9\\u00E9\"", "\xc3\xa9\xc3\xa9", true},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80", true},  // a surrogate pair
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\"\\u0000\"", std::string(1, '\0'), true},
      {"\"\"", "", true},
      {"-0.5e+10", "-0.5e+10", false},
      {"0", "0", false},
      {"6", "6", false},
      {"1E-2", "1E-2", false},
      {"123456789012345678901234567890", "123456789012345678901234567890", false},
      {"true", "true", false},
      {"false", "false", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    // Each literal is wrapped in brackets, so it is the only element and always begins at offset
    // 1, just after the '['.
    auto v = parse("[" + c.literal + "]");
    ASSERT_TRUE(v) << c.literal << ": " << v.error().message();
    ASSERT_EQ(v->elements.size(), 1u);
    const Value& e = v->elements[0];
    EXPECT_TRUE(e.isLiteral());
    EXPECT_EQ(e.text, c.text) << c.literal;
    EXPECT_EQ(e.isString, c.isString) << c.literal;
    EXPECT_EQ(e.start, 1u);
    EXPECT_EQ(e.end, 1 + c.literal.size()) << c.literal;
    // For every string case, unquote must agree with the reader's own unescaping.
    if (c.isString) {
      EXPECT_EQ(unquote(c.literal), c.text);
    }
  }
  // A literal that can't be unescaped has no content of its own; the reader refuses such text.
  EXPECT_EQ(unquote("\"\\ud800\""), std::nullopt);
  // Anything after the closing quote, even one space, makes the literal unreadable.
  EXPECT_EQ(unquote("\"a\" "), std::nullopt);
  EXPECT_EQ(unquote("x"), std::nullopt);
}

TEST(HuJSON, SyntaxErrors) {
  struct Case {
    std::string text, message;
    size_t offset;
  };
  // Each case gives the exact message and the offset carried by SyntaxError. In {"a" 1}, bytes 0
  // to 4 are '{', the quoted name and a space, so '1' sits at offset 5, where a colon was due. In
  // "01" a number ends after its leading 0, so the 1 counts as text after the top-level value.
  const std::vector<Case> cases = {
      {"", "unexpected end of input at offset 0", 0},
      {"  // only a comment", "unexpected end of input at offset 19", 19},
      {"{", "unexpected end of input at offset 1", 1},
      {"{\"a\": [1,", "unexpected end of input at offset 9", 9},
      {"\"abc", "unexpected end of input at offset 4", 4},
      {"{\"a\" 1}", "invalid character '1' at offset 5 after a member name", 5},
      {"{,}", "invalid character ',' at offset 1, where a member name should begin", 1},
      {"{\"a\": 1,,}", "invalid character ',' at offset 8, where a member name should begin", 8},
      {"{a: 1}", "invalid character 'a' at offset 1, where a member name should begin", 1},
      {"[,]", "invalid character ',' at offset 1, where a value should begin", 1},
      {"[1,,]", "invalid character ',' at offset 3, where a value should begin", 3},
      {"{\"a\":}", "invalid character '}' at offset 5, where a value should begin", 5},
      {"[1 2]", "invalid character '2' at offset 3 after an array element", 3},
      {"{\"a\": 1 \"b\": 2}", "invalid character '\"' at offset 8 after an object member", 8},
      {"{} x", "invalid character 'x' at offset 3 after the top-level value", 3},
      {"[1] /", "invalid character '/' at offset 4 after the top-level value", 4},
      {"{}\n/* open", "a comment that begins at offset 3 never ends", 3},
      {"['a']", "invalid character ''' at offset 1, where a value should begin", 1},
      {"\xef\xbb\xbf{}", "invalid character byte 0xef at offset 0, where a value should begin", 0},
      {"[\"a\nb\"]", "control character byte 0x0a at offset 3 in a string", 3},
      {"[\"\t\"]", "control character byte 0x09 at offset 2 in a string", 2},
      {"[\"\\x\"]", "invalid escape at offset 2 in a string", 2},
      {"[\"\\u12g4\"]", "invalid escape at offset 2 in a string", 2},
      {"[\"\\u12\"]", "invalid escape at offset 2 in a string", 2},
      {"[\"ab\\ud800\"]", "unpaired surrogate at offset 4 in a string", 4},
      {"[\"\\udc00\"]", "unpaired surrogate at offset 2 in a string", 2},
      {"[\"\\ud800\\u0041\"]", "unpaired surrogate at offset 2 in a string", 2},
      {"[\"\xff\"]", "invalid UTF-8 at offset 2 in a string", 2},
      {"[\"\xc3\"]", "invalid UTF-8 at offset 2 in a string", 2},
      {"[\"\xc0\xaf\"]", "invalid UTF-8 at offset 2 in a string", 2},          // overlong
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 at offset 2 in a string", 2},      // an encoded surrogate
      {"[\"\xf4\x90\x80\x80\"]", "invalid UTF-8 at offset 2 in a string", 2},  // past U+10FFFF
      {"01", "invalid character '1' at offset 1 after the top-level value", 1},
      {"[-]", "invalid character ']' at offset 2 in a number", 2},
      {"[1.]", "invalid character ']' at offset 3 in a number", 3},
      {"[1e+]", "invalid character ']' at offset 4 in a number", 4},
      {"[+1]", "invalid character '+' at offset 1, where a value should begin", 1},
      {"[.5]", "invalid character '.' at offset 1, where a value should begin", 1},
      {"-", "unexpected end of input at offset 1", 1},
      {"[tru]", "invalid literal at offset 1", 1},
      {"[True]", "invalid character 'T' at offset 1, where a value should begin", 1},
      {"[nulls]", "invalid character 's' at offset 5 after an array element", 5},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
    // The offset is read from the error's payload, not from its message.
    const SyntaxError* e = base::as<SyntaxError>(v.error());
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->offset, c.offset) << c.text;
    // standardize reads the same way.
    auto s = standardize(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(HuJSON, NestingIsCapped) {
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly maxDepth levels are accepted: 100 arrays, or 50 objects that each hold an array.
  EXPECT_TRUE(parse(nested(maxDepth, "[", "]")));
  EXPECT_TRUE(parse(nested(maxDepth / 2, "{\"a\": [", "]}")));

  // One level more is refused at the bracket that opens level 101, which is byte 100.
  auto deep = parse(nested(maxDepth + 1, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 100 levels at offset 100");
  auto mixed = parse(nested(maxDepth / 2 + 1, "{\"a\": [", "]}"));
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error().message(), HasSubstr("nesting deeper than 100 levels"));
  // Far past the cap the reader stops at the cap, without running through its stack.
  auto huge = parse(std::string(100000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "nesting deeper than 100 levels at offset 100");
  EXPECT_EQ(base::as<SyntaxError>(huge.error())->offset, 100u);
}

TEST(HuJSON, WalkIsDepthFirstRootFirst) {
  const std::string text = "{\"a\": [1, {\"b\": 2}], \"c\": 3}";
  auto root = parse(text);
  ASSERT_TRUE(root);
  std::vector<std::string> seen;
  // Member names aren't visited, so "a" and "c" never appear. Each visited value is recorded as
  // its own byte range.
  EXPECT_TRUE(walk(*root, [&](const Value& v) {
    seen.push_back(text.substr(v.start, v.end - v.start));
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{text, "[1, {\"b\": 2}]", "1", "{\"b\": 2}", "2", "3"}));
  seen.clear();
  // The callback returns false on the third value; walk then visits nothing more and returns
  // false.
  EXPECT_FALSE(walk(*root, [&](const Value& v) {
    seen.push_back(text.substr(v.start, v.end - v.start));
    return seen.size() < 3;
  }));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(HuJSON, StandardizeKeepsOffsets) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {"// a\n{\"a\": [1, 2,], /* b\nc */ \"d\": \"//x/*,]\",}\n",
       "    \n{\"a\": [1, 2 ], " + std::string(4, ' ') + "\n" + std::string(4, ' ') + " \"d\": \"//x/*,]\" }\n"},
      {"[1, // one\n 2 /* two */ , ]", "[1," + std::string(7, ' ') + "\n 2" + std::string(13, ' ') + "]"},
      {"[\"\\\"\", // \xc3\xa9\n]", "[\"\\\"\"" + std::string(7, ' ') + "\n]"},
  };
  for (const auto& c : cases) {
    auto s = standardize(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message();
    EXPECT_EQ(*s, c.out) << c.in;
    // The sizes match because replacement is byte for byte: multi-byte text in a comment becomes
    // as many spaces as it has bytes.
    EXPECT_EQ(s->size(), c.in.size());
  }
}

}  // namespace
}  // namespace policy::hujson
