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
#include <string_view>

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
  // When set, the final answer's body goes here chunk by chunk as it arrives, with the answer's
  // status, instead of into the answer's `body` (which stays empty; maxBody doesn't apply), so
  // that a large body is never held whole. Returning false stops reading: the answer comes back
  // marked `truncated`.
  std::function<bool(int status, std::string_view chunk)> bodySink;
};

struct OutboundResponse {
  int status = 0;
  Header header;  // of the final answer
  std::string body;
  bool truncated = false;  // reading stopped early: at the request's maxBody, or by its bodySink
  // Set when the transfer failed after the answer's head had arrived (the connection broke, the
  // context ended, the time limit passed): body holds what came before that.
  std::optional<base::Error> bodyError;
};

// What kind of transport failure an error of send() is: the payload of those errors (found with
// base::as), so that callers choose their words by kind rather than by libcurl's text.
struct TransportError {
  enum Kind { other, timeout, nameResolution, certificate, proxyConnect };
  Kind kind = other;
  // For proxyConnect: the status of the proxy's answer to CONNECT, anything but 200.
  int proxyStatus = 0;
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
// always reached directly. A proxy address's user name and password go to the proxy as Basic
// credentials ("Proxy-Authorization") and never into an error's text. A tunnel needs the
// proxy's CONNECT answered with 200 exactly; any other status fails the request.
class OutboundClient {
 public:
  explicit OutboundClient(OutboundOptions opts = {});

  // The answer, or an error when no answer head arrived: a transport failure whose text names
  // the cause without the request's address (callers say which request it was) and which
  // carries a TransportError; the Context's own error once it ends; or, without a payload, a
  // refusal of the request itself (a malformed URL, method or header) before anything is sent.
  base::Result<OutboundResponse> send(const base::Context& ctx, const OutboundRequest& req) const;

 private:
  OutboundOptions opts_;
};

}  // namespace httpx
