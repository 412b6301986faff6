#include "internal/base/taskgroup.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/base/testthreads.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Waits until the group runs no task, as a caller that doesn't stop it would see.
void settle(const TaskGroup& g) {
  for (int i = 0; i < 2000 && !g.running().empty(); ++i) std::this_thread::sleep_for(1ms);
}

// The lines logged while it lives.
class logCapture {
 public:
  logCapture() {
    setLogOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~logCapture() { setLogOutput(nullptr); }
  std::vector<std::string> lines() {
    flushLog();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A group that runs task after task for a long time holds no more memory than after its first
// few: each thread goes when its function returns, not when the group does.
TEST(TaskGroup, AFinishedTaskLeavesNothingBehind) {
  TaskGroup g("test");
  std::atomic<int> ran = 0;
  auto runOne = [&] {
    ASSERT_TRUE(g.start("one", [&] { ++ran; }));
    settle(g);
  };
  for (int i = 0; i < 20; ++i) runOne();
  const size_t before = mappings();
  for (int i = 0; i < 300; ++i) runOne();
  EXPECT_EQ(ran.load(), 320);
  EXPECT_LE(mappings(), before + 8);
  EXPECT_THAT(g.running(), IsEmpty());
  EXPECT_THAT(g.stop(1s), IsEmpty());
}

TEST(TaskGroup, StopWaitsForTasksAndNamesThoseStillRunningAtItsDeadline) {
  logCapture log;
  TaskGroup g("node quiz");
  Event release;
  std::atomic<bool> quickEnded = false;
  ASSERT_TRUE(g.start("stuck", [&] { release.wait(); }));
  ASSERT_TRUE(g.start("quick", [&] {
    std::this_thread::sleep_for(20ms);
    quickEnded = true;
  }));
  EXPECT_THAT(g.stop(200ms), ElementsAre("stuck"));
  EXPECT_TRUE(quickEnded);  // waited for, not abandoned

  // A stopped group refuses new tasks and never runs them.
  std::atomic<bool> lateRan = false;
  auto late = g.start("late", [&] { lateRan = true; });
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), errTaskNotStarted()));
  EXPECT_EQ(late.error().message(), "node quiz is stopping: late not started");

  release.set();
  EXPECT_THAT(g.stop(2s), IsEmpty());  // stopping again waits again
  EXPECT_FALSE(lateRan);
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("node quiz: still running after 200ms: stuck")));
}

// The context each task is handed ends at stop, so a task blocked in a context wait (a sleep, a
// call given the context) returns at once instead of holding the stop to its deadline; the
// group's parent ends it too.
TEST(TaskGroup, StopCancelsTheContextItsTasksWaitOn) {
  struct Case {
    const char* what;
    std::function<void(TaskGroup&, const Context& parent)> end;
  };
  const std::vector<Case> cases = {
      {"stop", [](TaskGroup& g, const Context&) { EXPECT_THAT(g.stop(20s), IsEmpty()); }},
      {"end", [](TaskGroup& g, const Context&) { g.end(20s); }},
      {"the parent's cancel",
       [](TaskGroup& g, const Context& parent) {
         parent.cancel();
         g.wait();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Context parent = Context::background().withCancel();
    TaskGroup g("test", parent);
    std::atomic<int> woke = 0;
    ASSERT_TRUE(g.start("sleeper", [&](const Context& ctx) {
      if (!ctx.sleep(60s) && ctx.err() && is(*ctx.err(), errCanceled())) ++woke;
    }));
    ASSERT_TRUE(g.start("waiter", [&](const Context& ctx) {
      ctx.withTimeout(60s).wait();
      if (ctx.done()) ++woke;
    }));
    const auto began = Clock::now();
    c.end(g, parent);
    EXPECT_EQ(woke.load(), 2);
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_TRUE(g.context().done());
  }
}

// An owner's group outlives its deadline: a task that doesn't heed the stop is named in the log
// at the deadline and then waited for, so the owner it uses is never freed under it (AddressSanitizer
// would see the late write to a freed owner).
TEST(TaskGroup, AnOwnerGoesOnlyAfterItsLastTaskEnds) {
  logCapture log;
  struct owner {
    std::atomic<int> touched = 0;
    TaskGroup tasks{"node quiz"};  // last: it goes first, waiting for the tasks that use the rest
  };
  Event release;
  auto o = std::make_unique<owner>();
  std::atomic<bool> ended = false;
  ASSERT_TRUE(o->tasks.start("stubborn", [&, self = o.get()] {
    release.wait();  // deaf to the stop
    std::this_thread::sleep_for(50ms);
    ++self->touched;
    ended = true;
  }));
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    release.set();
  });
  o->tasks.end(100ms);
  EXPECT_TRUE(ended);  // end returned only after the task
  EXPECT_EQ(o->touched.load(), 1);
  o.reset();
  later.join();
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("node quiz: still running after 100ms: stubborn")));

  // The destructor alone does the same for an owner that never ended its group.
  Event go;
  std::atomic<bool> ranToEnd = false;
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    go.set();
  });
  {
    auto o2 = std::make_unique<owner>();
    ASSERT_TRUE(o2->tasks.start("late", [&, self = o2.get()] {
      go.wait();
      ++self->touched;
      ranToEnd = true;
    }));
  }
  EXPECT_TRUE(ranToEnd);
  opener.join();
}

// A task that ends its own owner (a node closing itself, say) must not wait for itself.
TEST(TaskGroup, ATaskStoppingItsOwnGroupWaitsOnlyForTheOthers) {
  TaskGroup g("test");
  Event done;
  std::vector<std::string> left = {"not called"};
  std::atomic<bool> otherEnded = false;
  ASSERT_TRUE(g.start("other", [&] {
    std::this_thread::sleep_for(30ms);
    otherEnded = true;
  }));
  ASSERT_TRUE(g.start("self", [&] {
    left = g.stop(5s);
    done.set();
  }));
  ASSERT_TRUE(done.waitFor(3s));
  EXPECT_THAT(left, IsEmpty());
  EXPECT_TRUE(otherEnded);
  g.wait();
}

TEST(TaskGroup, AnExceptionEndsOnlyItsTask) {
  logCapture log;
  TaskGroup g("daemon");
  ASSERT_TRUE(g.start("thrower", [] { throw std::runtime_error("boom"); }));
  settle(g);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(g.start("after", [&] { ran = true; }));
  g.wait();
  EXPECT_TRUE(ran);
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("daemon: the task thrower ended with an exception: boom")));
}

// A system out of threads: the start must come back as an error and leave the group able to run
// tasks once threads can be had again.
TEST(TaskGroup, AThreadThatCantBeMadeIsAnError) {
  TaskGroup g("test");
  std::atomic<bool> ran = false;
  Status s;
  {
    NoThreads none;
    ASSERT_TRUE(none.ok());
    s = g.start("big", [&] { ran = true; });
  }
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), errTaskNotStarted()));
  EXPECT_THAT(s.error().message(), HasSubstr("starting big: "));
  EXPECT_THAT(g.running(), IsEmpty());
  ASSERT_TRUE(g.start("small", [&] { ran = true; }));
  g.wait();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace base
