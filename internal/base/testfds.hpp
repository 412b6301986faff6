#pragma once
// How many descriptors the process has open, for tests that run it out of them on purpose.

#include <dirent.h>

namespace base {

inline int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

}  // namespace base
