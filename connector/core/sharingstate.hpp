#pragma once
// The sharing record: the invites, guests and feedback in sharing.json, the daemon's holder of
// it, and the reads the front door makes of it for every request (a guest's record, the day it
// last opened the app). A plain record of its own so that every layer above the connector's base
// can read it; what acts on it (invites, claims, guest sync) is connector/sharing's.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "connector/core/role.hpp"
#include "connector/core/wire.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/time.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

// Where an invite stands: a sent one waits for its claim, the others are final.
enum class inviteState { sent, claimed, canceled, expired };

// "sent", "claimed", "canceled" or "expired", as sharing.json and the views write it.
std::string_view inviteStateText(inviteState s);
// The state a text names, or none for any other text, letter case included.
std::optional<inviteState> parseInviteState(std::string_view text);

// One invite, as minted; its auth key's secret is never stored.
struct Invite {
  std::string ID;                         // "id"
  std::string To;                         // "to": the name the guest gets
  std::string Person;                     // "person"
  std::string App;                        // "app": the slug
  inviteState State = inviteState::sent;  // "state"
  std::string RequestedBy;                // "requestedBy": "terminal" or "zantrobel"
  base::Time Created;                     // "created"
  base::Time Expires;                     // "expires": when its auth key expires
  std::string KeyID;                      // "keyId", left out when empty: cleared once the key is deleted
  std::string KeyHash;                    // "keyHash", left out when empty: hashKey of the secret, kept for good
  bool Review = false;                    // "review", left out when false
  bool Reusable = false;                  // "reusable", left out when false
  std::string ClaimedBy;                  // "claimedBy", left out when empty
  std::optional<base::Time> ClaimedAt;    // "claimedAt", left out when unset
  // "devices", left out when empty: the person's other devices when it was minted.
  std::vector<std::string> Devices;

  // Still waiting to be claimed ("sent").
  bool open() const { return State == inviteState::sent; }
  // Expires minus created, rounded to the nearest hour, halfway away from zero.
  std::chrono::nanoseconds lifetime() const;

  base::Json toJSON() const;
  static base::Status decode(const base::Json& v, const std::string& where, Invite& out);
  bool operator==(const Invite&) const = default;
};

// One device's access to one app. Records are marked removed, never deleted.
struct Guest {
  std::string DeviceID;                 // "deviceId"
  std::string Person;                   // "person": the guest's user ID is "guest:" and this
  std::string Name;                     // "name"
  std::string App;                      // "app": the slug
  std::string DeviceName;               // "deviceName"
  std::string InviteID;                 // "inviteId"
  base::Time ClaimedAt;                 // "claimedAt", always written
  std::optional<base::Time> RemovedAt;  // "removedAt", left out while the record is active
  std::string RemovedWhy;               // "removedWhy", left out when empty
  bool DeviceGone = false;              // "deviceGone", left out when false
  std::string LastOpened;               // "lastOpened", left out when empty: a local day, "2006-01-02"

  bool active() const { return !RemovedAt.has_value(); }
  std::string UserID() const { return "guest:" + Person; }

  base::Json toJSON() const;
  static base::Status decode(const base::Json& v, const std::string& where, Guest& out);
  bool operator==(const Guest&) const = default;
};

// One feedback item.
struct Feedback {
  std::string ID;                                    // "id"
  base::Time At;                                     // "at"
  std::string App;                                   // "app"
  std::string From;                                  // "from": the sender's display name
  ::connector::Role Role = ::connector::Role::none;  // "role": the sender's, the owner or a guest
  std::string UserID;                                // "userId"
  std::string Device;                                // "device"
  std::string PageURL;                               // "pageUrl", left out when empty
  std::string Note;                                  // "note"
  std::string Screenshot;                            // "screenshot", left out when empty
  int64_t ScreenshotBytes = 0;                       // "screenshotBytes", left out when 0

  // What the item costs the store: the note's and page address's bytes and the screenshot's.
  int64_t size() const { return static_cast<int64_t>(Note.size() + PageURL.size()) + ScreenshotBytes; }

  base::Json toJSON() const;
  static base::Status decode(const base::Json& v, const std::string& where, Feedback& out);
  bool operator==(const Feedback&) const = default;
};

// The content of sharing.json: "invites", "guests", "feedback", then "openedSince" (left out
// while zero). A list that was absent from the file read and never added to is written as
// null, any other as an array: add records through the add functions, so the file tells an
// emptied list from one that never held anything.
struct sharingState {
  std::vector<Invite> Invites;
  std::vector<Guest> Guests;
  std::vector<Feedback> FeedbackItems;
  base::Time OpenedSince;  // since when last-opened days are tracked

  bool hasInvites = false, hasGuests = false, hasFeedback = false;

  void addInvite(Invite inv);
  void addGuest(Guest g);
  void addFeedback(Feedback f);

  base::Json toJSON() const;
  // Strict: a member of the wrong type, or a time that isn't RFC 3339, is an error. Unknown
  // members are ignored; null, a missing member and [] are all an empty list.
  static base::Result<sharingState> decode(const base::Json& v);

  // The queries, each a scan in record order.
  // Person ID to display name: the "name" of every active record, then the "to" of every
  // "sent" invite, a later entry replacing an earlier one.
  std::map<std::string, std::string> people() const;
  // The first active record of the device at the app, or null.
  const Guest* activeGuest(const std::string& deviceID, const std::string& app) const;
  Guest* activeGuest(const std::string& deviceID, const std::string& app);
  // The person of the device's first active record on any app; empty when none.
  std::string personOfDevice(const std::string& deviceID) const;
  // The device has records for the app and none of them is active.
  bool removedFrom(const std::string& deviceID, const std::string& app) const;
  // The first invite whose non-empty key hash equals keyHash, or null.
  const Invite* inviteByKey(const std::string& keyHash) const;
  Invite* inviteByKey(const std::string& keyHash);
  // The distinct devices of every record (active or removed) that claimed the invite.
  std::vector<std::string> claimants(const std::string& inviteID) const;

  // Removes items so that fb fits the store's limits once appended (feedback.hpp): the
  // sender's oldest first, else the oldest of all. Returns them in the order removed; their
  // screenshot files are the caller's to delete, as the doomed files of the holder's withState.
  std::vector<Feedback> makeRoom(const Feedback& fb);

  bool operator==(const sharingState&) const = default;
};

// The lowercase hex SHA-256 of an auth key's secret, its bytes exactly as received.
std::string hashKey(std::string_view key);

// What the last guest sync found, kept beside the record; none of it is in the file.
struct guestSyncReport {
  // The devices that carried a guest tag with no guest record at the last guest sync.
  std::vector<tsapi::Device> unclaimed;
  std::optional<taggedDevices> tagged;  // the last guest sync's counts; none before the first
  base::Time lastSync;                  // when the last guest sync finished reconciling
  std::string syncErr;                  // the last guest sync's failure, empty after a good pass
};

// The shapes of f that the holder's withState and withSync take (below). A reader's parameters
// are const; a change's aren't, and it returns whether the change must reach the file.
template <class F>
concept sharingReader = std::invocable<F&, const sharingState&>;
template <class F>
concept sharingChange =
    !sharingReader<F> && (std::is_invocable_r_v<bool, F&, sharingState&> ||
                          std::is_invocable_r_v<bool, F&, sharingState&, std::vector<std::string>&>);
template <class F>
concept syncReader = std::invocable<F&, const sharingState&, const guestSyncReport&>;
template <class F>
concept syncChange = !syncReader<F> && std::is_invocable_r_v<bool, F&, sharingState&, guestSyncReport&>;

// The daemon's holder of sharing.json, made by openSharing.
//
// Threads: any. Its lock guards the state, the last sync's report and every write of the file;
// it is never held across a tailnet call, nor while taking the daemon or tag lock. The state is
// reached only under it: through withState and withSync, whose f runs under the lock and must
// neither call this holder again (the lock isn't recursive) nor wait on anything slow, and
// through the functions below. A change is saved under the same hold as the change, so the file
// never lags behind a change that was said to be saved.
class sharing {
 public:
  sharing(const sharing&) = delete;
  sharing& operator=(const sharing&) = delete;

  // The state directory's "sharing.json"; fixed when opened.
  const std::string& path() const { return path_; }

  // Runs f(const sharingState&) under the lock and returns what f returns.
  template <sharingReader F>
  auto withState(F&& f) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return f(std::as_const(st_));
  }

  // A change: runs f(sharingState&) under the lock; f returns true when its change must reach
  // the file, and the whole state is then saved once before the lock is released. Returns that
  // save's failure, or ok when f returned false (nothing is written). A change whose save
  // failed stays in memory and marks the file as lagging: the next save, saveOpened's included,
  // writes it.
  // f may take a second parameter, std::vector<std::string>& doomed, for files (a removed
  // item's screenshot) to delete once a save has taken what names them out of the file: with
  // this save, or with a later one when it fails, since until then the file still lists them.
  template <sharingChange F>
  base::Status withState(F&& f) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return changeAndSave(f);
  }

  // A change that reaches the file or doesn't happen: as withState's, but when the save fails
  // the state (and the files doomed by f) go back to what they were before f, and the save's
  // error is returned. For changes the caller then reports as failed, which no later save may
  // write either. It copies the whole state before f runs: for the owner's rare changes, not
  // for what every request does.
  template <sharingChange F>
  base::Status withStateOrUndo(F&& f) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    sharingState before = st_;
    const size_t doomedBefore = doomed_.size();
    base::Status saved = changeAndSave(f);
    if (!saved) {
      st_ = std::move(before);
      doomed_.resize(doomedBefore);
    }
    return saved;
  }

  // Runs f(const sharingState&, const guestSyncReport&) under the lock, so the state and what
  // the last sync found are read as one; returns what f returns.
  template <syncReader F>
  auto withSync(F&& f) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return f(std::as_const(st_), std::as_const(sync_));
  }

  // A sync pass's change: f(sharingState&, guestSyncReport&) under the lock, saved as
  // withState's change is when f returns true (the report itself is never in the file).
  template <syncChange F>
  base::Status withSync(F&& f) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    const bool changed = f(st_, sync_);
    if (!changed) return {};
    return save();
  }

  // The last guest sync's failure, empty after a good pass (and before the first).
  std::string syncError() const EXCLUDES(mu_);
  // Keeps text as the last guest sync's failure; true when it differs from the one kept.
  bool setSyncError(const std::string& text) EXCLUDES(mu_);

  // Last-opened days (or the start of their tracking) are in memory but not yet in the file.
  bool opened() const EXCLUDES(mu_);
  // A save failed and none has succeeded since, so the file lags behind the state.
  bool dirty() const EXCLUDES(mu_);

 private:
  friend base::Result<std::shared_ptr<sharing>> openSharing(const std::string& stateDir);
  friend void noteOpened(sharing& sh, const std::string& deviceID, const std::string& slug, base::Time t);
  friend base::Status saveOpened(sharing& sh);

  sharing(std::string path, sharingState st, bool opened)
      : path_(std::move(path)), st_(std::move(st)), opened_(opened) {}

  template <sharingChange F>
  base::Status changeAndSave(F& f) REQUIRES(mu_) {
    bool changed;
    if constexpr (std::is_invocable_v<F&, sharingState&, std::vector<std::string>&>)
      changed = f(st_, doomed_);
    else
      changed = f(st_);
    if (!changed) return {};
    return save();
  }

  // Writes the whole state through jsonfile::Save; success clears opened_ and dirty_ and
  // deletes the doomed files (a failure to delete one is ignored), failure sets dirty_.
  base::Status save() REQUIRES(mu_);

  mutable base::Mutex mu_;
  const std::string path_;
  sharingState st_ GUARDED_BY(mu_);
  guestSyncReport sync_ GUARDED_BY(mu_);
  bool opened_ GUARDED_BY(mu_) = false;
  // Set by a failed save and cleared only by a successful one; saveOpened writes while it is
  // set, so a change whose save failed reaches the file even when nothing else changes.
  bool dirty_ GUARDED_BY(mu_) = false;
  // Screenshot files of items the state no longer lists. They go only once a save has taken the
  // items out of the file too: until then the file still lists them for every reader.
  std::vector<std::string> doomed_ GUARDED_BY(mu_);
};

// A copy of the active guest record of the device at the app (both compared exactly), or none.
std::optional<Guest> guestFor(sharing& sh, const std::string& deviceID, const std::string& slug);
// Notes that the device's guest opened the app on the local day of t, when that day is later
// than the record's; the file is written by saveOpened.
void noteOpened(sharing& sh, const std::string& deviceID, const std::string& slug, base::Time t);

// Reads a sharing.json without a holder or a lock, as commands do: a missing file is an empty
// state; a damaged one "<path> is damaged (...); fix or move it aside, then restart"; other
// read errors as they are.
base::Result<sharingState> loadSharingState(const std::string& path);

// The daemon's holder for the state directory's sharing.json, or loadSharingState's error.
// While "openedSince" is zero it becomes now, and a state with guest records is marked opened,
// so the start of tracking reaches the file with the next save of last-opened days.
base::Result<std::shared_ptr<sharing>> openSharing(const std::string& stateDir);

// Writes sharing.json when last-opened days, or a change whose save failed, are not in the
// file yet; nothing to write is no error. A failed write is tried again at the next call.
base::Status saveOpened(sharing& sh);

}  // namespace connector
