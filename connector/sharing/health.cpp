/*
 * Gathers each app node's peer list, keyed by the app's slug, for the health report. Nodes are
 * asked in turn, each under a deadline of its own from ctx. A node whose peer query fails is
 * simply left out.
 */
#include "connector/sharing/health.hpp"

#include "connector/sharing/host.hpp"

namespace connector {

std::map<std::string, std::vector<peerInfo>> peersOf(const std::vector<std::shared_ptr<appNode>>& nodes,
                                                     const base::Context& ctx, std::chrono::milliseconds timeout) {
  std::map<std::string, std::vector<peerInfo>> out;
  for (const auto& n : nodes) {
    auto peers = n->peers(ctx.withTimeout(timeout));
    if (peers) out[n->app().Slug] = std::move(*peers);
  }
  return out;
}

std::map<std::string, std::vector<peerInfo>> health(sharingHost& d, const base::Context& ctx) {
  return peersOf(d.snapshot(), ctx);
}

}  // namespace connector
