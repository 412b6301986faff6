#pragma once
// What the daemon uses of sharing: the record of invites and guests in sharing.json, the
// retirement of unpublished apps' sharing, first-login keys and the sharing control commands.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

class daemon;
class controlAPI;
struct controlRequest;
struct controlReply;

// The daemon's holder of the loaded sharing.json.
struct sharing {
  std::mutex mu;
  std::string path;
  base::Json state;     // the file's content
  std::string syncErr;  // the last guest sync's failure, empty after a good pass
};

// Reads sharing.json of the state directory; a missing file is an empty record, a damaged one
// "<path> is damaged (...); fix or move it aside, then restart".
base::Result<std::shared_ptr<sharing>> openSharing(const std::string& stateDir);

// Retires the sharing of apps no longer configured; true when anything changed.
bool retireUnpublished(daemon& d);
// Starts one guest-sync pass as a task of its own, so that the tailnet follows the record.
void startGuestSync(daemon& d);
// Writes the guests' last-opened days when they changed.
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
