#pragma once
// The node status the node tests start from, and a node that answers with it, for serving's tests
// and the daemon's.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/tailnet/fake_node.hpp"
#include "internal/tailnet/status.hpp"

namespace connector {

// A running node of amelie@example.com's, untagged unless tags are given, whose key expires.
inline tailnet::Status running(std::vector<std::string> tags = {}) {
  tailnet::Status st;
  st.backendState = "Running";
  tailnet::SelfStatus self;
  self.id = "nSTABLE1";
  self.dnsName = "notes.example.ts.net.";
  self.userId = "u1";
  self.tags = std::move(tags);
  self.inNetworkMap = true;
  self.keyExpiry = base::parseRFC3339("2027-06-01T00:00:00Z").value();
  st.self = self;
  st.users["u1"] = {"amelie@example.com", "Amélie"};
  return st;
}

// A node whose status the test scripts, to drive the watcher.
struct ScriptedNode : tailnet::FakeNode {
  std::mutex mu;
  tailnet::Status next;
  int polls = 0;
  base::Result<tailnet::Status> status(const base::Context&) override {
    std::lock_guard lock(mu);
    ++polls;
    return next;
  }
};

}  // namespace connector
