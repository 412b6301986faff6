#pragma once
// A node for tests: it starts and closes, and never comes up. Its queries fail and its waits
// and listens last until their context ends, as a node's do while it can't log in. Fakes derive
// from it and script only what they test.

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "internal/tailnet/node.hpp"

namespace tailnet {

struct FakeNode : Node {
  base::Status start(const Options&) override { return {}; }
  void close() override {}
  base::Result<Status> status(const base::Context&) override { return base::fail("the node has no status yet"); }
  base::Result<WhoIs> whoIs(const base::Context&, std::string_view addr) override {
    return base::fail(fmt::format("no device has the address {}", addr));
  }
  base::Result<CertPair> certPair(const base::Context&, std::string_view) override {
    return base::fail("the node has no certificate");
  }
  base::Status up(const base::Context& ctx) override {
    ctx.wait();
    return base::fail(*ctx.err());
  }
  base::Result<std::unique_ptr<httpx::Listener>> listen(const base::Context& ctx, int) override {
    ctx.wait();
    return base::fail(*ctx.err());
  }
  base::Result<std::unique_ptr<httpx::Listener>> listenTLS(const base::Context& ctx, int) override {
    ctx.wait();
    return base::fail(*ctx.err());
  }
};

}  // namespace tailnet
