#include "internal/base/taskgroup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/mutex.hpp"

namespace base {

const Error& errTaskNotStarted() {
  static const Error& e = *new Error("task not started");
  return e;
}

struct TaskGroup::State {
  std::string owner;
  Mutex mu;
  CondVar ended;                                           // a task returned
  std::map<uint64_t, std::string> running GUARDED_BY(mu);  // by start order
  uint64_t next GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;  // for good: a stopped group never starts a task again
};

namespace {

// The group and ID of the task this thread runs, so that a task stopping its own group isn't
// waited for.
thread_local const TaskGroup::State* tGroup = nullptr;
thread_local uint64_t tTask = 0;

}  // namespace

TaskGroup::TaskGroup(std::string owner, const Context& parent)
    : s_(std::make_shared<State>()), ctx_(parent.withCancel()) {
  s_->owner = std::move(owner);
}

TaskGroup::~TaskGroup() { end(defaultStopWait); }

Status TaskGroup::start(std::string_view name, std::function<void()> f) {
  return start(name, [f = std::move(f)](const Context&) { f(); });
}

Status TaskGroup::start(std::string_view name, std::function<void(const Context& ctx)> f) {
  uint64_t id;
  {
    MutexLock lock(s_->mu);
    if (s_->stopped)
      return fail(Error::wrapping(fmt::format("{} is stopping: {} not started", s_->owner, name), errTaskNotStarted()));
    id = s_->next++;
    s_->running.emplace(id, std::string(name));
  }
  try {
    // The thread holds the state, never the group: it may return after the group has ended.
    std::thread([s = s_, ctx = ctx_, id, what = std::string(name), f = std::move(f)]() mutable {
      tGroup = s.get();
      tTask = id;
      try {
        f(ctx);
      } catch (const std::exception& e) {
        logf("{}: the task {} ended with an exception: {}", s->owner, what, e.what());
      } catch (...) {
        logf("{}: the task {} ended with an exception", s->owner, what);
      }
      f = nullptr;  // what it captured goes before the group hears that it ended
      MutexLock lock(s->mu);
      s->running.erase(id);
      s->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    MutexLock lock(s_->mu);
    s_->running.erase(id);
    s_->ended.notify_all();
    return fail(Error::wrapping(fmt::format("starting {}: {}", name, e.what()), errTaskNotStarted()));
  }
  return {};
}

namespace {

// Whether nothing but the calling task (when it is one of the group's) still runs.
bool othersEnded(const TaskGroup::State& s) REQUIRES(s.mu) {
  if (s.running.empty()) return true;
  return tGroup == &s && s.running.size() == 1 && s.running.begin()->first == tTask;
}

}  // namespace

std::vector<std::string> TaskGroup::stop(Clock::duration deadline) {
  MutexLock lock(s_->mu);
  s_->stopped = true;
  lock.unlock();
  ctx_.cancel();  // its callbacks may take locks of the tasks', never this group's
  lock.lock();
  const auto until = Clock::now() + deadline;
  s_->ended.waitUntil(s_->mu, until, [&]() REQUIRES(s_->mu) { return othersEnded(*s_); });
  std::vector<std::string> left;
  for (const auto& [id, name] : s_->running)
    if (!(tGroup == s_.get() && id == tTask)) left.push_back(name);
  lock.unlock();
  if (!left.empty())
    logf("{}: still running after {}: {}", s_->owner,
         durationString(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline)), fmt::join(left, ", "));
  return left;
}

void TaskGroup::end(Clock::duration warnAfter) {
  if (stop(warnAfter).empty()) return;
  wait();
}

void TaskGroup::wait() {
  MutexLock lock(s_->mu);
  s_->stopped = true;
  s_->ended.wait(s_->mu, [&]() REQUIRES(s_->mu) { return othersEnded(*s_); });
}

std::vector<std::string> TaskGroup::running() const {
  MutexLock lock(s_->mu);
  std::vector<std::string> out;
  for (const auto& [id, name] : s_->running) out.push_back(name);
  return out;
}

}  // namespace base
