#pragma once
// Which guest tags each device should carry, and how the sharing state follows the tailnet's
// device list. Pure: the callers hold the sharing lock, save the state, and only then, with
// the lock released, apply the changes through the control plane.

#include <string>
#include <vector>

#include "connector/core/wire.hpp"
#include "connector/sharing/sharing.hpp"
#include "internal/base/time.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

// The complete guest tag set a device must carry, sorted. No tags: the device leaves the
// tailnet rather than staying in it untagged.
struct deviceChange {
  std::string DeviceID;
  std::vector<std::string> Tags;

  bool remove() const { return Tags.empty(); }
  bool operator==(const deviceChange&) const = default;
};

// What one reconciliation found.
struct syncResult {
  std::vector<std::string> Removed;      // "%s (%s, %s)": guest, app, device name
  std::vector<std::string> Expired;      // "%s for %s (%s)": invite ID, to, app
  std::vector<std::string> Devices;      // node IDs whose tags must be brought in line
  std::vector<tsapi::Device> Unclaimed;  // carrying a checked app's guest tag, named by no record
  taggedDevices Tagged;

  // Records were removed or invites expired: the state must be saved. Marks of a gone device
  // alone wait for the next save.
  bool changed() const { return !Removed.empty() || !Expired.empty(); }
};

// The guest tags the device should carry, sorted, without duplicates: its active records'
// apps and, for a person with an active record, the apps of that person's "sent" invites
// (unless the device was removed from that app and the invite doesn't list it).
std::vector<std::string> guestTags(const sharingState& st, const std::string& deviceID);

// The tags among these that begin with the guest prefix exactly, sorted, duplicates kept.
std::vector<std::string> guestTagsOf(const std::vector<std::string>& tags);

// The devices the person uses on other apps that have no access to this one, in record order.
std::vector<std::string> otherDevicesOf(const sharingState& st, const std::string& person, const std::string& app);

// One change per distinct device, in ascending ID order, with the tags it should carry now.
std::vector<deviceChange> changesFor(const sharingState& st, std::vector<std::string> devices);

// What retireUnpublished changed: copies after the change.
struct retired {
  std::vector<Invite> Canceled;
  std::vector<Guest> Removed;

  bool any() const { return !Canceled.empty() || !Removed.empty(); }
};
// Cancels the "sent" invites and removes the active records of apps not among the configured
// slugs. Keys and tags are left to the caller.
retired retireUnpublished(sharingState& st, const std::vector<std::string>& apps, base::Time now);

// Brings the state in line with the device list requested at `now`, for the checked apps (whose
// nodes the list was seen to hold): removes the records of checked apps whose devices left,
// marks gone devices, expires invites an hour past their expiry, and finds the devices whose
// tags differ from what they should be.
syncResult reconcile(sharingState& st, const std::vector<tsapi::Device>& devices, const std::vector<std::string>& apps,
                     base::Time now);

}  // namespace connector
