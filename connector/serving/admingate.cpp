#include "connector/serving/admingate.hpp"

#include <tuple>

#include "connector/core/version.hpp"
#include "connector/core/wire.hpp"
#include "connector/serving/frontdoor.hpp"
#include "connector/serving/host.hpp"
#include "connector/serving/identity.hpp"
#include "connector/serving/node.hpp"
#include "internal/base/onreturn.hpp"

namespace connector {

namespace {

void serveAdmin(appNode& n, httpx::ResponseWriter& w, httpx::Request& r) {
  base::onReturn ended(n.host().noteRequest());
  const auto start = base::Clock::now();
  statusRecorder rec(w);
  caller c;
  bool known = false;
  base::onReturn logged([&] { n.logf("admin " + accessLine(r, rec.logged(200), start, c)); });
  std::tie(c, known) = identify(n, r);

  // Nobody but the owner learns anything here, not even the connector's version.
  if (!known || c.Role != Role::owner) {
    writeError(rec, 403, "owner_only", "the admin API is for the owner only");
    return;
  }
  rec.header().set("Zantrobel-Connector-Version", version());
  if (!sameHost(r.host, n.DNSName())) {
    writeError(rec, 421, "bad_request", "use this node's tailnet name");
    return;
  }
  // A browser names where a request comes from once: a second Origin or Sec-Fetch-Site is a
  // forgery meant to be judged by one copy and acted on by the other, refused as cross-site as at
  // the front door.
  if (doubledSiteHeaders(r)) {
    writeError(rec, 403, "bad_request", "cross-site requests are refused");
    return;
  }
  // A page elsewhere can make the owner's browser send a simple POST, never one with a header of
  // its own: the header proves the request was meant.
  if (r.method != "GET" && r.header.get("X-Zantrobel-Request") != "1") {
    writeError(rec, 403, "bad_request", "send the header X-Zantrobel-Request: 1");
    return;
  }
  n.routes().admin(n, rec, r);
}

}  // namespace

httpx::Handler adminHandler(appNode& n) {
  return [&n](httpx::ResponseWriter& w, httpx::Request& r) { serveAdmin(n, w, r); };
}

}  // namespace connector
