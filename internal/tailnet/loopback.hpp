#pragma once
// The loopback stand-in node: a tailnet node for the development tailnet, whose control server
// is loopctl. It logs in with an auth key or through an interactive login link, polls loopctl
// for its state, and listens on the loopback address loopctl gives it (one of its tailnet's
// block, 127.77.N.k) in place of a tailnet address, plain or with TLS under its certificate
// (kept in memory between handshakes). Its
// state folder holds what the connector reads of a node's: "tailscaled.state" (a JSON object of
// base64 values, "_profiles" among them) once it has logged in, and "certs/".
// Aimed at any other control server (the default one included), it reports that it can't log
// in, with the request that got no answer, and never pretends to.
//
// A port below 1024 that this process may not bind (the bind is refused with EACCES, as for a
// user without the privilege) is served on the port 10000 higher in its place (443 on 10443,
// 80 on 10080), which the node's log says; servedPort and the listener's address() tell the
// port bound.

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/httpx/outbound.hpp"
#include "internal/httpx/tls.hpp"
#include "internal/tailnet/node.hpp"

namespace tailnet {

struct LoopbackOptions {
  // Between two requests to the control server.
  std::chrono::milliseconds pollInterval{1000};
  // The limit of one request to the control server.
  std::chrono::milliseconds requestTimeout{10000};
  // Binds the node's listeners ("127.77.N.k:443"); httpx::Listener::listenTCP when empty. A
  // test fakes a refused bind with it.
  std::function<base::Result<std::unique_ptr<httpx::Listener>>(const std::string&)> listenTCP;
  // The wall clock that certificates are judged by; std::time when empty.
  std::function<std::time_t()> clock;
};

// How far up a port the process may not bind is moved: 443 is served on 10443.
inline constexpr int privilegedPortShift = 10000;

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
  base::Result<std::unique_ptr<httpx::Listener>> listenTLS(const base::Context& ctx, int port) override;
  int servedPort(int port) const override;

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
  base::Status saveState() REQUIRES(mu_);
  base::Status loadState() REQUIRES(mu_);
  void logf(std::string_view line) const;
  // A listener on the node's address; a privileged port it may not bind is moved up.
  base::Result<std::unique_ptr<httpx::Listener>> bindPort(int port);
  // Why the tailnet gives the node no certificate now, or "" when it does.
  std::string certificatesOff() const REQUIRES_SHARED(mu_);
  std::time_t now() const;

  // What the TLS listeners ask at each handshake: the node's pair, kept in memory and fetched
  // again through certPair once it is due for renewal. A listener may outlive the node, so it
  // holds this rather than the node; node is null once the node is gone.
  struct CertSource {
    base::Mutex mu;  // taken before the node's mu_
    LoopbackNode* node GUARDED_BY(mu) = nullptr;
    std::string name GUARDED_BY(mu);  // the DNS name the pair is for
    httpx::PEMPair pair GUARDED_BY(mu);
    std::time_t renewAt GUARDED_BY(mu) = 0, expires GUARDED_BY(mu) = 0;
    std::time_t retryAt GUARDED_BY(mu) = 0;  // after a failed renewal, the next try
  };
  // The pair for a handshake.
  base::Result<httpx::PEMPair> handshakePair(CertSource& src) REQUIRES(src.mu);

  const LoopbackOptions lopts_;
  const httpx::OutboundClient client_;
  Options opts_;
  std::string controlURL_;
  base::Context life_ = base::Context::background().withCancel();

  mutable base::SharedMutex mu_;  // shared by who-is, which every request asks
  base::SharedCondVar changed_;
  bool started_ GUARDED_BY(mu_) = false, closed_ GUARDED_BY(mu_) = false;
  std::string machineKey_ GUARDED_BY(mu_);
  std::string profileID_ GUARDED_BY(mu_);
  bool knownServer_ GUARDED_BY(mu_) = false;  // the control server answered GET /key as loopctl does
  bool registered_ GUARDED_BY(mu_) = false;   // the control server knows this node: polls, not logins
  Status status_ GUARDED_BY(mu_);
  std::string loopback_ GUARDED_BY(mu_);
  // Who is behind each address of the last poll's authorized peers, as a node answers who-is
  // from its network map without asking its control server.
  std::map<std::string, std::shared_ptr<const WhoIs>> peersByAddr_ GUARDED_BY(mu_);  // shared by a device's addresses
  bool httpsCertificates_ GUARDED_BY(mu_) = true, magicDNS_ GUARDED_BY(mu_) = true;
  std::string announcedURL_ GUARDED_BY(mu_);
  std::map<int, int> moved_ GUARDED_BY(mu_);  // the ports served elsewhere: where their last listen is
  std::shared_ptr<CertSource> certSource_ = std::make_shared<CertSource>();
  std::jthread loop_;
};

// Makes stand-in nodes.
Factory loopbackFactory(LoopbackOptions opts = {});

}  // namespace tailnet
