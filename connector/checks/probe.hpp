#pragma once
// How the checks talk to an app: as the front door would, but without the tailnet, over plain
// HTTP to 127.0.0.1 at the app's port, carrying the app's tailnet name as Host, the forwarding
// headers and, once the owner is known, the owner's identity headers. One probe client serves
// every check; a series is one check's run of probes, which stops at the first request that gets
// no answer (so a hung app costs one time limit per check, not one per probe) and notices an app
// that refuses everything, so that the check says it couldn't judge the app instead of passing it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/core/check.hpp"
#include "connector/core/config.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

// Each probe, connection, head and body together, ends within this.
inline constexpr std::chrono::milliseconds probeLimit = std::chrono::seconds(5);
// How much of a body a series reads; the rest is ignored.
inline constexpr size_t maxProbeBody = 65536;

// A probe as it goes out: the URL it names ("http://127.0.0.1:3000/x") and the request on the
// wire (address, target, Host override and headers).
struct probeRequest {
  std::string url;
  httpx::ClientRequest wire;
};

// An answer, with as much of its body as was asked for.
struct probeAnswer {
  int status = 0;
  std::string reason;  // the status line's text after the code, as the app sent it
  httpx::Header header;
  std::string body;

  // "200 OK": the code and the reason, as Go's Response.Status gives it.
  std::string statusLine() const;
};

// A request that got no answer, as the error of probeClient::send: the operation ("Get", the
// method as Go's client names it), the URL and the inner error. The error's text is
// `Get "http://127.0.0.1:3000/": <inner>`.
struct urlError {
  std::string op;
  std::string url;
  base::Error inner;
  bool timeout = false;               // the client's limit passed
  std::chrono::milliseconds limit{};  // that limit
};

// The probe client: each exchange ends within its limit, no redirect is followed (a 3xx comes
// back as it is) and no state is kept per request, so one client serves every task; its
// connections may be reused.
class probeClient {
 public:
  explicit probeClient(std::chrono::milliseconds limit = probeLimit);

  // Sends the request and reads at most maxBody bytes of the body, all within the limit. No
  // answer is an error carrying urlError. A failed read just ends the body; readErr, when given,
  // receives why, for a caller that must not judge a page cut short.
  base::Result<probeAnswer> send(const probeRequest& req, size_t maxBody,
                                 std::optional<base::Error>* readErr = nullptr) const;
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  std::shared_ptr<httpx::Client> client_;
};

// The one probe client of the process.
const probeClient& appClient();

// A GET of path ("/..." with its query) on 127.0.0.1 at the app's port. With a host (the app's
// tailnet name): Host is that name, "X-Forwarded-Host" the name and "X-Forwarded-Proto" "https",
// and once the app's owner is known the owner's identity headers as the front door sets them.
// Without a host none of these. A path that can't make a URL is the error.
base::Result<probeRequest> appRequest(std::string_view host, std::string_view path, const App& app);

// Why a request got no answer: "no answer in 5s" for the time limit, else the error's text
// (for an error of the probe client, without the method and URL in front), clipped to 200.
std::string noAnswer(const base::Error& err);

// The finding of a check skipped because the app didn't answer `request` ("GET / (no answer in
// 5s)"); what says what the check would have judged.
Check unanswered(std::string_view id, std::string_view what, std::string_view request);

// One check's run of probes against one app; used from one task and dropped when the check
// returns. Its state only grows.
class series {
 public:
  // host is the tailnet name each request carries, or empty for none.
  series(App app, std::string host, const probeClient& client = appClient());

  // Sends method for path with the headers given (each replacing what the request had) and
  // returns the answer with at most maxProbeBody bytes of its body; none when the request
  // can't be built, got no answer now, or the series had stalled before. The first answer of a
  // run with a host that is 403 drops the host and is asked again without it.
  std::optional<probeAnswer> get(std::string_view method, std::string_view path, const httpx::Header& header = {});

  // The finding that says the check couldn't judge the app (it stalled, or every answer was a
  // refusal: 400, 421 or 5xx), or none when the answers can be judged.
  std::optional<Check> unchecked(std::string_view id, std::string_view what) const;

  // Sends the later requests without the host, its forwarding and its identity headers.
  void dropHost() { host_.clear(); }

  const std::string& host() const { return host_; }
  bool asked() const { return asked_; }
  // "GET /x (no answer in 5s)" once a request got no answer; empty until then.
  const std::string& stalled() const { return stalled_; }
  int answers() const { return answers_; }
  int refusals() const { return refusals_; }
  // "GET /x returned 400 Bad Request", the first refusal; empty until one.
  const std::string& refusal() const { return refusal_; }

 private:
  App app_;
  std::string host_;
  const probeClient& client_;
  bool asked_ = false;
  std::string stalled_;
  int answers_ = 0;
  int refusals_ = 0;
  std::string refusal_;
};

}  // namespace connector
