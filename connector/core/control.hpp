#pragma once
// The control socket: every command reaches the running daemon through "zantrobel.sock" in the
// state directory, one JSON request and one JSON reply per connection.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace httpx {
class Conn;
}

namespace connector {

struct controlRequest {
  std::string Cmd;
  std::string Slug;
  std::string To;  // always written, also when empty
  std::string Person;
  bool Existing = false;
  std::string ID;
  std::string App;
  bool Review = false;
  std::string Index;  // bytes, carried as base64
  std::string Sig;

  base::Json toJSON() const;
  static base::Result<controlRequest> fromJSON(const base::Json& v);
};

struct controlReply {
  bool OK = false;
  std::string Error;
  int64_t PID = 0;
  std::string Version;
  bool Dev = false;
  std::vector<base::Json> Apps;  // node statuses, sorted by slug
  std::map<std::string, std::string> Certs;
  std::optional<base::Json> Share, Invite, Guests, Revoke;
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
callResult callDaemonWith(const std::string& stateDir, std::chrono::milliseconds timeout, const controlRequest& req);
callResult callDaemon(const std::string& stateDir, const std::string& cmd, std::chrono::milliseconds timeout);

}  // namespace connector
