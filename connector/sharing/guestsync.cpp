/*
 * Runs guest sync passes and schedules them. syncOnceWith first retires records of unpublished
 * apps and saves open times, then gets an API client and lists the tailnet's devices within
 * apiTimeout. When this computer has anchor nodes, it accepts the list only if at least one
 * appears in it. reconcile then updates the sharing state inside withSync; afterwards cut-off
 * guests are dropped from their nodes, wrong tags are fixed and spent invite keys deleted. Each
 * failure before reconcile goes through failPass, so the returned text and the kept sync error
 * agree.
 */
#include "connector/sharing/guestsync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "connector/sharing/guesttags.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/retag.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

namespace {

// The end of a failed pass: the text, kept as syncErr, logged when it changed. A missing
// credential is how a daemon without sharing runs, so it is neither an error to show nor to log.
std::string failPass(sharing& sh, const base::Error& err) {
  // The auth hint is added to the returned text for every error. A missing credential stores an
  // empty sync error, clearing any earlier one.
  const std::string message = withAuthHint(err).message();
  const bool noCredential = base::is(err, tsapi::ErrNoCredentials());
  const std::string keep = noCredential ? "" : message;
  const bool changed = sh.setSyncError(keep);
  // setSyncError reports whether the text changed, so a failure repeated on every pass is logged
  // once.
  if (changed && !noCredential) base::logf("guest sync: {}", message);
  return message;
}

// Only invites that have a key ID and are claimed, canceled or expired; their keys are deleted
// after the pass saves.
bool spent(const Invite& inv) {
  return !inv.KeyID.empty() &&
         (inv.State == inviteState::claimed || inv.State == inviteState::canceled || inv.State == inviteState::expired);
}

}  // namespace

syncSource daemonSyncSource(sharingHost& d) {
  // Each function captures d by reference, so the source can't outlive the daemon.
  return {
      .api = [&d] { return api(d); },
      .statuses =
          [&d] {
            std::vector<base::Json> out;
            for (const auto& n : d.snapshot()) out.push_back(n->status().toJSON());
            return out;
          },
      .now = [] { return base::Time::now(); },
  };
}

std::string syncOnce(sharingHost& d, const base::Context& ctx) { return syncOnceWith(d, ctx, daemonSyncSource(d)); }

std::string syncOnceWith(sharingHost& d, const base::Context& parent, const syncSource& src) {
  sharing& sh = *d.sh;
  (void)retireUnpublished(d);
  // A failure here is logged and the pass goes on.
  if (auto s = saveOpened(sh); !s)
    base::logf("guest sync: saving when guests last opened apps: {}", s.error().message());

  auto c = src.api();
  if (!c) return failPass(sh, c.error());
  // The same deadline covers the device list, retag and the key deletions below.
  const base::Context ctx = parent.withTimeout(apiTimeout);
  // A guest who claims after this moment may be missing from the list; reconcile spares them.
  const base::Time listTime = src.now();
  auto devices = (*c)->Devices(ctx);
  if (!devices) return failPass(sh, devices.error());
  // An empty list fails the pass and leaves the records as they are.
  if (devices->empty()) return failPass(sh, base::Error("the tailnet's device list came back empty; not trusting it"));

  const auto [cfg, loaded] = d.configLoaded();
  const anchorSet anchors = anchorNodes(src.statuses());
  std::vector<std::string> checked;
  // checked holds the slugs of anchor nodes whose device ID is in the list, and reconcile removes
  // guests only of those apps. Example: with anchors for quiz and notes where only quiz's device
  // is listed, only quiz's guests can be removed.
  for (const auto& st : anchors.nodes) {
    const std::string id = base::textMember(st, "deviceId");
    if (std::any_of(devices->begin(), devices->end(), [&](const tsapi::Device& dev) { return dev.NodeID == id; }))
      checked.push_back(base::textMember(st, "slug"));
  }
  // Anchors exist but none is listed, so the list is taken to come from another tailnet and the
  // pass fails.
  if (!anchors.nodes.empty() && checked.empty())
    return failPass(
        sh, base::Error(fmt::format("the tailnet's device list has none of this computer's {}; is the Tailscale API "
                                    "credential for another tailnet?",
                                    anchors.noun)));
  // No anchors while apps are configured, or before any configuration loads, means the nodes
  // haven't connected; the pass fails with a note that it waits for them.
  if (anchors.nodes.empty() && (!cfg.Apps.empty() || !loaded))
    return failPass(sh, base::Error(fmt::format(
                            "this computer's {} aren't connected yet; the guest sync waits for them", anchors.noun)));

  syncResult res;
  std::vector<Invite> spentInvites;
  // The callback's return tells withSync whether reconcile changed anything. The report fields are
  // set on every pass that gets this far, and the sync error is cleared. Spent invites are copied
  // from the reconciled state so their keys can be deleted afterwards.
  auto saved = sh.withSync([&](sharingState& st, guestSyncReport& report) {
    res = reconcile(st, *devices, checked, listTime);
    report.unclaimed = res.Unclaimed;
    report.tagged = res.Tagged;
    report.lastSync = src.now();
    report.syncErr.clear();
    for (const auto& inv : st.Invites)
      if (spent(inv)) spentInvites.push_back(inv);
    return res.changed();
  });
  // A failed save is only logged; nodes and tags are still brought in line.
  if (!saved) base::logf("guest sync: saving: {}", saved.error().message());
  for (const auto& r : res.Removed) base::logf("guest sync: {} is gone from the tailnet; removed", r);
  for (const auto& e : res.Expired) base::logf("guest sync: invite {} expired unused", e);

  dropRemovedGuests(d);
  for (const auto& f : retag(d, ctx, **c, res.Devices).Failures) base::logf("guest sync: {}", f);
  // It logs its own failure, and the next sync tries again.
  for (const auto& inv : spentInvites) (void)deleteInviteKey(d, ctx, **c, inv, true);

  return fmt::format("synced with {} devices: {} guests removed, {} invites expired, {} unclaimed", devices->size(),
                     res.Removed.size(), res.Expired.size(), res.Unclaimed.size());
}

void syncSchedule(const std::function<bool(std::chrono::seconds)>& sleep, const std::function<void()>& pass) {
  if (!sleep(firstSyncAfter)) return;
  for (;;) {
    pass();
    if (!sleep(reconcileEvery)) return;
  }
}

void syncLoop(sharingHost& d) {
  // Ends at shutdown, so no pass starts on a daemon that is closing its nodes, and a daemon run
  // inside another program (the tests) doesn't keep syncing after it returns.
  syncSchedule([&d](std::chrono::seconds s) { return d.stopping().sleep(s); },
               [&d] { (void)syncOnce(d, d.stopping()); });
}

// Runs one pass as a daemon task. Its text is dropped; a failure has already been kept and logged
// by failPass.
base::Status startGuestSync(sharingHost& d) {
  return d.startTask("guest sync pass", [&d] { (void)syncOnce(d, d.stopping()); });
}

std::vector<Guest> cutOffGuests(const sharingState& st) {
  std::vector<Guest> out;
  for (const auto& g : st.Guests)
    if (!g.active() && st.activeGuest(g.DeviceID, g.App) == nullptr) out.push_back(g);
  return out;
}

void dropRemovedGuests(sharingHost& d) {
  // The list is taken inside withState, and the nodes are touched only after it returns.
  const std::vector<Guest> gone = d.sh->withState([](const sharingState& st) { return cutOffGuests(st); });
  for (const auto& g : gone)
    if (auto n = d.node(g.App)) n->dropGuest(g.DeviceID);
}

bool retireUnpublished(sharingHost& d) {
  const auto [cfg, loaded] = d.configLoaded();
  // Without a configuration file every app's guests are kept until there is one.
  if (!loaded) return false;
  // Every configured slug is kept; the open invites of any other app are canceled and its active
  // guests removed.
  std::vector<std::string> kept;
  for (const auto& a : cfg.Apps) kept.push_back(a.Slug);
  retired r;
  auto saved = d.sh->withState([&](sharingState& st) {
    r = retireUnpublished(st, kept, base::Time::now());
    return r.any();
  });
  // When nothing changed, no save error is logged and nothing is reported.
  if (!r.any()) return false;
  if (!saved) base::logf("saving the guests of unpublished apps: {}", saved.error().message());
  for (const auto& inv : r.Canceled)
    base::logf("[{}] unpublished: invite {} for {} canceled", inv.App, inv.ID, base::quote(inv.To));
  for (const auto& g : r.Removed) base::logf("[{}] unpublished: removed guest {} ({})", g.App, g.Name, g.DeviceID);
  return true;
}

}  // namespace connector
