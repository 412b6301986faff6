#include "internal/base/mutex.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// The annotations compile away: the types are the standard ones and cost nothing more.
static_assert(sizeof(Mutex) == sizeof(std::mutex));
static_assert(sizeof(SharedMutex) == sizeof(std::shared_mutex));
static_assert(sizeof(CondVar) == sizeof(std::condition_variable));
static_assert(sizeof(SharedCondVar) == sizeof(std::condition_variable_any));
static_assert(!std::is_copy_constructible_v<Mutex> && !std::is_copy_constructible_v<MutexLock>);

// A guard that leaves its mutex for a while (a call that must not run under it) holds it again
// after, and lets go of it once at its end.
TEST(Mutex, AGuardLeftForAWhileHoldsItAgainAndReleasesOnce) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(mu.try_lock());
    lock.unlock();
    ASSERT_TRUE(mu.try_lock());  // free while left
    mu.unlock();
    lock.lock();
    EXPECT_FALSE(mu.try_lock());
  }
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
  {
    MutexLock lock(mu);
    lock.unlock();  // left at the end: the destructor doesn't unlock it again
  }
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
}

// A wait leaves the mutex while it sleeps, so the notifier can take it, and holds it on return.
TEST(Mutex, ACondVarWaitLeavesTheMutexWhileItSleeps) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    MutexLock lock(mu);
    EXPECT_TRUE(cv.waitFor(mu, 5s, [&] { return ready; }));
    EXPECT_FALSE(mu.try_lock());  // held again
  }
  notifier.join();
  MutexLock lock(mu);
  EXPECT_FALSE(cv.waitFor(mu, 10ms, [] { return false; }));  // the time comes first
  EXPECT_TRUE(cv.waitFor(mu, 10ms, [] { return true; }));
}

// A guard given a lock taken by try_lock lets go of it at its end, once.
TEST(Mutex, AnAdoptedLockIsReleasedByTheGuard) {
  Mutex mu;
  ASSERT_TRUE(mu.try_lock());
  {
    MutexLock lock(mu, std::adopt_lock);
    EXPECT_FALSE(mu.try_lock());
  }
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
}

// A wait under a writer's lock leaves it while it sleeps, so the notifier can take it, and holds
// it exclusively again on return.
TEST(Mutex, ASharedCondVarWaitLeavesTheWriterLockWhileItSleeps) {
  SharedMutex mu;
  SharedCondVar cv;
  bool ready = false;
  std::atomic<bool> readAfter = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    WriterLock w(mu);
    ready = true;
    cv.notify_all();
  });
  std::thread late;
  {
    WriterLock lock(mu);
    EXPECT_TRUE(cv.waitFor(mu, 5s, [&] { return ready; }));
    late = std::thread([&] {
      ReaderLock r(mu);  // waits while the writer holds it
      readAfter = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(readAfter);                                   // held exclusively again
    EXPECT_FALSE(cv.waitFor(mu, 10ms, [] { return false; }));  // the time comes first
  }
  late.join();
  notifier.join();
  EXPECT_TRUE(readAfter);
}

TEST(Mutex, ReadersShareAWriterDoesNot) {
  SharedMutex mu;
  std::atomic<int> inside = 0, most = 0;
  auto reader = [&] {
    ReaderLock lock(mu);
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(30ms);
    --inside;
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 2);

  std::atomic<bool> read = false;
  std::thread c;
  {
    WriterLock lock(mu);
    c = std::thread([&] {
      ReaderLock r(mu);  // waits for the writer
      read = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(read);
  }
  c.join();
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace base
