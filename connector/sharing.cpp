#include "connector/sharing.hpp"

#include <fmt/format.h>

#include "connector/control.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {
// Sharing's own work (invites, guests, the guest sync, the tailnet admin API) isn't part of
// this build: these say so rather than pretend.
constexpr std::string_view kNoAdminAPI = "the tailnet admin API isn't available in this build";
}  // namespace

base::Result<std::shared_ptr<sharing>> openSharing(const std::string& stateDir) {
  auto sh = std::make_shared<sharing>();
  sh->path = base::joinPath({stateDir, "sharing.json"});
  sh->state = base::Json::object();
  auto data = jsonfile::ReadFile(sh->path);
  if (!data) {
    if (base::isNotExist(data.error())) return sh;
    return base::fail(data.error());
  }
  auto damaged = [&](const base::Error& e) {
    return base::fail(fmt::format("{} is damaged ({}); fix or move it aside, then restart", sh->path, e.message()));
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
  if (parsed->is_object()) sh->state = std::move(*parsed);
  return sh;
}

// No invite or guest can be recorded by this build, so there is nothing to retire.
bool retireUnpublished(daemon&) { return false; }

// The guest sync reconciles the tailnet's guest devices with the record; with no guests
// recorded by this build there is nothing to reconcile.
void startGuestSync(daemon&) {}

// Last-opened days are only ever marked by the front door's guest requests, which this build
// doesn't serve: nothing is unsaved.
base::Status saveOpened(sharing&) { return {}; }

base::Result<std::string> mintAppKey(daemon&, const std::string&) { return base::fail(std::string(kNoAdminAPI)); }

// Without a usable API access token the daemon can't mint owner keys: the node asks for an
// interactive login instead.
base::Result<std::string> mintOwnerKey(daemon&, const std::string&, const std::string&) { return std::string(); }

void deleteUnusedKey(daemon*, const std::string& slug, const std::string& keyID) {
  base::logf("[{}] couldn't delete the unused auth key {}: {}", slug, keyID, kNoAdminAPI);
}

base::Status handleSharingControl(daemon&, const controlRequest& req, controlReply&) {
  return base::fail(fmt::format("sharing isn't available in this build, so the daemon can't answer \"{}\"", req.Cmd));
}

}  // namespace connector
