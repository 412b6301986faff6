/*
 * Answers the owner admin API. serveAdminRoutes splits the raw path into decoded segments and
 * matches them against a fixed table keyed by method. Each match goes to a small route function,
 * which reads or changes the sharing record through sharingHost and writes a JSON answer or a
 * coded error. appViews builds the app list from a copy of the configuration, a guest count taken
 * under the sharing lock, each node's status and a local port probe. shareView and the invite,
 * guest and feedback views shape the response bodies.
 */
#include "connector/sharing/admin.hpp"

#include <charconv>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "connector/core/version.hpp"
#include "connector/core/wire.hpp"
#include "connector/serving/frontdoor.hpp"
#include "connector/serving/listeners.hpp"
#include "connector/sharing/feedback.hpp"
#include "connector/sharing/guests.hpp"
#include "connector/sharing/host.hpp"
#include "internal/base/onreturn.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

// Limit passed to readFirstValue for an invite request. Any body that read refuses gets the same
// 400 as malformed JSON.
constexpr size_t inviteBodyLimit = 8192;

// The segments of a path as sent (Request::rawPath), each percent-decoded, as the patterns match
// them: an escaped "/" stays inside its segment. None for a path that is no path ("*", or
// CONNECT's none) and when a segment doesn't decode.
std::optional<std::vector<std::string>> segments(std::string_view p) {
  // Example: "/v1/invites/a%2Fb" gives ["v1", "invites", "a/b"], while "/v1/apps/" gives ["v1",
  // "apps", ""]. The empty last segment of the latter matches neither the two-segment route nor a
  // "*".
  if (!p.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  for (p.remove_prefix(1);;) {
    const size_t slash = p.find('/');
    auto seg = httpx::unescape(p.substr(0, slash), false);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    // The last segment has no slash after it, so a bare "/" still yields one empty segment.
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

// Go's strconv.Atoi, 0 for anything it refuses.
int64_t decimal(std::string_view s) {
  // Example: "12" and "+12" give 12. "", "x", "12x" and out-of-range numbers give 0, because
  // from_chars must succeed and consume every character.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

void createInviteRoute(sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r) {
  guestRef ref;
  std::string slug;
  auto body = readFirstValue(r, inviteBodyLimit);
  // Starts as a failure, so a missing body or text that isn't JSON falls through to the 400 below.
  // Only a decoded object replaces it.
  base::Status decoded = base::fail("no body");
  if (body) {
    if (auto v = base::parseJSON(*body))
      decoded = base::decodeObject(
          *v, "inviteRequest", "",
          {{"to", [&](const base::Json& x, const std::string& at) { return base::decodeString(x, at, ref.To); }},
           {"person",
            [&](const base::Json& x, const std::string& at) { return base::decodeString(x, at, ref.Person); }},
           {"existing",
            [&](const base::Json& x, const std::string& at) { return base::decodeBool(x, at, ref.Existing); }},
           {"app", [&](const base::Json& x, const std::string& at) { return base::decodeString(x, at, slug); }}});
  }
  if (!decoded) {
    writeError(w, 400, "bad_request", R"(send {"to": "Name", "app": "slug"} or {"person": "id", "app": "slug"})");
    return;
  }
  // Any createInvite failure is answered 400 with its own message.
  auto res = createInvite(d, r.ctx, ref, slug, "zantrobel", false);
  if (!res) {
    writeError(w, 400, "bad_request", res.error().message());
    return;
  }
  writeJSON(w, 200, shareView(*res));
}

void cancelInviteRoute(appNode& n, sharingHost& d, const base::Context& ctx, httpx::ResponseWriter& w,
                       const std::string& id) {
  auto inv = cancelInvite(d, ctx, id);
  if (!inv) {
    // Only a missing invite is answered 404. Any other failure is logged on the node and answered
    // 500 with a generic message, so the internal error text stays out of the reply.
    if (base::is(inv.error(), errNoInvite())) {
      writeError(w, 404, "not_found", inv.error().message());
      return;
    }
    n.logf(fmt::format("canceling invite {}: {}", id, inv.error().message()));
    writeError(w, 500, "internal", "the connector couldn't record the cancel; try again in a moment");
    return;
  }
  writeJSON(w, 200, inviteView(inv->toJSON()));
}

void feedbackRoute(sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r) {
  // A missing or malformed limit reaches readFeedback as 0.
  auto items = readFeedback(d.stateDir, r.query("app"), decimal(r.query("limit")));
  if (!items) {
    writeError(w, 500, "internal", items.error().message());
    return;
  }
  base::Json list = base::Json::array();
  for (const auto& f : *items) list.push_back(feedbackView(f.toJSON()));
  writeJSON(w, 200, list);
}

void screenshotRoute(sharingHost& d, httpx::ResponseWriter& w, const std::string& id) {
  // Scans the feedback items for the id. A screenshot without a path, or a file that can't be
  // read, breaks out to the same 404 as an unknown id.
  auto items = readFeedback(d.stateDir, "", 0);
  if (items) {
    for (const auto& f : *items) {
      if (f.ID != id) continue;
      auto path = screenshotPath(d.stateDir, f);
      if (!path) break;
      auto bytes = jsonfile::ReadRegularFile(*path, maxScreenshot);
      if (!bytes) break;
      // The headers must be set before writeHeader sends the status.
      w.header().set("Content-Type", "image/png");
      w.header().set("X-Content-Type-Options", "nosniff");
      w.header().set("Cache-Control", "private, max-age=3600");
      w.writeHeader(200);
      (void)w.write(*bytes);  // a client that hung up needs no answer
      return;
    }
  }
  writeError(w, 404, "not_found", "no such screenshot");
}

}  // namespace

// The route table. {id} and {ref} are one non-empty segment; a GET route answers HEAD too.
void serveAdminRoutes(appNode& n, sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string& m = r.method;
  // HEAD takes the same branches as GET.
  const bool get = m == "GET" || m == "HEAD";
  const auto seg = segments(r.rawPath);
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (!seg || seg->size() != want.size()) return false;
    size_t i = 0;
    for (std::string_view s : want) {
      const std::string& have = (*seg)[i++];
      // A "*" in a pattern matches any non-empty segment, so "/v1/invites/" with an empty id is no
      // endpoint.
      if (s == "*" ? have.empty() : have != s) return false;
    }
    return true;
  };
  if (get && is({"v1", "apps"})) {
    base::Json list = base::Json::array();
    for (const auto& v : appViews(d)) list.push_back(v.toJSON());
    writeJSON(w, 200, list);
  } else if (m == "POST" && is({"v1", "invites"})) {
    createInviteRoute(d, w, r);
  } else if (m == "DELETE" && is({"v1", "invites", "*"})) {
    cancelInviteRoute(n, d, r.ctx, w, (*seg)[2]);
  } else if (get && is({"v1", "guests"})) {
    writeJSON(w, 200, guestListOf(d).view());
  } else if (m == "DELETE" && is({"v1", "guests", "*"})) {
    // by=person passes true. Every revoke failure is answered 404.
    auto res = revoke(d, r.ctx, (*seg)[2], r.query("app"), r.query("by") == "person");
    if (!res) {
      writeError(w, 404, "not_found", res.error().message());
      return;
    }
    writeJSON(w, 200, res->view());
  } else if (get && is({"v1", "feedback"})) {
    feedbackRoute(d, w, r);
  } else if (get && is({"v1", "feedback", "*", "screenshot"})) {
    screenshotRoute(d, w, (*seg)[2]);
  } else {
    writeError(w, 404, "not_found", "no such endpoint");
  }
}

base::Json appView::toJSON() const {
  base::Json j = base::Json::object();
  j["slug"] = Slug;
  j["name"] = Name;
  if (!URL.empty()) j["url"] = URL;
  j["state"] = State ? nodeStateText(*State) : "not running";
  j["online"] = Online;
  j["shareable"] = Shareable;
  j["guests"] = Guests;
  return j;
}

std::vector<appView> appViews(sharingHost& d) {
  const Config cfg = d.config();
  // Counts distinct (app, person) pairs among active guests. A person with two active devices on
  // one app adds 1, not 2.
  std::map<std::string, int> guests = d.sh->withState([](const sharingState& st) {
    std::map<std::string, int> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& g : st.Guests)
      if (g.active() && seen.emplace(g.App, g.Person).second) ++out[g.App];
    return out;
  });
  std::vector<appView> out;
  for (const auto& a : cfg.Apps) {
    // guests[a.Slug] yields 0 for an app with no guests, so every configured app gets a row.
    appView v{.Slug = a.Slug, .Name = a.Name, .Shareable = a.Shareable, .Guests = guests[a.Slug]};
    if (auto n = d.node(a.Slug)) {
      const appNodeStatus st = n->status();
      v.State = st.State;
      v.URL = st.URL;
    }
    // The probe is independent of the node: an app without a node can still be online.
    v.Online = accepts("127.0.0.1", a.Port);
    out.push_back(std::move(v));
  }
  return out;
}

base::Json shareView(const shareResult& r) {
  base::Json j = r.toJSON();
  // Replaces the share result's invite object with its view. The other fields stay as toJSON wrote
  // them.
  j["invite"] = inviteView(j["invite"]);
  return j;
}

}  // namespace connector
