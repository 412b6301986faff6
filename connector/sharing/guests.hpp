#pragma once
// Whom the owner shares with, and taking it back: the guest list as of the last guest sync, and
// the revoke that removes guests and cancels open invites here at once, then brings the
// tailnet's keys and devices in line.

#include <optional>
#include <string>
#include <vector>

#include "connector/core/sharereply.hpp"
#include "connector/core/wire.hpp"
#include "connector/sharing/invite.hpp"
#include "connector/sharing/sharing.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

// Every guest record, the "sent" invites, the unclaimed devices (an empty list for none) and the
// sync's figures, all as stored.
guestList buildGuestList(const sharingState& st, const std::vector<tsapi::Device>* unclaimed,
                         const std::optional<taggedDevices>& tagged, base::Time lastSync, const std::string& syncErr);

// The daemon's snapshot, without a tailnet call.
guestList guestListOf(sharingHost& d);

// ref is a name, person ID, device ID or invite ID (byPerson: a person ID only); app limits it
// to one app when not empty. Only an ambiguous name and a reference that matches nothing are
// errors; everything that fails later is told in "errors". Its tailnet calls take apiTimeout
// within ctx.
base::Result<revokeResult> revoke(sharingHost& d, const base::Context& ctx, const std::string& ref,
                                  const std::string& app, bool byPerson);
base::Result<revokeResult> revokeWith(sharingHost& d, const base::Context& ctx, const std::string& ref,
                                      const std::string& app, bool byPerson, const apiSource& getAPI);

}  // namespace connector
