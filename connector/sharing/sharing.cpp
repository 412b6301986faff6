#include "connector/sharing/sharing.hpp"

#include "connector/sharing/health.hpp"

#include <fmt/format.h>

#include "connector/core/control.hpp"
#include "connector/tailnetadmin/controlapi.hpp"
#include "connector/core/daemon.hpp"
#include "connector/core/wire.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/base/strings.hpp"
#include "internal/policy/tags.hpp"

namespace connector {


base::Result<base::Json> loadSharingState(const std::string& path) {
  auto data = jsonfile::ReadFile(path);
  if (!data) {
    if (base::isNotExist(data.error())) return base::Json::object();
    return base::fail(data.error());
  }
  auto damaged = [&](const base::Error& e) {
    return base::fail(fmt::format("{} is damaged ({}); fix or move it aside, then restart", path, e.message()));
  };
  auto parsed = base::parseJSON(*data);
  if (!parsed) return damaged(parsed.error());
  if (!parsed->is_object() && !parsed->is_null())
    return damaged(base::jsonTypeError(*parsed, "", "sharingState"));
  // The lists must be lists, so that nothing later reads a guest out of a number.
  std::vector<base::JsonField> fields;
  for (const char* list : {"invites", "guests", "feedback"}) {
    fields.push_back({list, [](const base::Json& v, const std::string& w) -> base::Status {
                        if (v.is_null() || v.is_array()) return {};
                        return base::fail(base::jsonTypeError(v, w, "list"));
                      }});
  }
  if (auto s = base::decodeObject(*parsed, "sharingState", "", fields); !s) return damaged(s.error());
  if (!parsed->is_object()) return base::Json::object();
  return std::move(*parsed);
}

base::Result<std::shared_ptr<sharing>> openSharing(const std::string& stateDir) {
  auto sh = std::make_shared<sharing>();
  sh->path = base::joinPath({stateDir, "sharing.json"});
  auto state = loadSharingState(sh->path);
  if (!state) return base::fail(state.error());
  sh->state = std::move(*state);
  return sh;
}

// No invite or guest can be recorded by this build, so there is nothing to retire.
bool retireUnpublished(daemon&) { return false; }

// The guest sync reconciles the tailnet's guest devices with the record; with no guests
// recorded by this build there is nothing to reconcile.
void startGuestSync(daemon&) {}

namespace {

std::string textMember(const base::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isActiveRecord(const base::Json& record) {
  auto it = record.find("removedAt");
  return it == record.end() || it->is_null();
}

// The first active record of the device at the app; the caller holds the sharing lock.
base::Json* activeGuestLocked(sharing& sh, const std::string& deviceID, const std::string& slug) {
  if (!sh.state.is_object()) return nullptr;
  auto guests = sh.state.find("guests");
  if (guests == sh.state.end() || !guests->is_array()) return nullptr;
  for (auto& g : *guests) {
    if (!g.is_object() || !isActiveRecord(g)) continue;
    if (textMember(g, "deviceId") == deviceID && textMember(g, "app") == slug) return &g;
  }
  return nullptr;
}

}  // namespace

Guest Guest::fromJSON(const base::Json& record) {
  Guest g;
  if (!record.is_object()) return g;
  g.DeviceID = textMember(record, "deviceId");
  g.Person = textMember(record, "person");
  g.Name = textMember(record, "name");
  g.App = textMember(record, "app");
  g.DeviceName = textMember(record, "deviceName");
  if (!isActiveRecord(record)) {
    auto at = record["removedAt"].is_string() ? base::parseRFC3339(record["removedAt"].get<std::string>())
                                              : base::Result<base::Time>(base::Time());
    g.RemovedAt = at ? *at : base::Time();
  }
  g.LastOpened = textMember(record, "lastOpened");
  return g;
}

std::optional<Guest> guestFor(sharing& sh, const std::string& deviceID, const std::string& slug) {
  std::lock_guard lock(sh.mu);
  const base::Json* g = activeGuestLocked(sh, deviceID, slug);
  if (g == nullptr) return std::nullopt;
  return Guest::fromJSON(*g);
}

void noteOpened(sharing& sh, const std::string& deviceID, const std::string& slug, base::Time t) {
  const std::string day = base::formatDay(t.local());
  std::lock_guard lock(sh.mu);
  base::Json* g = activeGuestLocked(sh, deviceID, slug);
  if (g == nullptr) return;
  // Days sort as text; an empty one sorts first. A clock set back changes nothing.
  if (textMember(*g, "lastOpened") >= day) return;
  (*g)["lastOpened"] = day;
  sh.opened = true;
}

base::Status saveOpened(sharing& sh) {
  std::lock_guard lock(sh.mu);
  if (!sh.opened) return {};
  if (auto s = jsonfile::Save(sh.path, sh.state); !s) return s;
  sh.opened = false;
  return {};
}

// The sharing records hold no invite that this build can claim, and this build keeps no
// feedback: both paths are unknown here.
void handleClaim(daemon&, httpx::ResponseWriter& w, httpx::Request&, const Identity&, const App&) {
  writeError(w, 404, "not_found", "404 page not found");
}

void handleFeedback(daemon&, httpx::ResponseWriter& w, httpx::Request&, const caller&, const App&) {
  writeError(w, 404, "not_found", "404 page not found");
}

namespace {
constexpr auto kMintTimeout = std::chrono::seconds(45);
constexpr auto kAppKeyTTL = std::chrono::minutes(10);

tsapi::KeyRequest firstLoginRequest(const std::string& slug, std::vector<std::string> tags) {
  tsapi::KeyRequest req;
  req.Tags = std::move(tags);
  req.Reusable = false;
  req.Preauthorized = true;
  req.Expiry = kAppKeyTTL;
  req.Description = "zantrobel app " + slug;
  return req;
}
}  // namespace

base::Result<tsapi::Key> mintAppKey(daemon& d, const std::string& slug) {
  auto c = api(d);
  if (!c) return base::fail(c.error());
  base::Context ctx = base::Context::background().withTimeout(kMintTimeout);
  return (*c)->CreateAuthKey(ctx, firstLoginRequest(slug, {policy::AppTag(slug)}));
}

base::Result<tsapi::Key> mintOwnerKey(daemon& d, const std::string& slug, const std::string& owner) {
  // Only an API access token mints keys that belong to a person; Headscale and OAuth clients
  // can't, and then the node asks for an interactive login.
  if (!d.dev.Headscale.empty()) return tsapi::Key{};
  auto creds = tsapi::LoadCredentials(credentialsPath(d.configPath));
  if (!creds) {
    if (base::is(creds.error(), tsapi::ErrNoCredentials())) return tsapi::Key{};
    return base::fail(creds.error());
  }
  if (creds->Type != "token") return tsapi::Key{};
  if (owner.empty()) return base::fail("no owner is recorded or known yet");
  auto c = api(d);
  if (!c) return base::fail(c.error());
  base::Context ctx = base::Context::background().withTimeout(kMintTimeout);
  auto key = (*c)->CreateAuthKey(ctx, firstLoginRequest(slug, {}));
  if (!key) return base::fail(key.error());
  auto login = (*c)->UserLogin(ctx, key->UserID);
  if (!login) {
    dropKey(**c, slug, key->ID);
    return base::fail(base::wrap("couldn't tell whose key it is", login.error()));
  }
  if (!base::EqualFoldASCII(*login, owner)) {
    dropKey(**c, slug, key->ID);
    return base::fail(fmt::format("the API token belongs to {}, not the owner {}", login->empty() ? "no user" : *login, owner));
  }
  return key;
}

base::Result<std::shared_ptr<controlAPI>> api(daemon& d) {
  if (!d.dev.Headscale.empty()) return std::make_shared<headscaleAPI>(d.dev.Headscale, d.dev.HeadscaleConfig);
  auto creds = tsapi::LoadCredentials(credentialsPath(d.configPath));
  if (!creds) return base::fail(creds.error());
  const std::string finger = creds->Type + " " + creds->Fingerprint() + " " + creds->BaseURL;
  std::lock_guard lock(d.apiMu);
  if (d.apiClient && d.apiFinger == finger) return d.apiClient;
  auto client = tsapi::New(nullptr, *creds);
  if (!client) return base::fail(client.error());
  d.apiClient = std::make_shared<adminControl>(*client);
  d.apiFinger = finger;
  return d.apiClient;
}

void dropKey(controlAPI& c, const std::string& slug, const std::string& keyID) {
  base::Context ctx = base::Context::background().withTimeout(std::chrono::seconds(15));
  auto s = c.DeleteKey(ctx, keyID);
  if (!s && !tsapi::IsNotFound(s.error()))
    base::logf("[{}] couldn't delete the unused auth key {}: {}", slug, keyID, s.error().message());
}

anchorSet anchorNodes(const std::vector<base::Json>& statuses) {
  bool anyShareable = false;
  for (const auto& st : statuses)
    if (base::flagMember(st, "shareable")) anyShareable = true;
  anchorSet out{{}, anyShareable ? "shareable apps" : "apps"};
  // The statuses come from the daemon's reply: a member of another type counts as missing.
  for (const auto& st : statuses) {
    if (base::textMember(st, "deviceId").empty()) continue;
    if (anyShareable) {
      const std::string own = policy::AppTag(base::textMember(st, "slug"));
      bool tagged = false;
      if (auto tags = st.find("tags"); tags != st.end() && tags->is_array())
        for (const auto& t : *tags)
          if (t.is_string() && t.get<std::string>() == own) tagged = true;
      if (!tagged) continue;
    }
    out.nodes.push_back(st);
  }
  return out;
}

base::Status handleSharingControl(daemon& d, const controlRequest& req, controlReply& reply) {
  if (req.Cmd == "health") {
    for (auto& [slug, peers] : health(d)) {
      base::Json list = base::Json::array();
      for (const auto& p : peers) list.push_back(p.toJSON());
      reply.Health[slug] = std::move(list);
    }
    return {};
  }
  return base::fail(fmt::format("sharing isn't available in this build, so the daemon can't answer \"{}\"", req.Cmd));
}

}  // namespace connector
