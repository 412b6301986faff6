#pragma once
// `mcp`: the Model Context Protocol server a coding agent starts as its child, JSON-RPC 2.0 with
// one JSON object per line on standard input and output. It keeps nothing between messages and
// no connection of its own to the daemon: every tool call does the command line's own work.
// Requests are served strictly in turn, and only the line loop writes, so replies never interleave.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connector/core/cli.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

inline constexpr std::string_view mcpProtocolVersion = "2025-06-18";
// A line is read into a buffer of mcpLineStart bytes that grows up to mcpLineMax.
inline constexpr std::size_t mcpLineStart = 64 * 1024;
inline constexpr std::size_t mcpLineMax = 4 * 1024 * 1024;

inline constexpr std::int64_t rpcParseError = -32700;
inline constexpr std::int64_t rpcMethodNotFound = -32601;
inline constexpr std::int64_t rpcInvalidParams = -32602;

// {"code", "message"}, both always written.
struct rpcError {
  std::int64_t code = 0;
  std::string message;

  base::Json toJSON() const;
};

// One message in either direction.
struct rpcMessage {
  std::string jsonrpc;  // "jsonrpc", always written; never read
  // "id": the request's ID as raw JSON text, echoed unchanged; empty when the member is absent
  // (a notification). A member that is null is "null", and so a request.
  std::string id;
  std::string method;                // "method", left out when empty
  std::string params;                // "params" as raw JSON text, left out when empty
  std::optional<base::Json> result;  // "result", left out when none
  std::optional<rpcError> error;     // "error", left out when none

  // One compact line (no line break), "<", ">" and "&" escaped.
  std::string encode() const;
  // A JSON object of this shape; anything else, or a member of the wrong type, is an error.
  // Member names match without regard to ASCII case, a later member winning.
  static base::Result<rpcMessage> decode(std::string_view line);
};

// The handler of `mcp`: no positional argument; every tool uses --config and --state.
base::Status cmdMCP(const Args& args);

// Serves the lines of in on out until in ends. A read error, a write error and a line over
// mcpLineMax end it with that error.
base::Status serveMCP(int in, int out, const paths& p);

// What one request gets: a result, an error, or neither (then the result is {}).
struct mcpAnswer {
  std::optional<base::Json> result;
  std::optional<rpcError> error;
};
mcpAnswer handleMCP(const paths& p, const rpcMessage& message);

// What "initialize" tells the agent: one paragraph, 1,280 bytes.
std::string_view mcpInstructions();

}  // namespace connector
