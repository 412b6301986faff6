#pragma once
// Mutex, SharedMutex, their lock guards, CondVar and SharedCondVar: std::mutex and std::shared_mutex with
// Clang's thread-safety attributes, so that the compiler checks which lock guards what.
//
// Every field a mutex guards says so (GUARDED_BY(mu_)), and every function that must be called
// with a lock held says so (REQUIRES(mu_)); the clang pass (scripts/threadsafety.sh, with
// -Werror=thread-safety) refuses a guarded field read or written without its lock, and a call of
// such a function without it. With g++ the attributes compile away: a Mutex is a std::mutex, a
// MutexLock a std::lock_guard.
//
// Threading: as std::mutex. A lock guard belongs to the thread that made it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZB_THREAD_ATTR(x) __attribute__((x))
#else
#define ZB_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) ZB_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY ZB_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) ZB_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) ZB_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZB_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZB_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZB_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZB_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZB_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZB_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZB_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZB_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZB_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZB_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZB_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZB_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) ZB_THREAD_ATTR(lock_returned(x))
// For the few functions whose locking the analysis can't follow; each says why beside it.
#define NO_THREAD_SAFETY_ANALYSIS ZB_THREAD_ATTR(no_thread_safety_analysis)

namespace base {

class CondVar;
class SharedCondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock and lock let a scope leave it for a while (a wait, a call
// that must not run under it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a lock the caller holds (after a try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class SharedCondVar;
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope: readers don't queue behind each other.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex the caller holds: each wait leaves the mutex while it sleeps
// and holds it again when it returns, as std::condition_variable's do.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // The waits with a predicate call it with mu held; the analysis can't tie the caller's name for
  // mu to this one, so the predicate says REQUIRES itself (`[&]() REQUIRES(mu_) { ... }`) and
  // is checked where it is written.
  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait(mu);
  }
  // False when the time came first.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& t) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool woke = cv_.wait_until(l, t) == std::cv_status::no_timeout;
    l.release();
    return woke;
  }
  // pred() as it is when the wait ends: false only when the time came with pred still false.
  template <class Clock, class Duration, class Pred>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& t, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred())
      if (!waitUntil(mu, t)) return pred();
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d, Pred pred) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

// A condition variable over a SharedMutex the caller holds exclusively (a WriterLock).
class SharedCondVar {
 public:
  void notify_all() { cv_.notify_all(); }

  // As CondVar's: the predicate says REQUIRES itself.
  template <class Pred>
  void wait(SharedMutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::shared_mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l, std::move(pred));
    l.release();
  }
  // pred() as it is when the wait ends.
  template <class Rep, class Period, class Pred>
  bool waitFor(SharedMutex& mu, const std::chrono::duration<Rep, Period>& d, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::shared_mutex> l(mu.mu_, std::adopt_lock);
    const bool met = cv_.wait_for(l, d, std::move(pred));
    l.release();
    return met;
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace base
