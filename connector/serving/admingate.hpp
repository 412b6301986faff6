#pragma once
// The gate of the owner admin API on an app node's port 8443: only the node's owner, at the
// node's own name, from this site, gets through to the routes of the node's route table.

#include "internal/httpx/server.hpp"

namespace connector {

class appNode;

// The handler of port 8443. It holds the node, which outlives its serve loops. Every answer is
// JSON ({"error", "code"} for a refusal) and logged as "admin <access line>"; the connector's
// version is told to the owner alone.
httpx::Handler adminHandler(appNode& n);

}  // namespace connector
