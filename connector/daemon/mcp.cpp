/*
 * Reads newline-delimited JSON-RPC messages from a file descriptor and decodes each into an
 * rpcMessage that keeps the ID and params as their raw text. It routes requests through handleMCP
 * and writes one encoded reply line per request. serveMCP owns the input buffer and is the only
 * writer. serveLine turns one line into at most one reply. handleMCP maps a method to an mcpAnswer
 * and hands tools/call to callTool. Lines that don't decode get a parse-error reply with a null
 * ID, and notifications get nothing; only a read error, a write error or an overlong line stops
 * the loop.
 */
#include "connector/daemon/mcp.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connector/core/fence.hpp"
#include "connector/core/version.hpp"
#include "connector/daemon/mcptools.hpp"
#include "internal/base/fdio.hpp"
#include "internal/base/strings.hpp"

namespace connector {

// Fixed text sent as the initialize result's instructions. The test pins it at exactly 1,280
// bytes, with no line break and with set opening and closing words, so any edit must keep its
// length.
std::string_view mcpInstructions() {
  return "The connector puts the owner's local web apps on their phone, in the Zantrobel app, each at its own HTTPS "
         "address in their tailnet. Before you build or change an app for Zantrobel, read the guide tool, which says "
         "what not to build (no login system, no cloud database), how to serve the app, who is calling and how to "
         "make it feel native. You can publish an app, restart one the connector runs, check it, read its logs, and "
         "read the notes and screenshots people send from phones. Through this server you cannot run commands, share "
         "an app or grant anyone access. For the connector to start an app and keep it running, the person runs "
         "`zantrobel publish --slug <slug> --run '<command>'` in a terminal, from the app's folder, or you do, "
         "through a shell where the person approves it. Scaffolding a new app is `zantrobel new` in a shell; no tool "
         "here does it. Sharing belongs to the owner, in a terminal (`zantrobel share`) or in the Zantrobel app. Some "
         "steps only the person can do (opening the login link that publish prints, signing in on the phone, "
         "changing settings in the Tailscale admin console, and sharing): stop and ask them in plain words. If you "
         "can't edit files, tell the person to build the app with a coding agent that can, such as Claude Code, and "
         "publish it from there.";
}

// Both members are written even when code is 0 or message is empty.
base::Json rpcError::toJSON() const {
  base::Json j = base::Json::object();
  j["code"] = code;
  j["message"] = message;
  return j;
}

// Built by hand rather than as one Json value, so id and params, held as raw text, are only
// compacted and keep their written form: an id of 1.50 goes out as 1.50. jsonrpc is written even
// when empty; each other member is written only when set.
std::string rpcMessage::encode() const {
  std::string out = "{\"jsonrpc\":" + base::encodeCompact(jsonrpc);
  if (!id.empty()) out += ",\"id\":" + base::compactJSON(id);
  if (!method.empty()) out += ",\"method\":" + base::encodeCompact(method);
  if (!params.empty()) out += ",\"params\":" + base::compactJSON(params);
  if (result) out += ",\"result\":" + base::encodeCompact(*result);
  if (error) out += ",\"error\":" + base::encodeCompact(error->toJSON());
  return out + "}";
}

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// One member: its name decoded, its value a view into the caller's text, which must outlive it.
struct rawMember {
  std::string name;
  std::string_view raw;
};

// The members of a text already known to be one valid JSON object, in document order, each
// value as the text wrote it. The library keeps no raw text, and an ID must come back as sent.
base::Result<std::vector<rawMember>> rawMembers(std::string_view text) {
  std::vector<rawMember> out;
  // The caller has already parsed the text as an object, so the first non-space byte is the
  // opening brace and can be stepped over unchecked.
  size_t i = skipSpace(text, 0) + 1;  // past "{"
  i = skipSpace(text, i);
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    // firstValueEnd measures one JSON value from the start of the slice; the key is measured and
    // then parsed, so escapes in it are decoded before the name is compared.
    const size_t keyLen = base::firstValueEnd(text.substr(i), true);
    if (keyLen == 0 || keyLen == std::string_view::npos) break;
    auto key = base::parseJSON(text.substr(i, keyLen));
    if (!key || !key->is_string()) break;
    i = skipSpace(text, i + keyLen);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    const size_t valueLen = base::firstValueEnd(text.substr(i), true);
    if (valueLen == 0 || valueLen == std::string_view::npos) break;
    out.push_back({key->get<std::string>(), text.substr(i, valueLen)});
    i = skipSpace(text, i + valueLen);
    if (i < text.size() && text[i] == '}') return out;
    if (i >= text.size() || text[i] != ',') break;
    i = skipSpace(text, i + 1);
  }
  // Reached whenever the loop breaks or the text ends before the closing brace.
  return base::fail("invalid JSON object");
}

// A null error member leaves out unset, as if it were absent; otherwise code and message are
// decoded as an integer and a string, and a wrong type fails the whole message.
base::Status decodeError(const base::Json& v, std::optional<rpcError>& out) {
  if (v.is_null()) return {};
  rpcError e;
  auto s = base::decodeObject(
      v, "rpcError", "error",
      {{"code", [&](const base::Json& j, const std::string& w) { return base::decodeInt(j, w, e.code); }},
       {"message", [&](const base::Json& j, const std::string& w) { return base::decodeString(j, w, e.message); }}});
  if (!s) return s;
  out = std::move(e);
  return {};
}

}  // namespace

// Parses twice: once as a whole, so malformed or non-object input fails early, then with
// rawMembers to recover each member's text. Members are taken in document order and each
// assignment overwrites, so a later duplicate in any ASCII case wins. Unknown members are ignored.
base::Result<rpcMessage> rpcMessage::decode(std::string_view line) {
  auto doc = base::parseJSON(line);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail(base::jsonTypeError(*doc, "", "rpcMessage"));
  auto members = rawMembers(line);
  if (!members) return base::fail(members.error());
  rpcMessage m;
  for (const auto& [name, raw] : *members) {
    auto is = [&](std::string_view field) { return base::EqualFoldASCII(name, field); };
    // An id of null is kept as the four bytes null, which is not empty, so it still counts as a
    // request.
    if (is("id")) {
      m.id = std::string(raw);
    } else if (is("params")) {
      m.params = std::string(raw);
    } else if (is("jsonrpc") || is("method") || is("result") || is("error")) {
      auto v = base::parseJSON(raw);
      if (!v) return base::fail(v.error());
      base::Status s;
      // result is the only name left for the final branch; a null result leaves m.result unset,
      // like an absent one.
      if (is("jsonrpc"))
        s = base::decodeString(*v, "jsonrpc", m.jsonrpc);
      else if (is("method"))
        s = base::decodeString(*v, "method", m.method);
      else if (is("error"))
        s = decodeError(*v, m.error);
      else if (!v->is_null())
        m.result = std::move(*v);
      if (!s) return base::fail(s.error());
    }
  }
  return m;
}

namespace {

// Echoes the client's protocolVersion when it is a non-empty string that sorts no later than
// mcpProtocolVersion; dated versions order correctly as plain strings. For example 2024-11-05 is
// echoed back, while 2099-01-01, an empty string, a number or no params all get
// mcpProtocolVersion.
mcpAnswer initialize(const rpcMessage& m) {
  std::string version;
  if (auto params = base::parseJSON(m.params); !m.params.empty() && params) {
    std::string asked;
    auto s =
        base::decodeObject(*params, "object", "", {{"protocolVersion", [&](const base::Json& j, const std::string& w) {
                                                      return base::decodeString(j, w, asked);
                                                    }}});
    // A decode failure, such as a non-string version, leaves version empty, so ours is used.
    if (s) version = asked;
  }
  // An older dated version is answered in kind; a newer one, or none, gets ours.
  if (version.empty() || version > mcpProtocolVersion) version = std::string(mcpProtocolVersion);
  base::Json r = base::Json::object();
  r["protocolVersion"] = version;
  r["capabilities"] = {{"tools", base::Json::object()}};
  r["serverInfo"] = {{"name", "zantrobel"}, {"version", connector::version()}};
  r["instructions"] = std::string(mcpInstructions());
  return {std::move(r), std::nullopt};
}

// Wraps text as the single-item content array that a tool result carries.
base::Json textContent(std::string text) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return base::Json::array({std::move(item)});
}

// Params must be present, must parse and must carry a string name, or the request fails with
// invalid params. An unknown tool is a protocol error. Any other tool failure becomes a normal
// result with isError set and the message as its text, so the agent sees why. A string value
// passes through as is; a JSON value goes through encodeFencedJSON.
mcpAnswer toolsCall(const paths& p, const rpcMessage& m) {
  const rpcError invalid{rpcInvalidParams, "invalid params"};
  if (m.params.empty()) return {std::nullopt, invalid};
  auto params = base::parseJSON(m.params);
  if (!params) return {std::nullopt, invalid};
  std::string name;
  base::Json arguments;
  auto s = base::decodeObject(
      *params, "object", "",
      {{"name", [&](const base::Json& j, const std::string& w) { return base::decodeString(j, w, name); }},
       {"arguments", [&](const base::Json& j, const std::string&) -> base::Status {
          // arguments is kept as given, whatever its type; callTool checks it.
          arguments = j;
          return {};
        }}});
  if (!s) return {std::nullopt, invalid};

  auto value = callTool(name, arguments, p);
  if (!value) {
    if (base::is(value.error(), errUnknownTool()))
      return {std::nullopt, rpcError{rpcInvalidParams, value.error().message()}};
    base::Json r = base::Json::object();
    r["content"] = textContent(value.error().message());
    r["isError"] = true;
    return {std::move(r), std::nullopt};
  }
  std::string text;
  if (const auto* t = std::get_if<std::string>(&*value))
    text = *t;
  else
    text = encodeFencedJSON(std::get<base::Json>(*value));
  base::Json r = base::Json::object();
  r["content"] = textContent(std::move(text));
  return {std::move(r), std::nullopt};
}

}  // namespace

// Method names match exactly and are case-sensitive. An absent method is the empty string, so it
// gets method not found with nothing after the colon.
mcpAnswer handleMCP(const paths& p, const rpcMessage& m) {
  if (m.method == "ping") return {base::Json::object(), std::nullopt};
  if (m.method == "initialize") return initialize(m);
  if (m.method == "tools/list") {
    base::Json tools = base::Json::array();
    for (const auto& t : mcpTools()) tools.push_back(t.toJSON());
    return {base::Json{{"tools", std::move(tools)}}, std::nullopt};
  }
  if (m.method == "tools/call") return toolsCall(p, m);
  return {std::nullopt, rpcError{rpcMethodNotFound, "method not found: " + m.method}};
}

namespace {

// The reply to one line of input, if any.
struct lineReply {
  std::optional<std::string> text;
  bool parseError = false;
};

// Returns no text for blank lines and notifications. A line that doesn't decode gets a parse-error
// reply with a null id and parseError set, so serveMCP can let a failed write of that reply go.
lineReply serveLine(const paths& p, std::string_view line) {
  line = base::trimSpace(line);
  if (line.empty()) return {};
  auto m = rpcMessage::decode(line);
  if (!m) {
    rpcMessage reply{.jsonrpc = "2.0", .id = "null", .error = rpcError{rpcParseError, "parse error"}};
    return {reply.encode(), true};
  }
  if (m->id.empty()) return {};  // a notification: nothing runs, nothing answers
  mcpAnswer a = handleMCP(p, *m);
  rpcMessage reply{.jsonrpc = "2.0", .id = m->id};
  if (a.error)
    reply.error = std::move(a.error);
  else
    reply.result = a.result ? std::move(*a.result) : base::Json::object();
  return {reply.encode(), false};
}

}  // namespace

// buf holds the unread input from start onward. Lines are served in place as views, so no line is
// copied before serveLine sees it. Each pass either finds the next line break or reads one more
// chunk.
base::Status serveMCP(int in, int out, const paths& p) {
  std::string buf;
  buf.reserve(mcpLineStart);
  size_t start = 0;    // where the next line begins
  size_t scanned = 0;  // bytes from start already searched for a line break
  bool eof = false;
  for (;;) {
    // Searching from start + scanned skips bytes already known to hold no line break, so a long
    // line that arrives in many chunks is scanned once in total rather than once per read.
    const size_t nl = buf.find('\n', start + scanned);
    if (nl == std::string::npos && !eof) {
      // The pending bytes hold no line break, so they are all one line. A line of exactly
      // mcpLineMax bytes is still served once its break arrives, but one byte more ends the loop
      // before the break is even seen.
      if (buf.size() - start > mcpLineMax)
        return base::fail(fmt::format("an input line is longer than {} MiB", mcpLineMax / (1024 * 1024)));
      scanned = buf.size() - start;
      // Compacting only once the served prefix is at least half the buffer keeps the cost of
      // erasing in proportion to the bytes served. For example, with 100 bytes in buf and start at
      // 60, the 40 unserved bytes move to the front.
      if (start > 0 && start >= buf.size() / 2) {
        buf.erase(0, start);
        start = 0;
      }
      // Read in steps of the first buffer's size: a long line grows the buffer only as it comes.
      const size_t old = buf.size();
      buf.resize(old + mcpLineStart);
      ssize_t n;
      // Retries reads interrupted by a signal. Any other failure ends the loop, with errno saved
      // before anything else can change it.
      do n = ::read(in, buf.data() + old, mcpLineStart);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        const int code = errno;
        return base::fail(base::sysError("read", "standard input", code));
      }
      buf.resize(old + static_cast<size_t>(n));
      // End of input is remembered, so the next pass serves any unterminated remainder instead of
      // reading again.
      if (n == 0) eof = true;
      continue;
    }
    // At end of input with nothing left to serve, the loop ends with success.
    if (nl == std::string::npos && start == buf.size()) return {};
    const size_t end = nl == std::string::npos ? buf.size() : nl;
    if (end - start > mcpLineMax)
      return base::fail(fmt::format("an input line is longer than {} MiB", mcpLineMax / (1024 * 1024)));
    std::string_view line(buf.data() + start, end - start);
    // A CRLF line break leaves one carriage return, which is dropped.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const lineReply reply = serveLine(p, line);
    // Without a line break this was the final unterminated line, so start moves to the end of the
    // buffer and the next pass returns.
    start = nl == std::string::npos ? buf.size() : nl + 1;
    scanned = 0;
    if (!reply.text) continue;
    auto s = base::writeAll(out, *reply.text + "\n", "standard output");
    if (!s && !reply.parseError) return s;  // a parse-error reply that can't be written is let go
  }
}

// Takes no positional argument; the parsed flags yield the config and state paths that every tool
// is given.
base::Status cmdMCP(const Args& args) {
  auto f = newFlags("mcp");
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  // An agent that goes away closes the pipe: the failed write ends the loop, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return serveMCP(STDIN_FILENO, STDOUT_FILENO, f.values());
}

}  // namespace connector
