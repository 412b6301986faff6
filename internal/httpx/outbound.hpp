#pragma once
// The outbound HTTP(S) client: the one way the connector calls servers on the Internet (the
// admin API, the release server). It runs over libcurl for TLS, proxies and the proxy's CONNECT
// reply, and keeps libcurl's types out of this header. The shape is Go's http.Client: a request
// goes out with a Context, the answer's status, headers and body come back, and a status that
// isn't a success is an answer, not an error.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {

struct OutboundRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  // Sent in this order. libcurl's own defaults are held back so that only these go out beside
  // Host and Content-Length: no "Accept: */*", no "Expect: 100-continue", no form Content-Type.
  Header header;
  // Sent with a Content-Length, for any method; none sends no body (POST sends an empty one).
  std::optional<std::string> body;
  // The most of the answer's body that is read; a longer body is cut there and the answer is
  // marked `truncated`, not failed.
  size_t maxBody = 10 << 20;
};

struct OutboundResponse {
  int status = 0;
  Header header;  // of the final answer
  std::string body;
  bool truncated = false;  // the body went on beyond the request's maxBody
  // Set when the transfer failed after the answer's head had arrived (the connection broke, the
  // context ended, the time limit passed): body holds what came before that.
  std::optional<base::Error> bodyError;
};

struct OutboundOptions {
  // The whole exchange, answer included, ends within this; zero means no limit beyond the
  // request's Context.
  std::chrono::milliseconds timeout{0};
  // How many redirects to follow (http and https only); 0 returns a 3xx answer as it is.
  int maxRedirects = 0;
  // Called after each transfer that went through a proxy's CONNECT tunnel, with the status of
  // the proxy's reply (407 when it wants credentials), whether the transfer then succeeded or not.
  std::function<void(int status)> onProxyConnectResponse;
};

// Safe for use by several threads at once; each request has its own transfer. Proxies come from
// the environment as curl reads them (http_proxy, https_proxy, all_proxy, no_proxy, and their
// upper-case forms but HTTP_PROXY), except that loopback hosts (localhost, 127.0.0.0/8, ::1) are
// always reached directly.
class OutboundClient {
 public:
  explicit OutboundClient(OutboundOptions opts = {});

  // The answer, or an error when no answer head arrived: a transport failure whose text names
  // the cause without the request's address (callers say which request it was), or the
  // Context's own error once it ends.
  base::Result<OutboundResponse> send(const base::Context& ctx, const OutboundRequest& req) const;

 private:
  OutboundOptions opts_;
};

}  // namespace httpx
