#include "internal/base/context.hpp"

#include <algorithm>
#include <map>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

// The sentinels are never destroyed: a thread still ending contexts while the process exits
// (a test's detached connection, say) must find them intact.
const Error& errCanceled() {
  static const Error& e = *new Error("context canceled");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error& e = *new Error("context deadline exceeded");
  return e;
}

struct Context::State {
  Mutex mu;
  CondVar cv;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  size_t sweepAt GUARDED_BY(mu) = 32;  // children's size at which the next sweep of ended ones runs
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t nextID GUARDED_BY(mu) = 1;

  // Ends the state with e unless it has ended; then its callbacks and children.
  void end(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      MutexLock lock(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : cbs) f();
    for (auto& k : kids)
      if (auto c = k.lock()) c->end(e);
  }
};

namespace {

// What onDone gives back for the root, which keeps nothing to remove.
constexpr uint64_t kNeverID = 1;

// One thread ends contexts when their deadlines pass, started with the first deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until the process ends
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      MutexLock lock(mu_);
      queue_.push(Item{when, std::move(s)});
      if (!started_) {
        // The timer lives as long as the process, so its thread may hold it. Without a thread
        // deadlines pass unnoticed until one can be had: the next deadline tries again.
        try {
          std::thread([this] { loop(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
        }
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void loop() {
    MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(mu_);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.waitUntil(mu_, when);
        continue;
      }
      auto s = queue_.top().state.lock();
      queue_.pop();
      if (s) {
        lock.unlock();
        s->end(errDeadlineExceeded());
        lock.lock();
      }
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

// The root has no state: it never ends, so there is nothing to hold, and copying it touches no
// count that every thread's requests would share.
Context Context::background() { return Context(nullptr); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  if (!s_) return Context(child);
  std::optional<Error> parentErr;
  std::optional<Clock::time_point> deadline;
  {
    MutexLock lock(s_->mu);
    deadline = s_->deadline;
    if (s_->err) {
      parentErr = s_->err;
    } else {
      // Children that ended and were dropped leave expired entries; sweep them now and then.
      // The next sweep waits until the list has doubled past what is still live, so that a
      // parent of many live children at once (a server's requests under load) doesn't scan
      // them all under its lock at every new one.
      if (s_->children.size() >= s_->sweepAt) {
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        s_->sweepAt = std::max<size_t>(32, 2 * s_->children.size());
      }
      s_->children.push_back(child);
    }
  }
  {
    MutexLock lock(child->mu);
    child->deadline = deadline;
  }
  if (parentErr) child->end(*parentErr);
  return Context(child);
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  {
    MutexLock lock(c.s_->mu);
    if (c.s_->deadline && *c.s_->deadline <= t) return c;  // the parent's comes first
    c.s_->deadline = t;
  }
  if (Clock::now() >= t)
    c.s_->end(errDeadlineExceeded());
  else
    DeadlineTimer::get().add(t, c.s_);
  return c;
}

void Context::cancel() const {
  if (s_) s_->end(errCanceled());
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  if (!s_) return std::nullopt;
  MutexLock lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  MutexLock lock(s_->mu);
  return s_->deadline;
}

bool Context::waitUntil(Clock::time_point until) const {
  if (!s_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  MutexLock lock(s_->mu);
  return s_->cv.waitUntil(s_->mu, until, [&]() REQUIRES(s_->mu) { return s_->err.has_value(); });
}

void Context::wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  MutexLock lock(s_->mu);
  s_->cv.wait(s_->mu, [&]() REQUIRES(s_->mu) { return s_->err.has_value(); });
}

bool Context::sleep(Clock::duration d) const { return !waitUntil(Clock::now() + d); }

uint64_t Context::onDone(std::function<void()> f) const {
  // The root never ends: f would never run, and keeping it would only grow.
  if (!s_) return kNeverID;
  {
    MutexLock lock(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Context::removeOnDone(uint64_t id) const {
  if (!s_) return;
  MutexLock lock(s_->mu);
  s_->callbacks.erase(id);
}

void Event::set() {
  {
    MutexLock lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::isSet() const {
  MutexLock lock(mu_);
  return set_;
}

void Event::wait() const {
  MutexLock lock(mu_);
  cv_.wait(mu_, [&]() REQUIRES(mu_) { return set_; });
}

bool Event::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

bool Event::waitUntil(Clock::time_point t) const {
  MutexLock lock(mu_);
  return cv_.waitUntil(mu_, t, [&]() REQUIRES(mu_) { return set_; });
}

}  // namespace base
