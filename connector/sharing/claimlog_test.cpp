#include "connector/sharing/claimlog.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace connector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ClaimLog : ::testing::Test {
  base::Clock::time_point t0{}, now = t0;
  claimLogBudget budget{[this] { return now; }};
};

TEST_F(ClaimLog, AFewLinesADeviceAMinuteThenTheirCount) {
  const std::string more3 = "3 more claim refusals from phone-1 in the last minute";
  struct Step {
    base::Clock::duration at;
    std::string device;
    bool full;
    std::vector<std::string> counts;
  } steps[] = {
      {0s, "1", true, {}},
      {1s, "1", true, {}},
      {2s, "1", true, {}},
      {3s, "1", false, {}},
      {4s, "1", false, {}},
      {10s, "2", true, {}},  // another device has a budget of its own
      {60s - 1ns, "1", false, {}},
      // The first refusal after the minute writes its count, and is the first of a new minute.
      {60s, "1", true, {more3}},
      // The second device's minute ended with one refusal: nothing was held back, so no count.
      {70s, "3", true, {}},
      {71s, "1", true, {}},
      {72s, "1", true, {}},
      {73s, "1", false, {}},
      // Counts come out at a refusal of any device once the minute is over.
      {2h, "3", true, {"1 more claim refusals from phone-1 in the last minute"}},
  };
  for (const auto& s : steps) {
    now = t0 + s.at;
    auto v = budget.note(s.device, "phone-" + s.device);
    EXPECT_EQ(v.full, s.full) << "at " << s.at.count() << " from " << s.device;
    EXPECT_EQ(v.counts, s.counts) << "at " << s.at.count() << " from " << s.device;
  }
}

// The flood the budget is for: 3,000 refusals of one device over three minutes.
TEST_F(ClaimLog, AFloodWritesAHandfulOfLines) {
  int full = 0;
  std::vector<std::string> counts;
  for (int i = 0; i < 3000; ++i) {
    now = t0 + i * 60ms;
    auto v = budget.note("d1", "kiosk");
    full += v.full ? 1 : 0;
    counts.insert(counts.end(), v.counts.begin(), v.counts.end());
  }
  EXPECT_EQ(full, 3 * claimRefusalsLogged);
  EXPECT_THAT(counts, ElementsAre("997 more claim refusals from kiosk in the last minute",
                                  "997 more claim refusals from kiosk in the last minute"));
  now = t0 + 1h;
  EXPECT_THAT(budget.note("d2", "other").counts, ElementsAre("997 more claim refusals from kiosk in the last minute"));
}

TEST_F(ClaimLog, OnlyTheLastMinutesDevicesAreHeld) {
  for (int i = 0; i < 1000; ++i) {
    now = t0 + i * 10ms;
    EXPECT_TRUE(budget.note(fmt::format("d{}", i), "phone").full) << i;
  }
  EXPECT_EQ(budget.devices(), 1000u);
  now = t0 + 60s + 499 * 10ms;  // d0 to d499 are past their minute
  EXPECT_THAT(budget.note("d999", "phone").counts, IsEmpty());
  EXPECT_EQ(budget.devices(), 500u);
  now = t0 + 1h;
  budget.note("d0", "phone");
  EXPECT_EQ(budget.devices(), 1u);
}

}  // namespace
}  // namespace connector
