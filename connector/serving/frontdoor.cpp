#include "connector/serving/frontdoor.hpp"

#include <exception>

#include <fmt/format.h>

#include "connector/core/version.hpp"
#include "connector/core/wire.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/hostport.hpp"
#include "internal/base/onreturn.hpp"
#include "internal/base/strings.hpp"

namespace connector {

namespace {

constexpr std::string_view kReservedPrefix = "/__zantrobel/";
constexpr std::string_view kClaimPath = "/__zantrobel/claim";
constexpr std::string_view kWhoamiPath = "/__zantrobel/whoami";
constexpr std::string_view kFeedbackPath = "/__zantrobel/feedback";
constexpr std::string_view kManifestPath = "/.well-known/zantrobel.json";

// Only WebSocket may take over a connection: an h2c upgrade would let the client speak HTTP/2
// to the app past everything this door checks. Every Upgrade field counts, not just the first.
bool upgradeAllowed(const httpx::Request& r) {
  for (const auto& v : r.header.values("Upgrade"))
    if (!v.empty() && !base::EqualFoldASCII(v, "websocket")) return false;
  return true;
}

// The path and query of the request-target as sent, for a client that sent the absolute form
// too; the authority of CONNECT as it came.
std::string originForm(const httpx::Request& in) {
  if (in.rawPath.empty()) return in.target;
  // An empty query stays as sent: "/x?" is not made "/x".
  if (in.rawQuery.empty() && !in.target.ends_with('?')) return in.rawPath;
  return in.rawPath + "?" + in.rawQuery;
}

void whoami(appNode& n, httpx::ResponseWriter& w, const caller& c, const App& app) {
  if (c.Role == Role::owner) w.header().set("Zantrobel-Connector-Version", version());
  base::Json v = base::Json::object();
  v["role"] = roleText(c.Role);
  v["user"] = c.displayName();
  v["userId"] = c.userID();
  v["app"] = app.Slug;
  v["appName"] = app.Name;
  v["owner"] = n.host().ownerLabel();
  writeJSON(w, 200, v);
}

}  // namespace

void statusRecorder::writeHeader(int code) {
  // An interim answer (100 Continue, 103 Early Hints) is followed by the real one, which is the
  // one worth recording; 101 is final for this exchange.
  if (recorded_ == 0 && (code >= 200 || code == 101)) recorded_ = code;
  w_.writeHeader(code);
}

int statusRecorder::logged(int fallback) const {
  if (std::uncaught_exceptions() > 0 && !headerSent()) return 500;
  return recorded_ != 0 ? recorded_ : fallback;
}

base::Status statusRecorder::write(std::string_view data) {
  if (recorded_ == 0) recorded_ = 200;
  return w_.write(data);
}

std::string elapsedText(base::Clock::time_point start) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - start).count();
  const int64_t ms = (ns + 500'000) / 1'000'000;
  return base::durationString(std::chrono::milliseconds(ms));
}

std::string accessLine(const httpx::Request& r, int status, base::Clock::time_point start, const caller& c) {
  const std::string user = c.logName();
  return fmt::format("{} {} {} {} user={} role={}", r.method, logPath(r.path), status, elapsedText(start),
                     user.empty() ? "-" : user, c.Role == Role::none ? "-" : roleText(c.Role));
}

std::pair<caller, bool> whois(appNode& n, const httpx::Request& r) {
  auto w = n.whoIs(r.ctx, r.remoteAddr);
  if (!w) return {caller{}, false};
  // A device without its stable ID, or a user's device without the user's login, is one the
  // tailnet can't vouch for.
  if (w->stableID.empty() || (!w->tagged && w->user.loginName.empty())) return {caller{}, false};
  // The answer is this request's own copy: its texts move into the caller.
  caller c;
  c.Tagged = w->tagged;
  if (!w->tagged) {
    c.Login = std::move(w->user.loginName);
    c.Name = std::move(w->user.displayName);
  }
  c.Tags = std::move(w->tags);
  c.DeviceID = std::move(w->stableID);
  c.DeviceName = std::move(w->deviceName);
  return {std::move(c), true};
}

void decide(appNode& n, caller& c) {
  const auto app = n.appShared();
  std::optional<Guest> g;
  if (c.Tagged && app->Shareable) g = n.guests().guestFor(c.DeviceID, app->Slug);
  c.Role = decideRole(n.ownerLogin(), g, app->Slug, c);
  if (c.Role == Role::guest)
    c.Guest = std::move(g);
  else
    c.Guest.reset();
}

std::pair<caller, bool> identify(appNode& n, const httpx::Request& r) {
  auto [c, known] = whois(n, r);
  if (known) decide(n, c);
  return {std::move(c), known};
}

std::pair<int, std::string> checkRequest(appNode& n, const httpx::Request& r) {
  const std::string name = n.DNSName();
  if (!sameHost(r.host, name)) return {421, "Use this app's tailnet name."};
  if (!fromThisSite(r, name)) return {403, "Cross-site requests are refused."};
  return {0, ""};
}

void rewrite(appNode& n, const caller& c, httpx::ClientRequest& out, const httpx::Request& in) {
  std::string up = n.upstream();
  if (up.starts_with("http://")) up.erase(0, 7);
  out.address = up;
  out.target = originForm(in);
  // The app sees the node's tailnet name, as the browser asked for it.
  out.host = in.host;
  // A connection that carried a body is never reused: if the app stopped reading early, what is
  // left of the body would be taken for the next request.
  if (in.contentLength != 0) out.close = true;
  applyIdentity(out.header, c);
  out.header.set("X-Forwarded-For", base::splitHostPort(in.remoteAddr).value_or(in.remoteAddr));
  out.header.set("X-Forwarded-Host", in.host);
  out.header.set("X-Forwarded-Proto", "https");
}

void dropConnectorFields(httpx::Header& answer) {
  // del takes every copy, whatever its letter case.
  answer.del("Zantrobel-Error");
  answer.del("Zantrobel-Connector-Version");
}

httpx::ProxyErrorHandler upstreamErrorHandler(appNode& n) {
  return [&n](httpx::ResponseWriter& w, httpx::Request& r, const base::Error& err) {
    n.logf(fmt::format("upstream error {} {}: {}", r.method, logPath(r.path), err.message()));
    textError(w, 502, "unavailable",
              fmt::format("{} isn't responding on its computer right now. Try again in a moment.", n.app().Name));
  };
}

httpx::ProxyErrorHandler requestBodyErrorHandler() {
  return [](httpx::ResponseWriter& w, httpx::Request&, const base::Error&) {
    textError(w, 400, "bad_request", "The request body couldn't be read.");
  };
}

void appNode::ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r) {
  base::onReturn ended(host_->noteRequest());

  const auto start = base::Clock::now();
  const base::Time arrived = now_();
  statusRecorder rec(w);
  caller c;
  base::onReturn logged(
      [&] { logf(accessLine(r, rec.logged(r.header.get("Upgrade").empty() ? 200 : 101), start, c)); });
  std::function<void()> untrack;
  base::onReturn untracked([&] {
    if (untrack) untrack();
  });

  if (auto [status, msg] = checkRequest(*this, r); status != 0) {
    textError(rec, status, "bad_request", msg);
    return;
  }
  auto [who, known] = whois(*this, r);
  if (!known) {
    textError(rec, 403, "unknown_caller", "Unknown caller.");
    return;
  }
  c = std::move(who);
  // A tagged device may be a guest, whose access a revoke must be able to cut mid-request.
  if (c.Tagged) {
    auto [ctx, done] = trackGuest(r.ctx, c.DeviceID);
    r.ctx = ctx;
    untrack = std::move(done);
  }
  decide(*this, c);
  const auto shared = appShared();
  const App& a = *shared;

  if (r.path == kClaimPath && (c.Role == Role::unclaimed || c.Role == Role::guest)) {
    routes_.claim(rec, r, c, a);
    return;
  }
  if (c.Role == Role::unclaimed) {
    textError(rec, 403, "not_invited", "You're not invited to this app.");
    return;
  }
  if (c.Role == Role::none) {
    textError(rec, 403, "owner_only", "This app is private to its owner.");
    return;
  }
  if (r.path == kWhoamiPath) {
    whoami(*this, rec, c, a);
    return;
  }
  if (r.path == kFeedbackPath) {
    routes_.feedback(rec, r, c, a);
    return;
  }
  if (r.path.starts_with(kReservedPrefix)) {
    textError(rec, 404, "not_found", "404 page not found");
    return;
  }
  if (!upgradeAllowed(r)) {
    textError(rec, 400, "bad_request", "Only WebSocket upgrades are supported.");
    return;
  }
  if (r.path == kManifestPath) {
    writeJSON(rec, 200, siteManifest().toJSON());
    return;
  }
  if (c.Role == Role::guest && !r.header.get("Sec-Fetch-Site").empty())
    guests_->noteOpened(c.DeviceID, a.Slug, arrived);
  reverseProxy().serve(
      rec, r, [this, &c](httpx::ClientRequest& out, const httpx::Request& in) { rewrite(*this, c, out, in); },
      dropConnectorFields);
}

}  // namespace connector
