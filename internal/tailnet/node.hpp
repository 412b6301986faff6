#pragma once
// The embedded tailnet node as the connector uses it: one per app, in its own state folder.
// Implementations: the loopback stand-in for the development tailnet, or a real node library.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/tailnet/status.hpp"

namespace tailnet {

// The environment variables an embedded node library acts on: the daemon clears them from its
// own environment, and app processes never get them from the login shell.
inline constexpr std::array<std::string_view, 9> libraryEnv = {
    "TS_AUTHKEY",  "TS_AUTH_KEY",    "TS_CLIENT_SECRET",  "TS_CLIENT_ID", "TS_ID_TOKEN",
    "TS_AUDIENCE", "TS_CONTROL_URL", "TSNET_FORCE_LOGIN", "TS_LOG_TARGET"};

// Where a node logs in when it is given no control server.
inline constexpr std::string_view defaultControlURL = "https://controlplane.tailscale.com";

struct Options {
  std::string dir;         // the node's state folder
  std::string hostname;    // the app's slug
  std::string controlURL;  // empty for the default control server
  std::string authKey;     // empty: the node asks for an interactive login
  std::vector<std::string> tags;
  // The app type the node reports to its control server with its host information; empty: none.
  std::string app;
  std::function<void(std::string_view)> logf;      // the node's own log
  std::function<void(std::string_view)> userLogf;  // lines meant for the person
};

class Node {
 public:
  virtual ~Node() = default;
  // Starts the node; returns at once, the login goes on in the background.
  virtual base::Status start(const Options& opts) = 0;
  virtual void close() = 0;

  // The node's status as it knows it now, peers and users included.
  virtual base::Result<Status> status(const base::Context& ctx) = 0;
  // Who is behind a caller's tailnet address ("ip:port"); an error for an address no device of
  // the tailnet has.
  virtual base::Result<WhoIs> whoIs(const base::Context& ctx, std::string_view addr) = 0;
  // The certificate pair of the node's DNS name (without the trailing dot), fetched or renewed as
  // needed; fails while the tailnet has HTTPS certificates or MagicDNS off.
  virtual base::Result<CertPair> certPair(const base::Context& ctx, std::string_view domain) = 0;
  // Waits until the node runs; the context's error when it ends first, or the node's closing.
  virtual base::Status up(const base::Context& ctx) = 0;
  // A plain listener on a tailnet port of the node (443, 8443), once it runs.
  virtual base::Result<std::unique_ptr<httpx::Listener>> listen(const base::Context& ctx, int port) = 0;
  // The node's TLS listen on a tailnet port under its own certificate: waits until the node
  // runs; fails while the tailnet has MagicDNS or HTTPS certificates off. The certificate is
  // fetched, and renewed, at the handshakes.
  virtual base::Result<std::unique_ptr<httpx::Listener>> listenTLS(const base::Context& ctx, int port) = 0;
  // The port that the last successful listen on a tailnet port serves it on, which callers
  // must use to reach it: the port itself, unless the node serves it elsewhere.
  virtual int servedPort(int port) const { return port; }
};

// Makes a node that isn't started; null when this build has none.
using Factory = std::function<std::unique_ptr<Node>()>;

}  // namespace tailnet
