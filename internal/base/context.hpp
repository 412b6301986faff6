#pragma once
// Context: a deadline and a cancellation, with a parent, in the manner of Go's context package.
// Every blocking call takes one and returns early when it ends. Event: closed once, waited on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace base {

using Clock = std::chrono::steady_clock;

// The errors of an ended context, compared with `is`.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The root: never ends.
  static Context background();

  // Children end when they are cancelled, when their deadline passes, or when their parent ends.
  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Ends this context and its children with errCanceled. The root ignores it.
  void cancel() const;

  bool done() const;
  // errCanceled or errDeadlineExceeded once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends or `until` comes; true when the context ended.
  bool waitUntil(Clock::time_point until) const;
  void wait() const;
  // A cancellable sleep: true when the whole duration passed, false when the context ended first.
  bool sleep(Clock::duration d) const;

  // Runs f once when the context ends (at once, on this thread, if it already has). f runs on the
  // thread that ends the context and must not block. The returned id removes it.
  uint64_t onDone(std::function<void()> f) const;
  void removeOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // nullptr for the root, which has nothing to keep
};

// Closed once; waiters wake when it is.
class Event {
 public:
  void set();
  bool isSet() const;
  void wait() const;
  // True when set before the time passed.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace base
