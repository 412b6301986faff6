/*
 * Holds the sharing record: its invites, guests and feedback items, their JSON forms and decoders,
 * lookups over them, and the sharing holder that keeps the state in sharing.json. openSharing
 * loads the file, treating a missing one as an empty state, and wraps it in a holder whose mutex
 * guards every read and change. noteOpened only marks last-opened days in memory, and saveOpened
 * writes the file when a day was marked or an earlier save failed. The has flags record whether
 * each list was present in the file, so an empty list that was there is written back as [] and one
 * that wasn't as null.
 */
#include "connector/core/sharingstate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "connector/core/wire.hpp"
#include "internal/base/enumtext.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

namespace {

std::string timeText(const base::Time& t) { return base::formatRFC3339Nano(t); }

// A null leaves out untouched, so the field keeps whatever the record held before, which is the
// zero time for a fresh record.
base::Status decodeTime(const base::Json& v, const std::string& where, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(base::jsonTypeError(v, where, "time"));
  auto t = base::parseRFC3339(v.get<std::string>());
  if (!t) return base::fail(t.error());
  out = *t;
  return {};
}

// A time left out when unset; a null leaves it unset.
base::Status decodeOptTime(const base::Json& v, const std::string& where, std::optional<base::Time>& out) {
  if (v.is_null()) return {};
  base::Time t;
  if (auto s = decodeTime(v, where, t); !s) return s;
  out = t;
  return {};
}

base::Status decodeStrings(const base::Json& v, const std::string& where, std::vector<std::string>& out) {
  return base::decodeList<std::string>(v, where, out, [](const base::Json& e, const std::string& w, std::string& s) {
    return base::decodeString(e, w, s);
  });
}

// Each builder pairs a member name with a decoder writing into a field by reference, for
// base::decodeObject to match against the object's members.
base::JsonField text(std::string_view name, std::string& out) {
  return {name, [&out](const base::Json& v, const std::string& w) { return base::decodeString(v, w, out); }};
}
base::JsonField flag(std::string_view name, bool& out) {
  return {name, [&out](const base::Json& v, const std::string& w) { return base::decodeBool(v, w, out); }};
}
base::JsonField count(std::string_view name, int64_t& out) {
  return {name, [&out](const base::Json& v, const std::string& w) { return base::decodeInt(v, w, out); }};
}
base::JsonField time(std::string_view name, base::Time& out) {
  return {name, [&out](const base::Json& v, const std::string& w) { return decodeTime(v, w, out); }};
}
base::JsonField optTime(std::string_view name, std::optional<base::Time>& out) {
  return {name, [&out](const base::Json& v, const std::string& w) { return decodeOptTime(v, w, out); }};
}
// A member that names one of a closed set, as its parse function reads it; any other text is
// refused, so a record never holds a value the code has no case for.
template <class E>
base::JsonField oneOf(std::string_view name, E& out, std::optional<E> (*parse)(std::string_view)) {
  return {name, [&out, parse](const base::Json& v, const std::string& w) -> base::Status {
            // A null leaves the field as it was.
            if (v.is_null()) return {};
            std::string text;
            if (auto s = base::decodeString(v, w, text); !s) return s;
            std::optional<E> e = parse(text);
            // For example, a role of "admin" or "Owner" fails here, and the message names the
            // value and the member's path.
            if (!e) return base::fail(fmt::format("json: unknown value {} for field {}", base::quote(text), w));
            out = *e;
            return {};
          }};
}
base::JsonField strings(std::string_view name, std::vector<std::string>& out) {
  return {name, [&out](const base::Json& v, const std::string& w) { return decodeStrings(v, w, out); }};
}

// A list of records; `present` tells whether the file held one (null and a missing member
// don't count, so they are written back as null).
template <class T>
base::JsonField records(std::string_view name, std::vector<T>& out, bool& present) {
  return {name, [&out, &present](const base::Json& v, const std::string& w) -> base::Status {
            if (auto s = base::decodeList<T>(v, w, out, T::decode); !s) return s;
            // present is set only after the list has decoded, and only for a non-null value. So []
            // counts as present and null does not.
            present = !v.is_null();
            return {};
          }};
}

template <class T>
base::Json recordList(const std::vector<T>& items, bool present) {
  // Example: "guests": [] decodes to an empty list with present true and is written back as [].
  // "guests": null is written back as null.
  if (items.empty() && !present) return nullptr;
  base::Json out = base::Json::array();
  for (const auto& it : items) out.push_back(it.toJSON());
  return out;
}

}  // namespace

namespace {
constexpr auto kInviteStateTexts = base::enumTexts<inviteState>({
    {inviteState::sent, "sent"},
    {inviteState::claimed, "claimed"},
    {inviteState::canceled, "canceled"},
    {inviteState::expired, "expired"},
});
}  // namespace

std::string_view inviteStateText(inviteState s) { return kInviteStateTexts.text(s); }
std::optional<inviteState> parseInviteState(std::string_view text) { return kInviteStateTexts.parse(text); }

// Rounds Expires − Created to the nearest hour. Trace for −1h30m: r is −30m, then 30m; down is
// −1h; r+r equals an hour, so the result is −1h − 1h = −2h. 23h29m gives 23h and 23h30m gives 24h.
std::chrono::nanoseconds Invite::lifetime() const {
  constexpr std::chrono::nanoseconds hour = std::chrono::hours(1);
  const std::chrono::nanoseconds d = Expires - Created;
  auto r = d % hour;
  // C++'s % keeps the sign of d, so r is made non-negative before it is compared with half an
  // hour.
  if (r < r.zero()) r = -r;
  const auto down = d - d % hour;  // towards zero
  if (r + r < hour) return down;
  // Halfway and beyond go away from zero, saturating as Go's Duration.Round does.
  if (d >= d.zero())
    return down > std::chrono::nanoseconds::max() - hour ? std::chrono::nanoseconds::max() : down + hour;
  return down < std::chrono::nanoseconds::min() + hour ? std::chrono::nanoseconds::min() : down - hour;
}

base::Json Invite::toJSON() const {
  base::Json j = base::Json::object();
  // The identifying members and both times are always written, zero times included. The key, the
  // flags, the claim and the devices are written only when set, so an unclaimed invite has no
  // claimedBy or claimedAt.
  j["id"] = ID;
  j["to"] = To;
  j["person"] = Person;
  j["app"] = App;
  j["state"] = inviteStateText(State);
  j["requestedBy"] = RequestedBy;
  j["created"] = timeText(Created);
  j["expires"] = timeText(Expires);
  if (!KeyID.empty()) j["keyId"] = KeyID;
  if (!KeyHash.empty()) j["keyHash"] = KeyHash;
  if (Review) j["review"] = true;
  if (Reusable) j["reusable"] = true;
  if (!ClaimedBy.empty()) j["claimedBy"] = ClaimedBy;
  if (ClaimedAt) j["claimedAt"] = timeText(*ClaimedAt);
  if (!Devices.empty()) j["devices"] = Devices;
  return j;
}

// state must be one of the four texts in kInviteStateTexts, spelled exactly. A null state leaves
// out.State as it was.
base::Status Invite::decode(const base::Json& v, const std::string& where, Invite& out) {
  return base::decodeObject(
      v, "Invite", where,
      {text("id", out.ID), text("to", out.To), text("person", out.Person), text("app", out.App),
       oneOf("state", out.State, parseInviteState), text("requestedBy", out.RequestedBy), time("created", out.Created),
       time("expires", out.Expires), text("keyId", out.KeyID), text("keyHash", out.KeyHash), flag("review", out.Review),
       flag("reusable", out.Reusable), text("claimedBy", out.ClaimedBy), optTime("claimedAt", out.ClaimedAt),
       strings("devices", out.Devices)});
}

base::Json Guest::toJSON() const {
  base::Json j = base::Json::object();
  j["deviceId"] = DeviceID;
  j["person"] = Person;
  j["name"] = Name;
  j["app"] = App;
  j["deviceName"] = DeviceName;
  j["inviteId"] = InviteID;
  j["claimedAt"] = timeText(ClaimedAt);
  if (RemovedAt) j["removedAt"] = timeText(*RemovedAt);
  if (!RemovedWhy.empty()) j["removedWhy"] = RemovedWhy;
  if (DeviceGone) j["deviceGone"] = true;
  if (!LastOpened.empty()) j["lastOpened"] = LastOpened;
  return j;
}

base::Status Guest::decode(const base::Json& v, const std::string& where, Guest& out) {
  return base::decodeObject(
      v, "Guest", where,
      {text("deviceId", out.DeviceID), text("person", out.Person), text("name", out.Name), text("app", out.App),
       text("deviceName", out.DeviceName), text("inviteId", out.InviteID), time("claimedAt", out.ClaimedAt),
       optTime("removedAt", out.RemovedAt), text("removedWhy", out.RemovedWhy), flag("deviceGone", out.DeviceGone),
       text("lastOpened", out.LastOpened)});
}

base::Json Feedback::toJSON() const {
  base::Json j = base::Json::object();
  j["id"] = ID;
  j["at"] = timeText(At);
  j["app"] = App;
  j["from"] = From;
  j["role"] = roleText(Role);
  j["userId"] = UserID;
  j["device"] = Device;
  // pageUrl is left out when empty, but note is always written, even as "".
  if (!PageURL.empty()) j["pageUrl"] = PageURL;
  j["note"] = Note;
  if (!Screenshot.empty()) j["screenshot"] = Screenshot;
  if (ScreenshotBytes != 0) j["screenshotBytes"] = ScreenshotBytes;
  return j;
}

// role must parse exactly. One feedback item with any other text fails the feedback list, and
// through sharingState::decode the whole file.
base::Status Feedback::decode(const base::Json& v, const std::string& where, Feedback& out) {
  return base::decodeObject(v, "Feedback", where,
                            {text("id", out.ID), time("at", out.At), text("app", out.App), text("from", out.From),
                             oneOf("role", out.Role, parseRole), text("userId", out.UserID), text("device", out.Device),
                             text("pageUrl", out.PageURL), text("note", out.Note), text("screenshot", out.Screenshot),
                             count("screenshotBytes", out.ScreenshotBytes)});
}

// Each adder also sets the matching has flag, so that list is written as an array from then on,
// even if it is later emptied.
void sharingState::addInvite(Invite inv) {
  Invites.push_back(std::move(inv));
  hasInvites = true;
}
void sharingState::addGuest(Guest g) {
  Guests.push_back(std::move(g));
  hasGuests = true;
}
void sharingState::addFeedback(Feedback f) {
  FeedbackItems.push_back(std::move(f));
  hasFeedback = true;
}

base::Json sharingState::toJSON() const {
  base::Json j = base::Json::object();
  j["invites"] = recordList(Invites, hasInvites);
  j["guests"] = recordList(Guests, hasGuests);
  j["feedback"] = recordList(FeedbackItems, hasFeedback);
  if (!OpenedSince.isZero()) j["openedSince"] = timeText(OpenedSince);
  return j;
}

base::Result<sharingState> sharingState::decode(const base::Json& v) {
  sharingState st;
  auto s =
      base::decodeObject(v, "sharingState", "",
                         {records("invites", st.Invites, st.hasInvites), records("guests", st.Guests, st.hasGuests),
                          records("feedback", st.FeedbackItems, st.hasFeedback), time("openedSince", st.OpenedSince)});
  if (!s) return base::fail(s.error());
  return st;
}

// Maps each person to a display name. Active guests give their Name first, then open invites give
// their To, so for a person with both the invite's To wins. Among several records, the last in
// list order wins.
std::map<std::string, std::string> sharingState::people() const {
  std::map<std::string, std::string> out;
  for (const auto& g : Guests)
    if (g.active()) out[g.Person] = g.Name;
  for (const auto& inv : Invites)
    if (inv.open()) out[inv.Person] = inv.To;
  return out;
}

// Returns the first active record for the pair. The pointer points into Guests, so addGuest or any
// other change to the vector can leave it dangling.
const Guest* sharingState::activeGuest(const std::string& deviceID, const std::string& app) const {
  for (const auto& g : Guests)
    if (g.active() && g.DeviceID == deviceID && g.App == app) return &g;
  return nullptr;
}

Guest* sharingState::activeGuest(const std::string& deviceID, const std::string& app) {
  // The const_cast only gives back the constness this non-const call started with.
  return const_cast<Guest*>(std::as_const(*this).activeGuest(deviceID, app));
}

// Returns the Person of the first active record for the device, at any app. No such record gives
// "".
std::string sharingState::personOfDevice(const std::string& deviceID) const {
  for (const auto& g : Guests)
    if (g.active() && g.DeviceID == deviceID) return g.Person;
  return "";
}

// True only when the device has at least one record at the app and none of them is active. Removed
// plus active gives false, only removed gives true, and no records gives false.
bool sharingState::removedFrom(const std::string& deviceID, const std::string& app) const {
  bool any = false;
  for (const auto& g : Guests) {
    if (g.DeviceID != deviceID || g.App != app) continue;
    if (g.active()) return false;
    any = true;
  }
  return any;
}

const Invite* sharingState::inviteByKey(const std::string& keyHash) const {
  // Invites with no stored hash are skipped, so an empty keyHash finds nothing.
  for (const auto& inv : Invites)
    if (!inv.KeyHash.empty() && inv.KeyHash == keyHash) return &inv;
  return nullptr;
}

Invite* sharingState::inviteByKey(const std::string& keyHash) {
  return const_cast<Invite*>(std::as_const(*this).inviteByKey(keyHash));
}

// Returns the device IDs of every guest record made from the invite, active or removed, each
// listed once in first-seen order.
std::vector<std::string> sharingState::claimants(const std::string& inviteID) const {
  std::vector<std::string> out;
  for (const auto& g : Guests)
    if (g.InviteID == inviteID && std::find(out.begin(), out.end(), g.DeviceID) == out.end()) out.push_back(g.DeviceID);
  return out;
}

// Returns the SHA-256 digest as lowercase hex, two characters per byte: 64 characters for its 32
// bytes.
std::string hashKey(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 of memory can't fail short of the library being unusable.
  EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// saveOpened calls this with mu_ held. On failure dirty_ is set, so a later saveOpened tries
// again. On success both flags clear, and the files queued in doomed_ are removed only once the
// written record no longer names them.
base::Status sharing::save() {
  if (auto s = jsonfile::Save(path_, st_.toJSON()); !s) {
    dirty_ = true;
    return s;
  }
  opened_ = false;
  dirty_ = false;
  // The saved record names them no more: one that stays is only disk space.
  for (const auto& f : doomed_) (void)jsonfile::Remove(f);
  doomed_.clear();
  return {};
}

std::string sharing::syncError() const {
  base::MutexLock lock(mu_);
  return sync_.syncErr;
}

// Returns whether the text changed. Setting the same text again returns false, so a caller can act
// only on a new error.
bool sharing::setSyncError(const std::string& text) {
  base::MutexLock lock(mu_);
  if (sync_.syncErr == text) return false;
  sync_.syncErr = text;
  return true;
}

bool sharing::opened() const {
  base::MutexLock lock(mu_);
  return opened_;
}

bool sharing::dirty() const {
  base::MutexLock lock(mu_);
  return dirty_;
}

// A missing file is a fresh empty state. Any other read error passes through unchanged.
// Unparseable JSON, or a record that fails to decode, becomes a "damaged" error naming the path.
base::Result<sharingState> loadSharingState(const std::string& path) {
  auto data = jsonfile::ReadFile(path);
  if (!data) {
    if (base::isNotExist(data.error())) return sharingState{};
    return base::fail(data.error());
  }
  auto damaged = [&](const base::Error& e) {
    return base::fail(fmt::format("{} is damaged ({}); fix or move it aside, then restart", path, e.message()));
  };
  auto parsed = base::parseJSON(*data);
  if (!parsed) return damaged(parsed.error());
  auto st = sharingState::decode(*parsed);
  if (!st) return damaged(st.error());
  return std::move(*st);
}

base::Result<std::shared_ptr<sharing>> openSharing(const std::string& stateDir) {
  std::string path = base::joinPath({stateDir, "sharing.json"});
  auto state = loadSharingState(path);
  if (!state) return base::fail(state.error());
  bool opened = false;
  // A state whose openedSince is zero takes the current time.
  if (state->OpenedSince.isZero()) {
    state->OpenedSince = base::Time::now();
    // Without guests the new time waits for the next save of any other change.
    opened = !state->Guests.empty();
  }
  return std::shared_ptr<sharing>(new sharing(std::move(path), std::move(*state), opened));
}

std::optional<Guest> guestFor(sharing& sh, const std::string& deviceID, const std::string& slug) {
  // The guest is copied under the holder's lock, so the caller keeps a snapshot that later changes
  // don't reach.
  return sh.withState([&](const sharingState& st) -> std::optional<Guest> {
    const Guest* g = st.activeGuest(deviceID, slug);
    if (g == nullptr) return std::nullopt;
    return *g;
  });
}

void noteOpened(sharing& sh, const std::string& deviceID, const std::string& slug, base::Time t) {
  // The day comes from local time, so the recorded day follows the machine's time zone. It is
  // worked out before the lock is taken.
  const std::string day = base::formatDay(t.local());
  // Changes st_ directly under mu_ and saves nothing. opened_ leaves the write to saveOpened.
  base::MutexLock lock(sh.mu_);
  Guest* g = sh.st_.activeGuest(deviceID, slug);
  if (g == nullptr) return;
  // Days sort as text; an empty one sorts first. A clock set back changes nothing.
  if (g->LastOpened >= day) return;
  g->LastOpened = day;
  sh.opened_ = true;
}

base::Status saveOpened(sharing& sh) {
  base::MutexLock lock(sh.mu_);
  // There is nothing to write when no open was noted and no earlier save failed. dirty_ makes a
  // failed save get retried here.
  if (!sh.opened_ && !sh.dirty_) return {};
  return sh.save();
}

}  // namespace connector
