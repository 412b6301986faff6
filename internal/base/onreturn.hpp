#pragma once
// A scope guard: runs a function when the scope ends, however it ends (a return, an exception).

#include <functional>
#include <utility>

namespace base {

// Calls f once, from its destructor; an empty f is allowed and does nothing. Not copyable, so
// the call can't happen twice.
class onReturn {
 public:
  explicit onReturn(std::function<void()> f) : f_(std::move(f)) {}
  ~onReturn() {
    if (f_) f_();
  }
  onReturn(const onReturn&) = delete;
  onReturn& operator=(const onReturn&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace base
