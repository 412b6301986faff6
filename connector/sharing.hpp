#pragma once
// What the daemon uses of sharing: the record of invites and guests in sharing.json, the
// retirement of unpublished apps' sharing, first-login keys and the sharing control commands.

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

class daemon;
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
base::Result<std::string> mintAppKey(daemon& d, const std::string& slug);
base::Result<std::string> mintOwnerKey(daemon& d, const std::string& slug, const std::string& owner);
// Deletes a first-login key that was never used, logging a failure.
void deleteUnusedKey(daemon* d, const std::string& slug, const std::string& keyID);

// The control commands "sync", "share", "guests", "health", "revoke", "share-cancel" and
// "make-shareable".
base::Status handleSharingControl(daemon& d, const controlRequest& req, controlReply& reply);

}  // namespace connector
