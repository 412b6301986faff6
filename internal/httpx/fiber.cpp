#include "internal/httpx/fiber.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/uniquefd.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HTTPX_FIBER_ASAN 1
#endif

namespace httpx::fiber {

namespace bctx = boost::context;

namespace {

#ifdef HTTPX_FIBER_ASAN
constexpr size_t kStackSize = 1 << 20;  // the sanitizer's frames are larger
#else
constexpr size_t kStackSize = 256 << 10;
#endif
constexpr size_t kStacksKept = 16;  // a worker's stacks kept for its next fibers
constexpr auto kLinger = std::chrono::seconds(5);
constexpr uintptr_t kEdge = 1;  // a slot's edge kept for the next wait
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kPtrMask = (uint64_t{1} << 48) - 1;

// The stack switches, told to the address sanitizer, which otherwise takes the first frame on
// another stack for a wild one.
struct StackRange {
  const void* bottom = nullptr;
  size_t size = 0;
};
#ifdef HTTPX_FIBER_ASAN
void leaving(void** fake, const StackRange& to) { __sanitizer_start_switch_fiber(fake, to.bottom, to.size); }
void arrived(void* fake, StackRange* from) {
  __sanitizer_finish_switch_fiber(fake, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
}
#else
void leaving(void**, const StackRange&) {}
void arrived(void*, StackRange*) {}
#endif

// A worker's spare stacks: a fiber's stack is a mapping with a guard page, three system calls
// to make and undo.
class StackPool {
 public:
  ~StackPool() { clear(); }
  bctx::stack_context take() {
    if (free_.empty()) return alloc_.allocate();
    auto s = free_.back();
    free_.pop_back();
    return s;
  }
  void give(bctx::stack_context s) {
    if (free_.size() < kStacksKept)
      free_.push_back(s);
    else
      alloc_.deallocate(s);
  }
  void clear() {
    for (auto& s : free_) alloc_.deallocate(s);
    free_.clear();
  }

 private:
  bctx::protected_fixedsize_stack alloc_{kStackSize};
  std::vector<bctx::stack_context> free_;
};

// The allocator a fiber is made with: from its worker's pool, noting the stack for the sanitizer.
struct PooledStack {
  StackPool* pool;
  StackRange* range;
  bctx::stack_context allocate() {
    auto s = pool->take();
    range->bottom = static_cast<char*>(s.sp) - s.size;
    range->size = s.size;
    return s;
  }
  void deallocate(bctx::stack_context& s) noexcept { pool->give(s); }
};

}  // namespace

struct Worker;

struct Fiber {
  Worker* worker;
  std::function<void()> fn;
  bctx::fiber self;  // where it goes on from, while it is suspended
  bctx::fiber back;  // the worker's loop, while it runs
  StackRange stack;
  bool done = false;
};

namespace {

// A fiber waiting on a socket, on its stack.
struct Waiter {
  Fiber* fiber;
  std::atomic<uintptr_t>* slot;
  Socket::Woke woke = Socket::Woke::ready;
  bool timed = false;
  std::multimap<Clock::time_point, Waiter*>::iterator timer;
};

thread_local Worker* tWorker = nullptr;
thread_local Fiber* tFiber = nullptr;

}  // namespace

struct Worker {
  explicit Worker(size_t i) : index(i) {}

  // The set and its wake-up, made at the first spawn and kept for good: sockets stay in it.
  bool open() REQUIRES(mu) {
    if (ep >= 0) return true;
    if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    base::UniqueFd e(::epoll_create1(EPOLL_CLOEXEC));
    if (!e) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(e.get(), EPOLL_CTL_ADD, wake, &ev) != 0) return false;
    ep = e.release();  // kept for good, as the worker is
    return true;
  }

  // Hands f to the loop; starts the thread when none runs.
  bool spawn(std::function<void()> f) {
    base::MutexLock lock(mu);
    if (!open()) return false;
    spawns.push_back(std::move(f));
    pending = true;
    if (running) {
      lock.unlock();
      nudge();
      return true;
    }
    if (thread.joinable()) thread.join();  // its loop has ended: it set running false last
    try {
      thread = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      spawns.pop_back();
      return false;
    }
    running = true;
    return true;
  }

  // Makes f run again; from any thread.
  void ready(Fiber* f) {
    if (tWorker == this) {
      runq.push_back(f);
      return;
    }
    {
      base::MutexLock lock(mu);
      woken.push_back(f);
      pending = true;
    }
    nudge();
  }

  // Wakes the loop out of epoll_wait if it is there (or about to be).
  void nudge() {
    if (sleeping.exchange(false)) ::eventfd_write(wake, 1);
  }

  void loop();
  void takeHanded();
  void start(std::function<void()> fn);
  void run(Fiber* f);
  void expire(Clock::time_point now);
  // Gives the thread up after kLinger with no fiber; false when work came meanwhile.
  bool retire();

  const size_t index;
  int ep = -1, wake = -1;  // ep is set once, under mu, before any thread reads it

  // What other threads hand over, and whether the thread runs.
  base::Mutex mu;
  std::vector<std::function<void()>> spawns GUARDED_BY(mu);
  std::vector<Fiber*> woken GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  std::thread thread GUARDED_BY(mu);
  std::atomic<bool> pending{false}, sleeping{false};

  // The loop's own.
  std::deque<Fiber*> runq;
  std::multimap<Clock::time_point, Waiter*> timers;
  size_t live = 0;
  StackPool stacks;
  StackRange loopStack;
};

namespace {

struct Group {
  Group() {
    for (size_t i = 0; i < workers(); ++i) all.push_back(std::make_unique<Worker>(i));
  }
  std::vector<std::unique_ptr<Worker>> all;
};

// Made at the first use and never destroyed: fibers may outlive static destruction's order.
Group& group() {
  static Group* g = new Group;
  return *g;
}

// Suspends the running fiber until a ready puts it back on its worker's queue.
void park() {
  Fiber* f = tFiber;
  Worker* w = f->worker;
  void* fake = nullptr;
  leaving(&fake, w->loopStack);
  f->back = std::move(f->back).resume();
  arrived(fake, &w->loopStack);
}

bctx::fiber body(Fiber* f, bctx::fiber&& back) {
  f->back = std::move(back);
  arrived(nullptr, &f->worker->loopStack);
  try {
    f->fn();
  } catch (const bctx::detail::forced_unwind&) {
    throw;
  } catch (...) {
    // Whoever spawned it catches what matters; nothing may unwind past a fiber's first frame.
  }
  f->fn = nullptr;  // what it captured goes now, on its own stack
  f->done = true;
  leaving(nullptr, f->worker->loopStack);
  return std::move(f->back);
}

uint64_t keyOf(const Socket* s, uint16_t gen) { return reinterpret_cast<uintptr_t>(s) | uint64_t{gen} << 48; }

}  // namespace

void Worker::loop() {
  tWorker = this;
  epoll_event evs[128];
  auto idleSince = Clock::now();
  for (;;) {
    takeHanded();
    while (!runq.empty()) {
      Fiber* f = runq.front();
      runq.pop_front();
      run(f);
    }
    auto now = Clock::now();
    if (live > 0) idleSince = now;
    if (live == 0 && now - idleSince >= kLinger && retire()) return;
    int timeout = -1;
    auto until = live == 0 ? idleSince + kLinger : Clock::time_point::max();
    if (!timers.empty()) until = std::min(until, timers.begin()->first);
    if (until != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
    }
    sleeping = true;
    if (pending) timeout = 0;
    int n = ::epoll_wait(ep, evs, static_cast<int>(std::size(evs)), timeout);
    sleeping = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = evs[i].data.u64;  // a copy: epoll_event is packed
      if (key == kWakeKey) {
        eventfd_t v;
        ::eventfd_read(wake, &v);
        continue;
      }
      auto* s = reinterpret_cast<Socket*>(key & kPtrMask);
      if (s->gen_.load() == static_cast<uint16_t>(key >> 48)) s->edge(evs[i].events);
    }
    if (!timers.empty()) expire(Clock::now());
  }
}

void Worker::takeHanded() {
  if (!pending) return;
  std::vector<std::function<void()>> started;
  std::vector<Fiber*> again;
  {
    base::MutexLock lock(mu);
    pending = false;
    started.swap(spawns);
    again.swap(woken);
  }
  for (Fiber* f : again) runq.push_back(f);
  for (auto& fn : started) start(std::move(fn));
}

void Worker::start(std::function<void()> fn) {
  auto f = std::make_unique<Fiber>();
  f->worker = this;
  f->fn = std::move(fn);
  Fiber* raw = f.get();
  try {
    f->self = bctx::fiber(std::allocator_arg, PooledStack{&stacks, &f->stack},
                          [raw](bctx::fiber&& back) { return body(raw, std::move(back)); });
  } catch (const std::exception&) {
    // No stack to be had: it runs here, on the worker's own, waiting as a thread waits.
    auto run = std::move(f->fn);
    f.reset();
    try {
      run();
    } catch (...) {
    }
    return;
  }
  ++live;
  runq.push_back(f.release());
}

void Worker::run(Fiber* f) {
  tFiber = f;
  void* fake = nullptr;
  leaving(&fake, f->stack);
  f->self = std::move(f->self).resume();
  arrived(fake, nullptr);
  tFiber = nullptr;
  if (f->done) {
    delete f;
    --live;
  }
}

void Worker::expire(Clock::time_point now) {
  while (!timers.empty() && timers.begin()->first <= now) {
    Waiter* w = timers.begin()->second;
    timers.erase(timers.begin());
    w->timed = false;
    uintptr_t mine = reinterpret_cast<uintptr_t>(w);
    // Failing, an edge or a poke took it first and has readied it.
    if (w->slot->compare_exchange_strong(mine, 0)) {
      w->woke = Socket::Woke::timeout;
      ready(w->fiber);
    }
  }
}

bool Worker::retire() {
  base::MutexLock lock(mu);
  if (pending) return false;
  stacks.clear();
  tWorker = nullptr;
  running = false;  // the next spawn joins this thread and starts another
  return true;
}

bool onFiber() { return tFiber != nullptr; }

bool spawn(std::function<void()> f, uint64_t hint) {
  auto& g = group();
  return g.all[hint % g.all.size()]->spawn(std::move(f));
}

size_t workers() {
  // One for every two CPUs, and all of them up to two. The programs a server here serves run
  // beside it (its apps, on loopback) and need CPUs of their own; with a worker on each CPU,
  // workers outnumber what is free, and each, holding a request or two at a time, sleeps after
  // nearly every one: the switch and the wake-up cost more than the request's own work. Half
  // as many workers, each with twice the connections, mostly find the next request waiting.
  static const size_t n = [] {
    const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::max<size_t>(std::min<size_t>(cpus, 2), cpus / 2);
  }();
  return n;
}

size_t here() { return tFiber != nullptr ? tFiber->worker->index : kNoWorker; }

// ---- Socket ----

// Where states come from and go back to. They are never freed: an edge read from a set just
// before its socket was forgotten may still name one.
struct Sockets {
  base::Mutex mu;
  std::vector<Socket*> spare GUARDED_BY(mu);
  Socket* take() {
    base::MutexLock lock(mu);
    if (spare.empty()) return new Socket;
    Socket* s = spare.back();
    spare.pop_back();
    return s;
  }
  void give(Socket* s) {
    base::MutexLock lock(mu);
    spare.push_back(s);
  }
};

namespace {
Sockets& sockets() {
  static Sockets* s = new Sockets;
  return *s;
}
constexpr uint32_t kWatched = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
}  // namespace

Socket* Socket::watch(int fd) {
  Worker* w = tWorker;
  if (w == nullptr || tFiber == nullptr) return nullptr;
  Socket* s = sockets().take();
  base::MutexLock lock(s->mu_);
  const uint16_t gen = static_cast<uint16_t>(s->gen_.fetch_add(1) + 1);
  s->in_ = 0;
  s->out_ = 0;
  s->fd_ = fd;
  epoll_event ev{};
  ev.events = kWatched;
  ev.data.u64 = keyOf(s, gen);
  if (::epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    s->fd_ = -1;
    sockets().give(s);
    return nullptr;
  }
  s->ep_ = w->ep;
  s->owner_ = w->index;
  return s;
}

void Socket::forget() {
  {
    base::MutexLock lock(mu_);
    if (ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd_, nullptr);
    ep_ = -1;
    fd_ = -1;
    gen_.fetch_add(1);
  }
  in_ = 0;
  out_ = 0;
  sockets().give(this);
}

Socket::Woke Socket::wait(short events, Clock::time_point deadline, const std::atomic<uint32_t>& moves, uint32_t seen) {
  Worker* w = tWorker;
  Fiber* f = tFiber;
  std::atomic<uintptr_t>& slot = (events & POLLOUT) ? out_ : in_;
  std::atomic<uintptr_t>& other = (events & POLLOUT) ? in_ : out_;
  if (owner_ != w->index) {
    // A socket another worker watched (a pooled connection) moves to this one's set, so that
    // its edges wake this worker alone; unless a fiber there waits on it the other way.
    base::MutexLock lock(mu_);
    if (ep_ >= 0 && owner_ != w->index && other.load() <= kEdge) {
      epoll_event ev{};
      ev.events = kWatched;
      ev.data.u64 = keyOf(this, gen_.load());
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd_, nullptr);
      // Added, the set reports at once what the socket is ready for: no edge is lost.
      if (::epoll_ctl(w->ep, EPOLL_CTL_ADD, fd_, &ev) == 0) {
        ep_ = w->ep;
        owner_ = w->index;
      } else if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev) != 0) {
        ep_ = -1;  // in no set: the waits below fall to their deadlines
      }
    }
  }
  if (slot.load() == kEdge) {
    slot.store(0);
    return Woke::ready;
  }
  Waiter waiter{f, &slot};
  uintptr_t none = 0;
  if (!slot.compare_exchange_strong(none, reinterpret_cast<uintptr_t>(&waiter))) {
    slot.store(0);  // an edge came meanwhile
    return Woke::ready;
  }
  // A poke after the count moved finds the waiter in place; one before it, this finds.
  if (moves.load() != seen) {
    uintptr_t mine = reinterpret_cast<uintptr_t>(&waiter);
    if (slot.compare_exchange_strong(mine, 0)) return Woke::poked;
    park();  // an edge or a poke took it first: it readies this fiber
    return waiter.woke;
  }
  if (deadline != Clock::time_point{}) {
    waiter.timed = true;
    waiter.timer = w->timers.emplace(deadline, &waiter);
  }
  park();
  if (waiter.timed) w->timers.erase(waiter.timer);
  return waiter.woke;
}

namespace {
// Takes the waiter out of slot and readies it with woke; with keep, an edge is kept when none
// waits.
void wakeSlot(std::atomic<uintptr_t>& slot, Socket::Woke woke, bool keep) {
  uintptr_t v = slot.load();
  for (;;) {
    if (v == kEdge) return;
    if (v == 0) {
      if (!keep || slot.compare_exchange_weak(v, kEdge)) return;
      continue;
    }
    if (slot.compare_exchange_weak(v, 0)) {
      auto* waiter = reinterpret_cast<Waiter*>(v);
      Fiber* f = waiter->fiber;
      waiter->woke = woke;  // the last touch: once readied it may be gone
      f->worker->ready(f);
      return;
    }
  }
}
}  // namespace

void Socket::edge(uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) wakeSlot(in_, Woke::ready, true);
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) wakeSlot(out_, Woke::ready, true);
}

void Socket::poke() {
  wakeSlot(in_, Woke::poked, false);
  wakeSlot(out_, Woke::poked, false);
}

}  // namespace httpx::fiber
