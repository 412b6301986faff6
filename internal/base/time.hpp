#pragma once
// Instants as Go's time.Time holds them for our purposes: nanosecond precision, the UTC offset
// they are shown in, and Go's zero time (January 1, year 1, UTC) as the default value. The
// calendar is the proleptic Gregorian one, computed here rather than with gmtime so that every
// year from 1 to 9999 works.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

// GNU language modes predefine `unix` as a macro, which would swallow the member of that name.
#ifdef unix
#undef unix
#endif

namespace base {

class Time {
 public:
  // Go's zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  // The current time, shown in the local zone's offset at this instant.
  static Time now();
  // Like Go's time.Unix: nsec may lie outside [0, 1e9) and is carried into sec.
  static Time fromUnix(std::int64_t sec, std::int64_t nsec = 0, int offsetSeconds = 0);
  static Time fromUnixNano(std::int64_t ns, int offsetSeconds = 0);
  // Shown in the local zone's offset at that instant.
  static Time fromSysTime(std::chrono::system_clock::time_point tp);

  // Whether this is the zero instant, whatever offset it is shown in (as Go's IsZero).
  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }

  std::int64_t unix() const { return sec_; }
  // Nanoseconds since the Unix epoch. Outside about 1678..2262 this wraps around as Go's does.
  std::int64_t unixNano() const;
  // Seconds east of UTC.
  int offset() const { return offset_; }

  // The same instant shown in another offset.
  Time inOffset(int offsetSeconds) const;
  // The same instant in the local zone's offset for that instant.
  Time local() const;

  Time add(std::chrono::nanoseconds d) const;
  // this - other, saturated to the nanoseconds range like Go's Sub.
  std::chrono::nanoseconds operator-(const Time& other) const;

  // Comparisons look at the instant only, so == is Go's Time.Equal: the same instant shown in
  // two offsets is equal. Go's == on Time, which also compares the location, has no counterpart.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::weak_ordering operator<=>(const Time& a, const Time& b) {
    if (a.sec_ != b.sec_) return a.sec_ <=> b.sec_;
    return a.nsec_ <=> b.nsec_;
  }

  // Clamped to what system_clock can hold (about 1678..2262 with nanosecond ticks).
  std::chrono::system_clock::time_point sysTime() const;

  // Calendar fields in this time's own offset.
  int year() const;
  int month() const;  // 1..12
  int day() const;    // 1..31
  int hour() const;
  int minute() const;
  int second() const;
  int nanosecond() const { return nsec_; }
  int weekday() const;  // 0 = Sunday .. 6 = Saturday, as Go's time.Weekday

 private:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroSec = -62'135'596'800;

  Time(std::int64_t sec, std::int32_t nsec, int offset) : sec_(sec), nsec_(nsec), offset_(offset) {}

  struct Civil {
    int year, month, day, hour, minute, second;
    int weekday;
  };
  Civil civil() const;

  std::int64_t sec_ = kZeroSec;  // since the Unix epoch
  std::int32_t nsec_ = 0;        // 0..999'999'999
  std::int32_t offset_ = 0;
};

// Go's time.RFC3339Nano, "2006-01-02T15:04:05.999999999Z07:00": no trailing zeros in the
// fraction, no point when it is zero, "Z" for offset 0.
std::string formatRFC3339Nano(const Time& t);

// What Go's time.Parse(time.RFC3339, text) reads from a JSON file: "2006-01-02T15:04:05", an
// optional fraction of 1 to 9 digits, then "Z" or "+hh:mm"/"-hh:mm". The offset is kept. Errors
// read as Go's ("parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"").
Result<Time> parseRFC3339(std::string_view text);

// Adds the daemon's log line prefix, "2006/01/02 15:04:05 " in the time's own offset, to the
// end of out.
void appendLogPrefix(std::string& out, const Time& t);

// "2006-01-02" in the time's own offset.
std::string formatDay(const Time& t);

// "2 Jan 15:04" in the time's own offset: the day of the month, the English month's
// abbreviation and the 24-hour time, whatever the locale.
std::string formatDayTime(const Time& t);

}  // namespace base
