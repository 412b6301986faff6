/*
 * Tests the JSON helpers from the outside. Every writer, and compactJSON, must give the same
 * escapes for markup and invisible characters. Decoding through decodeObject must match names
 * loosely and check types strictly, and parseJSON must turn every bad or hostile text into an
 * error value carrying a JsonSyntaxError offset. Several tests compare whole messages, so changing
 * an error's wording means changing the expected text here.
 */
#include "internal/base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(JSON, EncodingEscapesMarkupAndReplacesBadUTF8) {
  Json j = Json::object();
  j["b"] = "<a href=\"x\">&</a>";
  j["a"] = std::string("caf\xc3\xa9 \xff line\xe2\x80\xa8");
  j["list"] = Json::array();
  j["obj"] = Json::object();
  // Members come out in insertion order (b before a) because Json is an ordered_json; the invalid
  // byte becomes the UTF-8 replacement character instead of a throw, while the accented letter
  // stays raw and the line separator becomes an escape.
  EXPECT_EQ(encodeIndent(j), "{\n"
                             "  \"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
                             "  \"a\": \"caf\xc3\xa9 \xef\xbf\xbd line\\u2028\",\n"
                             "  \"list\": [],\n"
                             "  \"obj\": {}\n"
                             "}");
  EXPECT_EQ(encodeCompact(Json{{"x", "<"}, {"n", 1}}), "{\"x\":\"\\u003c\",\"n\":1}");
}

// Text a guest chose, as each writer puts it: the escapes spell the same value, and no byte of
// the character itself is left for a terminal to act on.
TEST(JSON, EveryWriterEscapesWhatCouldSteerATerminal) {
  // One guest-chosen value per case, and the exact escaped text every writer must put between the
  // quotes.
  struct Case {
    std::string value;
    std::string escaped;  // the string as written, without its quotes
  } cases[] = {
      {"Bob\xc2\x9b"
       "31m\xe2\x80\xae"
       "enohp",
       "Bob\\u009b31m\\u202eenohp"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\u0080\\u0085\\u009f"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f", "\\u200b\\u200c\\u200d\\u200e\\u200f"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xef\xbb\xbf", "\\u2066\\u2067\\u2068\\u2069\\ufeff"},
      // DEL, the word joiner and the invisible operators, the soft hyphen, the Arabic letter
      // mark, a filler; a tag character, beyond U+FFFF, as its surrogate pair.
      {"a\x7f"
       "b\xe2\x81\xa0\xe2\x81\xa4\xc2\xad\xd8\x9c\xe3\x85\xa4",
       "a\\u007fb\\u2060\\u2064\\u00ad\\u061c\\u3164"},
      {"x\xf3\xa0\x81\x81y", "x\\udb40\\udc41y"},
      // Their neighbours are written as they are: a no-break space, an en space, a Hebrew
      // letter, another character that begins with the byte EF, an emoji.
      {"\xc2\xa0\xe2\x80\x82\xd7\x90\xef\xbc\x81\xf0\x9f\x98\x80",
       "\xc2\xa0\xe2\x80\x82\xd7\x90\xef\xbc\x81\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    const Json v = Json{{"name", c.value}};
    const std::string compact = "{\"name\":\"" + c.escaped + "\"}";
    const std::string indented = "{\n  \"name\": \"" + c.escaped + "\"\n}";
    EXPECT_EQ(encodeCompact(v), compact) << c.escaped;
    EXPECT_EQ(encodeIndent(v), indented) << c.escaped;
    EXPECT_EQ(encodeIndentPlain(v), indented) << c.escaped;
    // The input comes from the library's own dump with its default settings, which writes these
    // characters raw, so the escapes in the result are compactJSON's own work rather than copied
    // from its input.
    EXPECT_EQ(compactJSON("{ \"name\": " + Json(c.value).dump() + " }"), compact) << c.escaped;
    // Parsing the compact form must give back the original bytes, which shows the escapes,
    // surrogate pair included, spell the same value.
    auto back = parseJSON(compact);
    ASSERT_TRUE(back) << c.escaped;
    EXPECT_EQ(textMember(*back, "name"), c.value) << c.escaped;
  }
}

// tags starts non-empty so the test can tell a missing member, which leaves it alone, from a null
// one, which clears it.
struct Rec {
  std::string name;
  int port = 0;
  bool on = false;
  std::vector<std::string> tags{"keep"};
};

// The empty where makes a top-level mismatch read "value" and a member's read "field <name>", as
// the expected messages below show.
Status decodeRec(const Json& v, Rec& r) {
  return decodeObject(v, "Rec", "",
                      {
                          {"name", [&](const Json& x, const std::string& w) { return decodeString(x, w, r.name); }},
                          {"port", [&](const Json& x, const std::string& w) { return decodeInt(x, w, r.port); }},
                          {"on", [&](const Json& x, const std::string& w) { return decodeBool(x, w, r.on); }},
                          {"tags",
                           [&](const Json& x, const std::string& w) {
                             // Items get the list's own where, not an indexed one, so a bad item
                             // is reported as "field tags".
                             return decodeList<std::string>(x, w, r.tags,
                                                            [](const Json& e, const std::string& ew, std::string& out) {
                                                              return decodeString(e, ew, out);
                                                            });
                           }},
                      });
}

TEST(JSON, DecodingMatchesNamesLooselyAndTypesStrictly) {
  Rec r;
  // NAME and name both match the name field and decode in document order; Port matches port, extra
  // is skipped, and the null on leaves the default false.
  ASSERT_TRUE(decodeRec(*parseJSON(R"({"NAME":"a","name":"b","Port":80,"extra":[1],"on":null})"), r));
  EXPECT_EQ(r.name, "b");  // the later member wins
  EXPECT_EQ(r.port, 80);
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.tags, std::vector<std::string>{"keep"});  // missing leaves it as it was

  // Each text must fail with exactly this message: no string-to-number conversion, no rounding of
  // 1.5, no truncation of a value past int's range.
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"port":"80"})", "json: cannot unmarshal string into field port of type int"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field port of type int"},
      {R"({"port":99999999999})", "json: cannot unmarshal number 99999999999 into field port of type int"},
      {R"({"on":1})", "json: cannot unmarshal number 1 into field on of type bool"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type list"},
      {R"({"tags":[1]})", "json: cannot unmarshal number 1 into field tags of type string"},
      {R"([])", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    Rec x;
    auto s = decodeRec(*parseJSON(c.text), x);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.err);
  }
  // A null document and a null list are both accepted; only the list one changes anything,
  // clearing tags to empty.
  Rec n;
  EXPECT_TRUE(decodeRec(*parseJSON("null"), n));
  ASSERT_TRUE(decodeRec(*parseJSON(R"({"tags":null})"), n));
  EXPECT_TRUE(n.tags.empty());
}

TEST(JSON, ParseErrorsSayWhere) {
  // The empty text fails too, yet its offset is still above zero because offsets count from 1.
  for (const char* bad : {"{", "{\"a\":1} x", "", "{'a':1}"}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
    const auto* where = as<JsonSyntaxError>(r.error());
    ASSERT_NE(where, nullptr);
    EXPECT_GT(where->byte, 0u);
  }
}

// Texts a file, a peer or an app may hold: each is an error value, never an exception.
TEST(JSON, HostileTextsAreErrors) {
  // One level past maxJSONDepth: 1001 opening brackets, then 1001 closing ones.
  std::string deep(maxJSONDepth + 1, '[');
  deep += std::string(maxJSONDepth + 1, ']');
  // For the depth cases the offset is the bracket that crosses the limit: byte 1001 alone, and
  // byte 1005 behind the five-byte prefix {"a":, where the object already takes one level.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"1e999999", "invalid JSON: number overflow parsing '1e999999'"},
      {"-1e400", "invalid JSON: number overflow parsing '-1e400'"},
      {R"({"x":1e400})", "invalid JSON: number overflow parsing '1e400'"},
      {R"({"icons":[{"src":"/i.png","sizes":1e999999}]})", "invalid JSON: number overflow parsing '1e999999'"},
      {deep, fmt::format("invalid JSON: nested more than 1000 levels deep at byte {}", maxJSONDepth + 1)},
      {"{\"a\":" + deep + "}",
       fmt::format("invalid JSON: nested more than 1000 levels deep at byte {}", maxJSONDepth + 5)},
      {"\"caf\xc3\"", "invalid JSON: parse error"},
      {"\"\xff\"", "invalid JSON: parse error"},
      {"\"\xed\xa0\x80\"", "invalid JSON: parse error"},  // a surrogate written out in UTF-8
      {R"("\ud800")", "invalid JSON: parse error"},       // a lone surrogate escape
      {std::string("\"a\0b\""), "invalid JSON: parse error"},
      {"[1,]", "invalid JSON: parse error"},
      {"01", "invalid JSON: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // r starts as a value, so ASSERT_FALSE proves parseJSON replaced it with an error rather than
    // throwing.
    Result<Json> r = Json();
    EXPECT_NO_THROW(r = parseJSON(c.text));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
  // At the limit itself, and brackets inside strings, are fine; a tiny number just rounds.
  std::string limit = std::string(maxJSONDepth, '[') + std::string(maxJSONDepth, ']');
  // What a reader does with a value (copy, compare, encode) recurses per level: at the limit it
  // must still fit a thread's stack.
  std::thread([&] {
    // On a new thread, so copying, comparing and encoding a 1000-deep value must fit an ordinary
    // thread's stack, not just the main one.
    auto v = parseJSON(limit);
    ASSERT_TRUE(v);
    Json copy = *v;
    EXPECT_EQ(copy, *v);
    EXPECT_EQ(encodeCompact(copy), limit);
  }).join();
  // Brackets inside a string are characters, not nesting, so 5000 of them pass.
  EXPECT_TRUE(parseJSON("[\"" + std::string(5000, '[') + "\"]"));
  // Underflow isn't refused as overflow is: the value rounds to zero.
  auto tiny = parseJSON("1e-999999");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
}

}  // namespace
}  // namespace base

#include "internal/base/base64.hpp"

namespace base {
namespace {

TEST(JSON, FirstValueEndFindsWholeValuesWithoutWaitingForTheEnd) {
  // Names for firstValueEnd's two answers that aren't offsets: 0 means wait for more, npos means
  // no value can start here.
  constexpr size_t more = 0, bad = std::string_view::npos;
  struct Case {
    const char* text;
    bool eof;
    size_t want;
  } cases[] = {
      {R"({"cmd":"status"})", false, 16},
      {R"(  {"a":"}{\"x"} trailing)", false, 15},
      {R"({"a":[1,{"b":2}]}{"next":1})", false, 17},
      {R"({"cmd":)", false, more},
      {R"({"cmd":)", true, bad},
      {"", false, more},
      {"", true, bad},
      {"\"str\"", false, 5},
      {"42", false, more},
      {"42", true, 2},
      {"42\n", false, 2},
      {"garbage\n", false, bad},
      {"}", false, bad},
      {"<", false, bad},
  };
  // Offsets count leading space: in the second case the braces and escaped quote inside the string
  // are skipped, and the closing brace at index 14 gives 15; "42" needs eof or a following byte,
  // since another digit could still come.
  for (const auto& c : cases) EXPECT_EQ(firstValueEnd(c.text, c.eof), c.want) << c.text;
}

// Only padded standard base64 decodes; a missing pad, data after padding, a nonzero bit that
// padding would drop and the '-' of the URL-safe alphabet are each refused at the byte the message
// names.
TEST(Base64, StandardWithPaddingAndNothingElse) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {{"Zg", "illegal base64 data at input byte 0"},
             {"Zg=a", "illegal base64 data at input byte 2"},
             {"Z!==", "illegal base64 data at input byte 1"},
             {"Zh==", "illegal base64 data at input byte 1"},  // bits padding would drop
             {"Zg==Zg==", "illegal base64 data at input byte 2"},
             {"Zm9v-A==", "illegal base64 data at input byte 4"}};
  for (const auto& b : bad) {
    auto r = base64Decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.err);
  }
}

TEST(JSONMembers, ReadWhatIsThereAndNothingElse) {
  const Json v = Json::parse(R"({"s": "x", "n": 1, "b": true, "f": false, "l": ["a", 2, "b", null], "o": {}})");
  EXPECT_EQ(textMember(v, "s"), "x");
  // No conversion: a number, bool, list, object or missing member all read as empty text.
  for (const char* k : {"n", "b", "l", "o", "missing"}) EXPECT_EQ(textMember(v, k), "") << k;
  EXPECT_TRUE(flagMember(v, "b"));
  for (const char* k : {"f", "s", "n", "missing"}) EXPECT_FALSE(flagMember(v, k)) << k;
  // The 2 and the null in the list are passed over, and the strings keep their order.
  EXPECT_EQ(textsMember(v, "l"), (std::vector<std::string>{"a", "b"}));
  for (const char* k : {"s", "o", "missing"}) EXPECT_TRUE(textsMember(v, k).empty()) << k;
  // Not an object: nothing, never a throw.
  for (const Json& other : {Json::array({"s"}), Json("s"), Json()}) {
    EXPECT_EQ(textMember(other, "s"), "");
    EXPECT_FALSE(flagMember(other, "s"));
    EXPECT_TRUE(textsMember(other, "s").empty());
  }
}

}  // namespace
}  // namespace base
