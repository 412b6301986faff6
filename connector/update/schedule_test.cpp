/*
 * Checks the schedule against one week in a +01:00 zone: the time-of-day helpers, the plans for a
 * 1.0.0 build under varied indexes, serials and failures, and swapNow's answers at chosen
 * instants. The helpers build an index text and a state, so each case changes one input.
 */
#include "connector/update/schedule.hpp"

#include <gtest/gtest.h>

namespace connector {
namespace {

using namespace std::chrono_literals;

// Monday 14 December 2026 is day 14; times in a +01:00 zone.
base::Time at(const std::string& dayTimeText) {
  // The text is a day and time in December 2026 with a fixed +01:00 offset, so times of day are
  // read in that zone.
  auto t = base::parseRFC3339("2026-12-" + dayTimeText + "+01:00");
  EXPECT_TRUE(t) << dayTimeText;
  return *t;
}

std::string indexText(const std::string& secure, std::int64_t serial) {
  // secure picks the path: "1.0.1" puts the running 1.0.0 below it, the security path, and "1.0.0"
  // does not.
  return R"({"latest":"1.0.1","secure":")" + secure + R"(","reinstallBelow":"1.0.0","serial":)" +
         std::to_string(serial) + "}";
}

updateState stateWith(const std::string& secure, std::int64_t serial, const base::Time& seen, int minute) {
  updateState st;
  st.Index = indexText(secure, serial);
  st.Seen = seen;
  st.Minute = minute;
  return st;
}

TEST(Schedule, TimesOfDay) {
  EXPECT_EQ(dayTime(at("14T10:00:30.5")), 10h + 30s + 500ms);
  EXPECT_EQ(nextAt(at("14T10:01:00"), 750min), at("14T12:30:00"));  // a check at 10:00, minute 750
  EXPECT_EQ(nextAt(at("14T12:30:30"), 750min), at("15T12:30:00"));  // one at 12:29:30
  EXPECT_EQ(nextAt(at("14T12:30:00"), 750min), at("14T12:30:00"));  // the instant itself
  EXPECT_EQ(nightOf(45), 2h + 45min);
  // 165 mod 120 is 45, the same start as minute 45.
  EXPECT_EQ(nightOf(165), 2h + 45min);
  EXPECT_EQ(nightOf(119), 3h + 59min);
}

TEST(Schedule, PlansFromTheSpecimenWeek) {
  const base::Time monday10 = at("14T10:00:00");
  struct Case {
    std::string name;
    updateState st;
    std::string after, by;
    bool security;
  };
  updateState failed = stateWith("1.0.0", 1, monday10, 45);
  // Retrying after a Wednesday 02:50 failure means the first 02:45 after 03:50, which is Thursday
  // 02:45. That is later than the plain `after` of Wednesday 10:00, so both bounds move there.
  failed.Failed = updateFailure{"1.0.1", at("16T02:50:00"), "it broke", 1};
  updateState otherFailed = failed;
  // The same failure for another version leaves the plan as if none had happened.
  otherFailed.Failed->Version = "1.0.2";
  // In the serial case, `after` is Thursday 12:00, two days past a serial of Tuesday 12:00 rather
  // than past Monday's sighting.
  std::vector<Case> cases = {
      {"a release first seen Monday 10:00", stateWith("1.0.0", 1, monday10, 45), "16T10:00:00", "18T02:45:00", false},
      {"a security fix", stateWith("1.0.1", 1, monday10, 45), "14T10:00:00", "15T02:45:00", true},
      {"a serial later than the sighting", stateWith("1.0.0", at("15T12:00:00").unix(), monday10, 45), "17T12:00:00",
       "19T02:45:00", false},
      {"a security fix ignores the serial", stateWith("1.0.1", at("15T12:00:00").unix(), monday10, 45), "14T10:00:00",
       "15T02:45:00", true},
      {"a failed attempt Wednesday 02:50", failed, "17T02:45:00", "17T02:45:00", false},
      {"a failure of another release", otherFailed, "16T10:00:00", "18T02:45:00", false},
  };
  for (const auto& c : cases) {
    auto plan = planUpdate(c.st, "1.0.0");
    ASSERT_EQ(plan.target, "1.0.1") << c.name;
    EXPECT_EQ(plan.after, at(c.after)) << c.name << ": " << base::formatRFC3339Nano(plan.after);
    EXPECT_EQ(plan.by, at(c.by)) << c.name << ": " << base::formatRFC3339Nano(plan.by);
    EXPECT_EQ(plan.security, c.security) << c.name;
    // Minute 45 in every state, so the night starts at 02:45.
    EXPECT_EQ(plan.night, 2h + 45min) << c.name;
  }

  // A serial near 2^63 read as seconds stays within the calendar.
  auto late = planUpdate(stateWith("1.0.0", 9223372036854775807, monday10, 45), "1.0.0");
  // serialTime clamps the largest serial, so the plan still has a target and a deadline after its
  // start.
  EXPECT_EQ(late.target, "1.0.1");
  EXPECT_GT(late.by, late.after);

  // No plan without an index, below reinstallBelow, or for a development build.
  EXPECT_FALSE(planUpdate(updateState{}, "1.0.0").idx);
  updateState script = stateWith("1.0.0", 1, monday10, 45);
  // The running 1.0.0 is below reinstallBelow 1.1.0, so no target is set and only the script flag
  // is raised.
  script.Index = R"({"latest":"1.2.0","secure":"1.0.0","reinstallBelow":"1.1.0","serial":1})";
  auto p = planUpdate(script, "1.0.0");
  EXPECT_TRUE(p.target.empty());
  EXPECT_TRUE(p.script);
  EXPECT_TRUE(planUpdate(stateWith("1.0.0", 1, monday10, 45), "devel-abc").target.empty());
}

TEST(Schedule, SwapNowWaitsForAQuietMomentOrTheDeadline) {
  const updatePlan plan = planUpdate(stateWith("1.0.0", 1, at("14T10:00:00"), 45), "1.0.0");
  const updatePlan security = planUpdate(stateWith("1.0.1", 1, at("14T10:00:00"), 45), "1.0.0");
  // Awake since the first of the month, so the quietFor wait after waking holds back only the case
  // with its own awake time.
  const base::Time longAwake = at("01T00:00:00");
  struct Case {
    std::string name;
    const updatePlan& plan;
    std::string now, lastRequest;
    base::Time awake;
    bool swap;
  };
  // At 05:00 the night has ended, since nightEnd is excluded. From the Friday 02:45 deadline a
  // busy request no longer blocks, but waking five minutes earlier still does, because the awake
  // check comes before the deadline.
  std::vector<Case> cases = {
      {"before after", plan, "16T09:59:00", "01T00:00:00", longAwake, false},
      {"due, idle, but outside the night", plan, "16T10:30:00", "01T00:00:00", longAwake, false},
      {"idle within the next night", plan, "17T02:45:00", "01T00:00:00", longAwake, true},
      {"idle at the night's end", plan, "17T05:00:00", "01T00:00:00", longAwake, false},
      {"busy within the night", plan, "17T03:00:00", "17T02:55:00", longAwake, false},
      {"busy from the deadline", plan, "18T02:45:00", "18T02:45:00", longAwake, true},
      {"the deadline but just awake", plan, "18T02:50:00", "18T02:50:00", at("18T02:45:00"), false},
      {"a security fix when idle", security, "14T14:00:00", "14T13:50:00", longAwake, true},
      {"a security fix when busy", security, "14T14:00:00", "14T13:55:00", longAwake, false},
  };
  for (const auto& c : cases) EXPECT_EQ(swapNow(at(c.now), at(c.lastRequest), c.awake, c.plan), c.swap) << c.name;
}

}  // namespace
}  // namespace connector
