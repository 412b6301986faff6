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

TEST(StripForDisplay, HiddenFormattingGoesWithTheControls) {
  struct Case {
    std::string in;
    bool multiline;
    std::string stored;  // stripControl: the form kept
    std::string shown;   // stripForDisplay: the form for a terminal or the log
  } cases[] = {
      // A device name that would start an escape sequence, then read "phone" backwards.
      {"Bob\xc2\x9b" "31m\xe2\x80\xae" "enohp", false, "Bob31m\xe2\x80\xae" "enohp", "Bob31menohp"},
      {"a\xe2\x80\xaa" "b\xe2\x80\xab" "c\xe2\x80\xac" "d\xe2\x80\xad" "e", false,
       "a\xe2\x80\xaa" "b\xe2\x80\xab" "c\xe2\x80\xac" "d\xe2\x80\xad" "e", "abcde"},
      {"\xe2\x81\xa6" "x\xe2\x81\xa7" "y\xe2\x81\xa8" "z\xe2\x81\xa9", false,
       "\xe2\x81\xa6" "x\xe2\x81\xa7" "y\xe2\x81\xa8" "z\xe2\x81\xa9", "xyz"},
      {"zero\xe2\x80\x8bwidth\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f\xef\xbb\xbf!", false,
       "zero\xe2\x80\x8bwidth\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f\xef\xbb\xbf!", "zerowidth!"},
      {"line\xe2\x80\xae\nnext\t\xe2\x80\x8f", true, "line\xe2\x80\xae\nnext\t\xe2\x80\x8f", "line\nnext\t"},
      // Their neighbours stay: an en space, the line separator, the word joiner, a Hebrew letter.
      {"\xe2\x80\x82\xe2\x80\xa8\xe2\x81\xa0\xd7\x90", false, "\xe2\x80\x82\xe2\x80\xa8\xe2\x81\xa0\xd7\x90",
       "\xe2\x80\x82\xe2\x80\xa8\xe2\x81\xa0\xd7\x90"},
      {"\xe2\x80\xae\xff", false, "\xe2\x80\xae\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::stripControl(c.in, c.multiline), c.stored) << c.in;
    EXPECT_EQ(base::stripForDisplay(c.in, c.multiline), c.shown) << c.in;
  }
}
