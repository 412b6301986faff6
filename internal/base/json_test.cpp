#include "internal/base/json.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JSON, EncodingEscapesMarkupAndReplacesBadUTF8) {
  Json j = Json::object();
  j["b"] = "<a href=\"x\">&</a>";
  j["a"] = std::string("caf\xc3\xa9 \xff line\xe2\x80\xa8");
  j["list"] = Json::array();
  j["obj"] = Json::object();
  EXPECT_EQ(encodeIndent(j),
            "{\n"
            "  \"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
            "  \"a\": \"caf\xc3\xa9 \xef\xbf\xbd line\\u2028\",\n"
            "  \"list\": [],\n"
            "  \"obj\": {}\n"
            "}");
  EXPECT_EQ(encodeCompact(Json{{"x", "<"}, {"n", 1}}), "{\"x\":\"\\u003c\",\"n\":1}");
}

struct Rec {
  std::string name;
  int port = 0;
  bool on = false;
  std::vector<std::string> tags{"keep"};
};

Status decodeRec(const Json& v, Rec& r) {
  return decodeObject(v, "Rec", "",
                      {
                          {"name", [&](const Json& x, const std::string& w) { return decodeString(x, w, r.name); }},
                          {"port", [&](const Json& x, const std::string& w) { return decodeInt(x, w, r.port); }},
                          {"on", [&](const Json& x, const std::string& w) { return decodeBool(x, w, r.on); }},
                          {"tags",
                           [&](const Json& x, const std::string& w) {
                             return decodeList<std::string>(x, w, r.tags, [](const Json& e, const std::string& ew,
                                                                               std::string& out) {
                               return decodeString(e, ew, out);
                             });
                           }},
                      });
}

TEST(JSON, DecodingMatchesNamesLooselyAndTypesStrictly) {
  Rec r;
  ASSERT_TRUE(decodeRec(*parseJSON(R"({"NAME":"a","name":"b","Port":80,"extra":[1],"on":null})"), r));
  EXPECT_EQ(r.name, "b");  // the later member wins
  EXPECT_EQ(r.port, 80);
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.tags, std::vector<std::string>{"keep"});  // missing leaves it as it was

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
  Rec n;
  EXPECT_TRUE(decodeRec(*parseJSON("null"), n));
  ASSERT_TRUE(decodeRec(*parseJSON(R"({"tags":null})"), n));
  EXPECT_TRUE(n.tags.empty());
}

TEST(JSON, ParseErrorsSayWhere) {
  for (const char* bad : {"{", "{\"a\":1} x", "", "{'a':1}"}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  }
}

}  // namespace
}  // namespace base
