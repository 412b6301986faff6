#pragma once
// The daemon's side of the control socket.

#include <chrono>
#include <cstddef>

#include "internal/httpx/conn.hpp"

namespace connector {

class daemon;
class controlCommands;

// What one connection may take: from its arrival to the reply's end, and in request bytes (the
// largest request, "update-now" with its index and signature, has about 11 KiB).
struct controlLimits {
  std::chrono::milliseconds deadline = std::chrono::seconds(180);
  size_t maxRequest = 64 << 10;
};

// Every command the daemon answers: its own and the sharing's, each run on d.
controlCommands daemonCommands(daemon& d);

// Accepts connections until the listener is closed, each served in a task of the daemon's; a
// connection that gets no task is answered with the reason at once.
void serveControl(daemon& d, httpx::Listener& listener, controlLimits limits = {});
// Reads one request, answers it, closes the connection; a request it can't read (too long, cut
// off by the deadline or the daemon's shutdown, not JSON) is closed without a reply.
void handleControl(daemon& d, httpx::Conn& conn, const controlLimits& limits = {});

}  // namespace connector
