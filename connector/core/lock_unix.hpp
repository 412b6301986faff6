#pragma once
// Advisory whole-file locks (flock), for the configuration lock and the daemon's state lock.

#include "internal/base/error.hpp"

namespace connector {

// "locked by another process": the lock is held elsewhere and the caller wouldn't wait.
const base::Error& errLocked();

// An exclusive lock on the whole open file; waits for it when wait is true.
base::Status lockFile(int fd, bool wait);

}  // namespace connector
