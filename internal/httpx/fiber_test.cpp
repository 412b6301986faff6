#include "internal/httpx/fiber.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/httpx/blocking.hpp"
#include "internal/httpx/conn.hpp"

namespace httpx {
namespace {

using namespace std::chrono_literals;

// Both ends of a stream socketpair as connections.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> pipePair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {std::make_shared<Conn>(sv[0]), std::make_shared<Conn>(sv[1])};
}

// Counts fibers down to zero; the test waits for that, or gives up.
struct Done {
  explicit Done(int n) : left(n) {}
  void one() {
    std::lock_guard lock(mu);
    if (--left == 0) cv.notify_all();
  }
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return left == 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int left;
};

std::string readByte(Conn& c) {
  char b = 0;
  auto n = c.readSome(&b, 1);
  if (!n) return "error: " + n.error().message();
  return *n == 1 ? std::string(1, b) : "end";
}

// Fibers of one worker pass a byte along a chain built backwards: the first to start waits for
// the last to be reached. A wait that held the worker's thread would never let the next start.
TEST(Fibers, AWaitForASocketLetsTheWorkersOtherFibersRun) {
  constexpr int kLinks = 40;
  std::vector<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> links;
  for (int i = 0; i < kLinks; ++i) links.push_back(pipePair());
  Done done(kLinks);
  std::vector<std::string> got(kLinks);
  std::atomic<int> offFiber{0};
  for (int i = 0; i < kLinks; ++i) {
    // Fiber i reads link i, then writes link i-1: the test starts the chain at the far end.
    ASSERT_TRUE(fiber::spawn(
        [&, i] {
          if (!fiber::onFiber()) ++offFiber;
          got[i] = readByte(*links[i].second);
          if (i > 0) (void)links[i - 1].first->writeAll(got[i]);
          done.one();
        },
        7));
  }
  EXPECT_FALSE(fiber::onFiber());
  ASSERT_TRUE(links[kLinks - 1].first->writeAll("x"));
  ASSERT_TRUE(done.wait(10s));
  EXPECT_EQ(offFiber, 0);
  for (const auto& g : got) EXPECT_EQ(g, "x");
}

// Deadlines on a fiber: one that passes, one moved sooner by another thread while the fiber
// waits, one moved later (the wait goes on past the first), and a cancel, which ends the wait
// at once.
TEST(Fibers, WaitsEndAtTheirDeadlineAsMovedAndAtACancel) {
  auto [a1, b1] = pipePair();
  auto [a2, b2] = pipePair();
  auto [a3, b3] = pipePair();
  auto [a4, b4] = pipePair();
  Done done(4);
  std::string passed, sooner, later, cancelled;
  Clock::duration laterTook{};
  std::atomic<int> waiting{0};
  auto run = [&](auto f, uint64_t hint) { ASSERT_TRUE(fiber::spawn(f, hint)); };
  run(
      [&, c = b1] {
        c->setReadDeadline(Clock::now() + 50ms);
        passed = readByte(*c);
        done.one();
      },
      1);
  run(
      [&, c = b2] {
        c->setReadDeadline(Clock::now() + 60s);
        ++waiting;
        sooner = readByte(*c);
        done.one();
      },
      1);
  run(
      [&, c = b3] {
        const auto start = Clock::now();
        c->setReadDeadline(start + 100ms);
        ++waiting;
        later = readByte(*c);
        laterTook = Clock::now() - start;
        done.one();
      },
      2);
  run(
      [&, c = b4] {
        ++waiting;
        cancelled = readByte(*c);
        done.one();
      },
      2);
  while (waiting < 3) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // all in their waits
  b2->setReadDeadline(Clock::now() + 10ms);
  b3->setReadDeadline(Clock::now() + 300ms);
  const auto cancelAt = Clock::now();
  b4->cancel();
  ASSERT_TRUE(done.wait(10s));
  EXPECT_EQ(passed, "error: i/o timeout");
  EXPECT_EQ(sooner, "error: i/o timeout");
  EXPECT_EQ(later, "error: i/o timeout");
  EXPECT_GE(laterTook, 300ms);
  EXPECT_EQ(cancelled, "error: use of closed network connection");
  EXPECT_LT(Clock::now() - cancelAt, 5s);
}

// A write that fills the socket's buffer yields too, and goes on as the peer reads; a
// connection that fibers of other workers take over in turn (a pooled connection does) follows
// them, each wait woken by its own worker.
TEST(Fibers, WritesWaitForRoomAndAConnectionMovesBetweenWorkers) {
  if (fiber::workers() < 2) GTEST_SKIP() << "one worker";
  auto [a, b] = pipePair();
  const std::string big(4 << 20, 'z');
  Done wrote(1);
  base::Status status;
  ASSERT_TRUE(fiber::spawn(
      [&, c = a] {
        status = c->writeAll(big);
        wrote.one();
      },
      0));
  // Meanwhile another fiber of that worker runs.
  Done other(1);
  ASSERT_TRUE(fiber::spawn([&] { other.one(); }, 0));
  ASSERT_TRUE(other.wait(10s));
  size_t read = 0;
  std::vector<char> buf(1 << 16);
  while (read < big.size()) {
    auto n = b->readSome(buf.data(), buf.size());
    ASSERT_TRUE(n && *n > 0);
    read += *n;
  }
  ASSERT_TRUE(wrote.wait(10s));
  EXPECT_TRUE(status) << status.error().message();

  for (uint64_t hint : {1, 2, 1, 3}) {
    Done turn(1);
    std::string got;
    ASSERT_TRUE(fiber::spawn(
        [&, c = b] {
          (void)c->waitReadable();  // a wait, whether or not the byte is there yet
          got = readByte(*c);
          turn.one();
        },
        hint));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(a->writeAll("m"));
    ASSERT_TRUE(turn.wait(10s)) << "worker " << hint;
    EXPECT_EQ(got, "m");
    EXPECT_EQ(b->fiberHome(), hint % fiber::workers());
  }
}

// A fiber whose blocking work waits leaves its worker to the others: a fiber of the same worker,
// started after it, runs and ends the wait. Had the wait held the worker's thread, the second
// fiber would never start.
TEST(Fibers, BlockingWorkRunsOffTheWorker) {
  fiber::BlockingPool pool;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<bool> onOwnThread{false}, unlocked{false};
  std::atomic<int> order{0};
  Done done(2);
  std::thread::id workerThread;
  ASSERT_TRUE(fiber::spawn(
      [&] {
        workerThread = std::this_thread::get_id();
        base::Status s = pool.run([&] {
          onOwnThread = std::this_thread::get_id() != workerThread;
          gate.wait();  // blocks until the second fiber opens it
        });
        EXPECT_TRUE(s) << s.error().message();
        EXPECT_TRUE(unlocked.load()) << "the work ended only once the other fiber ran";
        ++order;
        done.one();
      },
      7));
  ASSERT_TRUE(fiber::spawn(
      [&] {
        unlocked = true;
        go.set_value();
        done.one();
      },
      7));
  ASSERT_TRUE(done.wait(10s)) << "the blocking work held its worker";
  EXPECT_TRUE(onOwnThread.load());
  EXPECT_EQ(order.load(), 1);

  // Off fibers the work runs in place, and what it throws comes out of the call.
  std::thread::id ran;
  ASSERT_TRUE(pool.run([&] { ran = std::this_thread::get_id(); }));
  ASSERT_TRUE(fiber::runBlocking(nullptr, [&] { ran = std::this_thread::get_id(); }));
  EXPECT_EQ(ran, std::this_thread::get_id());
  Done threw(1);
  ASSERT_TRUE(fiber::spawn(
      [&] {
        try {
          (void)pool.run([] { throw std::runtime_error("boom"); });
          ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
        }
        threw.one();
      },
      7));
  ASSERT_TRUE(threw.wait(10s));
}

// The pool is bounded both ways: no more threads than its size however many fibers hand it
// work, no more waiting than its queue (a job past that is refused at once and never runs), and
// its threads serve one job after another rather than one each. Closed, it refuses, and no
// thread of it is left.
TEST(Fibers, TheBlockingPoolIsBoundedAndEndsWithItsOwner) {
  constexpr int kThreads = 2, kQueue = 3, kSenders = 8;
  auto pool = std::make_unique<fiber::BlockingPool>(fiber::BlockingPool::Options{kThreads, kQueue, 5000ms});
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> ran{0}, refused{0}, other{0}, inside{0}, most{0};
  Done done(kSenders);
  for (int i = 0; i < kSenders; ++i)
    ASSERT_TRUE(fiber::spawn(
        [&] {
          base::Status s = pool->run([&] {
            const int now = ++inside;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            gate.wait();
            --inside;
            ++ran;
          });
          if (s) {
          } else if (base::is(s.error(), fiber::errBlockingFull())) {
            ++refused;
          } else {
            ++other;
          }
          done.one();
        },
        static_cast<uint64_t>(i)));
  // Every sender either waits in the pool or was refused: then the gate opens.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       refused.load() < kSenders - kThreads - kQueue && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  go.set_value();
  ASSERT_TRUE(done.wait(10s));
  EXPECT_EQ(ran.load(), kThreads + kQueue);
  EXPECT_EQ(refused.load(), kSenders - kThreads - kQueue);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LE(most.load(), kThreads);
  EXPECT_EQ(pool->peakThreads(), static_cast<size_t>(kThreads)) << "queued jobs wait for the threads there are";

  pool->close();
  EXPECT_EQ(pool->threads(), 0u);
  Done after(1);
  ASSERT_TRUE(fiber::spawn(
      [&] {
        bool called = false;
        base::Status s = pool->run([&] { called = true; });
        EXPECT_FALSE(s);
        if (!s) EXPECT_TRUE(base::is(s.error(), fiber::errBlockingFull()));
        EXPECT_FALSE(called);
        after.one();
      },
      1));
  ASSERT_TRUE(after.wait(10s));
  pool.reset();
}

}  // namespace
}  // namespace httpx
