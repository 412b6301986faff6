#pragma once
// The front door of an app node (its port 443): every request is checked, its caller named by
// the tailnet and given a role, the reserved paths are answered here or by sharing, and the rest
// goes to the app on 127.0.0.1 with the caller's identity in place of any the client claimed.
// appNode::ServeHTTP is defined here; the owner admin API on port 8443 shares the identity step
// and the status recorder.

#include <functional>
#include <string>
#include <utility>

#include "connector/serving/identity.hpp"
#include "connector/serving/node.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/proxy.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

// The tailnet port of the front door.
inline constexpr int frontDoorPort = 443;

// The caller behind the request's remote address with an empty role, and whether the tailnet
// could say.
std::pair<caller, bool> whois(appNode& n, const httpx::Request& r);
// Fills in the role, and the guest record for a guest.
void decide(appNode& n, caller& c);
// whois, then decide when the caller is known.
std::pair<caller, bool> identify(appNode& n, const httpx::Request& r);

// 0 when the request may go on; else the refusal's status and message (its code is
// "bad_request").
std::pair<int, std::string> checkRequest(appNode& n, const httpx::Request& r);

// The outgoing request to the app: at 127.0.0.1 on the app's port with the Host as received, the
// caller's identity headers and the forwarding headers.
void rewrite(appNode& n, const caller& c, httpx::ClientRequest& out, const httpx::Request& in);

// The app's answer without the fields that carry the connector's voice, "Zantrobel-Error" and
// "Zantrobel-Connector-Version": the phone takes them for the connector's refusals and version,
// so the app may not send them, as a client may not send the identity headers.
void dropConnectorFields(httpx::Header& answer);

// The reverse proxy's answer when the app can't be reached or fails: a log line and 502
// "unavailable" in plain text.
httpx::ProxyErrorHandler upstreamErrorHandler(appNode& n);
// Its answer when the client's own request body couldn't be read (malformed, or cut short):
// 400 "bad_request", and no upstream error line, since the app did nothing wrong.
httpx::ProxyErrorHandler requestBodyErrorHandler();

// Records the status a handler writes, for the access line, and passes everything on: flushing,
// read deadlines and taking over the connection reach the wrapped writer.
class statusRecorder : public httpx::ResponseWriter {
 public:
  explicit statusRecorder(httpx::ResponseWriter& w) : w_(w) {}

  httpx::Header& header() override { return w_.header(); }
  void writeHeader(int code) override;
  base::Status write(std::string_view data) override;
  base::Status flush() override { return w_.flush(); }
  void setReadDeadline(httpx::Clock::time_point t) override { w_.setReadDeadline(t); }
  base::Result<std::pair<std::shared_ptr<httpx::Conn>, std::string>> hijack() override { return w_.hijack(); }
  int status() const override { return w_.status(); }
  bool headerSent() const override { return w_.headerSent(); }

  httpx::ResponseWriter& unwrap() { return w_; }
  // The recorded status, 200 when none was.
  int code() const { return recorded_ == 0 ? 200 : recorded_; }
  // The recorded status, 0 while none is.
  int recorded() const { return recorded_; }
  // The status for the access line of a handler that is ending; while an exception unwinds it,
  // the server answers 500 unless the status line has gone out. fallback stands for none.
  int logged(int fallback) const;

 private:
  httpx::ResponseWriter& w_;
  int recorded_ = 0;
};

// The time since start rounded to the millisecond, in Go's short form ("0s", "12ms", "1.5s").
std::string elapsedText(base::Clock::time_point start);

// The body of an access line: "<method> <path> <status> <elapsed> user=<user> role=<role>", a
// dash for an empty user or role.
std::string accessLine(const httpx::Request& r, int status, base::Clock::time_point start, const caller& c);

}  // namespace connector
