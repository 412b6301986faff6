/*
 * Table tests for three functions: isInvisible judges one code point, stripControl gives the
 * stored form of a string, and stripForDisplay gives the form for a terminal or the log. The cases
 * expect the stored form to lose the controls (newline and tab survive only in multi-line mode)
 * and to turn each byte of invalid UTF-8 into U+FFFD. They expect the display form to lose every
 * code point isInvisible flags as well.
 */
#include "internal/base/stripcontrol.hpp"

#include <gtest/gtest.h>

namespace {

// The same input differs by mode: with multiline false, "a\nb\tc\r" loses all three controls and
// gives "abc"; with true, the newline and tab stay but the carriage return still goes, giving
// "a\nb\tc".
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
  // The input is streamed as the failure message, so a failing case shows the raw bytes it was
  // given.
  for (const auto& c : cases) EXPECT_EQ(base::stripControl(c.in, c.multiline), c.want) << c.in;
}

}  // namespace

// Each row gives one input and both outputs, so it shows what only the display drops. In the first
// row the escape-starting control goes from both forms, giving "Bob31m". The character that
// reverses the text stays in the stored form and leaves only the shown one, giving "Bob31menohp".
TEST(StripForDisplay, HiddenFormattingGoesWithTheControls) {
  struct Case {
    std::string in;
    bool multiline;
    std::string stored;  // stripControl: the form kept
    std::string shown;   // stripForDisplay: the form for a terminal or the log
  } cases[] = {
      // A device name that would start an escape sequence, then read "phone" backwards.
      {"Bob\xc2\x9b"
       "31m\xe2\x80\xae"
       "enohp",
       false,
       "Bob31m\xe2\x80\xae"
       "enohp",
       "Bob31menohp"},
      {"a\xe2\x80\xaa"
       "b\xe2\x80\xab"
       "c\xe2\x80\xac"
       "d\xe2\x80\xad"
       "e",
       false,
       "a\xe2\x80\xaa"
       "b\xe2\x80\xab"
       "c\xe2\x80\xac"
       "d\xe2\x80\xad"
       "e",
       "abcde"},
      {"\xe2\x81\xa6"
       "x\xe2\x81\xa7"
       "y\xe2\x81\xa8"
       "z\xe2\x81\xa9",
       false,
       "\xe2\x81\xa6"
       "x\xe2\x81\xa7"
       "y\xe2\x81\xa8"
       "z\xe2\x81\xa9",
       "xyz"},
      {"zero\xe2\x80\x8bwidth\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f\xef\xbb\xbf!", false,
       "zero\xe2\x80\x8bwidth\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f\xef\xbb\xbf!", "zerowidth!"},
      {"line\xe2\x80\xae\nnext\t\xe2\x80\x8f", true, "line\xe2\x80\xae\nnext\t\xe2\x80\x8f", "line\nnext\t"},
      // The line separator and the word joiner go from the display too; an en space and a
      // Hebrew letter stay.
      {"\xe2\x80\x82\xe2\x80\xa8\xe2\x81\xa0\xd7\x90", false, "\xe2\x80\x82\xe2\x80\xa8\xe2\x81\xa0\xd7\x90",
       "\xe2\x80\x82\xd7\x90"},
      {"\xe2\x80\xae\xff", false, "\xe2\x80\xae\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  // Both functions get the same input and flag, so each row pins the two forms side by side.
  for (const auto& c : cases) {
    EXPECT_EQ(base::stripControl(c.in, c.multiline), c.stored) << c.in;
    // In the last row the invalid byte becomes the replacement character, which isInvisible does
    // not flag, so it survives in the display while the hidden character before it is dropped.
    EXPECT_EQ(base::stripForDisplay(c.in, c.multiline), c.shown) << c.in;
  }
}

// The why strings give each code point's class. Controls (C0, C1, DEL), format characters, the
// line and paragraph separators, and default-ignorable code points of any category, reserved ones
// included, count as invisible. Spaces, ordinary marks, letters, emoji, private use, U+FFFD and a
// value past U+10FFFF do not.
TEST(IsInvisible, JudgedByClassNotByList) {
  struct Case {
    char32_t c;
    bool invisible;
    // Printed on failure, so a wrong answer names the class the case stands for.
    const char* why;
  } cases[] = {
      {0x00, true, "C0 control"},
      {0x1b, true, "escape, a C0 control"},
      {0x7f, true, "DEL"},
      {0x85, true, "next line, a C1 control"},
      {0x9b, true, "control sequence introducer, a C1 control"},
      {0xad, true, "soft hyphen, Cf"},
      {0x061c, true, "Arabic letter mark, Cf"},
      {0x180e, true, "Mongolian vowel separator, Cf"},
      {0x200b, true, "zero width space, Cf"},
      {0x200e, true, "left-to-right mark, Cf"},
      {0x202e, true, "right-to-left override, Cf"},
      {0x2028, true, "line separator, Zl"},
      {0x2029, true, "paragraph separator, Zp"},
      {0x2060, true, "word joiner, Cf"},
      {0x2064, true, "invisible plus, Cf"},
      {0x2065, true, "reserved, default-ignorable"},
      {0x2066, true, "left-to-right isolate, Cf"},
      {0x206a, true, "inhibit symmetric swapping, Cf"},
      {0x206f, true, "nominal digit shapes, Cf"},
      {0xfeff, true, "zero width no-break space, Cf"},
      {0xfff9, true, "interlinear annotation anchor, Cf"},
      {0xfffb, true, "interlinear annotation terminator, Cf"},
      {0x034f, true, "combining grapheme joiner, default-ignorable Mn"},
      {0x115f, true, "Hangul choseong filler, default-ignorable Lo"},
      {0x3164, true, "Hangul filler, default-ignorable Lo"},
      {0xffa0, true, "halfwidth Hangul filler, default-ignorable Lo"},
      {0xfe0f, true, "variation selector 16, default-ignorable Mn"},
      {0x110bd, true, "Kaithi number sign, Cf beyond the first plane"},
      {0x1d173, true, "musical symbol begin beam, Cf"},
      {0xe0000, true, "reserved tag, default-ignorable"},
      {0xe0001, true, "language tag, Cf"},
      {0xe0041, true, "tag Latin capital A, Cf"},
      {0xe007f, true, "cancel tag, Cf"},
      {0xe01ef, true, "variation selector 256, default-ignorable"},
      // What stays: letters, marks, spaces, symbols, private use.
      {'a', false, "an ASCII letter"},
      {' ', false, "space, Zs"},
      {0xa0, false, "no-break space, Zs"},
      {0x2002, false, "en space, Zs"},
      {0x3000, false, "ideographic space, Zs"},
      {0x0301, false, "combining acute accent, Mn"},
      {0x05d0, false, "Hebrew alef"},
      {0x0627, false, "Arabic alef"},
      {0x1f600, false, "an emoji"},
      {0xe000, false, "private use"},
      {0xfffd, false, "the replacement character"},
      {0x110000, false, "beyond Unicode"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::isInvisible(c.c), c.invisible) << c.why;
}

// The first row shows a device name whose four hidden characters all go, leaving "Pixel7". A name
// made only of fillers comes back empty, so a caller can receive an empty display string.
TEST(StripForDisplay, DropsEveryInvisibleClassAndKeepsLines) {
  struct Case {
    std::string in;
    bool multiline;
    std::string want;
    const char* why;
  } cases[] = {
      {"Pixel\xd8\x9c\xe2\x81\xa0\xf3\xa0\x81\x81\xc2\xad"
       "7",
       false, "Pixel7", "a name with ALM, WJ, a tag and SHY"},
      {"/x\xe2\x80\xa8GET /admin 200 0s user=owner", false, "/xGET /admin 200 0s user=owner",
       "a path that would begin a line of its own"},
      {"a\xe2\x80\xa9"
       "b\x7f"
       "c",
       false, "abc", "paragraph separator and DEL"},
      {"\xe3\x85\xa4\xe1\x85\x9f\xcd\x8f", false, "", "a name of fillers alone"},
      {"one\ntwo\tthree\xe2\x80\xa8", true, "one\ntwo\tthree", "multi-line keeps newline and tab"},
      {"e\xcc\x81 \xf0\x9f\x98\x80", false, "e\xcc\x81 \xf0\x9f\x98\x80", "an accent and an emoji stay"},
  };
  for (const auto& c : cases) {
    // Even in multi-line mode the line separator is dropped rather than turned into a newline, so
    // only a real "\n" in the input can start a new line of output.
    EXPECT_EQ(base::stripForDisplay(c.in, c.multiline), c.want) << c.why;
    // The stored form keeps all but the controls.
    EXPECT_EQ(base::stripControl(c.in, c.multiline).find('\x7f'), std::string::npos) << c.why;
  }
}
