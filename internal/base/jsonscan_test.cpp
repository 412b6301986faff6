/*
 * Checks JsonValueScanner against firstValueEnd on the same texts, feeding each text split in two
 * at every cut and then one byte at a time, and checks that a settled answer ignores later input.
 */
#include "internal/base/jsonscan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.hpp"

namespace {

using base::JsonValueScanner;

// The same stream cut at every point, and fed a byte at a time, gives the answer the whole
// stream gives at once.
TEST(JsonValueScanner, AnswersAlikeHoweverTheStreamIsCut) {
  constexpr size_t more = 0, bad = std::string_view::npos;
  struct Case {
    std::string text;
    bool eof;
    size_t want;
  } cases[] = {
      {R"({"cmd":"status"})", false, 16},
      {R"(  {"a":"}{\"x\\"} trailing)", false, 17},
      {R"([1,{"b":[2]}]{"next":1})", false, 13},
      {R"("a\"b")", false, 6},
      {R"({"cmd":)", false, more},
      {R"({"cmd":)", true, bad},
      {" \n", false, more},
      {" \n", true, bad},
      {"42", false, more},
      {"42", true, 2},
      {"-1.5e3 ", false, 6},
      {" true}", false, 5},
      {"garbage", false, bad},
      {" <", false, bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::firstValueEnd(c.text, c.eof), c.want) << c.text;
    // A first part that already settles the answer is checked alone; otherwise the rest goes in
    // with the case's eof flag.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      JsonValueScanner s;
      size_t first = s.feed(std::string_view(c.text).substr(0, cut), false);
      if (first != more) {
        EXPECT_EQ(first, c.want) << c.text << " cut at " << cut;
        continue;
      }
      EXPECT_EQ(s.feed(std::string_view(c.text).substr(cut), c.eof), c.want) << c.text << " cut at " << cut;
    }
    JsonValueScanner bytes;
    size_t got = more;
    for (size_t i = 0; i < c.text.size() && got == more; ++i) got = bytes.feed(c.text.substr(i, 1), false);
    // Single-byte feeds never say eof, so an empty last feed carries it, as "42" needs to end at
    // 2.
    if (got == more) got = bytes.feed("", c.eof);
    EXPECT_EQ(got, c.want) << c.text << " byte by byte";
  }
}

TEST(JsonValueScanner, KeepsItsAnswer) {
  JsonValueScanner done;
  EXPECT_EQ(done.feed("{}", false), 2u);
  // Once the answer is 2, more bytes and eof leave it at 2.
  EXPECT_EQ(done.feed("garbage", true), 2u);
  JsonValueScanner bad;
  EXPECT_EQ(bad.feed("}", false), std::string_view::npos);
  EXPECT_EQ(bad.feed("{}", true), std::string_view::npos);
}

}  // namespace
