#include "connector/daemon/memory.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace connector {
namespace {

using namespace std::chrono_literals;

TEST(Memory, ArenasGrowWithTheMachineWithinBounds) {
  struct Case {
    unsigned cpus;
    int want;
    const char* why;
  };
  const Case cases[] = {
      {1, 2, "a small machine still has one arena beside the main one"},
      {8, 2, "the machine the soak measured"},
      {16, 4, "one for every four CPUs"},
      {256, 8, "a large machine's front door doesn't need more"},
  };
  for (const auto& c : cases) EXPECT_EQ(arenasFor(c.cpus), c.want) << c.why;
}

// The loop sleeps on the stop signal, so the daemon's shutdown never waits a period for it.
TEST(Memory, TheTrimLoopEndsAtTheStop) {
  const base::Context stop = base::Context::background().withCancel();
  auto loop = std::async(std::launch::async, [&] { trimLoop(stop, {.above = 0, .every = 1ms}); });
  EXPECT_EQ(loop.wait_for(50ms), std::future_status::timeout);  // trimming on, every millisecond
  stop.cancel();
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace connector
