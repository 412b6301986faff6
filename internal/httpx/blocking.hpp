#pragma once
// Work that blocks (decoding, fsync, waiting for a lock) called from a fiber: it runs on a
// thread of its own while the fiber yields its worker, so the worker's other fibers, and the
// requests they serve, go on meanwhile.
//
// Threading: any thread or fiber may call it. The thread is the call's own and ends before the
// call returns, so f may use the caller's locals; what f shares with others it guards itself.

#include <functional>

#include "internal/base/error.hpp"

namespace httpx::fiber {

// Runs f to its end. On a fiber f runs on a new thread and the fiber waits for it without
// holding its worker; off fibers f runs in place. An exception f throws is thrown here, after
// its thread ended. Fails, without running f, only when no thread or eventfd can be had; the
// caller then answers as it does when it is out of room.
base::Status runBlocking(const std::function<void()>& f);

}  // namespace httpx::fiber
