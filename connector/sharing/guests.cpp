/*
 * Builds the guest list from stored sharing state and carries out a revoke. A revoke first changes
 * the state inside withState: it resolves the reference with matchGuests, cancels matching open
 * invites, marks the selected guest records removed and collects the affected device IDs. After
 * that it drops the guests from each app's node, obtains a tailnet API, deletes the canceled
 * invites' keys and retags or deletes the collected devices. Failures after the state change go
 * into the result's Errors rather than failing the call.
 */
#include "connector/sharing/guests.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "connector/serving/node.hpp"
#include "connector/sharing/guestnames.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/retag.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"

namespace connector {

namespace {

// Keeps only the first occurrence, so a device reached both through an invite and through a record
// is passed to retag once.
void addOnce(std::vector<std::string>& out, const std::string& id) {
  if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

}  // namespace

guestList buildGuestList(const sharingState& st, const std::vector<tsapi::Device>* unclaimed,
                         const std::optional<taggedDevices>& tagged, base::Time lastSync, const std::string& syncErr) {
  guestList out;
  for (const auto& g : st.Guests) out.Guests.push_back(g.toJSON());
  for (const auto& i : st.Invites)
    if (i.open()) out.Invites.push_back(i.toJSON());
  if (unclaimed != nullptr)
    for (const auto& dev : *unclaimed) out.Unclaimed.push_back(tsapi::toJSON(dev));
  out.OpenedSince = st.OpenedSince;
  out.Tagged = tagged;
  out.LastSync = lastSync;
  out.SyncError = syncErr;
  return out;
}

guestList guestListOf(sharingHost& d) {
  return d.sh->withSync([](const sharingState& st, const guestSyncReport& r) {
    return buildGuestList(st, &r.unclaimed, r.tagged, r.lastSync, r.syncErr);
  });
}

base::Result<revokeResult> revoke(sharingHost& d, const base::Context& ctx, const std::string& ref,
                                  const std::string& app, bool byPerson) {
  // The API getter is wrapped in a lambda so revokeWith calls it only after the state step; tests
  // pass their own getter instead.
  return revokeWith(d, ctx, ref, app, byPerson, [&d] { return api(d); });
}

base::Result<revokeResult> revokeWith(sharingHost& d, const base::Context& parent, const std::string& ref,
                                      const std::string& app, bool byPerson, const apiSource& getAPI) {
  revokeResult out;
  std::vector<Invite> canceled;
  std::vector<Guest> removed;
  std::vector<std::string> devices;
  // The state lambda returns false when nothing matched, and found then holds the reason; saved
  // separately tells whether storing the change worked.
  base::Status found;
  auto saved = d.sh->withState([&](sharingState& st) {
    auto m = matchGuests(st, ref, app, byPerson);
    if (!m) {
      found = base::fail(m.error());
      return false;
    }
    auto forApp = [&](const Invite& i) { return app.empty() || i.App == app; };
    // An invite ID selects its invite only when no person was denoted, the invite is open and it
    // is for the app. The loop stops at the first invite with that ID either way. Example: iA9
    // matches no guest record, so named points at iA9.
    Invite* named = nullptr;
    for (auto& i : st.Invites) {
      if (i.ID != ref) continue;
      if (!byPerson && m->person.empty() && i.open() && forApp(i)) named = &i;
      break;
    }
    // When a person was denoted, every open invite of theirs for the app is canceled. A device or
    // invite reference leaves person empty, so it cancels none this way.
    auto personInvite = [&](const Invite& i) {
      return !m->person.empty() && i.Person == m->person && i.open() && forApp(i);
    };
    // A person with only an open invite still counts as a match; only no record, no named invite
    // and no person invite is an error.
    if (m->records.empty() && named == nullptr && std::none_of(st.Invites.begin(), st.Invites.end(), personInvite)) {
      found = base::fail(fmt::format("no current guest matches {}; see `zantrobel guests`", base::quote(ref)));
      return false;
    }

    std::vector<Invite*> toCancel;
    for (auto& i : st.Invites)
      if (personInvite(i)) toCancel.push_back(&i);
    if (named != nullptr) toCancel.push_back(named);
    // Canceling an invite also queues every active device of the same person, in any app. In the
    // tests, canceling Ann's blog invite retags her two quiz phones.
    for (Invite* i : toCancel) {
      i->State = inviteState::canceled;
      canceled.push_back(*i);
      for (const auto& g : st.Guests)
        if (g.active() && g.Person == i->Person) addOnce(devices, g.DeviceID);
    }
    for (size_t idx : m->records) addOnce(devices, st.Guests[idx].DeviceID);

    // One timestamp is shared by every record removed in this call.
    const base::Time now = base::Time::now();
    for (size_t idx : m->records) {
      Guest& g = st.Guests[idx];
      g.RemovedAt = now;
      g.RemovedWhy = "removed by the owner";
      removed.push_back(g);
    }
    return true;
  });
  // A lookup failure returns before anything else. A failed save is only reported, and the message
  // warns that the removal may not survive a restart.
  if (!found) return base::fail(found.error());
  if (!saved)
    out.Errors.push_back(
        "removed, but saving that failed; a restart before the next successful save would bring them back: " +
        saved.error().message());

  for (const auto& g : removed) {
    out.Removed.push_back(g.toJSON());
    // A node is told to drop the device only when one exists for the record's app.
    if (auto n = d.node(g.App)) n->dropGuest(g.DeviceID);
    base::logf("[{}] removed guest {} ({})", g.App, base::clip(g.Name, 80), g.DeviceID);
  }

  auto c = getAPI();
  // Without an API, the canceled invites are returned with their key IDs untouched, and no tailnet
  // call is made.
  if (!c) {
    out.Errors.push_back("blocked here, but can't change the devices in the tailnet: " + c.error().message());
    for (const auto& i : canceled) out.Canceled.push_back(i.toJSON());
    return out;
  }
  // One timeout covers all key deletions and the retag together.
  const base::Context ctx = parent.withTimeout(apiTimeout);
  for (auto& i : canceled) {
    // An empty KeyID skips the call. After a successful delete, the returned copy shows no key.
    if (!i.KeyID.empty() && deleteInviteKey(d, ctx, **c, i, false)) i.KeyID.clear();
    out.Canceled.push_back(i.toJSON());
  }
  retagResult r = retag(d, ctx, **c, devices);
  out.Deleted = std::move(r.Deleted);
  out.Retagged = std::move(r.Retagged);
  // Each retag failure is prefixed to say that the local block already took effect.
  for (const auto& f : r.Failures) out.Errors.push_back("blocked here, but " + f);
  return out;
}

}  // namespace connector
