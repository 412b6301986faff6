/*
 * Checks peersOf with fake nodes: one with no peers, one that blocks until its context ends, one
 * with a peer, and one never started. Only the two started nodes that answer appear. The
 * elapsed-time bound shows the blocked node is cut off by the 50 ms timeout rather than stalling
 * the call.
 */
#include "connector/sharing/health.hpp"

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/tailnet/fake_node.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A node that answers its status with the given peers, or, without any, only when the caller
// gives up.
struct peeringNode : tailnet::FakeNode {
  // Unset peers make status block until the caller's context ends, then fail with that context's
  // error, like a node that never answers.
  std::optional<std::vector<tailnet::PeerStatus>> peers;
  base::Result<tailnet::Status> status(const base::Context& ctx) override {
    if (!peers) {
      ctx.wait();
      return base::fail(*ctx.err());
    }
    tailnet::Status st;
    st.backendState = "Running";
    st.peers = *peers;
    st.users["u1"] = {"amelie@example.com", "Amélie"};
    return st;
  }
};

std::shared_ptr<appNode> node(const base::TestDir& dir, const std::string& slug,
                              std::optional<std::vector<tailnet::PeerStatus>> peers, bool start = true) {
  App a;
  a.Name = slug;
  a.Slug = slug;
  a.Port = 4000;
  auto n = std::make_shared<appNode>(
      a, dir.path(), devOptions{},
      [peers]() -> std::unique_ptr<tailnet::Node> {
        auto s = std::make_unique<peeringNode>();
        s->peers = peers;
        return s;
      },
      nodeOptions{.wait = {.pollRunning = 1h, .pollOther = 1h}});
  // With start false the node stays unstarted. The test expects it missing from the result, like
  // the hung one.
  if (start) EXPECT_TRUE(n->start());
  return n;
}

TEST(Health, EachNodesPeersAndNoneThatCantAnswer) {
  base::TestDir dir;
  std::vector<std::shared_ptr<appNode>> nodes = {
      node(dir, "blog", std::vector<tailnet::PeerStatus>{}),
      node(dir, "hung", std::nullopt),
      node(dir, "notes", std::vector<tailnet::PeerStatus>{{"nP", "pixel.ts.net.", "pixel", true, "u1", {}}}),
      node(dir, "idle", std::vector<tailnet::PeerStatus>{}, false),
  };
  const auto started = std::chrono::steady_clock::now();
  auto got = peersOf(nodes, base::Context::background(), 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.at("blog").empty());
  // The peer's DNS name loses its trailing dot, and its user ID is replaced by the login from the
  // status's user table.
  EXPECT_EQ(got.at("notes"), (std::vector<peerInfo>{{"nP", "pixel.ts.net", true, "amelie@example.com", {}}}));
  for (auto& n : nodes) n->close();
}

}  // namespace
}  // namespace connector
