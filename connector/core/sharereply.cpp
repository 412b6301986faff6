/*
 * Converts the share, guests and revoke replies between their typed records and JSON. The writers
 * leave out empty members or write them as null. The decoders hand each member to a small decoder
 * built by the helpers below, through base::decodeObject, and a member of the wrong type fails the
 * whole decode.
 */
#include "connector/core/sharereply.hpp"

#include "internal/base/time.hpp"

namespace connector {

namespace {

// Each helper returns a member decoder that writes into a field captured by reference. The field
// must outlive the decodeObject call; here the fields belong to the decode functions' local
// records.
auto text(std::string& out) {
  return [&out](const base::Json& x, const std::string& w) { return base::decodeString(x, w, out); };
}
auto strings(std::vector<std::string>& out) {
  return [&out](const base::Json& x, const std::string& w) {
    return base::decodeList<std::string>(x, w, out, base::decodeString);
  };
}
auto rawList(std::vector<base::Json>& out) {
  return [&out](const base::Json& v, const std::string& where) {
    // Each element is copied as it is, so entries of any shape are accepted inside the list.
    return base::decodeList<base::Json>(v, where, out, [](const base::Json& e, const std::string&, base::Json& o) {
      o = e;
      return base::Status{};
    });
  };
}
// An empty text is the zero time, as the writer leaves an unset one out.
auto when(base::Time& out) {
  // A non-string fails in decodeString. A non-empty text that isn't RFC 3339 fails with the
  // parser's error and leaves out unchanged.
  return [&out](const base::Json& v, const std::string& where) -> base::Status {
    std::string s;
    if (auto st = base::decodeString(v, where, s); !st) return st;
    if (s.empty()) return {};
    auto t = base::parseRFC3339(s);
    if (!t) return base::fail(t.error());
    out = *t;
    return {};
  };
}

base::Json list(const std::vector<base::Json>& items) {
  base::Json out = base::Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// An empty list becomes null instead of [], which the revoke decoder reads back as empty.
base::Json stringsOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return base::Json(items);
}

}  // namespace

base::Json shareResult::toJSON() const {
  base::Json j = base::Json::object();
  j["invite"] = invite.toJSON();
  // The invite is always written, and each other member only when non-empty. A result with nothing
  // but an invite encodes as {"invite": {...}}.
  if (!Link.empty()) j["link"] = Link;
  if (!AppLink.empty()) j["appLink"] = AppLink;
  if (!AppName.empty()) j["appName"] = AppName;
  if (!Owner.empty()) j["owner"] = Owner;
  if (!Devices.empty()) j["devices"] = Devices;
  if (!TagErrors.empty()) j["tagErrors"] = TagErrors;
  if (!Message.empty()) j["message"] = Message;
  return j;
}

base::Result<shareResult> decodeShareResult(const base::Json& v) {
  shareResult r;
  // The invite member goes through Invite::decode, so its state and times are checked as strictly
  // as in the sharing file.
  auto s = base::decodeObject(
      v, "shareResult", "share",
      {{"invite", [&](const base::Json& x, const std::string& w) { return Invite::decode(x, w, r.invite); }},
       {"link", text(r.Link)},
       {"appLink", text(r.AppLink)},
       {"appName", text(r.AppName)},
       {"owner", text(r.Owner)},
       {"devices", strings(r.Devices)},
       {"tagErrors", strings(r.TagErrors)},
       {"message", text(r.Message)}});
  if (!s) return base::fail(s.error());
  return r;
}

base::Json guestListJSON(const guestList& l) {
  base::Json out = base::Json::object();
  // The three lists are always arrays here, even when empty, unlike revokeJSON's null.
  out["guests"] = list(l.Guests);
  out["invites"] = list(l.Invites);
  out["unclaimed"] = list(l.Unclaimed);
  // Zero times are left out. On decode an absent member leaves the field at zero, and an empty
  // text also gives zero through when().
  if (!l.OpenedSince.isZero()) out["openedSince"] = base::formatRFC3339Nano(l.OpenedSince);
  // taggedDevices is written only when Tagged holds a value. A null read back leaves Tagged empty,
  // so the optional survives the round trip.
  if (l.Tagged) out["taggedDevices"] = l.Tagged->toJSON();
  if (!l.LastSync.isZero()) out["lastSync"] = base::formatRFC3339Nano(l.LastSync);
  if (!l.SyncError.empty()) out["syncError"] = l.SyncError;
  return out;
}

base::Result<guestList> decodeGuestList(const base::Json& v) {
  guestList l;
  auto s = base::decodeObject(
      v, "guestList", "guests",
      {{"guests", rawList(l.Guests)},
       {"invites", rawList(l.Invites)},
       {"unclaimed", rawList(l.Unclaimed)},
       {"openedSince", when(l.OpenedSince)},
       {"taggedDevices",
        [&](const base::Json& x, const std::string& w) -> base::Status {
          // Null means no counts. Any other value must be an object whose apps, guests and tailnet
          // members are integers.
          if (x.is_null()) return {};
          taggedDevices t;
          auto st = base::decodeObject(
              x, "taggedDevices", w,
              {{"apps", [&](const base::Json& y, const std::string& wy) { return base::decodeInt(y, wy, t.apps); }},
               {"guests", [&](const base::Json& y, const std::string& wy) { return base::decodeInt(y, wy, t.guests); }},
               {"tailnet",
                [&](const base::Json& y, const std::string& wy) { return base::decodeInt(y, wy, t.tailnet); }}});
          if (!st) return st;
          // Tagged is set only after all three counts have decoded.
          l.Tagged = t;
          return {};
        }},
       {"lastSync", when(l.LastSync)},
       {"syncError", text(l.SyncError)}});
  if (!s) return base::fail(s.error());
  return l;
}

base::Json revokeJSON(const revokeResult& r) {
  base::Json out = base::Json::object();
  // Removed and Deleted become null when empty, while retagged, canceled and errors are left out
  // altogether. The decoder takes either absence as an empty list.
  out["removed"] = r.Removed.empty() ? base::Json(nullptr) : list(r.Removed);
  out["deletedDevices"] = stringsOrNull(r.Deleted);
  if (!r.Retagged.empty()) out["retaggedDevices"] = r.Retagged;
  if (!r.Canceled.empty()) out["canceledInvites"] = list(r.Canceled);
  if (!r.Errors.empty()) out["errors"] = r.Errors;
  return out;
}

base::Result<revokeResult> decodeRevokeResult(const base::Json& v) {
  revokeResult r;
  auto s = base::decodeObject(v, "revokeResult", "revoke",
                              {{"removed", rawList(r.Removed)},
                               {"deletedDevices", strings(r.Deleted)},
                               {"retaggedDevices", strings(r.Retagged)},
                               {"canceledInvites", rawList(r.Canceled)},
                               {"errors", strings(r.Errors)}});
  if (!s) return base::fail(s.error());
  return r;
}

}  // namespace connector
