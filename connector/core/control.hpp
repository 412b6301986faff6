#pragma once
// The control socket: every command reaches the running daemon through "zantrobel.sock" in the
// state directory, one JSON request and one JSON reply per connection.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/sharereply.hpp"
#include "connector/core/sharingstate.hpp"
#include "connector/core/wire.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace httpx {
class Conn;
}

namespace connector {

// Each command's request record: its name (`cmd`) and its own members. On the wire a request is
// one object, {"cmd": ..., the record's members}, with "to" in every request, empty or not,
// after "slug" and before the other members; a member left empty or false is left out. A
// record's decode reads its members from the whole request, ignoring the others, and fails on a
// member of the wrong type.
struct noMembers {
  void encode(base::Json&) const {}
  static base::Status decode(const base::Json& v, noMembers&);
};
struct statusRequest : noMembers {
  static constexpr std::string_view cmd = "status";
};
struct reloadRequest : noMembers {
  static constexpr std::string_view cmd = "reload";
};
struct syncRequest : noMembers {
  static constexpr std::string_view cmd = "sync";
};
struct guestsRequest : noMembers {
  static constexpr std::string_view cmd = "guests";
};
struct healthRequest : noMembers {
  static constexpr std::string_view cmd = "health";
};

// The commands about one app, by its slug.
struct slugMember {
  std::string Slug;

  void encode(base::Json& j) const;
  static base::Status decode(const base::Json& v, slugMember& out);
};
struct restartRequest : slugMember {
  static constexpr std::string_view cmd = "restart";
};
struct certsRequest : slugMember {  // an empty slug checks every node
  static constexpr std::string_view cmd = "certs";
};
struct makeShareableRequest : slugMember {
  static constexpr std::string_view cmd = "make-shareable";
};

struct shareRequest {
  static constexpr std::string_view cmd = "share";
  std::string Slug;
  std::string To;
  std::string Person;
  bool Existing = false;
  bool Review = false;

  void encode(base::Json& j) const;
  static base::Status decode(const base::Json& v, shareRequest& out);
};

struct shareCancelRequest {
  static constexpr std::string_view cmd = "share-cancel";
  std::string ID;

  void encode(base::Json& j) const;
  static base::Status decode(const base::Json& v, shareCancelRequest& out);
};

// A guest by device ID, or every device of a person when Person is set; App narrows either.
struct revokeRequest {
  static constexpr std::string_view cmd = "revoke";
  std::string Person;
  std::string ID;
  std::string App;

  void encode(base::Json& j) const;
  static base::Status decode(const base::Json& v, revokeRequest& out);
};

struct updateNowRequest {
  static constexpr std::string_view cmd = "update-now";
  std::string Index;  // bytes, carried as base64
  std::string Sig;    // bytes, carried as base64

  void encode(base::Json& j) const;
  static base::Status decode(const base::Json& v, updateNowRequest& out);
};

// The request object of a command: "cmd", then the record's members in the order above.
base::Json requestJSON(std::string_view cmd, const base::Json& members);
template <class R>
base::Json requestJSON(const R& r) {
  base::Json members = base::Json::object();
  r.encode(members);
  return requestJSON(R::cmd, members);
}

// A request as the daemon reads it before it knows the command: an object with a text "cmd"
// (any other value is refused); the command's record is decoded from JSON.
struct controlRequest {
  std::string Cmd;
  base::Json JSON;

  static base::Result<controlRequest> fromJSON(const base::Json& v);
  template <class R>
  base::Result<R> as() const {
    R r;
    if (auto s = R::decode(JSON, r); !s) return base::fail(s.error());
    return r;
  }
};

struct controlReply {
  bool OK = false;
  std::string Error;
  int64_t PID = 0;
  std::string Version;
  bool Dev = false;
  std::vector<base::Json> Apps;  // node statuses, sorted by slug
  std::map<std::string, std::string> Certs;
  std::optional<shareResult> Share;    // share: the invite just made
  std::optional<Invite> Canceled;      // share-cancel: "invite", the invite as it is now
  std::optional<guestList> Guests;     // guests
  std::optional<revokeResult> Revoke;  // revoke
  std::map<std::string, base::Json> Health;
  std::string Message;
  std::string SyncError;
  std::optional<std::map<std::string, base::Json>> Processes;  // null unless filled
  std::string EnvError;
  std::string EnvShell;  // the login shell whose environment the daemon reads, for the fix of EnvError
  bool SelfUpdating = false;

  base::Json toJSON() const;
  static base::Result<controlReply> fromJSON(const base::Json& v);
};

// One JSON value from the connection, without waiting for the writer to close; whatever follows
// it is dropped. Each byte is scanned once. Reading fails once maxBytes came without a whole
// value, and once the deadline (none when zero) has passed, however steadily the peer sends; an
// end of stream gives "EOF" before any byte and "unexpected EOF" after some.
base::Result<base::Json> readValue(httpx::Conn& conn, size_t maxBytes, base::Clock::time_point deadline);

// "the Zantrobel connector isn't running": nothing answers on the socket.
const base::Error& errDaemonDown();

std::string socketPath(const std::string& stateDir);

// One exchange within timeout (1 s of it at most to connect). The reply comes back also when
// the daemon answered "ok": false, together with the error.
struct callResult {
  std::optional<controlReply> reply;
  std::optional<base::Error> err;
};
callResult exchange(const std::string& stateDir, std::chrono::milliseconds timeout, const base::Json& request);
template <class R>
callResult callDaemonWith(const std::string& stateDir, std::chrono::milliseconds timeout, const R& req) {
  return exchange(stateDir, timeout, requestJSON(req));
}

}  // namespace connector
