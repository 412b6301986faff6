#pragma once
// The install plan and the times of day it is made of: when a release the held index names
// installs (two days' grace, a quiet moment in the night window, a deadline, the security fast
// path, the wait after a failure). Pure functions of the state, the version and the instants.
//
// Instants come from the updater's clock, which reads local time: a time of day is read in the
// instant's own offset.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "connector/update/release.hpp"
#include "connector/update/updatestate.hpp"
#include "internal/base/time.hpp"

namespace connector {

inline constexpr std::chrono::nanoseconds updateMinute = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds updateDay = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds updateHour = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds nightStart = std::chrono::hours(2);
inline constexpr std::chrono::nanoseconds nightEnd = std::chrono::hours(5);
inline constexpr std::chrono::nanoseconds quietFor = 10 * updateMinute;

struct updatePlan {
  std::optional<updateIndex> idx;     // the held index; none: the plan is empty
  std::string target;                 // the version to install; empty when none
  base::Time after;                   // the earliest moment to download and install it
  base::Time by;                      // from then on it installs busy or not
  std::chrono::nanoseconds night{0};  // the night window's start, a time of day in 02:00..03:59
  bool security = false;              // the running version is below the index's secure
  bool script = false;                // below reinstallBelow: only the install script helps
};

// The clock reading of t as the time since its midnight, in [0, 24 hours).
std::chrono::nanoseconds dayTime(const base::Time& t);
// The first instant at or after t whose clock reads timeOfDay (a plain duration added, so off
// by a daylight-saving change crossed).
base::Time nextAt(const base::Time& t, std::chrono::nanoseconds timeOfDay);
// nightStart plus (minute mod 120) minutes.
std::chrono::nanoseconds nightOf(int minute);
bool inNight(const updatePlan& plan, const base::Time& t);

// The plan for running version v from the state's held index, "seen", "minute" and "failed".
updatePlan planUpdate(const updateState& st, std::string_view v);

// Whether to swap now: after `after`, awake quietFor, and then at once from `by`, else only
// idle quietFor and either a security fix or within the night window.
bool swapNow(const base::Time& now, const base::Time& lastRequest, const base::Time& awakeStart,
             const updatePlan& plan);

// The serial read as Unix seconds, held within the years a Time computes (up to 9999), so a
// serial near 2^63 can't overflow what is added to it.
base::Time serialTime(std::int64_t serial, const base::Time& like);

}  // namespace connector
