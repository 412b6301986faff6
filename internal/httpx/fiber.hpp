#pragma once
// Fibers: functions with stacks of their own that a few worker threads, one for every two CPUs,
// take turns running. A fiber that waits for a socket yields its worker to the others instead
// of blocking it (a Conn's waits do so on a fiber), and a worker waits for all its fibers'
// sockets at once in one epoll_wait. So a server whose handlers wait mostly for sockets serves
// many requests on a few threads, and a thread sleeps, costing a context switch, only when none
// of its fibers can go on.
//
// A fiber stays on the worker it started on, so thread-local state (errno, OpenSSL's error
// queue) is the same after a wait as before it. Whatever else blocks on a fiber (a lock, a
// file, a child process, a sleep) blocks its worker, and that worker's other fibers, for as
// long: fibers are for code whose long waits are all a socket's. Nor may a fiber wait inside a
// catch block, or holding a lock another fiber may want: the thread's record of the exception
// being handled, and the lock, are the thread's, which the worker's other fibers share.
//
// Workers start at need and end after 5 s with no fiber; the process has one set of them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/base/mutex.hpp"

namespace httpx::fiber {

using Clock = std::chrono::steady_clock;

// Whether the caller runs on a fiber.
bool onFiber();

// Runs f on a new fiber. Fibers with the same hint start on the same worker, so that the
// sockets of one connection's requests stay with one epoll set. False when the worker's thread
// can't be started; f is not run then.
bool spawn(std::function<void()> f, uint64_t hint);

// How many workers there are (not all need be running).
size_t workers();

// The calling fiber's worker, or kNoWorker off fibers.
constexpr size_t kNoWorker = ~size_t{0};
size_t here();

// One socket's readiness as fibers wait for it: the socket is in one worker's epoll set,
// edge-triggered, from the first wait on it until forget, and the set's edges are kept here
// until a fiber waits. Safe from any thread, except that wait is for fibers.
class Socket {
 public:
  enum class Woke { ready, timeout, poked };
  // A socket's state, for fd, in the calling fiber's worker's set; nullptr when the caller is no
  // fiber or the set refuses fd (the caller then waits as a thread would).
  static Socket* watch(int fd);
  // Takes fd out of the set and gives the state back; call before closing fd, never after.
  void forget();
  // Yields until fd may be ready for events (POLLIN or POLLOUT: the edge since the last wait,
  // so the caller tries again and may find nothing yet), the deadline passes (a zero time point
  // is none), or a poke; at once with poked when moves is no longer seen (the caller's deadline
  // moved after it read it and before a poke could find it waiting). One fiber at a time waits
  // each way.
  Woke wait(short events, Clock::time_point deadline, const std::atomic<uint32_t>& moves, uint32_t seen);
  // Wakes the fibers waiting on it, with poked: their deadline moved (count moves up first).
  void poke();
  // The worker whose set has it.
  size_t owner() const { return owner_.load(std::memory_order_relaxed); }

 private:
  friend struct Worker;
  friend struct Sockets;
  Socket() = default;
  // An edge: wakes the waiter the events are for, or keeps them for the next wait.
  void edge(uint32_t events);
  base::Mutex mu_;  // the set fd is in
  int fd_ GUARDED_BY(mu_) = -1;
  int ep_ GUARDED_BY(mu_) = -1;
  std::atomic<size_t> owner_{0};           // the worker of that set
  std::atomic<uint16_t> gen_{0};           // stale edges (of an earlier fd) carry another
  std::atomic<uintptr_t> in_{0}, out_{0};  // 0, an edge kept (kEdge), or the waiter
};

}  // namespace httpx::fiber
