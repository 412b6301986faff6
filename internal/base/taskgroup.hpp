#pragma once
// TaskGroup: the background tasks of one object, each on a thread of its own.
//
// The rule every background task keeps: it runs in the group of the object it touches, and that
// object ends its group before it ends, so no task outlives what it holds a pointer or a
// reference to. A thread that no group owns may hold only what lasts until the process ends.
//
// The group hands each task its context, which stop (and end) cancels: every blocking call a task
// makes takes that context or one derived from it, so that a stop ends the tasks promptly. A
// deadline only says when a task still running is named in the log; the group is never destroyed
// while one of its tasks runs (the process's own backstop is the daemon's exit timer).
//
// A task's thread is reaped as soon as its function returns: a long-lived group keeps no stack,
// mapping or handle of a finished task, however many it has run. Starting a task can fail (the
// group is stopped, or the system has no thread to give); that is an error the caller handles,
// never an exception.
//
// Threading: every member may be called from any thread, a task of the group included. A task
// that stops its own group is not waited for (it would wait for itself); the others are.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace base {

class TaskGroup {
 public:
  // owner names the group in the line stop logs about tasks still running at its deadline. The
  // tasks' context ends with parent too.
  explicit TaskGroup(std::string owner, const Context& parent = Context::background());
  // end(defaultStopWait): cancels the tasks and waits for every one, however long it takes. The
  // owner's shutdown should have ended the group already.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  static constexpr Clock::duration defaultStopWait = std::chrono::seconds(10);

  // Runs f as the task `name` on a new thread, with the group's context. Fails, and f is neither
  // run nor kept, when the group is stopped ("<owner> is stopping: <name> not started") or when
  // no thread can be made ("starting <name>: <the system's reason>"); both errors are
  // errTaskNotStarted. An exception that escapes f is logged with the task's name and ends only
  // the task.
  Status start(std::string_view name, std::function<void(const Context& ctx)> f);
  // The same for a task whose blocking calls take a context derived from context() already.
  Status start(std::string_view name, std::function<void()> f);

  // The context every task of the group is handed: it ends at stop, at end, or with the parent.
  const Context& context() const { return ctx_; }

  // Refuses new tasks from now on, cancels the tasks' context, then waits until every task has
  // returned or the deadline has passed. Returns the names of the tasks still running then, in
  // the order they started, and logs them in one line ("<owner>: still running after
  // <deadline>: a, b"); empty when all ended. Calling it again waits again.
  std::vector<std::string> stop(Clock::duration deadline);
  // stop(warnAfter), then waits on with no deadline: what an owner calls before it goes, since
  // its tasks use it. A task still running at warnAfter is named in the log as stop names it.
  void end(Clock::duration warnAfter);
  // Refuses new tasks and waits for every one with no deadline, without cancelling them: for a
  // group whose tasks hold the caller's locals and end on their own.
  void wait();

  // The names of the tasks running now, in the order they started.
  std::vector<std::string> running() const;

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the tasks' threads, which may finish after this ends
  Context ctx_;
};

// The sentinel of a task that didn't start, compared with `is`.
const Error& errTaskNotStarted();

}  // namespace base
