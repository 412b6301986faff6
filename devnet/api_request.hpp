#pragma once
// loopctl's APIs take plain request records (admin_api.hpp), not the HTTP server's: this makes
// one from the other.

#include "devnet/admin_api.hpp"
#include "internal/httpx/server.hpp"

namespace devnet {

// The record of r for the admin API and the node face: its method, its path still escaped (they
// decode each segment on its own, so that an escaped "/" stays inside its segment), its query,
// fields and ctx. The body is left out: reading it can fail, and that is the caller's answer.
Request apiRequest(const httpx::Request& r);

}  // namespace devnet
