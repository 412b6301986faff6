/*
 * Carries the control protocol between a command and the daemon: each request record encodes its
 * members into a JSON object and decodes them back from the whole request, and controlReply does
 * the same for the answer. exchange dials the socket in the state directory, writes one compact
 * request ending in a newline, reads one JSON value back with readValue under the same deadline,
 * and decodes it as a controlReply. The small helpers in the anonymous namespace build the
 * per-member decoders that base::decodeObject calls for each member it finds.
 */
#include "connector/core/control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/base64.hpp"
#include "internal/base/jsonscan.hpp"
#include "internal/base/path.hpp"
#include "internal/httpx/conn.hpp"

namespace connector {

using base::Json;

const base::Error& errDaemonDown() {
  // Built on the first call and never freed, so every caller gets the same object and the
  // reference stays valid until the process ends, exit included.
  static const base::Error& e = *new base::Error("the Zantrobel connector isn't running");
  return e;
}

std::string socketPath(const std::string& stateDir) { return base::joinPath({stateDir, "zantrobel.sock"}); }

namespace {
// Reads a text member, then base64-decodes it into out; out is left unchanged when either step
// fails.
base::Status decodeBytes(const Json& v, const std::string& where, std::string& out) {
  std::string text;
  if (auto s = base::decodeString(v, where, text); !s) return s;
  auto bytes = base::base64Decode(text);
  if (!bytes) return base::fail(bytes.error());
  out = std::move(*bytes);
  return {};
}

// Returns a member decoder that writes through a reference to out, so out must outlive the
// decodeObject call that uses it; flag below works the same way.
auto str(std::string& out) {
  return [&out](const Json& v, const std::string& w) { return base::decodeString(v, w, out); };
}
auto flag(bool& out) {
  return [&out](const Json& v, const std::string& w) { return base::decodeBool(v, w, out); };
}
// A member a decode of its own reads; a null leaves it out.
template <class T>
auto typed(std::optional<T>& out, base::Result<T> (*decode)(const Json&)) {
  // The member's path is not used here, because decode takes only the value; its error is passed
  // on as it is.
  return [&out, decode](const Json& v, const std::string&) -> base::Status {
    if (v.is_null()) return {};
    auto r = decode(v);
    if (!r) return base::fail(r.error());
    out = std::move(*r);
    return {};
  };
}
// Fills out from a JSON object, key by key, leaving it untouched for null and failing with the
// given type name for any other non-object. Text maps check each entry as a string, with a path
// such as "certs.web"; any other T stores the entry's JSON unchanged. A key already in out is
// overwritten.
template <class T>
auto jsonMap(std::map<std::string, T>& out, std::string_view type) {
  return [&out, type](const Json& v, const std::string& w) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::fail(base::jsonTypeError(v, w, type));
    for (const auto& [k, e] : v.items()) {
      if constexpr (std::is_same_v<T, std::string>) {
        std::string s;
        if (auto st = base::decodeString(e, base::joinWhere(w, k), s); !st) return st;
        out[k] = s;
      } else {
        out[k] = e;
      }
    }
    return {};
  };
}
}  // namespace

// Every request names its type as the one flat record the protocol had, for messages that stay
// the same whichever record reads them.
constexpr std::string_view kRequestType = "controlRequest";

// An empty member list still checks that the request is an object; members such as "cmd" are
// ignored.
base::Status noMembers::decode(const Json& v, noMembers&) { return base::decodeObject(v, kRequestType, "", {}); }

void slugMember::encode(Json& j) const {
  if (!Slug.empty()) j["slug"] = Slug;
}
base::Status slugMember::decode(const Json& v, slugMember& out) {
  return base::decodeObject(v, kRequestType, "", {{"slug", str(out.Slug)}});
}

// "to" is written even when empty; the other members are left out when empty or false.
void shareRequest::encode(Json& j) const {
  if (!Slug.empty()) j["slug"] = Slug;
  j["to"] = To;
  if (!Person.empty()) j["person"] = Person;
  if (Existing) j["existing"] = true;
  if (Review) j["review"] = true;
}
base::Status shareRequest::decode(const Json& v, shareRequest& out) {
  return base::decodeObject(v, kRequestType, "",
                            {
                                {"slug", str(out.Slug)},
                                {"to", str(out.To)},
                                {"person", str(out.Person)},
                                {"existing", flag(out.Existing)},
                                {"review", flag(out.Review)},
                            });
}

void shareCancelRequest::encode(Json& j) const {
  if (!ID.empty()) j["id"] = ID;
}
base::Status shareCancelRequest::decode(const Json& v, shareCancelRequest& out) {
  return base::decodeObject(v, kRequestType, "", {{"id", str(out.ID)}});
}

void revokeRequest::encode(Json& j) const {
  if (!Person.empty()) j["person"] = Person;
  if (!ID.empty()) j["id"] = ID;
  if (!App.empty()) j["app"] = App;
}
base::Status revokeRequest::decode(const Json& v, revokeRequest& out) {
  return base::decodeObject(v, kRequestType, "",
                            {{"person", str(out.Person)}, {"id", str(out.ID)}, {"app", str(out.App)}});
}

void updateNowRequest::encode(Json& j) const {
  // Both byte fields go on the wire as base64 text and come back through decodeBytes.
  if (!Index.empty()) j["index"] = base::base64Encode(Index);
  if (!Sig.empty()) j["sig"] = base::base64Encode(Sig);
}
base::Status updateNowRequest::decode(const Json& v, updateNowRequest& out) {
  return base::decodeObject(
      v, kRequestType, "",
      {
          {"index", [&](const Json& x, const std::string& w) { return decodeBytes(x, w, out.Index); }},
          {"sig", [&](const Json& x, const std::string& w) { return decodeBytes(x, w, out.Sig); }},
      });
}

// Puts "cmd" first, then "slug" if given, then "to" (an empty string when the record has none),
// then every other member. For example, share-cancel with ID "x" gives
// {"cmd":"share-cancel","to":"","id":"x"}.
Json requestJSON(std::string_view cmd, const Json& members) {
  Json j = Json::object();
  j["cmd"] = cmd;
  if (auto it = members.find("slug"); it != members.end()) j["slug"] = *it;
  auto to = members.find("to");
  j["to"] = to != members.end() ? *to : Json("");
  for (const auto& [k, v] : members.items())
    if (k != "slug" && k != "to") j[k] = v;
  return j;
}

// Only "cmd" is checked now; the whole object is kept in JSON so that as<R>() can decode the
// command's own record once Cmd picks it.
base::Result<controlRequest> controlRequest::fromJSON(const Json& v) {
  controlRequest r;
  if (auto s = base::decodeObject(v, kRequestType, "", {{"cmd", str(r.Cmd)}}); !s) return base::fail(s.error());
  r.JSON = v;
  return r;
}

Json controlReply::toJSON() const {
  Json j = Json::object();
  j["ok"] = OK;
  if (!Error.empty()) j["error"] = Error;
  // A zero PID, like empty texts and false flags, is left out, and fromJSON's defaults bring it
  // back.
  if (PID != 0) j["pid"] = PID;
  if (!Version.empty()) j["version"] = Version;
  if (Dev) j["dev"] = true;
  if (!Apps.empty()) j["apps"] = Apps;
  if (!Certs.empty()) {
    Json c = Json::object();
    for (const auto& [k, v] : Certs) c[k] = v;
    j["certs"] = c;
  }
  if (Share) j["share"] = Share->toJSON();
  if (Canceled) j["invite"] = Canceled->toJSON();
  if (Guests) j["guests"] = guestListJSON(*Guests);
  if (Revoke) j["revoke"] = revokeJSON(*Revoke);
  if (!Health.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : Health) h[k] = v;
    j["health"] = h;
  }
  if (!Message.empty()) j["message"] = Message;
  if (!SyncError.empty()) j["syncError"] = SyncError;
  // Processes is the one member written even when absent, as null, so a reader can tell "not
  // filled" from an empty map.
  if (Processes) {
    Json p = Json::object();
    for (const auto& [k, v] : *Processes) p[k] = v;
    j["processes"] = p;
  } else {
    j["processes"] = nullptr;
  }
  if (!EnvError.empty()) j["envError"] = EnvError;
  if (!EnvShell.empty()) j["envShell"] = EnvShell;
  if (SelfUpdating) j["selfUpdating"] = true;
  return j;
}

base::Result<controlReply> controlReply::fromJSON(const Json& v) {
  controlReply r;
  std::map<std::string, Json> processes;
  // Set only for a non-null "processes", so both null and a missing member leave r.Processes
  // empty, while {} gives an empty map that is present.
  bool hadProcesses = false;
  auto s =
      base::decodeObject(v, "controlReply", "",
                         {
                             {"ok", flag(r.OK)},
                             {"error", str(r.Error)},
                             {"pid", [&](const Json& x, const std::string& w) { return base::decodeInt(x, w, r.PID); }},
                             {"version", str(r.Version)},
                             {"dev", flag(r.Dev)},
                             {"apps",
                              [&](const Json& x, const std::string& w) {
                                // Each app status is kept as raw JSON, copied element by element.
                                return base::decodeList<Json>(
                                    x, w, r.Apps, [](const Json& e, const std::string&, Json& out) -> base::Status {
                                      out = e;
                                      return {};
                                    });
                              }},
                             {"certs", jsonMap(r.Certs, "map of texts")},
                             {"share", typed(r.Share, decodeShareResult)},
                             {"invite",
                              [&](const Json& x, const std::string& w) -> base::Status {
                                // Invite::decode takes the path and an out parameter rather than
                                // returning a Result, which is why typed isn't used here.
                                if (x.is_null()) return {};
                                Invite inv;
                                if (auto s = Invite::decode(x, w, inv); !s) return s;
                                r.Canceled = std::move(inv);
                                return {};
                              }},
                             {"guests", typed(r.Guests, decodeGuestList)},
                             {"revoke", typed(r.Revoke, decodeRevokeResult)},
                             {"health", jsonMap(r.Health, "map of peer lists")},
                             {"message", str(r.Message)},
                             {"syncError", str(r.SyncError)},
                             {"processes",
                              [&](const Json& x, const std::string& w) -> base::Status {
                                if (x.is_null()) return {};
                                hadProcesses = true;
                                return jsonMap(processes, "map of process statuses")(x, w);
                              }},
                             {"envError", str(r.EnvError)},
                             {"envShell", str(r.EnvShell)},
                             {"selfUpdating", flag(r.SelfUpdating)},
                         });
  if (!s) return base::fail(s.error());
  // Moved in only after the whole object decoded, so a failed decode never leaves a half-filled
  // Processes behind.
  if (hadProcesses) r.Processes = std::move(processes);
  return r;
}

base::Result<base::Json> readValue(httpx::Conn& conn, size_t maxBytes, base::Clock::time_point deadline) {
  std::string buf;
  char chunk[4096];
  base::JsonValueScanner scan;
  for (;;) {
    // A peer that always has more ready never makes a read wait, where the connection's own
    // deadline is checked.
    if (deadline != base::Clock::time_point{} && base::Clock::now() >= deadline) return base::fail(httpx::errTimeout());
    // Each read asks for at most what is left of maxBytes. For example, with maxBytes 10 and 8
    // bytes held it reads 2 at most. Because this check comes first, maxBytes - buf.size() never
    // goes below zero.
    if (buf.size() >= maxBytes) return base::fail(fmt::format("no JSON value within {} bytes", maxBytes));
    auto n = conn.readSome(chunk, std::min(sizeof chunk, maxBytes - buf.size()));
    if (!n) return base::fail(n.error());
    // The scanner is fed each chunk once, before the chunk is appended, with the end-of-stream
    // flag set when the read returned nothing. It answers npos when the stream ended without a
    // value, 0 while the value is still incomplete, or else the offset in everything fed so far
    // just past the value's end.
    const size_t end = scan.feed(std::string_view(chunk, *n), *n == 0);
    buf.append(chunk, *n);
    if (end == std::string::npos) return base::fail(buf.empty() ? "EOF" : "unexpected EOF");
    if (end != 0) return base::parseJSON(std::string_view(buf).substr(0, end));
  }
}

callResult exchange(const std::string& stateDir, std::chrono::milliseconds timeout, const Json& request) {
  // Any dial failure is reported as errDaemonDown, whatever its cause.
  auto conn = httpx::dialUnix(socketPath(stateDir), std::chrono::seconds(1));
  if (!conn) return {std::nullopt, errDaemonDown()};
  httpx::Conn& c = **conn;
  const auto deadline = httpx::Clock::now() + timeout;
  // The same deadline is set on the connection and passed to readValue, so both a blocking read
  // and a peer that keeps sending stop at it.
  c.setDeadline(deadline);
  if (auto s = c.writeAll(base::encodeCompact(request) + "\n"); !s) return {std::nullopt, s.error()};

  auto didntAnswer = [](const base::Error& e) {
    return callResult{std::nullopt, base::wrap("the connector didn't answer", e)};
  };
  // No byte limit applies here; only the deadline ends a reply that never completes.
  auto parsed = readValue(c, std::numeric_limits<size_t>::max(), deadline);
  if (!parsed) return didntAnswer(parsed.error());
  auto reply = controlReply::fromJSON(*parsed);
  if (!reply) return didntAnswer(reply.error());
  if (reply->OK) return {std::move(*reply), std::nullopt};
  // The daemon's error text becomes the error, and the decoded reply is returned along with it.
  base::Error err(reply->Error);
  return {std::move(*reply), err};
}

}  // namespace connector
