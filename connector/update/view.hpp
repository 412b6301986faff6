#pragma once
// The update state as the status report shows it. This build installs no releases of its own
// and keeps no update.json, so its view holds what can be known without one: whether the
// daemon updates itself and whether updates are turned off.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/core/control.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

struct updateView {
  bool SelfUpdating = false;  // "selfUpdating": the daemon updates itself
  bool Off = false;           // "off": the marker "updates-off" is in the state directory
  // "serial", left out when 0: the serial of a held release index. Nothing holds one here.
  std::int64_t Serial = 0;

  base::Json toJSON() const;
};

// True unless "updates-off" is missing from the state directory: any other failure to look
// counts as off.
bool updatesOff(const std::string& stateDir);

// The view for the daemon's version and self-update flag from its reply, or, without a reply,
// for this executable's own version, not self-updating; also the version it used.
std::pair<updateView, std::string> daemonUpdate(const std::string& stateDir, const std::optional<controlReply>& reply,
                                                const base::Time& now);

// The update lines of the status text, for the version v. None here: a build that isn't a
// release has none, and a release's lines come from the update state this build doesn't keep.
std::vector<std::string> updateLines(const updateView& u, const std::string& v, const base::Time& now);

// err, followed by the held-serial sentence when the update state holds a release index; with
// no index held, err unchanged.
base::Error withHeld(const std::string& stateDir, const base::Error& err);

}  // namespace connector
