#pragma once
// The loopback stand-in node: a tailnet node for the development tailnet, whose control server
// is loopctl. It logs in with an auth key or through an interactive login link, polls loopctl
// for its state, and listens on its own loopback address (127.77.0.N) in place of a tailnet
// address. Its state folder holds what the connector reads of a node's: "tailscaled.state" (a
// JSON object of base64 values, "_profiles" among them) once it has logged in, and "certs/".
// Aimed at any other control server (the default one included), it reports that it can't log
// in, with the request that got no answer, and never pretends to.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/httpx/outbound.hpp"
#include "internal/tailnet/node.hpp"

namespace tailnet {

struct LoopbackOptions {
  // Between two requests to the control server.
  std::chrono::milliseconds pollInterval{1000};
  // The limit of one request to the control server.
  std::chrono::milliseconds requestTimeout{10000};
};

class LoopbackNode : public Node {
 public:
  explicit LoopbackNode(LoopbackOptions opts = {});
  ~LoopbackNode() override;

  base::Status start(const Options& opts) override;
  void close() override;
  base::Result<Status> status(const base::Context& ctx) override;
  base::Result<WhoIs> whoIs(const base::Context& ctx, std::string_view addr) override;
  base::Result<CertPair> certPair(const base::Context& ctx, std::string_view domain) override;
  base::Status up(const base::Context& ctx) override;
  base::Result<std::unique_ptr<httpx::Listener>> listen(const base::Context& ctx, int port) override;

  // The loopback address the node speaks from and listens on; empty until it has logged in.
  std::string loopbackAddress() const;

 private:
  void run();
  // One exchange with the control server: a login attempt, or a poll once logged in.
  void step();
  base::Result<httpx::OutboundResponse> call(const base::Context& ctx, std::string_view method, const std::string& path,
                                             const base::Json& body);
  // Folds a state answer in; saves the login the first time it runs.
  void applyState(const base::Json& v);
  void setLoggedOut(const std::string& why);
  base::Status saveState();
  base::Status loadState();
  void logf(std::string_view line) const;

  const LoopbackOptions lopts_;
  const httpx::OutboundClient client_;
  Options opts_;
  std::string controlURL_;
  base::Context life_ = base::Context::background().withCancel();

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  bool started_ = false, closed_ = false;
  std::string machineKey_;
  std::string profileID_;
  bool knownServer_ = false;  // the control server answered GET /key as loopctl does
  bool registered_ = false;   // the control server knows this node: polls, not logins
  Status status_;
  std::string loopback_;
  bool httpsCertificates_ = true, magicDNS_ = true;
  std::string announcedURL_;
  std::jthread loop_;
};

// Makes stand-in nodes.
Factory loopbackFactory(LoopbackOptions opts = {});

}  // namespace tailnet
