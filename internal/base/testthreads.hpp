#pragma once
// A system with no thread to give, for tests of what a failed start does, and the process's
// mapping count, which a thread kept after its end grows.

#include <pthread.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace base {

// While it lives, every new thread that takes the process's default attributes fails to start:
// its stack, made far larger than any mapping can be, has no room. Threads already running are
// untouched.
class NoThreads {
 public:
  NoThreads() {
    ok_ = pthread_getattr_default_np(&old_) == 0;
    pthread_attr_t huge;
    if (!ok_ || pthread_attr_init(&huge) != 0) {
      ok_ = false;
      return;
    }
    ok_ = pthread_attr_setstacksize(&huge, size_t{1} << 46) == 0 && pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~NoThreads() {
    if (ok_) pthread_setattr_default_np(&old_);
    pthread_attr_destroy(&old_);
  }
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;
  bool ok() const { return ok_; }  // the default took; tests assert it

 private:
  pthread_attr_t old_;
  bool ok_ = false;
};

// The lines of /proc/self/maps.
inline size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

}  // namespace base
