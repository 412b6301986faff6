/*
 * Works out which guest tags each tailnet device should carry, and compares the tailnet with the
 * sharing state. guestTags derives a device's wanted tags from its active guest records and its
 * person's open invites. changesFor pairs devices with those tags, and reconcile uses them to spot
 * wrongly tagged devices. reconcile also marks gone guests, expires invites and counts tagged
 * devices. retireUnpublished and reconcile change the state they are given and return what they
 * changed.
 */
#include "connector/sharing/guesttags.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// tagOf maps an app slug to a tag, so the one helper checks for either app tags or guest tags.
bool hasTagOf(const tsapi::Device& d, const std::vector<std::string>& apps, std::string (*tagOf)(std::string_view)) {
  for (const auto& app : apps)
    if (contains(d.Tags, tagOf(app))) return true;
  return false;
}

}  // namespace

// Example: an active quiz record and an open notes invite for the device's person give the guest
// tags of notes and quiz, sorted and each listed once.
std::vector<std::string> guestTags(const sharingState& st, const std::string& deviceID) {
  std::vector<std::string> tags;
  for (const auto& g : st.Guests)
    if (g.active() && g.DeviceID == deviceID) tags.push_back(policy::GuestTag(g.App));
  if (const std::string person = st.personOfDevice(deviceID); !person.empty()) {
    for (const auto& inv : st.Invites) {
      if (!inv.open() || inv.Person != person) continue;
      // A device whose access to the app was taken away gets it back only when the new invite
      // names it.
      if (contains(inv.Devices, deviceID) || !st.removedFrom(deviceID, inv.App))
        tags.push_back(policy::GuestTag(inv.App));
    }
  }
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

// Sorted but not deduplicated, in the same order as guestTags, so the two can be compared
// directly.
std::vector<std::string> guestTagsOf(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags)
    if (policy::IsGuestTag(t)) out.push_back(t);
  std::sort(out.begin(), out.end());
  return out;
}

// The person's devices that have an active record for another app but none for app, each listed
// once.
std::vector<std::string> otherDevicesOf(const sharingState& st, const std::string& person, const std::string& app) {
  std::vector<std::string> out;
  for (const auto& g : st.Guests) {
    if (!g.active() || g.Person != person || g.App == app) continue;
    if (st.activeGuest(g.DeviceID, app) == nullptr && !contains(out, g.DeviceID)) out.push_back(g.DeviceID);
  }
  return out;
}

// Takes devices by value so it can sort and deduplicate them; each ID is paired with guestTags of
// the state as it stands.
std::vector<deviceChange> changesFor(const sharingState& st, std::vector<std::string> devices) {
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  std::vector<deviceChange> out;
  out.reserve(devices.size());
  for (auto& id : devices) {
    auto tags = guestTags(st, id);
    out.push_back({std::move(id), std::move(tags)});
  }
  return out;
}

// apps are the slugs still published; the returned copies carry the new state.
retired retireUnpublished(sharingState& st, const std::vector<std::string>& apps, base::Time now) {
  retired out;
  for (auto& inv : st.Invites) {
    if (!inv.open() || contains(apps, inv.App)) continue;
    inv.State = inviteState::canceled;
    out.Canceled.push_back(inv);
  }
  for (auto& g : st.Guests) {
    if (!g.active() || contains(apps, g.App)) continue;
    g.RemovedAt = now;
    g.RemovedWhy = "the app was unpublished";
    out.Removed.push_back(g);
  }
  return out;
}

syncResult reconcile(sharingState& st, const std::vector<tsapi::Device>& devices, const std::vector<std::string>& apps,
                     base::Time now) {
  syncResult res;
  std::set<std::string> listed;
  for (const auto& d : devices) listed.insert(d.NodeID);

  std::set<std::string> known;
  for (auto& g : st.Guests) {
    known.insert(g.DeviceID);
    const bool present = listed.contains(g.DeviceID);
    // A record claimed after the list was requested may belong to a device that joined since.
    if (g.active() && !present && !(g.ClaimedAt > now) && contains(apps, g.App)) {
      g.RemovedAt = now;
      g.RemovedWhy = "device deleted from the tailnet";
      g.DeviceGone = true;
      // The device name is the guest's phone's own choice: clipped as the claim's log lines do.
      res.Removed.push_back(fmt::format("{} ({}, {})", g.Name, g.App, base::clip(g.DeviceName, 80)));
    } else if (!g.active() && !present) {
      g.DeviceGone = true;
    }
  }

  for (auto& inv : st.Invites) {
    // An invite expires one hour after Expires. With Expires at 07:05, it stays open at exactly
    // 08:05 and expires a second later.
    if (!inv.open() || !(inv.Expires.add(std::chrono::hours(1)) < now)) continue;
    inv.State = inviteState::expired;
    res.Expired.push_back(fmt::format("{} for {} ({})", inv.ID, inv.To, inv.App));
  }

  // Only devices with a record, active or not, are checked; a device carrying no guest tag is left
  // alone.
  for (const auto& d : devices) {
    if (!known.contains(d.NodeID)) continue;
    const auto carried = guestTagsOf(d.Tags);
    // Example: the tags guest-quiz and tag:x give a carried list of size 1 against 2 tags, so the
    // device is retagged even if its quiz tag is right.
    if (carried.empty()) continue;
    // Any tag besides guest tags is wrong on a guest device too.
    if (carried != guestTags(st, d.NodeID) || carried.size() != d.Tags.size()) res.Devices.push_back(d.NodeID);
  }

  // An unknown device counts as unclaimed only when it carries the guest tag of a checked app.
  for (const auto& d : devices)
    if (!known.contains(d.NodeID) && hasTagOf(d, apps, &policy::GuestTag)) res.Unclaimed.push_back(d);

  // Every tagged device counts toward the tailnet total. Among checked apps an app tag wins over a
  // guest tag, so no device is counted twice.
  for (const auto& d : devices) {
    if (d.Tags.empty()) continue;
    ++res.Tagged.tailnet;
    if (hasTagOf(d, apps, &policy::AppTag))
      ++res.Tagged.apps;
    else if (hasTagOf(d, apps, &policy::GuestTag))
      ++res.Tagged.guests;
  }
  return res;
}

}  // namespace connector
