#include "internal/httpx/blocking.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>

#include "internal/base/uniquefd.hpp"
#include "internal/httpx/fiber.hpp"

namespace httpx::fiber {

const base::Error& errBlockingFull() {
  static const base::Error& e = *new base::Error("the blocking pool is full");
  return e;
}

// One call's work. Its thread's last touch is the write to done: the caller leaves, and the job
// with it, only once it has read that.
struct BlockingPool::Job {
  const std::function<void()>* f;
  int done;
  std::exception_ptr thrown;
  std::atomic<bool> ended{false};  // orders thrown before the caller's read
};

BlockingPool::BlockingPool(Options opts) : opts_(opts) {}

BlockingPool::~BlockingPool() { close(); }

void BlockingPool::close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  // The threads take what is queued before they go: its callers are waiting for it.
  tasks_.wait();
}

size_t BlockingPool::threads() const {
  base::MutexLock lock(mu_);
  return threads_;
}

size_t BlockingPool::peakThreads() const {
  base::MutexLock lock(mu_);
  return peak_;
}

base::Status BlockingPool::run(const std::function<void()>& f) {
  if (!onFiber()) {
    f();
    return {};
  }
  const base::UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done) return base::fail(base::sysError("eventfd", "", errno));
  Job job{&f, done.get(), nullptr};
  {
    base::MutexLock lock(mu_);
    if (closed_ || running_ + queue_.size() >= opts_.threads + opts_.queue) return base::fail(errBlockingFull());
    queue_.push_back(&job);
    if (idle_ < queue_.size() && threads_ < opts_.threads) {
      ++threads_;
      peak_ = std::max(peak_, threads_);
      // Started under the lock, so that a failure is known before anyone else counts on it.
      if (auto s = tasks_.start("blocking work", [this] { work(); }); !s) {
        --threads_;
        if (threads_ == 0) {
          // Nobody would ever take it.
          queue_.pop_back();
          return base::fail(s.error());
        }
      }
    }
  }
  ready_.notify_one();
  // The eventfd's edge wakes the fiber; only its count says the job ended. Its deadline never
  // moves, so it is never poked.
  static const std::atomic<uint32_t> still{0};
  Socket* sock = Socket::watch(done.get());
  for (;;) {
    eventfd_t n = 0;
    if (::eventfd_read(done.get(), &n) == 0 && n > 0) break;
    if (sock != nullptr) {
      (void)sock->wait(POLLIN, Clock::time_point{}, still, 0);
    } else {
      pollfd p{done.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    }
  }
  if (sock != nullptr) sock->forget();
  (void)job.ended.load(std::memory_order_acquire);
  if (job.thrown) std::rethrow_exception(job.thrown);
  return {};
}

void BlockingPool::work() {
  base::MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const auto until = std::chrono::steady_clock::now() + opts_.linger;
      while (queue_.empty() && !closed_)
        if (!ready_.waitUntil(mu_, until)) break;
      --idle_;
      if (queue_.empty()) break;  // lingered out, or closed with nothing left to do
    }
    Job* job = queue_.front();
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      (*job->f)();
    } catch (...) {
      job->thrown = std::current_exception();
    }
    const int done = job->done;
    job->ended.store(true, std::memory_order_release);
    lock.lock();
    --running_;
    (void)::eventfd_write(done, 1);  // the job may be gone from here on
  }
  --threads_;
}

base::Status runBlocking(BlockingPool* pool, const std::function<void()>& f) {
  if (pool != nullptr) return pool->run(f);
  f();
  return {};
}

}  // namespace httpx::fiber
