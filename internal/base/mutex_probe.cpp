// Read only by the probes of internal/base/CMakeLists.txt, which run the thread-safety pass's
// compiler over it: a guarded field read without its lock, or a REQUIRES function called without
// it, must be refused; the same file with neither must pass.
#include "internal/base/mutex.hpp"

namespace {

class counter {
 public:
  void add() {
    base::MutexLock lock(mu_);
    bump();
  }
  int value() {
#if defined(READ_UNGUARDED)
    return count_;
#else
    base::MutexLock lock(mu_);
    return count_;
#endif
  }
  void addUnlocked() {
#if defined(CALL_UNLOCKED)
    bump();
#endif
  }

 private:
  void bump() REQUIRES(mu_) { ++count_; }

  base::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int probe() {
  counter c;
  c.add();
  c.addUnlocked();
  return c.value();
}
