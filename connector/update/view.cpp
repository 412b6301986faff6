/*
 * Builds the update state as users see it, then renders it as JSON or as status sentences.
 * readUpdateView combines the updates-off marker, the stored update state and the plan that
 * planUpdate derives from it into one updateView. daemonUpdate chooses which version and
 * self-update flag that view is read for. toJSON, updateLines and the helpers installs, heldLine
 * and steps only format a finished view, and withHeld adds the held-serial sentence to an error.
 * Nothing here writes state: each read goes back to the state directory.
 */
#include "connector/update/view.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "connector/core/version.hpp"
#include "connector/update/release.hpp"
#include "connector/update/schedule.hpp"
#include "internal/base/path.hpp"

namespace connector {

// Each optional member is written only when set, in the fixed order documented on the struct; the
// test compares dumped text, so moving a line here changes the output.
base::Json updateView::toJSON() const {
  auto timeText = [](const base::Time& t) { return base::formatRFC3339Nano(t); };
  base::Json j = base::Json::object();
  j["selfUpdating"] = SelfUpdating;
  j["off"] = Off;
  if (!LastCheck.isZero()) j["lastCheck"] = timeText(LastCheck);
  if (!CheckError.empty()) j["checkError"] = CheckError;
  if (!Latest.empty()) j["latest"] = Latest;
  if (!Secure.empty()) j["secure"] = Secure;
  // Serial 0 means no index is held, the same rule heldLine and steps rely on.
  if (Serial != 0) j["serial"] = Serial;
  if (!Pending.empty()) j["pending"] = Pending;
  if (!InstallAfter.isZero()) j["installAfter"] = timeText(InstallAfter);
  if (!InstallBy.isZero()) j["installBy"] = timeText(InstallBy);
  if (NeedsInstallScript) j["needsInstallScript"] = true;
  if (LastUpdate) j["lastUpdate"] = LastUpdate->toJSON();
  if (Failure) j["failure"] = Failure->toJSON();
  if (BelowSecure) j["belowSecure"] = true;
  return j;
}

bool updatesOff(const std::string& stateDir) {
  struct stat st;
  const std::string marker = base::joinPath({stateDir, "updates-off"});
  // lstat doesn't follow a link, so a link named updates-off counts as present even when its
  // target is missing. Only a failure with ENOENT reports updates on; any other failure, such as a
  // permission error, reports off.
  return !(::lstat(marker.c_str(), &st) != 0 && errno == ENOENT);
}

// Fills the view in stages and returns early where later members have nothing to draw on: an
// unreadable state leaves only the two flags and the error, no index leaves no release data, and
// no target leaves nothing pending.
updateView readUpdateView(const std::string& stateDir, std::string_view v, bool self, const base::Time& now) {
  updateView u;
  u.SelfUpdating = self;
  // The marker is read before the state, so Off is right even when update.json can't be read.
  u.Off = updatesOff(stateDir);
  auto st = loadUpdateState(stateDir);
  if (!st) {
    // The read error takes CheckError's place, so readers look at one error field either way.
    u.CheckError = st.error().message();
    return u;
  }
  u.LastCheck = st->Checked;
  u.CheckError = st->CheckError;
  u.LastUpdate = st->Updated;
  u.since = st->Since;
  const updatePlan plan = planUpdate(*st, v);
  // Without a held index the plan has nothing to show, so Latest, Secure and Serial keep their
  // empty values.
  if (!plan.idx) return u;
  u.Latest = plan.idx->Latest;
  u.Secure = plan.idx->Secure;
  u.Serial = plan.idx->Serial;
  u.NeedsInstallScript = plan.script;
  u.BelowSecure = plan.security;
  // With no target, as when an install script is needed, nothing is pending and no install times
  // are set.
  if (plan.target.empty()) return u;
  u.Pending = plan.target;
  // Install times are shown only when this process would install by itself: self-updating, with
  // the marker absent.
  if (self && !u.Off) {
    u.InstallBy = plan.by;
    // An earliest time already past is raised to now. Example: after Wednesday 10:00, now
    // Wednesday 14:00 gives 14:00, which lies outside the night window, so the step below moves it
    // to Thursday 02:45. When after equals by, as on a retry, it is left alone.
    u.InstallAfter = std::max(plan.after, now);
    // A quiet install waits for the night window, so the earliest moment shown is its start.
    if (!plan.security && !inNight(plan, u.InstallAfter) && u.InstallAfter < u.InstallBy)
      u.InstallAfter = nextAt(u.InstallAfter, plan.night);
  }
  // A failure is shown only when it names the release now pending; a failure of another version is
  // dropped.
  if (st->Failed && st->Failed->Version == plan.target) u.Failure = st->Failed;
  return u;
}

std::pair<updateView, std::string> daemonUpdate(const std::string& stateDir, const std::optional<controlReply>& reply,
                                                const base::Time& now) {
  // With a reply, the daemon's own version and flag are used, so the view matches what the daemon
  // runs. Without one, this executable's version is used, and self-updating is false, so no
  // install times appear.
  if (reply) return {readUpdateView(stateDir, reply->Version, reply->SelfUpdating, now), reply->Version};
  return {readUpdateView(stateDir, version(), false, now), version()};
}

// Converted to local time first, so the text follows the process's time zone.
std::string when(const base::Time& t) { return base::formatDayTime(t.local()); }

// Checked in order, all with >=. A check error once the install is due or overdue replaces any
// time. Past the deadline there is no time at all. After at or past by gives one instant.
// Otherwise the full window is shown.
std::string installs(const updateView& u, const base::Time& now) {
  if (!u.CheckError.empty() && (now >= u.InstallAfter || now >= u.InstallBy))
    return "installs on its own once a check works";
  if (now >= u.InstallBy) return "installs on its own as soon as it can";
  // After and by are equal on a retry after a failure, so only the deadline is named.
  if (u.InstallAfter >= u.InstallBy) return "installs on its own at " + when(u.InstallBy) + ", busy or not";
  return fmt::format("installs on its own at a quiet moment from {}, and by {} even if busy", when(u.InstallAfter),
                     when(u.InstallBy));
}

std::string heldLine(const updateView& u) {
  if (u.Serial == 0) return "";
  return fmt::format("Update index held: serial {}.", u.Serial);
}

std::string steps(const updateView& u) {
  // With a serial, the steps include checking that a fetched index is not older than the one held
  // here.
  if (u.Serial != 0)
    return fmt::format("the verified steps in {}, checking that the index's serial is at least {}", checkFirstLink,
                       u.Serial);
  return fmt::format("the verified steps in {}", checkFirstLink);
}

std::vector<std::string> updateLines(const updateView& u, std::string_view v, const base::Time& now) {
  std::vector<std::string> lines;
  // Only a version that semver accepts gets lines; a development build's empty version gets none.
  if (!semver(v).ok) return lines;
  const std::string checked = u.LastCheck.isZero() ? "no check has worked yet" : "last checked " + when(u.LastCheck);
  // Not self-updating takes precedence over the off marker in the first line.
  if (!u.SelfUpdating)
    lines.push_back("Updates: none, since this connector isn't the installed service.");
  else if (u.Off)
    lines.push_back("Updates: off (zantrobel update on turns them back on); " + checked + ".");
  else
    lines.push_back("Updates: on; " + checked + ".");
  if (auto held = heldLine(u); !held.empty()) lines.push_back(held);
  if (!u.CheckError.empty()) lines.push_back("The last check failed: " + u.CheckError);
  if (u.BelowSecure) lines.push_back(fmt::format("SECURITY PROBLEM: {} has one, fixed in {}.", v, u.Secure));
  // The install-script sentence takes the place of the pending one and points to the hand-install
  // steps.
  if (u.NeedsInstallScript) {
    lines.push_back(
        fmt::format("{} needs its install script, since an update replaces only the binary: install it with {}",
                    u.Latest, steps(u)));
  } else if (!u.Pending.empty()) {
    // Only a process that would install by itself gets timing; otherwise the release is just
    // announced.
    if (u.SelfUpdating && !u.Off)
      lines.push_back(u.Pending + " " + installs(u, now) + ".");
    else
      lines.push_back(u.Pending + " is out.");
  }
  if (u.LastUpdate)
    lines.push_back(
        fmt::format("Last update: {} to {}, on {}.", u.LastUpdate->From, u.LastUpdate->To, when(u.LastUpdate->At)));
  if (u.Failure)
    lines.push_back(fmt::format("UPDATE FAILED: {}, on {} ({} in a row): {}", u.Failure->Version, when(u.Failure->At),
                                u.Failure->Count, u.Failure->Error));
  return lines;
}

base::Error withHeld(const std::string& stateDir, const base::Error& err) {
  // Only the serial is used, so the view is read for this executable and as not self-updating.
  const std::string held = heldLine(readUpdateView(stateDir, version(), false, base::Time::now()));
  if (held.empty()) return err;
  // Wrapping keeps err as the cause, so callers can still match it with base::is.
  return base::Error::wrapping(fmt::format("{}. {}", err.message(), held), err);
}

}  // namespace connector
