#pragma once
// The peer report behind the "health" control request: what each app node sees, so that a
// policy change can be checked against the owner's devices still being reachable.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/serving/node.hpp"

namespace connector {

class sharingHost;

// How long one node may take to list its peers.
inline constexpr std::chrono::seconds healthPeerTimeout{10};

// Each node's peers by slug, asked one after another, each within timeout and ctx; a node that
// can't answer in time is left out, one that sees no peers maps to an empty list.
std::map<std::string, std::vector<peerInfo>> peersOf(const std::vector<std::shared_ptr<appNode>>& nodes,
                                                     const base::Context& ctx,
                                                     std::chrono::milliseconds timeout = healthPeerTimeout);
// peersOf the daemon's node table.
std::map<std::string, std::vector<peerInfo>> health(sharingHost& d, const base::Context& ctx);

}  // namespace connector
