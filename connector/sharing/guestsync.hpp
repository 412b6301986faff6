#pragma once
// The guest sync: keeps sharing.json and the tailnet in line. Each pass lists the tailnet's
// devices, lets reconcile decide which guests are gone, which invites expired and which devices
// carry the wrong tags, saves, cuts removed guests' requests, puts tags right and deletes spent
// invite keys. A list that can't be shown to be this computer's tailnet changes nothing.
// retireUnpublished and startGuestSync, which reload calls, are declared in sharing.hpp and
// defined with the sync.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/sharing/invite.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

class sharingHost;
class appNode;

// The first pass comes this long after start-up; each next one this long after a pass ends.
inline constexpr std::chrono::seconds firstSyncAfter{15};
inline constexpr std::chrono::seconds reconcileEvery{180};

// What a pass reads besides the daemon's configuration and sharing record; daemonSyncSource
// takes each from the daemon.
struct syncSource {
  apiSource api;                                      // the control API for this pass
  std::function<std::vector<base::Json>()> statuses;  // the app nodes' statuses, in slug order
  std::function<base::Time()> now;
};
syncSource daemonSyncSource(sharingHost& d);

// One pass: "synced with %d devices: %d guests removed, %d invites expired, %d unclaimed", or
// the failure's text (a 401 with the re-authentication hint). A failure is kept as the sharing
// holder's syncErr and logged only when it differs from the last one; a missing credential is
// neither kept nor logged. Its tailnet calls take apiTimeout within ctx.
std::string syncOnce(sharingHost& d, const base::Context& ctx);
std::string syncOnceWith(sharingHost& d, const base::Context& ctx, const syncSource& src);

// The loop's schedule: sleep(firstSyncAfter), then for ever a pass and sleep(reconcileEvery),
// counted from the pass's end. Ends only when sleep returns false.
void syncSchedule(const std::function<bool(std::chrono::seconds)>& sleep, const std::function<void()>& pass);
// The daemon's guest-sync task on that schedule; returns once the daemon's stop signal ends.
void syncLoop(sharingHost& d);

// The removed guest records whose device has no active record for the same app: a device
// readmitted to an app keeps its requests. In record order.
std::vector<Guest> cutOffGuests(const sharingState& st);
// Cuts the open requests of every cutOffGuests device on its app's node; apps without a node
// are skipped.
void dropRemovedGuests(sharingHost& d);

}  // namespace connector
