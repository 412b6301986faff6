#include "connector/sharing/admin.hpp"

#include <tuple>

#include "connector/core/daemon.hpp"
#include "connector/serving/proxy.hpp"
#include "connector/core/version.hpp"
#include "connector/core/wire.hpp"

namespace connector {

namespace {

void serveAdmin(appNode& n, httpx::ResponseWriter& w, httpx::Request& r) {
  daemon* d = n.host();
  onReturn ended(d != nullptr ? d->noteRequest() : nullptr);
  const auto start = base::Clock::now();
  statusRecorder rec(w);
  caller c;
  bool known = false;
  onReturn logged([&] { n.logf("admin " + accessLine(r, rec.logged(200), start, c)); });
  std::tie(c, known) = identify(n, r);

  // Nobody but the owner learns anything here, not even the connector's version.
  if (!known || c.Role != roleOwner) {
    writeError(rec, 403, "owner_only", "the admin API is for the owner only");
    return;
  }
  rec.header().set("Zantrobel-Connector-Version", version());
  if (!sameHost(r.host, n.DNSName())) {
    writeError(rec, 421, "bad_request", "use this node's tailnet name");
    return;
  }
  // A page elsewhere can make the owner's browser send a simple POST, never one with a header of
  // its own: the header proves the request was meant.
  if (r.method != "GET" && r.header.get("X-Zantrobel-Request") != "1") {
    writeError(rec, 403, "bad_request", "send the header X-Zantrobel-Request: 1");
    return;
  }
  if (d == nullptr) {
    writeError(rec, 503, "unavailable", "not available");
    return;
  }
  writeError(rec, 404, "not_found", "no such endpoint");
}

}  // namespace

httpx::Handler adminHandler(appNode& n) {
  return [&n](httpx::ResponseWriter& w, httpx::Request& r) { serveAdmin(n, w, r); };
}

}  // namespace connector
