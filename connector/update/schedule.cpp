/*
 * Turns the held index, the sighting and any failure into an after/by window for one target, then
 * judges single instants against it. dayTime and nextAt do the time-of-day arithmetic in the
 * instant's own offset. planUpdate builds the plan, and swapNow only reads it.
 */
#include "connector/update/schedule.hpp"

#include <algorithm>

namespace connector {

std::chrono::nanoseconds dayTime(const base::Time& t) {
  using namespace std::chrono;
  return hours(t.hour()) + minutes(t.minute()) + seconds(t.second()) + nanoseconds(t.nanosecond());
}

base::Time nextAt(const base::Time& t, std::chrono::nanoseconds timeOfDay) {
  // The modulo rolls a reading already passed to the next day: at 12:30:30, wanting 12:30 gives
  // 23:59:30.
  auto d = (timeOfDay - dayTime(t) + updateDay) % updateDay;
  if (d < std::chrono::nanoseconds(0)) d += updateDay;
  return t.add(d);
}

std::chrono::nanoseconds nightOf(int minute) {
  // C++ % keeps the dividend's sign, so -45 is lifted to 75, a start of 03:15.
  int m = minute % 120;
  if (m < 0) m += 120;
  return nightStart + m * updateMinute;
}

bool inNight(const updatePlan& plan, const base::Time& t) {
  auto d = dayTime(t);
  return d >= plan.night && d < nightEnd;
}

base::Time serialTime(std::int64_t serial, const base::Time& like) {
  constexpr std::int64_t kLast = 253'402'300'799;  // 9999-12-31T23:59:59Z
  return base::Time::fromUnix(std::clamp<std::int64_t>(serial, 0, kLast), 0, like.offset());
}

updatePlan planUpdate(const updateState& st, std::string_view v) {
  updatePlan plan;
  if (st.Index.empty()) return plan;
  auto idx = parseIndex(st.Index);
  if (!idx) return plan;
  plan.idx = *idx;
  semver running(v);
  plan.security = running.ok && less(running, idx->secure);
  plan.night = nightOf(st.Minute);
  base::Time base = st.Seen;
  if (!plan.security) {
    base::Time serial = serialTime(idx->Serial, st.Seen);
    if (st.Seen < serial) base = serial;
  }
  auto t = updateTarget(v, *idx, base);
  plan.target = t.version;
  plan.script = t.script;
  if (plan.target.empty()) return plan;
  plan.after = t.due;
  // Outside the security path a day is added first: an `after` of Wednesday 10:00 with night 02:45
  // gives a deadline of Friday 02:45.
  plan.by = plan.security ? nextAt(plan.after, plan.night) : nextAt(plan.after.add(updateDay), plan.night);
  if (st.Failed && st.Failed->Version == plan.target) {
    // A failure of this same target moves both bounds to the first night start an hour after it: a
    // failure on Wednesday at 02:50 gives Thursday 02:45.
    base::Time retry = nextAt(st.Failed->At.add(updateHour), plan.night);
    if (retry > plan.after) plan.after = plan.by = retry;
  }
  return plan;
}

bool swapNow(const base::Time& now, const base::Time& lastRequest, const base::Time& awakeStart,
             const updatePlan& plan) {
  if (now < plan.after) return false;
  if (now - awakeStart < quietFor) return false;
  if (now >= plan.by) return true;
  if (now - lastRequest < quietFor) return false;
  if (plan.security) return true;
  return inNight(plan, now);
}

}  // namespace connector
