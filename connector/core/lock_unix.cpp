/*
 * Takes exclusive flock locks, retrying when a signal interrupts the call. When the caller won't
 * wait, a lock held elsewhere gives the shared errLocked() error.
 */
#include "connector/core/lock_unix.hpp"

#include <sys/file.h>

#include <cerrno>

namespace connector {

const base::Error& errLocked() {
  // The error is allocated and never freed, so the reference stays valid even during static
  // destruction.
  static const base::Error& e = *new base::Error("locked by another process");
  return e;
}

base::Status lockFile(int fd, bool wait) {
  int op = LOCK_EX | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, op) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::fail(errLocked());
    return base::fail(base::sysError("flock", "", errno));
  }
}

}  // namespace connector
