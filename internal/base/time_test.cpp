/*
 * Checks Time and its text functions against Go's results: the zero value, calendar fields at
 * fixed instants and on every day of years 1 to 9999, and RFC 3339 text in both directions with
 * Go's exact error messages. It also covers instant-only comparison, arithmetic with carry and
 * saturation, and conversion to nanoseconds and system_clock. Expected values come from fixed
 * instants such as kRef and kLast or from independent counts, never from the code under test. The
 * LocalZone fixture saves TZ, lets each test set a POSIX rule string with use, and restores TZ in
 * TearDown.
 */
#include "internal/base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace base {
// Failures show the instant rather than the object's bytes.
void PrintTo(const Time& t, std::ostream* os) { *os << formatRFC3339Nano(t); }
}  // namespace base

namespace {

using base::Time;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Go's reference time, 2006-01-02T15:04:05-07:00.
constexpr std::int64_t kRef = 1'136'239'445;
// 9999-12-31T23:59:59Z.
constexpr std::int64_t kLast = 253'402'300'799;
constexpr int kHour = 3600;

// Time() must be Go's zero: Unix second -62'135'596'800, year 1, January 1. isZero must hold in
// whatever offset it is shown.
TEST(Time, ZeroValueIsGoZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.unix(), -62'135'596'800);
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.year(), 1);
  EXPECT_EQ(zero.month(), 1);
  EXPECT_EQ(zero.day(), 1);
  EXPECT_EQ(zero.weekday(), 1);  // Monday, as Go says

  // Zero is an instant: shown elsewhere it is still zero, one nanosecond later it is not.
  EXPECT_TRUE(zero.inOffset(kHour).isZero());
  // The offset changes only the shown fields, so zero at +01:00 reads 01:00 on the same day.
  EXPECT_EQ(formatRFC3339Nano(zero.inOffset(kHour)), "0001-01-01T01:00:00+01:00");
  EXPECT_FALSE(zero.add(1ns).isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());

  // Both texts name the same instant, so each must parse to a zero time despite their different
  // offsets.
  for (const char* text : {"0001-01-01T00:00:00Z", "0001-01-01T01:00:00+01:00"}) {
    const auto parsed = base::parseRFC3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed->isZero()) << text;
  }
}

// One expected row holds an instant and the fields it should show in its own offset, with weekday
// 0 as Sunday.
struct FieldsCase {
  Time t;
  int year, month, day, hour, minute, second, nanosecond, weekday;
};

TEST(Time, CalendarFieldsInOwnOffset) {
  // The rows cover the epoch, and one nanosecond and one second before it, the latter shown at
  // offset -1 so the date rolls back. They also show kRef on both sides of a date change, a leap
  // day in a year divisible by 400, 1582-10-15 as an ordinary proleptic day, and the last
  // nanosecond of 9999.
  const std::vector<FieldsCase> cases = {
      {Time::fromUnix(0), 1970, 1, 1, 0, 0, 0, 0, 4},
      {Time::fromUnixNano(-1), 1969, 12, 31, 23, 59, 59, 999'999'999, 3},
      {Time::fromUnix(0, 0, -1), 1969, 12, 31, 23, 59, 59, 0, 3},
      {Time::fromUnix(kRef, 0, -7 * kHour), 2006, 1, 2, 15, 4, 5, 0, 1},
      {Time::fromUnix(kRef, 0, 9 * kHour), 2006, 1, 3, 7, 4, 5, 0, 2},
      {Time::fromUnix(951'782'400 + 12 * kHour), 2000, 2, 29, 12, 0, 0, 0, 2},
      {Time::fromUnix(-12'219'292'800), 1582, 10, 15, 0, 0, 0, 0, 5},
      {Time::fromUnix(kLast, 999'999'999), 9999, 12, 31, 23, 59, 59, 999'999'999, 5},
  };
  for (const auto& c : cases) {
    // Failures name the row by its RFC 3339 text.
    SCOPED_TRACE(formatRFC3339Nano(c.t));
    EXPECT_EQ(c.t.year(), c.year);
    EXPECT_EQ(c.t.month(), c.month);
    EXPECT_EQ(c.t.day(), c.day);
    EXPECT_EQ(c.t.hour(), c.hour);
    EXPECT_EQ(c.t.minute(), c.minute);
    EXPECT_EQ(c.t.second(), c.second);
    EXPECT_EQ(c.t.nanosecond(), c.nanosecond);
    EXPECT_EQ(c.t.weekday(), c.weekday);
  }
}

// Every day from year 1 to 9999 against a plain day-by-day count: the fields of each midnight,
// and, on the first and last day of each month, parsing its text back to the same instant.
TEST(Time, EveryDayOfYears1To9999) {
  // The count starts at Time(), a Monday, and steps one 86'400-second day at a time with its own
  // month table, so a fault in fieldsOf cannot hide in the expected values too.
  int year = 1, month = 1, day = 1, weekday = 1;
  std::int64_t midnight = Time().unix();
  const auto monthLength = [](int y, int m) {
    if (m == 2) return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28;
    return m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31;
  };
  int failures = 0;
  // Reporting stops after five failures, so a systematic error does not flood the output.
  while (year <= 9999 && failures < 5) {
    const Time t = Time::fromUnix(midnight);
    if (t.year() != year || t.month() != month || t.day() != day || t.weekday() != weekday) {
      ADD_FAILURE() << formatRFC3339Nano(t) << " weekday " << t.weekday() << ", counted " << year << "-" << month << "-"
                    << day << " weekday " << weekday;
      ++failures;
    }
    // Midnights on the first and last day of each month must survive format then parse unchanged.
    if (day == 1 || day == monthLength(year, month)) {
      const auto parsed = base::parseRFC3339(formatRFC3339Nano(t));
      if (!parsed || *parsed != t) {
        ADD_FAILURE() << formatRFC3339Nano(t) << " does not parse back";
        ++failures;
      }
    }
    midnight += 86'400;
    weekday = (weekday + 1) % 7;
    if (++day > monthLength(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  // 9999 * 365 days plus 2'424 leap days make 3'652'059 days from year 1. That leaves midnight one
  // second past kLast.
  EXPECT_EQ(midnight, kLast + 1);
}

TEST(FormatRFC3339Nano, MatchesGoLayout) {
  // The rows cover offset 0 as Z, trimmed fractions (.5, and 100 ns as .0000001), the widest
  // offsets, and a negative half hour as -00:30. They also cover year 0, which the zero time
  // reaches when shown an hour west.
  const std::vector<std::pair<Time, std::string>> cases = {
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(kRef, 0, -7 * kHour), "2006-01-02T15:04:05-07:00"},
      {Time::fromUnix(kRef, 500'000'000, 5 * kHour + 1800), "2006-01-03T03:34:05.5+05:30"},
      {Time::fromUnix(kRef, 123'456'789), "2006-01-02T22:04:05.123456789Z"},
      {Time::fromUnix(kRef, 100), "2006-01-02T22:04:05.0000001Z"},
      {Time::fromUnix(kRef, 0, 14 * kHour), "2006-01-03T12:04:05+14:00"},
      {Time::fromUnix(kRef, 0, -1800), "2006-01-02T21:34:05-00:30"},
      // Offsets with seconds, like a zone's mean solar time, lose the seconds in the text.
      {Time::fromUnix(kRef, 0, -(4 * kHour + 56 * 60 + 2)), "2006-01-02T17:08:03-04:56"},
      {Time::fromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(kLast, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time().inOffset(-kHour), "0000-12-31T23:00:00-01:00"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatRFC3339Nano(t), want);
}

TEST(ParseRFC3339, CanonicalTextsRoundTrip) {
  // Each text is already canonical, so parse then format must return it character for character.
  // +23:59 and -23:59 are the widest offsets accepted, and 0000-02-29 is valid because year 0 is a
  // leap year.
  const std::vector<std::string> texts = {
      "2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05-07:00",
      "2006-01-02T15:04:05.5+05:30",
      "2006-01-02T15:04:05.123456789+23:59",
      "2006-01-02T15:04:05.000000001-23:59",
      "0001-01-01T00:00:00Z",
      "0000-02-29T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z",
      "2024-02-29T12:00:00Z",
      "2000-02-29T00:00:00Z",
      "1969-12-31T23:59:59.9Z",
  };
  for (const auto& text : texts) {
    const auto t = base::parseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), text);
  }
}

TEST(ParseRFC3339, KeepsInstantAndOffset) {
  // The parsed Time keeps the text's offset, so its fields read back as written, while unix() is
  // the UTC instant.
  const auto ref = base::parseRFC3339("2006-01-02T15:04:05-07:00");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->unix(), kRef);
  EXPECT_EQ(ref->offset(), -7 * kHour);
  EXPECT_EQ(ref->hour(), 15);

  const auto india = base::parseRFC3339("2006-01-03T03:34:05.25+05:30");
  ASSERT_TRUE(india.has_value());
  EXPECT_EQ(india->unixNano(), kRef * 1'000'000'000 + 250'000'000);
  EXPECT_EQ(india->offset(), 5 * kHour + 1800);
  // == ignores the offset, so the +05:30 text equals the same instant built at offset 0.
  EXPECT_EQ(*india, Time::fromUnix(kRef, 250'000'000));
}

TEST(ParseRFC3339, NonCanonicalTextsNormalize) {
  // Trailing zeros in the fraction are dropped, and both +00:00 and -00:00 become offset 0, which
  // formats as Z, so a zero offset's sign is lost.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2006-01-02T15:04:05.100Z", "2006-01-02T15:04:05.1Z"},     {"2006-01-02T15:04:05.0Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.000000000Z", "2006-01-02T15:04:05Z"}, {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-00:00", "2006-01-02T15:04:05Z"},
  };
  for (const auto& [text, want] : cases) {
    const auto t = base::parseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), want);
  }
}

TEST(ParseRFC3339, RejectsWithGoMessages) {
  // Every element error shares this middle part: the quoted text, then the quoted layout, then the
  // rest and the element that failed.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"20x6-01-02T15:04:05Z", R"(parsing time "20x6-01-02T15:04:05Z")" + as + R"("20x6-01-02T15:04:05Z" as "2006")"},
      {R"("2006-01-02")", R"(parsing time "\"2006-01-02\"")" + as + R"("\"2006-01-02\"" as "2006")"},
      {"2006/01/02T15:04:05Z", R"(parsing time "2006/01/02T15:04:05Z")" + as + R"("/01/02T15:04:05Z" as "-")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + as + R"("1-02T15:04:05Z" as "01")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2023-02-30T00:00:00Z", R"(parsing time "2023-02-30T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2023-04-31T00:00:00Z", R"(parsing time "2023-04-31T00:00:00Z": day out of range)"},
      {"2023-04-00T00:00:00Z", R"(parsing time "2023-04-00T00:00:00Z": day out of range)"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z")" + as + R"(" 15:04:05Z" as "T")"},
      {"2006-01-02t15:04:05Z", R"(parsing time "2006-01-02t15:04:05Z")" + as + R"("t15:04:05Z" as "T")"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T23:60:00Z", R"(parsing time "2006-01-02T23:60:00Z": minute out of range)"},
      {"2006-01-02T23:59:60Z", R"(parsing time "2006-01-02T23:59:60Z": second out of range)"},
      {"2006-01-02T15:04", R"(parsing time "2006-01-02T15:04")" + as + R"("" as ":")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05")" + as + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z")" + as + R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", R"(parsing time "2006-01-02T15:04:05+0700")" + as + R"("+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+07:00 ", R"(parsing time "2006-01-02T15:04:05+07:00 ": extra text: " ")"},
      // The text is read to its end before the day is checked.
      {"2023-02-30T00:00:00Zjunk", R"(parsing time "2023-02-30T00:00:00Zjunk": extra text: "junk")"},
      // Go's time package escapes each non-ASCII byte in these messages (unlike strconv.Quote).
      {"2006-01-02T15:04:05Z\xc3\xa9", R"(parsing time "2006-01-02T15:04:05Z\xc3\xa9": extra text: "\xc3\xa9")"},
      {"2006-01-02T15:04:05Z\n", R"(parsing time "2006-01-02T15:04:05Z\x0a": extra text: "\x0a")"},
      // Go's general parser lets these through; RFC 3339 and Go's own writer never produce them.
      {"2006-01-02T5:04:05Z", R"(parsing time "2006-01-02T5:04:05Z")" + as + R"("5:04:05Z" as "15")"},
      {"2006-01-02T15:04:05,5Z", R"(parsing time "2006-01-02T15:04:05,5Z")" + as + R"(",5Z" as "Z07:00")"},
      {"2006-01-02T15:04:05.1234567891Z",
       R"(parsing time "2006-01-02T15:04:05.1234567891Z": fractional second out of range)"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+01:60",
       R"(parsing time "2006-01-02T15:04:05+01:60": time zone offset minute out of range)"},
  };
  for (const auto& [text, want] : cases) {
    const auto t = base::parseRFC3339(text);
    // The streamed message is built only when the assertion fails, that is when t holds a Time, so
    // *t is read only then.
    ASSERT_FALSE(t.has_value()) << text << " parsed as " << formatRFC3339Nano(*t);
    EXPECT_EQ(t.error().message(), want);
  }
}

// b shows the same instant seven hours west. It must compare equal to a and neither before nor
// after it, even though its fields differ.
TEST(Time, ComparesInstantsNotOffsets) {
  const Time a = Time::fromUnix(kRef);
  const Time b = a.inOffset(-7 * kHour);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b || b < a);
  EXPECT_TRUE((a <=> b) == 0);
  EXPECT_NE(a.offset(), b.offset());
  EXPECT_NE(a.hour(), b.hour());

  // Ordered by seconds, then nanoseconds, including before the epoch.
  const std::vector<Time> ascending = {
      Time(),
      Time::fromUnixNano(-1'000'000'001),
      Time::fromUnixNano(-1),
      Time::fromUnix(0, 0, 5 * kHour),
      Time::fromUnix(0, 1, -5 * kHour),
      Time::fromUnix(kRef, 999'999'999),
      Time::fromUnix(kRef + 1),
      Time::fromUnix(kLast),
  };
  // The list must be strictly increasing. The two epoch rows show that offsets play no part: +5h
  // at 0 ns comes before -5h at 1 ns.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(ascending[i], ascending[i + 1]);
    EXPECT_GT(ascending[i + 1], ascending[i]);
    EXPECT_NE(ascending[i], ascending[i + 1]);
    EXPECT_LE(ascending[i], ascending[i]);
  }
}

TEST(Time, Arithmetic) {
  // add and - carry across the second in both directions and keep the offset.
  EXPECT_EQ(Time::fromUnix(9, 999'999'999).add(2ns), Time::fromUnix(10, 1));
  EXPECT_EQ(Time::fromUnix(9, 500'000'000).add(500ms), Time::fromUnix(10));
  EXPECT_EQ(Time::fromUnix(10, 1).add(-2ns), Time::fromUnix(9, 999'999'999));
  EXPECT_EQ(Time::fromUnix(0).add(-1500ms).unixNano(), -1'500'000'000);
  EXPECT_EQ(Time::fromUnix(kRef, 0, kHour).add(36h).offset(), kHour);
  EXPECT_EQ(Time::fromUnix(10, 100) - Time::fromUnix(9, 999'999'999), 101ns);
  EXPECT_EQ(Time::fromUnix(9, 999'999'999) - Time::fromUnix(10, 100), -101ns);
  const Time ref = Time::fromUnix(kRef, 5);
  // Adding a duration and then subtracting the start must return that duration, for zero,
  // positive, negative and multi-day spans.
  for (const nanoseconds d : std::vector<nanoseconds>{0ns, 1ns, -1ns, 90s + 7ns, -(72h + 999ms)}) {
    EXPECT_EQ(ref.add(d) - ref, d);
  }

  // Go's Sub saturates rather than wrapping.
  EXPECT_EQ(Time() - Time::fromUnix(kLast), nanoseconds::min());
  EXPECT_EQ(Time::fromUnix(kLast) - Time(), nanoseconds::max());

  // time.Unix carries nanoseconds outside [0, 1e9) into the seconds.
  EXPECT_EQ(Time::fromUnix(10, -1), Time::fromUnix(9, 999'999'999));
  EXPECT_EQ(Time::fromUnix(10, 2'500'000'000), Time::fromUnix(12, 500'000'000));
  EXPECT_EQ(Time::fromUnix(10, -2'500'000'000), Time::fromUnix(7, 500'000'000));
}

TEST(Time, UnixNanoAndSysTime) {
  // Every nanosecond count, including both int64 extremes, must come back unchanged from unixNano
  // and sysTime, with the offset kept.
  for (const std::int64_t ns :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{1'136'239'445'123'456'789},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(ns);
    const Time t = Time::fromUnixNano(ns, kHour);
    EXPECT_EQ(t.unixNano(), ns);
    EXPECT_EQ(t.offset(), kHour);
    EXPECT_EQ(t.sysTime().time_since_epoch(), nanoseconds(ns));
  }
  EXPECT_EQ(Time::fromUnixNano(-1).unix(), -1);
  // Out of range the value wraps like Go's (time.Time{}.UnixNano()), while sysTime clamps.
  EXPECT_EQ(Time().unixNano(), -6'795'364'578'871'345'152);
  EXPECT_EQ(Time().sysTime(), std::chrono::system_clock::time_point::min());
  EXPECT_EQ(Time::fromUnix(kLast).sysTime(), std::chrono::system_clock::time_point::max());
}

TEST(LogPrefix, DateAndClockInOwnOffset) {
  const std::vector<std::pair<Time, std::string>> cases = {
      // The fraction is dropped, not rounded.
      {Time::fromUnix(kRef, 999'000'000, -7 * kHour), "2006/01/02 15:04:05 "},
      {Time::fromUnix(kRef, 0, 9 * kHour), "2006/01/03 07:04:05 "},
      {Time(), "0001/01/01 00:00:00 "},
      {Time::fromUnix(kLast), "9999/12/31 23:59:59 "},
  };
  for (const auto& [t, want] : cases) {
    // The prefix must go after the text already in the string, not replace it.
    std::string got = "kept ";
    base::appendLogPrefix(got, t);
    EXPECT_EQ(got, "kept " + want);
  }
}

TEST(FormatDay, DateInOwnOffset) {
  const std::vector<std::pair<Time, std::string>> cases = {
      {Time::fromUnix(kRef, 0, -7 * kHour), "2006-01-02"},
      {Time::fromUnix(kRef, 0, 9 * kHour), "2006-01-03"},
      {Time(), "0001-01-01"},
      {Time::fromUnix(kLast), "9999-12-31"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(base::formatDay(t), want);
}

TEST(FormatDayTime, NoLeadingZeroOnTheDayTwoDigitClock) {
  // The day is unpadded, so it takes two digits only from the 10th; kLast's 31 shows that case.
  const std::vector<std::pair<Time, std::string>> cases = {
      {Time::fromUnix(kRef, 0, -7 * kHour), "2 Jan 15:04"},
      {Time::fromUnix(kRef, 0, 9 * kHour), "3 Jan 07:04"},
      {Time::fromUnix(kLast), "31 Dec 23:59"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(base::formatDayTime(t), want);
}

// Sets TZ for one test and puts the old value back. POSIX rule strings need no zone files.
class LocalZone : public ::testing::Test {
 protected:
  // An unset TZ leaves saved_ empty, so TearDown unsets TZ again rather than setting it to some
  // value.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread the restored TZ rather than keep the test's zone.
    tzset();
  }
  // Sets TZ and calls tzset at once. localOffsetAt's cache notices the new TZ value without
  // further help.
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LocalUsesTheOffsetOfThatInstant) {
  // This rule is UTC-5 in winter and UTC-4 from the second Sunday of March to the first Sunday of
  // November, so kRef in January and a July instant get different offsets.
  use("EST5EDT,M3.2.0,M11.1.0");
  const Time winter = Time::fromUnix(kRef).local();
  EXPECT_EQ(winter.offset(), -5 * kHour);
  EXPECT_EQ(formatRFC3339Nano(winter), "2006-01-02T17:04:05-05:00");
  const Time summer = Time::fromUnix(1'151'755'200).local();  // 2006-07-01T12:00:00Z
  EXPECT_EQ(summer.offset(), -4 * kHour);
  EXPECT_EQ(formatRFC3339Nano(summer), "2006-07-01T08:00:00-04:00");

  // fromSysTime must keep the 5 ns and pick the winter offset for that instant.
  const Time fromSys = Time::fromSysTime(std::chrono::system_clock::from_time_t(kRef) + 5ns);
  EXPECT_EQ(fromSys, Time::fromUnix(kRef, 5));
  EXPECT_EQ(fromSys.offset(), -5 * kHour);

  // A POSIX offset counts west of UTC, so -5:30 means +05:30. Year 1 still gets that offset
  // because time_t is 64-bit.
  use("<+0530>-5:30");
  EXPECT_EQ(formatRFC3339Nano(Time().local()), "0001-01-01T05:30:00+05:30");
}

TEST_F(LocalZone, NowIsInTheLocalOffset) {
  // The zones are set one after another, often within the same second, so localOffsetAt must see
  // the TZ change through its cache key rather than return the previous zone's offset.
  const std::vector<std::pair<const char*, int>> zones = {
      {"UTC0", 0},
      {"<+0530>-5:30", 5 * kHour + 1800},
      {"<-03>3", -3 * kHour},
  };
  for (const auto& [tz, offset] : zones) {
    SCOPED_TRACE(tz);
    use(tz);
    const auto before = std::chrono::system_clock::now();
    const Time now = Time::now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(now.offset(), offset);
    // The result must lie between two clock readings taken around the call, so now() is checked
    // for the instant as well as for its offset.
    EXPECT_LE(before, now.sysTime());
    EXPECT_LE(now.sysTime(), after);
  }
}

}  // namespace
