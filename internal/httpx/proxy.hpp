#pragma once
// The streaming reverse proxy, as Go's httputil.ReverseProxy with a Rewrite: the outgoing
// request starts as a copy of the incoming one without its hop-by-hop headers, the headers its
// Connection header names, and its trailers; the caller's rewrite then points it at the app and
// sets what the app should see (Forwarded and X-Forwarded-For, -Host and -Proto are dropped
// before it, so only the rewrite sets them). The answer streams back with a flush after every
// piece; its trailers are not passed on. An answer whose body breaks off ends with the client's
// connection, so the client never takes a cut body for a whole one. A 101 answer turns the
// exchange into a tunnel both ways, but only for a request that asked for an upgrade and only
// to the protocol it named: an app can't turn any other request into a raw connection.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {

// The outgoing request, and the incoming one it was made from.
using Rewrite = std::function<void(ClientRequest& out, const Request& in)>;
// The app's answer head, before any of it reaches the client (a 101's too): where the fields
// that only the proxy's owner may send are taken out.
using ModifyResponse = std::function<void(Header& answer)>;
// Called when the app can't be reached or fails before the answer's head; nothing has been
// written to w yet.
using ProxyErrorHandler = std::function<void(ResponseWriter& w, Request& r, const base::Error& err)>;

struct ProxyOptions {
  ClientOptions client;
  ProxyErrorHandler onError;  // default: logs the error, then 502 with an empty body
  // Called instead of onError when the exchange broke because the client's own request body
  // couldn't be read (malformed, or cut short): the client's fault, not the app's, so nothing
  // is logged. Nothing has been written to w yet. Default: 400 with an empty body.
  ProxyErrorHandler onBodyError;
  // The proxy's own complaints (a body cut mid-answer, a failed tunnel); the process's log
  // when unset.
  std::function<void(std::string_view)> errorLog;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ProxyOptions opts);
  // Forwards r and streams the answer back; returns when the exchange (or tunnel) is over or
  // r.ctx ends. modify, when set, sees the answer's head first.
  void serve(ResponseWriter& w, Request& r, const Rewrite& rewrite, const ModifyResponse& modify = nullptr);

 private:
  void fail(ResponseWriter& w, Request& r, const base::Error& err) const;
  void badBody(ResponseWriter& w, Request& r, const base::Error& err) const;
  // After a 101: checks the switch, then copies bytes both ways until both ends are done.
  void tunnel(ResponseWriter& w, Request& r, ClientResponse& answer, const std::string& upgrade);
  void logf(std::string_view line) const;
  ProxyOptions opts_;
  Client client_;
};

}  // namespace httpx
