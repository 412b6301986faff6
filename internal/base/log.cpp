#include "internal/base/log.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "internal/base/fdio.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/time.hpp"

namespace base {

namespace {

// Why a writer thread. Under load every request thread logs an access line, and a write(2)
// under one process-wide lock made them queue behind each other. A single write(2) per line on
// an O_APPEND descriptor would need no lock of ours, but the daemon's log file moves itself
// aside at its size limit, which writers racing on the descriptor can't do exactly, and a pipe
// keeps only writes of up to PIPE_BUF bytes whole. So a caller formats its line and pushes it
// on a lock-free list; one thread takes the whole list at a time and writes it (to standard
// error as one write(2) per batch). Lines come out in the order their pushes took effect, so
// the lines of one connection, logged one after another, keep their order, and a line is never
// split or interleaved with another. The lock below is the writer's: a caller takes it only to
// flush (at exit, or to change the output), never to log.

// A queued line, its bytes right after the record in the same allocation: a line costs its
// caller one allocation, and the writer one free.
struct Entry {
  Entry* next = nullptr;
  size_t size = 0;
  std::string_view line() const { return {reinterpret_cast<const char*>(this + 1), size}; }

  // The prefix and the parts, with a line break after them when they don't end in one.
  static Entry* make(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    size_t size = prefix.size();
    std::string_view last = prefix;
    for (auto p : parts) {
      size += p.size();
      if (!p.empty()) last = p;
    }
    const bool breakMissing = last.empty() || last.back() != '\n';
    if (breakMissing) ++size;
    auto* e = new (::operator new(sizeof(Entry) + size)) Entry;
    e->size = size;
    char* out = reinterpret_cast<char*>(e + 1);
    out = std::copy(prefix.begin(), prefix.end(), out);
    for (auto p : parts) out = std::copy(p.begin(), p.end(), out);
    if (breakMissing) *out = '\n';
    return e;
  }
  static void destroy(Entry* e) {
    e->~Entry();
    ::operator delete(e);
  }
};

// Beyond this many bytes queued, callers wait for the writer rather than grow the queue.
constexpr size_t kMaxPending = 8 << 20;
// After a batch of fewer lines than this the writer lets more gather for a moment. A line waits
// at most that long to be written (flushLog writes at once), and a line alone after a quiet
// spell goes at once. Under load the writer's rounds (a wake-up and a write each) are what it
// costs, and not in its own time: at 2 ms they took a fifth of a busy front door's requests a
// second, as the request threads' wake-ups of their peers then found those on other CPUs more
// often; at 20 ms the cost is lost in the noise, and a person reading the log sees no delay.
constexpr size_t kBatchLines = 64;
constexpr auto kGather = std::chrono::milliseconds(20);

thread_local bool onWriter = false;

class Logger {
 public:
  static Logger& instance() {
    // Never destroyed: detached threads may log while the process exits.
    static Logger* logger = new Logger;
    return *logger;
  }

  void push(Entry* e) {
    waitForRoom();
    pending_.fetch_add(e->size, std::memory_order_relaxed);
    Entry* prev = head_.load(std::memory_order_relaxed);
    do {
      e->next = prev;
    } while (!head_.compare_exchange_weak(prev, e, std::memory_order_release, std::memory_order_relaxed));
    // The writer sleeps only on an empty list: the line that ends that wakes it, and only when
    // it is asleep, so a busy writer costs its callers no system call.
    if (prev == nullptr && asleep_.exchange(false)) {
      wake_.fetch_add(1);
      futexWake(&wake_);
    }
    if (writer_.load(std::memory_order_acquire) != kRunning) startWriter();
  }

  void flush() {
    if (onWriter) return;  // a sink that logs: its lines follow this batch
    if (writer_.load(std::memory_order_acquire) == kNone && head_.load(std::memory_order_acquire) == nullptr)
      return;  // nothing was ever logged
    // The writer holds the lock while it writes a batch it took, so once we have it, every line
    // logged before is either written or still on the list.
    MutexLock lock(drainMu_);
    drain();
  }

  void setSink(std::function<void(std::string_view)> sink) {
    MutexLock lock(drainMu_);
    drain();  // what was logged so far goes where it was meant to
    sink_ = std::move(sink);
  }

 private:
  enum : int { kNone, kStarting, kRunning };

  Logger() {
    // A child of fork has no writer thread, and the lines queued are the parent's to write.
    // The fork waits for a batch being written: the writer must not be inside malloc then.
    // The lock is held from the prepare handler to the parent's, across the fork, which the
    // analysis can't follow.
    pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { instance().beforeFork(); },
                   []() NO_THREAD_SAFETY_ANALYSIS { instance().drainMu_.unlock(); }, [] { instance().afterFork(); });
    // A process that returns from main rather than calling exitProcess still writes its lines.
    std::atexit([] { instance().flush(); });
  }

  void beforeFork() ACQUIRE(drainMu_) {
    drainMu_.lock();
    // A writer just started may still be in the thread library's start-up, which allocates:
    // the child would find the allocator locked. Once in its loop it holds nothing but this lock.
    while (writer_.load(std::memory_order_acquire) != kNone && !inLoop_.load(std::memory_order_acquire))
      std::this_thread::yield();
  }

  void afterFork() {
    inLoop_.store(false);
    asleep_.store(false);
    head_.store(nullptr);
    pending_.store(0);
    writer_.store(kNone);
    // Held by the fork itself; nothing in the child is inside it.
    new (&drainMu_) Mutex;
  }

  void waitForRoom() {
    while (pending_.load(std::memory_order_relaxed) > kMaxPending && writer_.load() == kRunning && !onWriter) {
      const uint32_t seen = drained_.load(std::memory_order_acquire);
      if (pending_.load(std::memory_order_relaxed) <= kMaxPending) break;
      drained_.wait(seen);
    }
  }

  void startWriter() {
    int expected = kNone;
    if (!writer_.compare_exchange_strong(expected, kStarting)) return;
    // Signals are for the threads that wait for them, never for this one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started) {
      writer_.store(kRunning, std::memory_order_release);
      return;
    }
    // No thread to be had: this caller writes what is queued, and the next one tries again.
    writer_.store(kNone, std::memory_order_release);
    MutexLock lock(drainMu_);
    drain();
  }

  void run() {
    onWriter = true;
    inLoop_.store(true, std::memory_order_release);
    for (;;) {
      size_t lines;
      {
        MutexLock lock(drainMu_);
        lines = drain();
      }
      if (lines > 0) {
        // A few lines at a time means a write(2) a request under load: let more gather first.
        // A full queue has callers waiting, and goes at once.
        if (lines < kBatchLines && pending_.load(std::memory_order_relaxed) <= kMaxPending)
          std::this_thread::sleep_for(kGather);
        continue;
      }
      // Asleep first, then the last look: a line pushed after that look sees asleep_ and wakes
      // this thread; one pushed before it is found by it.
      const uint32_t seen = wake_.load();
      asleep_.store(true);
      if (head_.load() != nullptr) {
        asleep_.store(false);
        continue;
      }
      futexWait(&wake_, seen);
      asleep_.store(false);
    }
  }

  // The futex calls themselves: std::atomic's wait spins on sched_yield first, which a writer
  // that sleeps whenever the queue is empty pays for every time.
  static void futexWait(std::atomic<uint32_t>* word, uint32_t seen) {
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  static void futexWake(std::atomic<uint32_t>* word) {
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Writes every line queued, oldest first; how many there were.
  size_t drain() REQUIRES(drainMu_) {
    Entry* list = head_.exchange(nullptr, std::memory_order_acquire);
    if (list == nullptr) return 0;
    Entry* oldest = nullptr;  // the list is newest first
    while (list != nullptr) {
      Entry* next = list->next;
      list->next = oldest;
      oldest = list;
      list = next;
    }
    size_t bytes = 0, lines = 0;
    batch_.clear();
    for (Entry* e = oldest; e != nullptr; ++lines) {
      bytes += e->size;
      if (sink_) {
        try {
          sink_(e->line());
        } catch (const std::exception&) {
          // A sink that fails loses its line, not the writer.
        }
      } else {
        batch_ += e->line();
      }
      Entry* next = e->next;
      Entry::destroy(e);
      e = next;
    }
    if (!batch_.empty()) (void)writeAll(STDERR_FILENO, batch_);  // a log that can't be written has nowhere to say so
    if (batch_.capacity() > (1 << 20)) std::string().swap(batch_);
    pending_.fetch_sub(bytes, std::memory_order_relaxed);
    drained_.fetch_add(1, std::memory_order_release);
    drained_.notify_all();
    return lines;
  }

  std::atomic<Entry*> head_{nullptr};  // the lines queued, newest first
  std::atomic<uint32_t> wake_{0};      // bumped to wake the writer
  std::atomic<bool> asleep_{false};    // the writer is waiting on wake_, or about to
  std::atomic<size_t> pending_{0};     // bytes queued
  std::atomic<uint32_t> drained_{0};   // bumped after each batch
  std::atomic<int> writer_{kNone};
  std::atomic<bool> inLoop_{false};  // the writer thread has started its loop
  Mutex drainMu_;                    // held by whoever writes
  std::function<void(std::string_view)> sink_ GUARDED_BY(drainMu_);
  std::string batch_ GUARDED_BY(drainMu_);
};

}  // namespace

void setLogOutput(std::function<void(std::string_view)> sink) { Logger::instance().setSink(std::move(sink)); }

void logLine(std::string_view text) { logParts({text}); }

void logParts(std::initializer_list<std::string_view> parts) {
  // The prefix is made in room the thread keeps (a fiber makes it and takes it in one go, with
  // no wait between), so that the line's own allocation is the only one.
  thread_local std::string prefix;
  prefix.clear();
  appendLogPrefix(prefix, Time::now());
  Logger::instance().push(Entry::make(prefix, parts));
}

void flushLog() { Logger::instance().flush(); }

void exitProcess(int status) {
  // The log first: its lines went out before anything the streams still hold, when each was
  // written at once, and they still do. The C++ streams write through stdio (they are never
  // taken out of step with it), so the one flush covers them too.
  flushLog();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace base
