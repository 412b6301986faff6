#pragma once
// The daemon's side of the control socket.

#include <memory>

#include "internal/httpx/conn.hpp"

namespace connector {

class daemon;

// Accepts connections until the listener is closed, each served in a task of its own.
void serveControl(const std::shared_ptr<daemon>& d, httpx::Listener& listener);
// Reads one request, answers it, closes the connection.
void handleControl(daemon& d, httpx::Conn& conn);

}  // namespace connector
