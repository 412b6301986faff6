#include "connector/core/wire.hpp"

#include <algorithm>

#include "internal/base/jsonscan.hpp"

namespace connector {

namespace {

// How a view writes one member of a record.
enum class member {
  text,      // always written; "" when the record lacks it
  flag,      // always written; false when the record lacks it
  time,      // always written; Go's zero time when the record lacks it
  optText,   // left out when absent or ""
  optFlag,   // left out when absent or false
  optTime,   // left out when unset (absent or null)
  optCount,  // left out when absent or 0
  list,      // always written; null when the record has no list
};

struct field {
  const char* key;
  member kind;
};

constexpr field kGuestFields[] = {
    {"deviceId", member::text},      {"person", member::text},        {"name", member::text},
    {"app", member::text},           {"deviceName", member::text},    {"inviteId", member::text},
    {"claimedAt", member::time},     {"removedAt", member::optTime},  {"removedWhy", member::optText},
    {"deviceGone", member::optFlag}, {"lastOpened", member::optText},
};

// "keyId", "keyHash", "reusable" and "devices" are not here, so they never reach a client.
constexpr field kInviteFields[] = {
    {"id", member::text},           {"to", member::text},           {"person", member::text},
    {"app", member::text},          {"state", member::text},        {"requestedBy", member::text},
    {"created", member::time},      {"expires", member::time},      {"review", member::optFlag},
    {"claimedBy", member::optText}, {"claimedAt", member::optTime},
};

// "user", "addresses", "advertisedRoutes" and "enabledRoutes" stay out.
constexpr field kDeviceFields[] = {
    {"id", member::text},         {"nodeId", member::text},  {"name", member::text}, {"hostname", member::text},
    {"authorized", member::flag}, {"created", member::text}, {"os", member::text},   {"tags", member::list},
};

constexpr field kFeedbackFields[] = {
    {"id", member::text},
    {"at", member::time},
    {"app", member::text},
    {"from", member::text},
    {"role", member::text},
    {"userId", member::text},
    {"device", member::text},
    {"pageUrl", member::optText},
    {"note", member::text},
    {"screenshot", member::optText},
    {"screenshotBytes", member::optCount},
};

const base::Json* find(const base::Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

bool isEmpty(const base::Json& v, member kind) {
  switch (kind) {
    case member::optText:
      return v.is_string() && v.get_ref<const std::string&>().empty();
    case member::optFlag:
      return v.is_boolean() && !v.get<bool>();
    case member::optCount:
      return v.is_number() && v == 0;
    default:
      return false;
  }
}

// Copies the listed members, in the listed order; anything else in the record is left behind.
template <size_t N>
base::Json project(const base::Json& record, const field (&fields)[N]) {
  base::Json out = base::Json::object();
  for (const auto& f : fields) {
    const base::Json* v = find(record, f.key);
    switch (f.kind) {
      case member::text:
        out[f.key] = v ? *v : base::Json("");
        break;
      case member::flag:
        out[f.key] = v ? *v : base::Json(false);
        break;
      case member::time:
        out[f.key] = v ? *v : base::Json(base::formatRFC3339Nano(base::Time()));
        break;
      case member::list:
        out[f.key] = v ? *v : base::Json(nullptr);
        break;
      case member::optText:
      case member::optFlag:
      case member::optTime:
      case member::optCount:
        if (v && !isEmpty(*v, f.kind)) out[f.key] = *v;
        break;
    }
  }
  return out;
}

base::Json viewAll(const std::vector<base::Json>& records, base::Json (*view)(const base::Json&)) {
  base::Json out = base::Json::array();
  for (const auto& r : records) out.push_back(view(r));
  return out;
}

base::Json strings(const std::vector<std::string>& list) {
  base::Json out = base::Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

base::Json errorView::toJSON() const {
  base::Json out = base::Json::object();
  out["error"] = Error;
  out["code"] = Code;
  return out;
}

void writeJSON(httpx::ResponseWriter& w, int status, const base::Json& value) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  (void)w.write(base::encodeCompact(value) + "\n");  // a client that hung up needs no answer
}

void writeError(httpx::ResponseWriter& w, int status, std::string_view code, std::string_view msg) {
  w.header().set(kErrorHeader, code);
  writeJSON(w, status, errorView{std::string(msg), std::string(code)}.toJSON());
}

void textError(httpx::ResponseWriter& w, int status, std::string_view code, std::string_view msg) {
  w.header().set(kErrorHeader, code);
  // A length set for the answer that was planned would not match this body.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(msg);
  body += '\n';
  (void)w.write(body);  // a client that hung up needs no answer
}

base::Json guestView(const base::Json& guest) { return project(guest, kGuestFields); }

base::Json inviteView(const base::Json& invite) { return project(invite, kInviteFields); }

base::Json deviceView(const base::Json& device) { return project(device, kDeviceFields); }

base::Json feedbackView(const base::Json& feedback) { return project(feedback, kFeedbackFields); }

base::Json taggedDevices::toJSON() const {
  base::Json out = base::Json::object();
  out["apps"] = apps;
  out["guests"] = guests;
  out["tailnet"] = tailnet;
  return out;
}

base::Json guestList::view() const {
  base::Json out = base::Json::object();
  out["guests"] = viewAll(Guests, guestView);
  out["invites"] = viewAll(Invites, inviteView);
  out["unclaimed"] = viewAll(Unclaimed, deviceView);
  if (!OpenedSince.isZero()) out["openedSince"] = base::formatRFC3339Nano(OpenedSince);
  if (Tagged) out["taggedDevices"] = Tagged->toJSON();
  if (!LastSync.isZero()) out["lastSync"] = base::formatRFC3339Nano(LastSync);
  if (!SyncError.empty()) out["syncError"] = SyncError;
  return out;
}

base::Json revokeResult::view() const {
  base::Json out = base::Json::object();
  out["removed"] = viewAll(Removed, guestView);
  out["deletedDevices"] = strings(Deleted);
  if (!Retagged.empty()) out["retaggedDevices"] = strings(Retagged);
  if (!Canceled.empty()) out["canceledInvites"] = viewAll(Canceled, inviteView);
  if (!Errors.empty()) out["errors"] = strings(Errors);
  return out;
}

base::Result<std::string> readFirstValue(httpx::Request& r, size_t cap) {
  std::string body;
  base::JsonValueScanner scan;
  size_t end = 0;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto n = r.readBody(chunk.data(), chunk.size());
    if (!n) return base::fail(n.error());
    if (*n == 0) {
      end = scan.feed({}, true);
      break;
    }
    const size_t take = std::min(*n, cap - body.size());
    body.append(chunk.data(), take);
    end = scan.feed(std::string_view(chunk.data(), take), false);
    if (end != 0) break;
    if (take < *n) return base::fail(httpx::errBodyTooLarge());
  }
  if (end == 0 || end == std::string::npos) return base::fail("the body isn't a JSON value");
  body.resize(end);
  return body;
}

}  // namespace connector
