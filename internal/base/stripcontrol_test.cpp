#include "internal/base/stripcontrol.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StripControl, RemovesControlCharactersKeepingLinesWhenAsked) {
  struct Case {
    std::string in;
    bool multiline;
    std::string want;
  } cases[] = {
      {"hi\x07 there", false, "hi there"},
      {"a\nb\tc\r", false, "abc"},
      {"a\nb\tc\r", true, "a\nb\tc"},
      {"x\x7f\xc2\x85\xc2\x9fy\xc2\xa0", true, "xy\xc2\xa0"},  // DEL and C1 go, a no-break space stays
      {std::string("a\0b", 3), true, "ab"},
      {"\xff\xe2\x82", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // each stray byte is U+FFFD
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // so is an encoded surrogate
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", false, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::stripControl(c.in, c.multiline), c.want) << c.in;
}

}  // namespace
