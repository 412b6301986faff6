#include "internal/base/context.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);

  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_TRUE(is(*grandchild.err(), errCanceled()));

  // A child of an ended context is born ended.
  Context late = child.withCancel();
  EXPECT_TRUE(late.done());
  EXPECT_FALSE(Context::background().done());
  Context::background().cancel();  // the root ignores it
  EXPECT_FALSE(Context::background().done());
}

// A server's context: many children come and go while some stay live, and its end still
// reaches every live one, however the dropped ones were swept in between.
TEST(Context, CancelReachesEveryLiveChildAmongManyDropped) {
  Context parent = Context::background().withCancel();
  std::vector<Context> live;
  for (int i = 0; i < 5000; ++i) {
    Context c = parent.withCancel();
    if (i % 37 == 0) live.push_back(c);  // the rest end with this iteration
    if (i % 101 == 0 && !live.empty()) {
      live.front().cancel();  // one ends by itself and is dropped
      live.erase(live.begin());
    }
  }
  ASSERT_GT(live.size(), 60u);
  for (const auto& c : live) ASSERT_FALSE(c.done());
  parent.cancel();
  for (const auto& c : live) EXPECT_TRUE(c.done());
}

TEST(Context, DeadlineEndsTheContextAndWakesWaiters) {
  auto start = Clock::now();
  Context ctx = Context::background().withTimeout(50ms);
  std::atomic<bool> called = false;
  ctx.onDone([&] { called = true; });
  ctx.wait();
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(is(*ctx.err(), errDeadlineExceeded()));
  // The timer thread runs the callbacks after it wakes the waiters, so give it a moment.
  for (auto until = Clock::now() + 5s; !called && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called);

  // A child can't outlive its parent's deadline.
  Context child = ctx.withTimeout(1h);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());
}

TEST(Context, SleepReturnsEarlyWhenCancelled) {
  Context ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleep(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Context::background().sleep(1ms));
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  Context ctx = Context::background().withCancel();
  int runs = 0, removedRuns = 0;
  ctx.onDone([&] { ++runs; });
  uint64_t id = ctx.onDone([&] { ++removedRuns; });
  ctx.removeOnDone(id);
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removedRuns, 0);
  ctx.onDone([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs, 2);
}

// The root never ends: what is asked to run at its end never runs, and isn't kept either, so a
// long-running process that registers against it a callback a request doesn't grow.
TEST(Context, TheRootKeepsNoCallbacks) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  Context root = Context::background();
  uint64_t id = root.onDone([held = std::move(held)] { ++*held; });
  EXPECT_NE(id, 0u);  // 0 would say it ran at once
  EXPECT_TRUE(watch.expired());
  root.removeOnDone(id);
  EXPECT_FALSE(root.deadline().has_value());
  EXPECT_FALSE(root.waitUntil(Clock::now() + 1ms));
  // Its children still end on their own, with no parent to hear of it.
  Context child = root.withTimeout(1ms);
  child.wait();
  EXPECT_TRUE(is(*child.err(), errDeadlineExceeded()));
  EXPECT_FALSE(root.done());
}

TEST(Event, WaitersWakeWhenSet) {
  Event ev;
  EXPECT_FALSE(ev.waitFor(10ms));
  std::thread t([&] { ev.set(); });
  ev.wait();
  t.join();
  EXPECT_TRUE(ev.isSet());
  EXPECT_TRUE(ev.waitFor(0ms));
}

}  // namespace
}  // namespace base
