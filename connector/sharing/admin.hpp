#pragma once
// The owner admin API on an app node's port 8443: a gate that lets only the node's owner
// through, then the API's routes.

#include "connector/serving/node.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

// The handler of port 8443. It holds the node, which outlives its serve loops.
httpx::Handler adminHandler(appNode& n);

}  // namespace connector
