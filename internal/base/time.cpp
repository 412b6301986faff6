/*
 * Converts between Unix seconds and proleptic Gregorian calendar fields with integer day
 * arithmetic, and builds Go-compatible text on top of that. fieldsOf adds a Time's offset to its
 * seconds and splits the result into date, clock and weekday, and every accessor and formatter
 * goes through it. parseRFC3339 runs the other way: it reads the text field by field and turns the
 * date back into seconds with daysFromCivil. Local offsets come from localtime_r through a
 * per-thread cache keyed by second and TZ, so a change of TZ takes effect on the next call.
 */
#include "internal/base/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>

namespace base {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kSecsPerDay = 86'400;

// localOffsetAt casts the 64-bit second to time_t, and a narrower type would cut off the years
// outside its range.
static_assert(sizeof(std::time_t) >= 8, "localtime_r must reach years 1 to 9999");

// C++ division truncates toward zero, and this rounds toward negative infinity instead. So
// floorDiv(-1, 86'400) is -1, the day before the epoch, rather than 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// The result takes the sign of b: floorMod(-1, 7) is 6 where % gives -1. This keeps weekdays and
// nanosecond parts of times before the epoch in range.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  if (r != 0 && (r < 0) != (b < 0)) r += b;
  return r;
}

// Under this rule 2000 and year 0 are leap years and 1900 is not.
bool isLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1..12, which parseRFC3339 checks before it calls this.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date. Years are counted from March 1 so that
// the leap day ends the year, and grouped in 400-year eras, which repeat exactly.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Worked through for 1970-01-01: January moves to year 1969, giving era 4 and yearOfEra 369.
  // dayOfYear is 306, since March 1 is day 0, and dayOfEra is 135'080. Then 4 * 146'097 + 135'080
  // - 719'468 = 0.
  if (month <= 2) --year;
  const std::int64_t era = floorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;                                               // 0..399
  // (153 * m + 2) / 5 gives the days before month m counted from March, because March..July and
  // August..December repeat the same 31/30 pattern. January is m = 10 and starts at day 306.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;  // 719'468 days from 0000-03-01 to 1970-01-01
}

// The calendar fields of an instant shown at an offset.
struct Fields {
  std::int64_t year;
  int month, day, hour, minute, second;
  int weekday;
};

// The offset is added before the split, so the fields are wall-clock values in that offset: kRef
// at +9h lands on 2006-01-03 07:04:05. days is floored, so secOfDay is always 0..86'399, and
// second -1 gives day -1 at 23:59:59 with weekday 3.
Fields fieldsOf(const Time& t) {
  const std::int64_t shown = t.unix() + t.offset();
  const std::int64_t days = floorDiv(shown, kSecsPerDay);
  const std::int64_t secOfDay = shown - days * kSecsPerDay;

  // The inverse of daysFromCivil.
  const std::int64_t fromMarch0 = days + 719'468;
  const std::int64_t era = floorDiv(fromMarch0, 146'097);
  const std::int64_t dayOfEra = fromMarch0 - era * 146'097;  // 0..146'096
  // This subtracts the leap days passed so far (one per 1460 days, minus one per 36'524, plus one
  // for the era's last day), which turns dayOfEra into a 365-day count. Dividing by 365 then gives
  // the year. dayOfEra 146'096, the era's final leap day, yields 145'999 / 365 = 399.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // This inverts the (153 * m + 2) / 5 table of daysFromCivil: day 306 gives (5 * 306 + 2) / 153 =
  // 10, which maps back to January.
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0..11
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);

  Fields f;
  // Years counted from March put January and February in the next calendar year, so those months
  // get the extra 1.
  f.year = era * 400 + yearOfEra + (month <= 2 ? 1 : 0);
  f.month = month;
  f.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  f.hour = static_cast<int>(secOfDay / 3600);
  f.minute = static_cast<int>(secOfDay / 60 % 60);
  f.second = static_cast<int>(secOfDay % 60);
  f.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return f;
}

// Returns seconds east of UTC, from tm_gmtoff, for the zone TZ names at that second. When
// localtime_r fails it returns 0 and leaves the cache as it was.
int localOffsetAt(std::int64_t sec) {
  // glibc's localtime_r takes a process-wide lock, and every log line asks for the current
  // second: each thread keeps the answer for the last second it asked about, under the zone
  // that TZ named then (tests change it between calls).
  thread_local std::int64_t cachedSec = INT64_MIN;
  thread_local int cachedOffset = 0;
  thread_local std::string cachedZone;
  const char* tz = std::getenv("TZ");
  // An unset TZ gets a key of its own, so both setting and unsetting TZ between calls miss the
  // cache.
  const std::string_view zone = tz ? tz : "\x01unset";
  if (sec == cachedSec && zone == cachedZone) return cachedOffset;
  const auto t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  cachedSec = sec;
  cachedZone = zone;
  cachedOffset = static_cast<int>(tm.tm_gmtoff);
  return cachedOffset;
}

// Years as Go's layouts write "2006": at least four digits, a sign before the padding.
void appendYear(std::string& out, std::int64_t year) {
  // The sign goes before the zero padding: year 0 gives 0000 and year -1 gives -0001.
  if (year < 0) {
    out += '-';
    year = -year;
  }
  fmt::format_to(std::back_inserter(out), "{:04}", year);
}

void appendDate(std::string& out, const Fields& f) {
  appendYear(out, f.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", f.month, f.day);
}

// Go's time package quotes parse errors its own way, not as strconv.Quote: every control byte
// and every byte of a non-ASCII rune becomes \xNN.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Every control or non-ASCII byte is escaped on its own, so a two-byte UTF-8 letter becomes
    // two \xNN escapes. Quotes and backslashes get a backslash, and the other printable ASCII
    // bytes are copied as they are.
    if (b < 0x20 || b >= 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Narrows a 128-bit nanosecond count to the int64 range; this is where operator- saturates and
// sysTime clamps.
__int128 clampToInt64(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
  return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

Time Time::now() { return fromSysTime(std::chrono::system_clock::now()); }

// floorDiv and floorMod split any nsec into whole seconds and a remainder in [0, 1e9). For
// example, nsec -2'500'000'000 lowers sec by 3 and leaves 500'000'000.
Time Time::fromUnix(std::int64_t sec, std::int64_t nsec, int offsetSeconds) {
  sec += floorDiv(nsec, kNanosPerSec);
  return Time(sec, static_cast<std::int32_t>(floorMod(nsec, kNanosPerSec)), offsetSeconds);
}

Time Time::fromUnixNano(std::int64_t ns, int offsetSeconds) { return fromUnix(0, ns, offsetSeconds); }

Time Time::fromSysTime(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  // The instant is built first and the local offset then looked up for it, so the shown fields
  // follow TZ at that moment.
  return fromUnixNano(ns.count()).local();
}

std::int64_t Time::unixNano() const {
  // Unsigned arithmetic wraps where the signed kind would be undefined.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sec_) * kNanosPerSec + static_cast<std::uint64_t>(nsec_));
}

Time Time::inOffset(int offsetSeconds) const { return Time(sec_, nsec_, offsetSeconds); }

// The offset is looked up for this instant's own second, so a summer instant gets the summer
// offset whenever local() is called.
Time Time::local() const { return inOffset(localOffsetAt(sec_)); }

Time Time::add(std::chrono::nanoseconds d) const {
  // Division truncates, so the remainder has d's sign and lies in (-1e9, 1e9). Added to nsec_ it
  // lands in (-1e9, 2e9), where a single carry either way restores the range. Example: 0 plus
  // -1500ms gives sec -1 and nsec -500'000'000, then sec -2 and nsec 500'000'000.
  std::int64_t sec = sec_ + d.count() / kNanosPerSec;
  std::int64_t nsec = nsec_ + d.count() % kNanosPerSec;
  if (nsec >= kNanosPerSec) {
    ++sec;
    nsec -= kNanosPerSec;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSec;
  }
  return Time(sec, static_cast<std::int32_t>(nsec), offset_);
}

std::chrono::nanoseconds Time::operator-(const Time& other) const {
  // The difference is formed in 128 bits, where even year 1 minus year 9999 fits, and only then
  // clamped to int64 nanoseconds.
  const __int128 ns = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSec + (nsec_ - other.nsec_);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(clampToInt64(ns)));
}

std::chrono::system_clock::time_point Time::sysTime() const {
  // This uses the same widening as operator-, then casts to system_clock's own tick; the clamp
  // sends Time() to the lowest nanosecond count.
  const __int128 ns = static_cast<__int128>(sec_) * kNanosPerSec + nsec_;
  const std::chrono::nanoseconds d(static_cast<std::int64_t>(clampToInt64(ns)));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

// Each accessor runs the whole conversion again. Code in this file that needs several fields calls
// fieldsOf once instead.
int Time::year() const { return static_cast<int>(fieldsOf(*this).year); }
int Time::month() const { return fieldsOf(*this).month; }
int Time::day() const { return fieldsOf(*this).day; }
int Time::hour() const { return fieldsOf(*this).hour; }
int Time::minute() const { return fieldsOf(*this).minute; }
int Time::second() const { return fieldsOf(*this).second; }
int Time::weekday() const { return fieldsOf(*this).weekday; }

std::string formatRFC3339Nano(const Time& t) {
  const Fields f = fieldsOf(t);
  std::string out;
  appendDate(out, f);
  fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
  // Nanoseconds are written as nine digits and the trailing zeros cut, so 100 gives 000000100 and
  // then 0000001. A nonzero value always has a nonzero digit for find_last_not_of to stop at.
  if (t.nanosecond() != 0) {
    std::string digits = fmt::format("{:09}", t.nanosecond());
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // Only an offset of exactly 0 writes Z. An offset of 30 seconds becomes zero minutes and prints
  // +00:00.
  if (t.offset() == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes only, truncated as Go does: an offset of -4:56:02 shows as -04:56.
  int zone = t.offset() / 60;
  char sign = '+';
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, zone / 60, zone % 60);
  return out;
}

Result<Time> parseRFC3339(std::string_view text) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  // Errors name the layout element that failed and the text left from there, as Go's do.
  const auto cannotParse = [text](std::string_view rest, std::string_view element) {
    return fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", timeQuote(text), timeQuote(kLayout),
                            timeQuote(rest), timeQuote(element)));
  };
  const auto invalid = [text](std::string_view what) {
    return fail(fmt::format("parsing time {}: {}", timeQuote(text), what));
  };

  std::string_view s = text;
  // Exactly `width` digits at the front of s; s is left alone when they are not there.
  const auto number = [&s](std::size_t width, int& out) {
    if (s.size() < width) return false;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (!isDigit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(width);
    return true;
  };
  const auto literal = [&s](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  // number leaves s untouched when it fails, so the error shows the rest from the failing element.
  // "2006-1-02T15:04:05Z" therefore reports "1-02T15:04:05Z" as "01".
  if (!number(4, year)) return cannotParse(s, "2006");
  if (!literal('-')) return cannotParse(s, "-");
  if (!number(2, month)) return cannotParse(s, "01");
  // Month, hour, minute and second are range-checked as soon as they are read. The day waits,
  // because its limit needs both month and year.
  if (month < 1 || month > 12) return invalid("month out of range");
  if (!literal('-')) return cannotParse(s, "-");
  if (!number(2, day)) return cannotParse(s, "02");
  if (!literal('T')) return cannotParse(s, "T");
  if (!number(2, hour)) return cannotParse(s, "15");
  if (hour >= 24) return invalid("hour out of range");
  if (!literal(':')) return cannotParse(s, ":");
  if (!number(2, minute)) return cannotParse(s, "04");
  if (minute >= 60) return invalid("minute out of range");
  if (!literal(':')) return cannotParse(s, ":");
  if (!number(2, second)) return cannotParse(s, "05");
  if (second >= 60) return invalid("second out of range");

  int nsec = 0;
  // A fraction needs a point followed by a digit. A lone point stays in s and then fails the zone
  // check, giving ".Z" as "Z07:00".
  if (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
    std::size_t end = 1;
    while (end < s.size() && isDigit(s[end])) ++end;
    const std::size_t digits = end - 1;
    if (digits > 9) return invalid("fractional second out of range");
    for (std::size_t i = 1; i < end; ++i) nsec = nsec * 10 + (s[i] - '0');
    // This scales to nanoseconds: ".5" reads 5 and is multiplied by 10 eight times, giving
    // 500'000'000.
    for (std::size_t i = digits; i < 9; ++i) nsec *= 10;
    s.remove_prefix(end);
  }

  int offset = 0;
  if (!literal('Z')) {
    // zone keeps the text from the sign on, so a malformed offset such as "+0700" is reported
    // whole.
    const std::string_view zone = s;
    int zoneHours, zoneMinutes;
    // The sign is read here, before literal consumes it.
    const bool west = !s.empty() && s[0] == '-';
    if (!(literal('+') || literal('-')) || !number(2, zoneHours) || !literal(':') || !number(2, zoneMinutes)) {
      return cannotParse(zone, "Z07:00");
    }
    if (zoneHours >= 24) return invalid("time zone offset hour out of range");
    if (zoneMinutes >= 60) return invalid("time zone offset minute out of range");
    offset = (zoneHours * 60 + zoneMinutes) * 60;
    if (west) offset = -offset;
  }
  if (!s.empty()) return invalid(fmt::format("extra text: {}", timeQuote(s)));
  // Go checks the day against the month only once the whole text has been read.
  if (day < 1 || day > daysIn(month, year)) return invalid("day out of range");

  // These are wall-clock seconds in the text's own offset, and subtracting the offset gives the
  // UTC instant. For 15:04:05-07:00 the local count is 1'136'214'245, and removing -25'200 gives
  // 1'136'239'445.
  const std::int64_t local = daysFromCivil(year, month, day) * kSecsPerDay + hour * 3600 + minute * 60 + second;
  return Time::fromUnix(local - offset, nsec, offset);
}

// Appends without clearing out, and drops the fraction rather than rounding it.
void appendLogPrefix(std::string& out, const Time& t) {
  const Fields f = fieldsOf(t);
  appendYear(out, f.year);
  fmt::format_to(std::back_inserter(out), "/{:02}/{:02} {:02}:{:02}:{:02} ", f.month, f.day, f.hour, f.minute,
                 f.second);
}

std::string formatDay(const Time& t) {
  std::string out;
  appendDate(out, fieldsOf(t));
  return out;
}

std::string formatDayTime(const Time& t) {
  // Indexed by month() - 1, which fieldsOf keeps in 0..11.
  static constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day has no padding, while hour and minute get two digits each. Each of the four accessor
  // calls reruns fieldsOf.
  return fmt::format("{} {} {:02d}:{:02d}", t.day(), months[t.month() - 1], t.hour(), t.minute());
}

}  // namespace base
