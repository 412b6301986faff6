#pragma once
// The update state as people and other commands see it: the "update" member of the status
// report, its sentences and the update lines of the status text. Read in command processes,
// without a lock: "update.json" is replaced whole by its writers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/core/control.hpp"
#include "connector/update/updatestate.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

// The documentation's section on checking a download before running it, which the steps to
// install a release by hand point to.
inline constexpr std::string_view checkFirstLink = "https://zantrobel.com/docs/install#check-first";

// Keys in this order: "selfUpdating" and "off" (always), "lastCheck" (zero: left out),
// "checkError", "latest", "secure" (empty: left out), "serial" (0: left out), "pending" (empty:
// left out), "installAfter", "installBy" (zero: left out), "needsInstallScript" (false: left
// out), "lastUpdate", "failure" (none: left out), "belowSecure" (false: left out).
struct updateView {
  bool SelfUpdating = false;  // the daemon updates itself
  bool Off = false;           // the marker "updates-off" is in the state directory
  base::Time LastCheck;       // the last check that worked
  // The last check's error; when "update.json" can't be read, that error, and nothing below.
  std::string CheckError;
  std::string Latest, Secure;  // of the held index
  std::int64_t Serial = 0;
  std::string Pending;  // the release the plan installs
  // When it installs at the earliest, as shown (a quiet moment moved into the night window),
  // and by when at the latest; both only for a self-updating connector with updates on.
  base::Time InstallAfter, InstallBy;
  bool NeedsInstallScript = false;  // the running version is below "reinstallBelow"
  std::optional<updateEvent> LastUpdate;
  std::optional<updateFailure> Failure;  // only when it names the pending release
  bool BelowSecure = false;
  base::Time since;  // "since" of "update.json"; not in the JSON form (the doctor reads it)

  base::Json toJSON() const;
};

// True unless "updates-off" is missing from the state directory (looked up without following
// a symbolic link): any other failure to look counts as off.
bool updatesOff(const std::string& stateDir);

// The view of the state directory's update state for the running version v.
updateView readUpdateView(const std::string& stateDir, std::string_view v, bool self, const base::Time& now);

// The view for the daemon's version and self-update flag from its reply, or, without a reply,
// for this executable's own version, not self-updating; also the version it used.
std::pair<updateView, std::string> daemonUpdate(const std::string& stateDir, const std::optional<controlReply>& reply,
                                                const base::Time& now);

// The instant in local time as "7 Mar 02:45".
std::string when(const base::Time& t);

// When the pending release installs, as a fragment following its version.
std::string installs(const updateView& u, const base::Time& now);

// "Update index held: serial %d." with a serial; empty without.
std::string heldLine(const updateView& u);

// The verified steps to install by hand, with the serial to check when there is one.
std::string steps(const updateView& u);

// The update lines of the status text, for the version v; none when v isn't a release version.
std::vector<std::string> updateLines(const updateView& u, std::string_view v, const base::Time& now);

// err, followed by ". " and the held-serial sentence when the update state holds an index; with
// no index held, err unchanged.
base::Error withHeld(const std::string& stateDir, const base::Error& err);

}  // namespace connector
