#pragma once
// What the daemon uses of sharing: the retirement of unpublished apps' sharing, the guest sync's
// start and the sharing control commands. The record itself is connector/core/sharingstate.hpp;
// the first-login keys are in tailnetaccess.hpp; the nodes' pages in pages.hpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/sharingstate.hpp"
#include "connector/core/wire.hpp"
#include "connector/tailnetadmin/anchors.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/httpx/server.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

class sharingHost;
class controlAPI;
class controlCommands;
struct App;

// Retires the sharing of apps no longer configured; true when anything changed.
bool retireUnpublished(sharingHost& d);
// Starts one guest-sync pass as a task of the daemon's, so that the tailnet follows the record;
// fails when the task can't start.
base::Status startGuestSync(sharingHost& d);
// Registers the sharing's control commands (sync, share, share-cancel, guests, revoke, health,
// make-shareable) into the table, each run on d.
void addSharingCommands(controlCommands& table, sharingHost& d);

}  // namespace connector
