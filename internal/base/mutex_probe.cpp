// Read only by the probes of internal/base/CMakeLists.txt, which run the thread-safety pass's
// compiler over it: a guarded field read without its lock (in a wait's predicate too), a REQUIRES
// function called without it, or a lock handed to a guard without being held, must be refused;
// the same file with none of them must pass.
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
  // A wait's predicate is checked where it is written: one that reads without saying it holds
  // the lock is refused like any other read.
  void awaitPositive() {
    base::MutexLock lock(mu_);
#if defined(PREDICATE_UNGUARDED)
    changed_.wait(mu_, [&] { return count_ > 0; });
#else
    changed_.wait(mu_, [&]() REQUIRES(mu_) { return count_ > 0; });
#endif
  }
  // Only a lock the caller holds can be handed to a guard.
  bool tryAdd() {
#if defined(ADOPT_UNLOCKED)
    base::MutexLock lock(mu_, std::adopt_lock);
#else
    if (!mu_.try_lock()) return false;
    base::MutexLock lock(mu_, std::adopt_lock);
#endif
    bump();
    changed_.notify_all();
    return true;
  }

 private:
  void bump() REQUIRES(mu_) { ++count_; }

  base::Mutex mu_;
  base::CondVar changed_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int probe() {
  counter c;
  c.add();
  c.addUnlocked();
  c.tryAdd();
  c.awaitPositive();
  return c.value();
}
