#pragma once
// Work that blocks (decoding, fsync, waiting for a lock) called from a fiber: it runs on a
// thread of a small pool while the fiber yields its worker, so the worker's other fibers, and
// the requests they serve, go on meanwhile.
//
// Threads: a pool has at most `threads` of its own (4 unless set), started as work comes and
// each ending after `linger` with nothing to do, so that a burst reuses a few threads (and their
// malloc arenas) and an idle pool holds none. Beyond the jobs running, at most `queue` (16) wait
// for a thread; a job that finds the pool full, or closed, is refused at once with
// errBlockingFull and not run, and its caller answers as it does when it is out of room. A server
// that serves on fibers owns one, handed to its handlers as Request::blocking, and closes it once
// they have all returned.
//
// Threading: run may be called from any thread or fiber; close and the destructor from any thread
// but the pool's own. A job may use its caller's locals, since run returns only after the job
// ended; what it shares with others it guards itself.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/taskgroup.hpp"

namespace httpx::fiber {

// The pool had no room, or was closed: "the blocking pool is full".
const base::Error& errBlockingFull();

class BlockingPool {
 public:
  struct Options {
    size_t threads = 4;                      // at most, each started at need
    size_t queue = 16;                       // jobs waiting for a thread, beyond those running
    std::chrono::milliseconds linger{5000};  // a thread with nothing to do ends after this
  };
  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options opts);
  // close().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f to its end. On a fiber f runs on a thread of the pool and the fiber waits for it
  // without holding its worker; off fibers f runs in place. An exception f throws is thrown here,
  // after f ended. Fails, without running f, when the pool is full or closed (errBlockingFull),
  // or when it has no thread running and can't start one, or no eventfd can be had.
  base::Status run(const std::function<void()>& f);
  // Refuses new work, then waits for the jobs already taken to end and for the threads to go.
  // Calling it again is harmless.
  void close();

  // Threads running now, and the most there ever were at once: for tests and figures.
  size_t threads() const;
  size_t peakThreads() const;

 private:
  struct Job;
  void work();

  const Options opts_;
  mutable base::Mutex mu_;
  base::CondVar ready_;                     // a job was queued, or the pool closed
  std::deque<Job*> queue_ GUARDED_BY(mu_);  // each on its caller's stack, which waits for it
  size_t running_ GUARDED_BY(mu_) = 0;      // jobs a thread has taken
  size_t threads_ GUARDED_BY(mu_) = 0;      // started and not yet ended
  size_t idle_ GUARDED_BY(mu_) = 0;         // of those, waiting for a job
  size_t peak_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  base::TaskGroup tasks_{"blocking pool"};  // last: it ends before the fields its threads use
};

// pool->run(f); without a pool (a request no fiber server made) f runs in place.
base::Status runBlocking(BlockingPool* pool, const std::function<void()>& f);

}  // namespace httpx::fiber
