/*
 * Emulates a tailnet's admin HTTP API and adds test-control endpoints under /loopctl/. handle
 * sends /loopctl/ paths to control; for /api/v2 paths it records the request, applies any queued
 * fault, then serveAPI splits and decodes the path, authenticates the caller (except for the OAuth
 * token exchange) and dispatches on the segments and the method to operations that read or change
 * state_. Answers are built by jsonAnswer and errorAnswer, and failureAnswer turns a Refusal
 * payload into its HTTP status. The recorded requests, queued faults, next-key override and ETag
 * switch are shared between requests and guarded by mu_. Policies are stored as HuJSON text,
 * converted by parseHuJSON and shape-checked by checkPolicy.
 */
#include "devnet/admin_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "internal/base/base64.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"

namespace devnet {

// Indented encoding with a trailing newline; the only header is the JSON content type.
Response jsonAnswer(int status, const base::Json& v) {
  return Response{status, {{"Content-Type", "application/json"}}, base::encodeIndent(v) + "\n"};
}

// Every error body has the same shape, {"message": ...}.
Response errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, base::Json{{"message", message}});
}

// The answer for a refused or failed state operation.
Response failureAnswer(const base::Error& err) {
  // NotFound gives 404, Conflict 409, Invalid 400, Unauthorized 401, Exhausted 507. An error with
  // no Refusal payload falls through to a 500 whose message is prefixed with "loopctl: ".
  if (const Refusal* r = base::as<Refusal>(err)) {
    switch (r->kind) {
      case Refusal::NotFound:
        return errorAnswer(404, err.message());
      case Refusal::Conflict:
        return errorAnswer(409, err.message());
      case Refusal::Invalid:
        return errorAnswer(400, err.message());
      case Refusal::Unauthorized:
        return errorAnswer(401, err.message());
      case Refusal::Exhausted:
        return errorAnswer(507, err.message());
    }
  }
  return errorAnswer(500, "loopctl: " + err.message());
}

namespace {

using base::Json;

constexpr std::string_view jsonType = "application/json";
constexpr std::string_view hujsonType = "application/hujson";
// JSON nested deeper than this is refused before it is parsed: encoding it again would recurse.
constexpr int maxDepth = 64;

// A 200 with no headers and an empty body, for operations whose success carries no data.
Response emptyAnswer() { return Response{200, {}, ""}; }

// allow lists the methods the path does accept, e.g. "GET, POST", and is sent in the Allow header
// that goes with a 405.
Response methodNotAllowed(std::string_view allow) {
  Response r = errorAnswer(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// -1 for a character that isn't a hex digit; percentDecode tests for a negative value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Fb" becomes "a/b". With plusIsSpace, which forms use, "a+b" becomes "a b"; paths pass false
// and keep the '+'. "%4" at the end or "%zz" fails, quoting at most three characters from the '%'.
base::Result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // hi is only read when two characters follow the '%', and lo only when hi is a digit, so the
      // single lo < 0 test covers a short escape and a bad first or second digit.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
      if (lo < 0) return base::fail(fmt::format("invalid escape {}", base::quote(s.substr(i, 3))));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path's segments after the first "/", each decoded on its own, so that an escaped "/" stays
// inside its segment.
base::Result<std::vector<std::string>> splitPath(std::string_view path) {
  // "/api/v2/device/a%2Fb" gives ["api", "v2", "device", "a/b"]. A trailing slash yields a last
  // empty segment, and "/" alone yields [""].
  std::vector<std::string> out;
  if (!path.starts_with("/")) return base::fail("the path doesn't begin with /");
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    auto seg = percentDecode(rest.substr(0, slash), false);
    if (!seg) return base::fail(seg.error());
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// name=value pairs of a query or a form body, decoded.
base::Result<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view text) {
  // "a=1&&b" gives ("a","1") and ("b",""): empty parts are skipped and a part without '=' has an
  // empty value. Repeated names are all kept in order.
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k) return base::fail(k.error());
    if (!v) return base::fail(v.error());
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The first pair with that name wins; a missing name gives "", so absent and empty read the same.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return "";
}

// The API credential a request carries: a bearer token, or a token as the Basic user name.
std::string credentialOf(const Request& req) {
  // "Bearer abc" gives "abc"; "Basic" with base64 of "tok:pw" gives "tok". Schemes match in any
  // case. A header without a space, another scheme or undecodable base64 gives "", which is then
  // passed to authenticate like any credential.
  const std::string header = req.header("Authorization");
  std::string_view auth = base::trimSpace(header);
  size_t sp = auth.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view scheme = auth.substr(0, sp), value = base::trimSpace(auth.substr(sp + 1));
  if (base::EqualFoldASCII(scheme, "Bearer")) return std::string(value);
  if (base::EqualFoldASCII(scheme, "Basic")) {
    auto decoded = base::base64Decode(value);
    if (decoded) return decoded->substr(0, decoded->find(':'));
  }
  return "";
}

// The deepest nesting of arrays and objects in a JSON or HuJSON text, strings skipped.
int nestingDepth(std::string_view s) {
  // Only brackets outside strings count, and a backslash in a string skips the next character, so
  // an escaped quote doesn't end it. "[{\"a\":[1]}]" gives 3. The result is the peak depth, so
  // extra closers only lower the running count.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// Only texts that start with the library's tag are shortened; any other text is returned as it is.
std::string stripJsonTag(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
    what = what.substr(p + 2);
  return what;
}

// A JSON object from a request body; an empty body is an empty object.
base::Result<Json> bodyObject(std::string_view body) {
  // A blank body decodes as {} so that every optional field keeps its default. The depth check
  // runs before parsing, so a too-deep body never reaches the parser.
  if (base::trimSpace(body).empty()) return Json::object();
  if (nestingDepth(body) > maxDepth) return base::fail("invalid JSON body: nested too deeply");
  auto v = base::parseJSON(body);
  if (!v) return base::fail(base::wrap("invalid JSON body", v.error()));
  if (!v->is_object()) return base::fail("invalid JSON body: not an object");
  return v;
}

// A substring search in the Accept value, so "application/hujson" anywhere in it, with any q
// value, selects that type.
bool accepts(const Request& req, std::string_view type) { return req.header("Accept").find(type) != std::string::npos; }

// Rebuilds the form part by part with its original encoding, replacing the whole client_secret
// pair. Keys are compared decoded, so "client%5Fsecret=x" is redacted as well; an empty body gives
// "".
std::string redactForm(std::string_view body) {
  std::string out;
  while (true) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    size_t eq = part.find('=');
    auto key = percentDecode(part.substr(0, eq), true);
    if (key && *key == "client_secret") part = "client_secret=[redacted]";
    out += part;
    if (amp == std::string_view::npos) break;
    out += '&';
    body = body.substr(amp + 1);
  }
  return out;
}

bool isAny(const std::string& s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

}  // namespace

// Names compare without regard to ASCII case; the first match wins and "" means absent.
std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldASCII(k, name)) return v;
  return "";
}

base::Result<Json> parseHuJSON(std::string_view text) {
  if (nestingDepth(text) > maxDepth) return base::fail("invalid HuJSON: nested too deeply");
  // Comments and trailing commas become spaces (line breaks kept), so that the JSON parser's
  // lines and columns are those of the text.
  std::string s(text);
  const size_t n = s.size();
  // Returns the index just past the closing quote, or n for an unterminated string, which is left
  // for the JSON parser to report.
  auto skipString = [&](size_t i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (s[j] == '\\')
        ++j;
      else if (s[j] == '"')
        return j + 1;
    }
    return n;
  };
  for (size_t i = 0; i < n;) {
    if (s[i] == '"') {
      i = skipString(i);
    } else if (s[i] == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') s[i++] = ' ';
    } else if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) {
        size_t line = 1 + std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i), '\n');
        return base::fail(fmt::format("invalid HuJSON: a comment that begins on line {} never ends", line));
      }
      for (; i < end + 2; ++i)
        if (s[i] != '\n') s[i] = ' ';
    } else {
      ++i;
    }
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  char prev = 0;  // the last character outside white space; a string counts as its quote
  for (size_t i = 0; i < n;) {
    if (s[i] == '"') {
      i = skipString(i);
      prev = '"';
      continue;
    }
    // Only a comma that follows a value is a trailing one: "[,]" stays wrong.
    if (s[i] == ',' && prev != 0 && prev != '{' && prev != '[' && prev != ',') {
      size_t j = i + 1;
      while (j < n && space(s[j])) ++j;
      if (j < n && (s[j] == '}' || s[j] == ']')) s[i] = ' ';
    }
    if (!space(s[i])) prev = s[i];
    ++i;
  }
  // The parser reports failures by throwing; the exception becomes a failure with the library tag
  // removed.
  try {
    return Json::parse(s);
  } catch (const Json::exception& e) {
    return base::fail("invalid HuJSON: " + stripJsonTag(e.what()));
  }
}

// Only the shape of known keys is checked, with the key matched in any case: {"acls": {}} fails
// with "acls: must be a list", while unknown keys pass. Each tagOwners key must pass validTag and
// map to a list of strings.
base::Status checkPolicy(const Json& policy) {
  if (!policy.is_object()) return base::fail("the policy must be a JSON object");
  constexpr std::string_view lists[] = {"acls", "grants", "ssh", "tests", "sshTests", "nodeAttrs"};
  constexpr std::string_view objects[] = {"groups", "hosts", "tagOwners", "autoApprovers", "postures", "ipsets"};
  for (const auto& [key, value] : policy.items()) {
    for (auto name : lists) {
      if (!base::EqualFoldASCII(key, name)) continue;
      if (!value.is_array()) return base::fail(fmt::format("{}: must be a list", name));
      for (const auto& e : value)
        if (!e.is_object()) return base::fail(fmt::format("{}: every entry must be an object", name));
    }
    for (auto name : objects)
      if (base::EqualFoldASCII(key, name) && !value.is_object())
        return base::fail(fmt::format("{}: must be an object", name));
    // tagOwners was already required to be an object just above, so items() walks its tags.
    if (!base::EqualFoldASCII(key, "tagOwners")) continue;
    for (const auto& [tag, owners] : value.items()) {
      if (!validTag(tag)) return base::fail(fmt::format("tagOwners: {} is not a valid tag", base::quote(tag)));
      bool ok =
          owners.is_array() && std::all_of(owners.begin(), owners.end(), [](const Json& o) { return o.is_string(); });
      if (!ok) return base::fail(fmt::format("tagOwners[{}]: must be a list of owners", base::quote(tag)));
    }
  }
  return {};
}

// --- dispatch ------------------------------------------------------------------------------------

Response AdminAPI::handle(const Request& req) {
  // Control paths are neither recorded nor affected by faults; paths outside /api/v2 get a 404 and
  // are not recorded either.
  if (req.path.starts_with("/loopctl/")) return control(req);
  if (req.path != "/api/v2" && !req.path.starts_with("/api/v2/")) return errorAnswer(404, "not found");
  record(req);
  // A fault holds first, with 503 when the caller or the server ends during the hold. With only
  // holdSeconds set, the request is then served normally after the delay. A status with after
  // unset answers in place of the request, which doesn't run at all.
  if (auto f = takeFault(req)) {
    if (f->holdSeconds > 0 && !hold(req.ctx, f->holdSeconds)) return errorAnswer(503, "the caller went away");
    if (f->after) {
      // The request takes effect; only its answer is lost.
      (void)serveAPI(req);
      if (f->status == 0) return Response{.hangUp = true};
    }
    if (f->status != 0) return Response{f->status, f->headers, f->body};
  }
  return serveAPI(req);
}

Response AdminAPI::serveAPI(const Request& req) {
  auto segs = splitPath(req.path);
  if (!segs) return errorAnswer(400, "bad path: " + segs.error().message());
  // handle only lets through "/api/v2" or paths under "/api/v2/", so segs has at least those two;
  // for "/api/v2" itself r is empty and ends in the 404.
  const std::vector<std::string> r(segs->begin() + 2, segs->end());  // after "api", "v2"
  const std::string& m = req.method;

  // The token exchange comes before authentication, since it is how an OAuth client gets its
  // bearer token.
  if (r.size() == 2 && r[0] == "oauth" && r[1] == "token")
    return m == "POST" ? oauthToken(req) : methodNotAllowed("POST");

  std::optional<Principal> who = state_.authenticate(credentialOf(req));
  if (!who) return errorAnswer(401, "API token invalid");

  if (r.size() >= 2 && r[0] == "tailnet") {
    // "-" stands for the caller's tailnet; any other name must equal state_'s, in any case.
    if (r[1] != "-" && !base::EqualFoldASCII(r[1], state_.name()))
      return errorAnswer(404, fmt::format("tailnet {} not found", base::quote(r[1])));
    const std::vector<std::string> t(r.begin() + 2, r.end());
    if (t.size() == 1 && t[0] == "acl") {
      if (m == "GET") return getPolicy(req);
      if (m == "POST") return setPolicy(req);
      return methodNotAllowed("GET, POST");
    }
    if (t.size() == 2 && t[0] == "acl" && t[1] == "validate")
      return m == "POST" ? validatePolicy(req) : methodNotAllowed("POST");
    if (t.size() == 1 && t[0] == "devices") return m == "GET" ? listDevices(req) : methodNotAllowed("GET");
    if (t.size() == 1 && t[0] == "keys") {
      if (m == "GET") return listKeys(req);
      if (m == "POST") return createKey(req, *who);
      return methodNotAllowed("GET, POST");
    }
    if (t.size() == 2 && t[0] == "keys") {
      if (m == "GET") return getKey(t[1]);
      if (m == "DELETE") return deleteKey(t[1]);
      return methodNotAllowed("GET, DELETE");
    }
  } else if (r.size() >= 2 && r[0] == "device") {
    if (r.size() == 2) {
      if (m == "GET") return getDevice(r[1]);
      if (m == "DELETE") return deleteDevice(r[1]);
      return methodNotAllowed("GET, DELETE");
    }
    if (r.size() == 3 && r[2] == "tags") return m == "POST" ? setDeviceTags(req, r[1]) : methodNotAllowed("POST");
    if (r.size() == 3 && r[2] == "key") return m == "POST" ? setDeviceKey(req, r[1]) : methodNotAllowed("POST");
  } else if (r.size() == 2 && r[0] == "users") {
    return m == "GET" ? getUser(r[1]) : methodNotAllowed("GET");
  }
  return errorAnswer(404, "not found");
}

// --- the API's operations ------------------------------------------------------------------------

Response AdminAPI::oauthToken(const Request& req) {
  // A form body, with grant_type required to be client_credentials; a missing grant_type is
  // reported as the quoted empty string.
  auto form = parseForm(req.body);
  if (!form) return errorAnswer(400, "invalid form body: " + form.error().message());
  if (std::string grant = formValue(*form, "grant_type"); grant != "client_credentials")
    return errorAnswer(400, fmt::format("unsupported grant_type {}", base::quote(grant)));
  auto token = state_.exchangeOAuth(formValue(*form, "client_id"), formValue(*form, "client_secret"));
  if (!token) return failureAnswer(token.error());
  return jsonAnswer(200, Json{{"access_token", token->secret},
                              {"token_type", "Bearer"},
                              {"expires_in", accessTokenSeconds},
                              {"scope", "all"}});
}

// With HuJSON accepted the stored text goes out verbatim, comments included; otherwise it is
// parsed again and sent as indented JSON. omitETag_ is read under mu_, since /loopctl/policy-etag
// sets it from another request.
Response AdminAPI::policyAnswer(const Request& req, const Policy& p) {
  Response r;
  if (accepts(req, hujsonType)) {
    r.headers.emplace_back("Content-Type", std::string(hujsonType));
    r.body = p.text;
  } else {
    auto v = parseHuJSON(p.text);
    if (!v) return errorAnswer(500, "loopctl: the stored policy doesn't parse: " + v.error().message());
    r.headers.emplace_back("Content-Type", std::string(jsonType));
    r.body = base::encodeIndent(*v) + "\n";
  }
  std::lock_guard lock(mu_);
  if (!omitETag_) r.headers.emplace_back("ETag", p.etag);
  return r;
}

Response AdminAPI::getPolicy(const Request& req) { return policyAnswer(req, state_.policy()); }

// The If-Match value is checked against the current ETag up front, and it is passed to
// state_.setPolicy too, so a change landing between the check and the store comes back as Conflict
// and gets the same 412. The raw body is stored, keeping its comments.
Response AdminAPI::setPolicy(const Request& req) {
  const std::string ifMatch = req.header("If-Match");
  const std::string_view stale = "precondition failed: the policy changed since that ETag was read";
  if (ifMatch.empty()) return errorAnswer(412, "precondition failed: If-Match with the policy's ETag is required");
  if (ifMatch != state_.policy().etag) return errorAnswer(412, stale);
  auto v = parseHuJSON(req.body);
  if (!v) return errorAnswer(400, v.error().message());
  if (auto s = checkPolicy(*v); !s) return errorAnswer(400, s.error().message());
  auto p = state_.setPolicy(req.body, ifMatch);
  if (!p) {
    const Refusal* r = base::as<Refusal>(p.error());
    return r && r->kind == Refusal::Conflict ? errorAnswer(412, stale) : failureAnswer(p.error());
  }
  return policyAnswer(req, *p);
}

// The body is {"body": policy text}. Each round reads the current ETag afresh; only a Conflict
// retries, and any other failure ends the loop.
Response AdminAPI::editPolicy(const Request& req) {
  std::string text;
  BodyFields b;
  b.str("body", text);
  if (auto bad = decodeBody(req.body, b, "policy edit")) return *bad;
  auto v = parseHuJSON(text);
  if (!v) return errorAnswer(400, v.error().message());
  if (auto s = checkPolicy(*v); !s) return errorAnswer(400, s.error().message());
  // An edit in the admin console replaces whatever version is live.
  for (;;) {
    auto p = state_.setPolicy(text, state_.policy().etag);
    if (p) return jsonAnswer(200, Json{{"etag", p->etag}});
    const Refusal* r = base::as<Refusal>(p.error());
    if (!r || r->kind != Refusal::Conflict) return failureAnswer(p.error());
  }
}

// The same checks as setPolicy, but nothing is stored, and the answer never lists findings.
Response AdminAPI::validatePolicy(const Request& req) {
  auto v = parseHuJSON(req.body);
  if (!v) return errorAnswer(400, v.error().message());
  if (auto s = checkPolicy(*v); !s) return errorAnswer(400, s.error().message());
  return jsonAnswer(200, Json{{"message", ""}, {"data", Json::array()}});
}

// user is "tagged-devices" when the device has no user id or none of t's users has it. name is
// label.tailnet. expires is the zero time when key expiry is disabled; allFields adds both route
// lists.
Json AdminAPI::deviceJson(const Device& d, const TailnetData& t, bool allFields) const {
  std::string login = "tagged-devices";
  for (const auto& u : t.users)
    if (!d.userId.empty() && u.id == d.userId) login = u.loginName;
  Json j{
      {"id", d.id}, {"nodeId", d.nodeId}, {"name", d.label + "." + t.name}, {"hostname", d.hostname}, {"user", login}};
  if (!d.tags.empty()) j["tags"] = stringList(d.tags);
  j["authorized"] = d.authorized;
  j["created"] = timeText(d.created);
  j["os"] = d.os;
  j["addresses"] = stringList(d.addresses);
  j["keyExpiryDisabled"] = d.keyExpiryDisabled;
  j["expires"] = timeText(d.keyExpiryDisabled ? base::Time() : d.keyExpiry);
  if (allFields) {
    j["advertisedRoutes"] = stringList(d.advertisedRoutes);
    j["enabledRoutes"] = stringList(d.enabledRoutes);
  }
  return j;
}

Response AdminAPI::listDevices(const Request& req) {
  auto q = parseForm(req.rawQuery);
  // A query that fails to decode counts as not asking for all fields.
  bool all = q && formValue(*q, "fields") == "all";
  TailnetData t = state_.snapshot();
  Json list = Json::array();
  for (const auto& d : t.devices) list.push_back(deviceJson(d, t, all));
  return jsonAnswer(200, Json{{"devices", list}});
}

Response AdminAPI::getDevice(const std::string& id) {
  auto d = state_.device(id);
  if (!d) return errorAnswer(404, "device not found");
  // The device is looked up first and the snapshot taken afterwards, only for the user names and
  // tailnet name.
  return jsonAnswer(200, deviceJson(*d, state_.snapshot(), true));
}

Response AdminAPI::deleteDevice(const std::string& id) {
  if (auto s = state_.deleteDevice(id); !s) return failureAnswer(s.error());
  return emptyAnswer();
}

Response AdminAPI::setDeviceTags(const Request& req, const std::string& id) {
  std::vector<std::string> tags;
  BodyFields f;
  f.strings("tags", tags);
  if (auto bad = decodeBody(req.body, f, "device tags")) return *bad;
  // has separates a missing field from an empty list, so {"tags": []} passes to state_ while {} is
  // refused.
  if (!f.has("tags")) return errorAnswer(400, "tags is required");
  if (auto s = state_.setDeviceTags(id, tags); !s) return failureAnswer(s.error());
  return emptyAnswer();
}

Response AdminAPI::setDeviceKey(const Request& req, const std::string& id) {
  bool disabled = false;
  BodyFields f;
  f.flag("keyExpiryDisabled", disabled);
  if (auto bad = decodeBody(req.body, f, "device key")) return *bad;
  // As with tags, an absent flag is refused rather than read as false.
  if (!f.has("keyExpiryDisabled")) return errorAnswer(400, "keyExpiryDisabled is required");
  if (auto s = state_.setKeyExpiryDisabled(id, disabled); !s) return failureAnswer(s.error());
  return emptyAnswer();
}

// The secret is only included when withSecret is set, which only createKey does. invalid is worked
// out at state_.now(), not stored.
Json AdminAPI::keyJson(const AuthKey& k, bool withSecret) const {
  Json create{{"reusable", k.reusable}, {"ephemeral", k.ephemeral}, {"preauthorized", k.preauthorized}};
  if (!k.tags.empty()) create["tags"] = stringList(k.tags);
  Json j{{"id", k.id}, {"keyType", "auth"}};
  if (withSecret) j["key"] = k.secret;
  if (!k.description.empty()) j["description"] = k.description;
  j["created"] = timeText(k.created);
  j["expires"] = timeText(k.expires);
  if (!k.revoked.isZero()) j["revoked"] = timeText(k.revoked);
  j["invalid"] = k.invalidAt(state_.now());
  j["capabilities"] = Json{{"devices", Json{{"create", create}}}};
  if (!k.userId.empty()) j["userId"] = k.userId;
  return j;
}

namespace {
// API tokens are listed beside auth keys with keyType "api"; invalid is always false here.
Json tokenJson(const APIToken& t) {
  return Json{
      {"id", t.id}, {"keyType", "api"}, {"created", timeText(t.created)}, {"invalid", false}, {"userId", t.userId}};
}
}  // namespace

Response AdminAPI::createKey(const Request& req, const Principal& who) {
  NewKey want;
  Json capabilities;
  BodyFields f;
  f.any("capabilities", capabilities);
  f.integer("expirySeconds", want.expirySeconds);
  f.str("description", want.description);
  if (auto bad = decodeBody(req.body, f, "key request")) return *bad;

  // capabilities.devices.create, each level an object.
  const Json* create = &capabilities;
  // Walks capabilities.devices.create, matching each level's key in any case and taking the last
  // match; a missing or non-object level gives the same 400.
  for (std::string_view level : {"devices", "create"}) {
    const Json* next = nullptr;
    if (create->is_object())
      for (const auto& [k, v] : create->items())
        if (base::EqualFoldASCII(k, level)) next = &v;
    if (!next || !next->is_object()) return errorAnswer(400, "capabilities.devices.create is required");
    create = next;
  }
  BodyFields c;
  c.flag("reusable", want.reusable);
  c.flag("ephemeral", want.ephemeral);
  c.flag("preauthorized", want.preauthorized);
  c.strings("tags", want.tags);
  if (auto s = c.decode(*create, "key capabilities", "capabilities.devices.create"); !s)
    return errorAnswer(400, "invalid JSON body: " + s.error().message());

  // An OAuth client's keys need at least one tag, counted after decoding and before any override
  // is applied.
  if (who.kind == Principal::OAuthClient && want.tags.empty())
    return errorAnswer(400, "an OAuth client's auth keys must carry at least one tag");
  // Only a token principal's user owns the key; other principals create keys with no userId.
  want.userId = who.kind == Principal::Token ? who.userId : "";

  // The override is copied under mu_ and applied over the request's values, and is only cleared
  // once a key has been created, so a failed creation leaves it for the next request.
  std::optional<KeyOverride> over;
  {
    std::lock_guard lock(mu_);
    over = nextKey_;
  }
  if (over) {
    if (over->reusable) want.reusable = *over->reusable;
    if (over->preauthorized) want.preauthorized = *over->preauthorized;
    if (over->tags) want.tags = *over->tags;
  }
  auto k = state_.createAuthKey(want);
  if (!k) return failureAnswer(k.error());
  if (over) {
    std::lock_guard lock(mu_);
    nextKey_.reset();
  }
  return jsonAnswer(200, keyJson(*k, true));
}

Response AdminAPI::listKeys(const Request& req) {
  auto q = parseForm(req.rawQuery);
  // Only the exact text "true" includes the API tokens; revoked auth keys are always left out.
  bool all = q && formValue(*q, "all") == "true";
  TailnetData t = state_.snapshot();
  Json list = Json::array();
  for (const auto& k : t.keys)
    if (k.revoked.isZero()) list.push_back(keyJson(k, false));
  if (all)
    for (const auto& tok : t.tokens) list.push_back(tokenJson(tok));
  return jsonAnswer(200, Json{{"keys", list}});
}

Response AdminAPI::getKey(const std::string& id) {
  // Auth keys are searched first and then API tokens, both by the same id.
  if (auto k = state_.key(id)) return jsonAnswer(200, keyJson(*k, false));
  if (auto t = state_.token(id)) return jsonAnswer(200, tokenJson(*t));
  return errorAnswer(404, "key not found");
}

Response AdminAPI::deleteKey(const std::string& id) {
  if (auto s = state_.revokeKey(id); !s) return failureAnswer(s.error());
  return emptyAnswer();
}

Response AdminAPI::getUser(const std::string& id) {
  auto u = state_.user(id);
  if (!u) return errorAnswer(404, "user not found");
  return jsonAnswer(200, Json{{"id", u->id},
                              {"displayName", u->displayName},
                              {"loginName", u->loginName},
                              {"profilePicUrl", ""},
                              {"tailnetId", state_.name()},
                              {"created", timeText(u->created)},
                              {"type", "member"},
                              {"role", u->role},
                              {"status", "active"}});
}

// --- faults and the record -----------------------------------------------------------------------

void AdminAPI::record(const Request& req) {
  // Header names are lowercased ASCII and repeats are joined with ", ". An Authorization value
  // keeps its scheme only: "Bearer abc" is recorded as "Bearer [redacted]".
  Json headers = Json::object();
  for (const auto& [k, v] : req.headers) {
    std::string name;
    for (char c : k) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string value = v;
    if (name == "authorization") value = value.substr(0, value.find(' ')) + " [redacted]";
    if (headers.contains(name))
      headers[name] = headers[name].get<std::string>() + ", " + value;
    else
      headers[name] = value;
  }
  // Token exchange bodies have their client_secret redacted. A body over maxRecordedBody is cut
  // and marked "...", and once more than maxRecorded entries are kept the oldest is dropped.
  std::string body = req.path.ends_with("/oauth/token") ? redactForm(req.body) : req.body;
  if (body.size() > maxRecordedBody) body = body.substr(0, maxRecordedBody) + "...";
  Json entry{{"method", req.method}, {"path", req.path}, {"query", req.rawQuery}, {"headers", headers}, {"body", body}};
  std::lock_guard lock(mu_);
  recorded_.push_back(std::move(entry));
  if (recorded_.size() > maxRecorded) recorded_.pop_front();
}

// The first fault whose method (empty for any) and path match applies, the path compared raw or
// percent-decoded. While its skip count is above zero, that request passes untouched and later
// faults are not tried. Each use lowers remaining, and the fault is erased at zero after being
// copied for the caller.
std::optional<AdminAPI::Fault> AdminAPI::takeFault(const Request& req) {
  auto decoded = percentDecode(req.path, false);
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (it->path != req.path && !(decoded && it->path == *decoded)) continue;
    if (it->skip > 0) {
      it->skip--;
      return std::nullopt;
    }
    Fault f = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Waits up to seconds. life_'s done callback cancels the wait so a shutdown doesn't keep the
// request; the callback is removed afterwards. True only when neither the caller's context nor
// life_ is done after the wait.
bool AdminAPI::hold(const base::Context& ctx, int seconds) {
  base::Context wait = ctx.withTimeout(std::chrono::seconds(seconds));
  uint64_t id = life_.onDone([wait] { wait.cancel(); });
  wait.wait();
  life_.removeOnDone(id);
  return !ctx.done() && !life_.done();
}

// Needs a path starting with "/" and at least one of status, holdSeconds or after. A string body
// is sent as is; any other JSON body is encoded compactly and gets a JSON Content-Type unless one
// is given. The answer gives the number of queued faults.
Response AdminAPI::addFault(const Request& req) {
  Fault f;
  int64_t status = 0, times = 1, holdSeconds = 0, skip = 0;
  Json body, headers;
  BodyFields b;
  b.str("method", f.method);
  b.str("path", f.path);
  b.integer("status", status);
  b.any("body", body);
  b.any("headers", headers);
  b.integer("times", times);
  b.integer("holdSeconds", holdSeconds);
  b.flag("after", f.after);
  b.integer("skip", skip);
  if (auto bad = decodeBody(req.body, b, "fault")) return *bad;
  if (!f.path.starts_with("/")) return errorAnswer(400, "a fault needs the path it answers, beginning with /");
  if (status != 0 && (status < 200 || status > 599)) return errorAnswer(400, "status must lie between 200 and 599");
  if (times < 1) return errorAnswer(400, "times must be at least 1");
  if (holdSeconds < 0 || holdSeconds > maxHoldSeconds)
    return errorAnswer(400, fmt::format("holdSeconds must lie between 0 and {}", maxHoldSeconds));
  if (skip < 0) return errorAnswer(400, "skip must not be negative");
  if (status == 0 && holdSeconds == 0 && !f.after)
    return errorAnswer(400, "a fault needs a status, holdSeconds, after or a combination");
  // Absent headers stay null, and the loop below then has nothing to walk.
  if (!headers.is_null() && !headers.is_object()) return errorAnswer(400, "headers must be an object of texts");
  for (const auto& [k, v] : headers.items()) {
    if (!v.is_string()) return errorAnswer(400, "headers must be an object of texts");
    f.headers.emplace_back(k, v.get<std::string>());
  }
  if (body.is_string()) {
    f.body = body.get<std::string>();
  } else if (!body.is_null()) {
    f.body = base::encodeCompact(body);
    if (headerValue(f.headers, "Content-Type").empty()) f.headers.emplace_back("Content-Type", std::string(jsonType));
  }
  f.status = static_cast<int>(status);
  f.remaining = times;
  f.holdSeconds = static_cast<int>(holdSeconds);
  f.skip = skip;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
  return jsonAnswer(200, Json{{"faults", faults_.size()}});
}

// Fields left out stay unset and keep the requested values; a new override replaces any earlier
// one whole.
Response AdminAPI::setNextKey(const Request& req) {
  Json reusable, preauthorized, tags;
  BodyFields b;
  b.any("reusable", reusable);
  b.any("preauthorized", preauthorized);
  b.any("tags", tags);
  if (auto bad = decodeBody(req.body, b, "key override")) return *bad;
  KeyOverride o;
  if (!reusable.is_null()) {
    if (!reusable.is_boolean()) return errorAnswer(400, "reusable must be true or false");
    o.reusable = reusable.get<bool>();
  }
  if (!preauthorized.is_null()) {
    if (!preauthorized.is_boolean()) return errorAnswer(400, "preauthorized must be true or false");
    o.preauthorized = preauthorized.get<bool>();
  }
  if (b.has("tags")) {
    std::vector<std::string> list;
    auto s = base::decodeList<std::string>(
        tags, "tags", list,
        [](const Json& e, const std::string& w, std::string& out) { return base::decodeString(e, w, out); });
    if (!s) return errorAnswer(400, s.error().message());
    for (const auto& t : list)
      if (!validTag(t)) return errorAnswer(400, fmt::format("tag {} is not a valid tag", base::quote(t)));
    o.tags = std::move(list);
  }
  std::lock_guard lock(mu_);
  nextKey_ = std::move(o);
  return jsonAnswer(200, Json::object());
}

// --- test controls -------------------------------------------------------------------------------

Response AdminAPI::control(const Request& req) {
  // The request log and addresses are GET-only and checked first, then the device list for GET.
  // Unknown paths get a 404 before any method check, and every remaining known path takes only
  // POST.
  const std::string& p = req.path;
  const std::string& m = req.method;
  const bool known = isAny(p, {"/loopctl/users", "/loopctl/tokens", "/loopctl/oauth-clients", "/loopctl/devices",
                               "/loopctl/faults", "/loopctl/faults/clear", "/loopctl/policy", "/loopctl/policy-etag",
                               "/loopctl/next-key", "/loopctl/requests/clear"});
  if (p == "/loopctl/requests") {
    if (m != "GET") return methodNotAllowed("GET");
    std::lock_guard lock(mu_);
    Json list = Json::array();
    for (const auto& e : recorded_) list.push_back(e);
    return jsonAnswer(200, Json{{"requests", list}});
  }
  if (p == "/loopctl/addresses") {
    // Where this tailnet's nodes listen and its phones call from; an address of the phones'
    // range that no device has is an unknown caller.
    if (m != "GET") return methodNotAllowed("GET");
    const AddressBlock b = state_.addresses();
    return jsonAnswer(200, Json{{"nodes", b.nodes()}, {"phones", b.phones()}});
  }
  if (p == "/loopctl/devices" && m == "GET") {
    // Every device with the loopback address it speaks from, so a test can be any of them.
    TailnetData t = state_.snapshot();
    Json list = Json::array();
    for (const auto& d : t.devices) {
      Json j = deviceJson(d, t, true);
      j["loopback"] = d.loopback;
      j["app"] = d.app;  // what a real control server knows of the node, not in the admin API
      list.push_back(j);
    }
    return jsonAnswer(200, Json{{"devices", list}});
  }
  if (!known) return errorAnswer(404, "not found");
  if (m != "POST") return methodNotAllowed(p == "/loopctl/devices" ? "GET, POST" : "POST");

  if (p == "/loopctl/users") {
    std::string login, display, role;
    BodyFields b;
    b.str("loginName", login);
    b.str("displayName", display);
    b.str("role", role);
    if (auto bad = decodeBody(req.body, b, "user")) return *bad;
    auto u = state_.addUser(login, display, role);
    if (!u) return failureAnswer(u.error());
    return getUser(u->id);
  }
  if (p == "/loopctl/tokens") {
    std::string user, token;
    BodyFields b;
    b.str("user", user);
    b.str("token", token);
    if (auto bad = decodeBody(req.body, b, "token")) return *bad;
    auto t = state_.addAPIToken(user, token);
    if (!t) return failureAnswer(t.error());
    return jsonAnswer(200, Json{{"id", t->id}, {"token", t->secret}, {"userId", t->userId}});
  }
  if (p == "/loopctl/oauth-clients") {
    std::string id, secret;
    BodyFields b;
    b.str("id", id);
    b.str("secret", secret);
    if (auto bad = decodeBody(req.body, b, "OAuth client")) return *bad;
    auto c = state_.addOAuthClient(id, secret);
    if (!c) return failureAnswer(c.error());
    return jsonAnswer(200, Json{{"id", c->id}, {"secret", c->secret}});
  }
  if (p == "/loopctl/devices") {
    NewDevice want;
    BodyFields b;
    b.str("user", want.userLogin);
    b.str("hostname", want.hostname);
    b.strings("tags", want.tags);
    b.str("os", want.os);
    b.flag("authorized", want.authorized);
    b.strings("advertisedRoutes", want.advertisedRoutes);
    b.strings("enabledRoutes", want.enabledRoutes);
    b.str("authKey", want.authKey);
    b.str("name", want.label);
    if (auto bad = decodeBody(req.body, b, "device")) return *bad;
    want.kind = Device::Phone;
    auto d = state_.addDevice(want);
    if (!d) return failureAnswer(d.error());
    Json j = deviceJson(*d, state_.snapshot(), true);
    j["loopback"] = d->loopback;
    return jsonAnswer(200, j);
  }
  if (p == "/loopctl/faults") return addFault(req);
  if (p == "/loopctl/policy") return editPolicy(req);
  if (p == "/loopctl/next-key") return setNextKey(req);

  // The last three controls change only mu_-guarded fields, so the lock is taken once for all of
  // them.
  std::lock_guard lock(mu_);
  if (p == "/loopctl/faults/clear") {
    faults_.clear();
  } else if (p == "/loopctl/requests/clear") {
    recorded_.clear();
  } else {  // /loopctl/policy-etag
    // The body must be {"omit": true} or {"omit": false}; when true, policy answers carry no ETag
    // header.
    auto v = bodyObject(req.body);
    if (!v) return errorAnswer(400, v.error().message());
    auto omit = v->find("omit");
    if (omit == v->end() || !omit->is_boolean()) return errorAnswer(400, "omit must be true or false");
    omitETag_ = omit->get<bool>();
  }
  return jsonAnswer(200, Json::object());
}

// Decodes a request body's JSON object into the fields; the error answer when that fails.
std::optional<Response> decodeBody(std::string_view body, BodyFields& f, std::string_view type) {
  // Returns nothing on success. Failures are 400s; those from the fields carry the "invalid JSON
  // body: " prefix.
  auto v = bodyObject(body);
  if (!v) return errorAnswer(400, v.error().message());
  if (auto s = f.decode(*v, type); !s) return errorAnswer(400, "invalid JSON body: " + s.error().message());
  return std::nullopt;
}

// Always written at offset zero (UTC), with nanoseconds in RFC 3339 form.
std::string timeText(const base::Time& t) { return base::formatRFC3339Nano(t.inOffset(0)); }

base::Json stringList(const std::vector<std::string>& v) {
  base::Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace devnet
