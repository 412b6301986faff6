#pragma once
// What the daemon uses of sharing: the record of invites and guests in sharing.json, the
// retirement of unpublished apps' sharing, first-login keys and the sharing control commands.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/httpx/server.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

class daemon;
class controlAPI;
struct controlRequest;
struct controlReply;
struct App;
struct Identity;
struct caller;

// The daemon's holder of the loaded sharing.json.
struct sharing {
  std::mutex mu;
  std::string path;
  base::Json state;     // the file's content
  std::string syncErr;  // the last guest sync's failure, empty after a good pass
  bool opened = false;  // guests' last-opened days changed since the file was written
};

// One device's access to one app, as the front door reads it from a record of "guests".
struct Guest {
  std::string DeviceID;    // "deviceId"
  std::string Person;      // "person": the guest's user ID is "guest:" and this
  std::string Name;        // "name"
  std::string App;         // "app": the slug
  std::string DeviceName;  // "deviceName"
  // "removedAt": guests are marked removed, never deleted. A removal time that can't be read
  // still counts as a removal (the zero time).
  std::optional<base::Time> RemovedAt;
  std::string LastOpened;  // "lastOpened": a day, "2006-01-02"

  bool active() const { return !RemovedAt.has_value(); }
  static Guest fromJSON(const base::Json& record);
};

// A copy of the active guest record of the device at the app (both compared exactly), or none.
std::optional<Guest> guestFor(sharing& sh, const std::string& deviceID, const std::string& slug);
// Notes that the device's guest opened the app on the local day of t, when that day is later
// than the record's; the file is written by saveOpened.
void noteOpened(sharing& sh, const std::string& deviceID, const std::string& slug, base::Time t);

// "/__zantrobel/claim" and "/__zantrobel/feedback" of the front door, answered completely.
void handleClaim(daemon& d, httpx::ResponseWriter& w, httpx::Request& r, const Identity& id, const App& app);
void handleFeedback(daemon& d, httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app);

// Reads a sharing.json without a holder or a lock, as commands do: a missing file is an empty
// record (an object); a damaged one "<path> is damaged (...); fix or move it aside, then
// restart". The lists "invites", "guests" and "feedback" are lists when present.
base::Result<base::Json> loadSharingState(const std::string& path);

// Reads sharing.json of the state directory; a missing file is an empty record, a damaged one
// "<path> is damaged (...); fix or move it aside, then restart".
base::Result<std::shared_ptr<sharing>> openSharing(const std::string& stateDir);

// Retires the sharing of apps no longer configured; true when anything changed.
bool retireUnpublished(daemon& d);
// Starts one guest-sync pass as a task of its own, so that the tailnet follows the record.
void startGuestSync(daemon& d);
// Writes sharing.json when guests' last-opened days changed since the last write; nothing to
// write is no error. A failed write leaves the change to be written next time.
base::Status saveOpened(sharing& sh);

// First-login keys for a new node: a tagged key for a shareable app, an owner's key otherwise
// (empty when the daemon can't mint one).
base::Result<tsapi::Key> mintAppKey(daemon& d, const std::string& slug);
base::Result<tsapi::Key> mintOwnerKey(daemon& d, const std::string& slug, const std::string& owner);
// The control API in force now: the Headscale adapter in development, else the admin API client
// for the stored credential (reused while the credential stays the same).
base::Result<std::shared_ptr<controlAPI>> api(daemon& d);
// Deletes an auth key within 15 s; one already gone is fine, other failures are logged.
void dropKey(controlAPI& c, const std::string& slug, const std::string& keyID);

// The app nodes whose presence proves that a device list is this computer's tailnet, and the
// words that name them: with any shareable app, the nodes with a device ID that carry their own
// app tag ("shareable apps"); otherwise every node with a device ID ("apps").
struct anchorSet {
  std::vector<base::Json> nodes;
  std::string noun;
};
anchorSet anchorNodes(const std::vector<base::Json>& statuses);

// The control commands "sync", "share", "guests", "health", "revoke", "share-cancel" and
// "make-shareable".
base::Status handleSharingControl(daemon& d, const controlRequest& req, controlReply& reply);

}  // namespace connector
