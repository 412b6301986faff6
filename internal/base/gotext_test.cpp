/*
 * Table tests that pin base's Go-compatible text helpers to the exact bytes Go produces. quote is
 * checked against strconv.Quote, listString against %v and durationString against
 * time.Duration.String, followed by humanDuration's choice of unit and clip's blanking and
 * cutting. Each table row is checked on its own, and a failure is labelled with the row's name or
 * its nanosecond count.
 */
#include "internal/base/gotext.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// in is a std::string so that an embedded NUL, built with an explicit length, survives into quote.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

// Split literals such as "a\xc2\xa0" "b" stop the following letter from being read as another hex
// digit of the escape.
TEST(Quote, MatchesGoStrconvQuote) {
  const std::vector<QuoteCase> cases = {
      {"plain", "My App", R"("My App")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"newline", "line1\nline2", R"("line1\nline2")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"ESC", "\x1b[0m", R"("\x1b[0m")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"latin letter kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"CJK kept", "\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"encoded U+FFFD is a symbol, kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"C1 control takes \\u, not \\x", "\xc2\x85", R"("\u0085")"},
      {"soft hyphen (format)", "\xc2\xad", R"("\u00ad")"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"format above the BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"lone continuation byte",
       "\x80"
       "abc",
       R"("\x80abc")"},
      {"truncated at the end", "\xe2\x82", R"("\xe2\x82")"},
      {"truncated before ASCII",
       "\xe2\x82"
       "a",
       R"("\xe2\x82a")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"valid around invalid", "\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\xff\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.name;
}

// Items are joined with single spaces and never quoted, so two empty items give "[ ]".
TEST(ListString, MatchesGoPercentV) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "[]"},
      {{"a"}, "[a]"},
      {{"a", "b", "c"}, "[a b c]"},
      // %v neither quotes nor escapes, so spaces inside items are ambiguous, as in Go.
      {{"a b", "c"}, "[a b c]"},
      {{"", ""}, "[ ]"},
  };
  for (const auto& [items, want] : cases) EXPECT_EQ(base::listString(items), want);
}

// Below one second the unit is ns, µs or ms, with the fraction's trailing zeros trimmed. From one
// second up, hours and minutes appear once a larger unit is present. For the maximum,
// 9223372036854775807ns is 9223372036s plus .854775807. That is 2562047h with 2836s left, which is
// 47m16s. The minimum's magnitude is one nanosecond larger.
TEST(DurationString, MatchesGoDurationString) {
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1100ns, "1.1\xc2\xb5s"},
      {999'999ns, "999.999\xc2\xb5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {2h, "2h0m0s"},
      {72h, "72h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-90s, "-1m30s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(base::durationString(d), want) << d.count() << "ns";
}

// A unit is used only when the duration is a whole number of it, and a day only from 48h. 1h+500ms
// is neither whole hours nor whole minutes, so it falls to seconds cut toward zero. Negative
// values never pass the threshold test, so -48h reads as seconds.
TEST(HumanDuration, PicksTheLargestWholeUnit) {
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0 seconds"},
      {500ms, "0 seconds"},
      {1s, "1 second"},
      {1900ms, "1 second"},
      {59s, "59 seconds"},
      {1min, "1 minute"},
      {90s, "90 seconds"},
      {2min, "2 minutes"},
      {61min, "61 minutes"},
      {1h, "1 hour"},
      {1h + 500ms, "3600 seconds"},
      {24h, "24 hours"},
      {47h, "47 hours"},
      {48h, "2 days"},
      {49h, "49 hours"},
      {72h + 30min, "4350 minutes"},
      {-90s, "-90 seconds"},
      {-48h, "-172800 seconds"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(base::humanDuration(d), want) << d.count() << "ns";
}

}  // namespace

// n counts code points, and "..." is added only when more remain, so n=0 gives "..." for text but
// "" for empty input. Each invisible character becomes one space, such as the C1 byte 0x85 or 0x9b
// and the right-to-left override, while the no-break space is kept. Each invalid byte becomes
// U+FFFD and counts as one. Blanking happens before cutting.
TEST(Clip, BlanksControlsAndCutsByCodePoints) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short stays", "node", 40, "node"},
      {"exactly n stays", "abcd", 4, "abcd"},
      {"one over is cut", "abcde", 4, "abcd..."},
      {"empty", "", 4, ""},
      {"nothing kept", "abc", 0, "..."},
      {"tab, newline, escape and DEL", "a\tb\nc\x1b[0m\x7f", 40, "a b c [0m "},
      {"C1 control",
       "a\xc2\x85"
       "b",
       40, "a b"},
      {"no-break space is no control",
       "a\xc2\xa0"
       "b",
       40,
       "a\xc2\xa0"
       "b"},
      {"a device name that reads backwards",
       "Bob\xc2\x9b"
       "31m\xe2\x80\xae"
       "enohp",
       40, "Bob 31m enohp"},
      {"isolates and zero-width ones",
       "\xe2\x81\xa7"
       "a\xe2\x80\x8b"
       "b\xef\xbb\xbf",
       40, " a b "},
      {"counted by code points, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
      {"a four-byte rune counts as one", "ab\xf0\x9f\x98\x80", 3, "ab\xf0\x9f\x98\x80"},
      {"invalid bytes become U+FFFD and count one each",
       "\xff\xfe"
       "abc",
       3,
       "\xef\xbf\xbd\xef\xbf\xbd"
       "a..."},
      {"blanked before cutting", "\n\n\n\n\n", 2, "  ..."},
  };
  for (const auto& c : cases) EXPECT_EQ(base::clip(c.in, c.n), c.want) << c.name;
}
