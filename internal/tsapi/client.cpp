/*
 * A client for the Tailscale HTTP API: the policy file (read, validate, write), devices, auth keys
 * and user lookup. Each public method builds a path, scoped to the tailnet through tailnetPath
 * with segments escaped by pathEscape, and hands it to call. call adds authorization, sends the
 * request through the shared outbound client, and turns any non-2xx answer into an APIError whose
 * message is cleaned by printable and clipped. With OAuth credentials, authorization fetches and
 * caches a token under mu_, and call drops that cache once on a 401. Answers are decoded field by
 * field, and helpers such as IsNotFound read the status back from the APIError payload.
 */
#include "internal/tsapi/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/stripcontrol.hpp"
#include "internal/httpx/server.hpp"

namespace tsapi {

namespace {

using namespace std::chrono_literals;

// The path of the client-credentials token exchange, also used as the Path of an APIError that
// comes from it.
constexpr std::string_view kTokenPath = "/api/v2/oauth/token";
constexpr std::string_view kUserAgent = "zantrobel-connector";
// How much of an answer's text an error message quotes.
constexpr size_t kMessageLimit = 300;
// The byte limit keyDescription cuts a description to.
constexpr size_t kDescriptionLimit = 50;

// Go's url.PathEscape: one path segment, so "/" ";" "," and "?" are escaped along with
// everything outside the unreserved set and "$&+:=@".
std::string pathEscape(std::string_view s) {
  std::string out;
  // Works on bytes, not characters, so a multibyte UTF-8 character is escaped byte by byte: "é"
  // becomes "%C3%A9", and "a/b" becomes "a%2Fb".
  for (unsigned char c : s) {
    // The kept set is ASCII letters, digits and the listed punctuation; a space becomes "%20".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Text from the other side, made safe to print: control characters (C0, DEL, C1) and hidden
// formatting characters (an answer may quote a device name) become spaces and bytes that aren't
// UTF-8 become U+FFFD, so an answer can't steer a terminal or reorder a line.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte decides the length: C2–DF two bytes, E0–EF three, F0–F4 four. 80–C1 and F5–FF
    // give 0 and are never valid leads, which also rules out the overlong two-byte forms that
    // start with C0 or C1.
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    // Keeps the lead's payload bits: 3 for a four-byte lead, 4 for three, 5 for two. When n is 0
    // the value is ignored because ok is false.
    uint32_t cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
    // A sequence cut off by the end of the text fails here, before any continuation byte is read.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = s[i + k];
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8 either.
    ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
         !(cp >= 0xd800 && cp <= 0xdfff);
    // Only the first byte of a bad sequence is replaced, so the byte after it is examined afresh
    // as a possible lead.
    if (!ok) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    // base::isInvisible decides which code points count as hidden formatting; the whole sequence
    // is replaced by one space.
    if (base::isInvisible(cp))
      out += ' ';
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The first kMessageLimit bytes, cut before a character rather than inside one, and "...".
std::string clip(std::string s) {
  // A clipped result is at most kMessageLimit bytes plus the three dots.
  if (s.size() <= kMessageLimit) return s;
  size_t end = kMessageLimit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  s.resize(end);
  return s + "...";
}

// What an error answer says: its JSON "message", or else its text.
std::string errorMessage(std::string_view body) {
  // A body that isn't JSON, isn't an object, or has a missing or empty message falls through to
  // the trimmed raw text. Either way the result is cleaned and clipped.
  auto j = base::parseJSON(body);
  if (j && j->is_object()) {
    std::string msg;
    auto s = base::decodeObject(
        *j, "message", "",
        {{"message", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, msg); }}});
    if (s && !msg.empty()) return clip(printable(msg));
  }
  return clip(printable(base::trimSpace(body)));
}

// Prefixes the cause's message and keeps the cause attached, so base::as can still find a payload
// such as an APIError inside it.
base::Error wrapf(std::string prefix, const base::Error& cause) {
  return base::Error::wrapping(prefix + ": " + cause.message(), cause);
}

base::Status decodeStrings(const base::Json& v, const std::string& where, std::vector<std::string>& out) {
  return base::decodeList<std::string>(v, where, out, [](const base::Json& e, const std::string& w, std::string& s) {
    return base::decodeString(e, w, s);
  });
}

base::Status decodeTime(const base::Json& v, const std::string& where, base::Time& out) {
  // A JSON null leaves out as it was, so an absent time, such as a revoked date for a key that was
  // never revoked, stays at its default.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(base::jsonTypeError(v, where, "time"));
  auto t = base::parseRFC3339(v.get<std::string>());
  if (!t) return base::fail(t.error());
  out = *t;
  return {};
}

// A key as the API sends it: the capabilities, when present, carry tags and flags.
struct KeyJSON {
  tsapi::Key key;
  bool hasCapabilities = false;
};

// Reads the devices.create capability object into the reuse, preauthorization and tag fields of k.
base::Status decodeCreate(const base::Json& v, const std::string& where, tsapi::Key& k) {
  return base::decodeObject(
      v, "create", where,
      {
          {"reusable", [&](const base::Json& x, const std::string& w) { return base::decodeBool(x, w, k.Reusable); }},
          {"preauthorized",
           [&](const base::Json& x, const std::string& w) { return base::decodeBool(x, w, k.Preauthorized); }},
          {"tags", [&](const base::Json& x, const std::string& w) { return decodeStrings(x, w, k.Tags); }},
      });
}

base::Status decodeKeyJSON(const base::Json& v, const std::string& where, KeyJSON& out) {
  tsapi::Key& k = out.key;
  // Capability values land in caps first and are copied over after decoding, so the outcome
  // depends only on whether a capabilities object was present.
  tsapi::Key caps;
  auto s = base::decodeObject(
      v, "keyJSON", where,
      {
          {"id", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, k.ID); }},
          {"keyType", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, k.KeyType); }},
          {"key", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, k.Secret); }},
          {"description",
           [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, k.Description); }},
          {"created", [&](const base::Json& x, const std::string& w) { return decodeTime(x, w, k.Created); }},
          {"expires", [&](const base::Json& x, const std::string& w) { return decodeTime(x, w, k.Expires); }},
          {"revoked", [&](const base::Json& x, const std::string& w) { return decodeTime(x, w, k.Revoked); }},
          {"invalid", [&](const base::Json& x, const std::string& w) { return base::decodeBool(x, w, k.Invalid); }},
          {"userId", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, k.UserID); }},
          {"capabilities",
           [&](const base::Json& x, const std::string& w) -> base::Status {
             // A null capabilities value counts as absent.
             if (x.is_null()) return {};
             out.hasCapabilities = true;
             return base::decodeObject(x, "keyCapabilities", w,
                                       {{"devices", [&](const base::Json& d, const std::string& dw) {
                                           return base::decodeObject(
                                               d, "devices", dw,
                                               {{"create", [&](const base::Json& c, const std::string& cw) {
                                                   return decodeCreate(c, cw, caps);
                                                 }}});
                                         }}});
           }},
      });
  if (!s) return s;
  // Without capabilities the key reads as untagged, single-use and not preauthorized; Keys fetches
  // such keys one by one to fill these in.
  if (out.hasCapabilities) {
    k.Tags = caps.Tags;
    k.Reusable = caps.Reusable;
    k.Preauthorized = caps.Preauthorized;
  } else {
    k.Tags.clear();
    k.Reusable = k.Preauthorized = false;
  }
  return {};
}

base::Result<KeyJSON> parseKey(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j) return base::fail(j.error());
  KeyJSON k;
  if (auto s = decodeKeyJSON(*j, "", k); !s) return base::fail(s.error());
  return k;
}

// A description the API accepts: each run of other characters becomes one "-", at most 50 bytes.
std::string keyDescription(std::string_view d) {
  // Works on bytes, and each byte of a multibyte character is unsafe, so "café" becomes "caf-" and
  // "my app!!v2" becomes "my app-v2".
  std::string out;
  bool inRun = false;
  for (char c : d) {
    bool safe =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-';
    if (safe)
      out += c;
    else if (!inRun)
      out += '-';
    // inRun records whether the previous byte was unsafe, which collapses a run into one "-".
    inRun = !safe;
  }
  // The cut is in bytes, but the output is ASCII only, so no character is split.
  if (out.size() > kDescriptionLimit) out.resize(kDescriptionLimit);
  return out;
}

// One shared empty header set, for requests that need no extra fields.
const httpx::Header& noHeaders() {
  static const httpx::Header h;
  return h;
}

httpx::Header headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  httpx::Header h;
  for (auto [n, v] : fields) h.add(n, v);
  return h;
}

// A 400 to a policy text is the API's verdict on the text, not a failed request.
base::Error asValidation(const base::Error& err) {
  // Only an APIError with status 400 becomes a ValidationError, keeping the API's message but no
  // details; transport errors and other statuses pass through unchanged.
  const APIError* e = base::as<APIError>(err);
  if (e != nullptr && e->StatusCode == 400) return ValidationError{e->Message, {}}.error();
  return err;
}

}  // namespace

// Serializes a device under the API's field names. The route lists are written only when
// non-empty; every other field is written even when empty.
base::Json toJSON(const Device& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["nodeId"] = d.NodeID;
  j["name"] = d.Name;
  j["hostname"] = d.Hostname;
  j["user"] = d.User;
  j["tags"] = d.Tags;
  j["authorized"] = d.Authorized;
  j["created"] = d.Created;
  j["os"] = d.OS;
  j["addresses"] = d.Addresses;
  if (!d.AdvertisedRoutes.empty()) j["advertisedRoutes"] = d.AdvertisedRoutes;
  if (!d.EnabledRoutes.empty()) j["enabledRoutes"] = d.EnabledRoutes;
  return j;
}

base::Status decodeDevice(const base::Json& v, const std::string& where, Device& d) {
  // These helpers bind a decoder to a field of d by reference; the lambdas live only as long as
  // the decodeObject call.
  auto str = [](std::string& out) {
    return [&out](const base::Json& x, const std::string& w) { return base::decodeString(x, w, out); };
  };
  auto list = [](std::vector<std::string>& out) {
    return [&out](const base::Json& x, const std::string& w) { return decodeStrings(x, w, out); };
  };
  return base::decodeObject(
      v, "Device", where,
      {
          {"id", str(d.ID)},
          {"nodeId", str(d.NodeID)},
          {"name", str(d.Name)},
          {"hostname", str(d.Hostname)},
          {"user", str(d.User)},
          {"tags", list(d.Tags)},
          {"authorized",
           [&](const base::Json& x, const std::string& w) { return base::decodeBool(x, w, d.Authorized); }},
          {"created", str(d.Created)},
          {"os", str(d.OS)},
          {"addresses", list(d.Addresses)},
          {"advertisedRoutes", list(d.AdvertisedRoutes)},
          {"enabledRoutes", list(d.EnabledRoutes)},
      });
}

std::string APIError::text() const {
  // Reads like "tailscale api: GET /api/v2/tailnet/-/acl: 404", followed by the status's text and,
  // when present, the API's message.
  std::string s = fmt::format("tailscale api: {} {}: {} {}", Method, Path, StatusCode, httpx::statusText(StatusCode));
  if (!Message.empty()) s += ": " + Message;
  return s;
}

// The error carries this APIError as its payload, which hasStatus and asValidation recover with
// base::as.
base::Error APIError::error() const { return base::Error::withPayload(text(), *this); }

std::string ValidationError::text() const {
  std::string s = "tailscale rejected the policy: " + Message;
  // Each detail goes on its own indented line under the message.
  for (const auto& d : Details) s += "\n  " + d;
  return s;
}

base::Error ValidationError::error() const { return base::Error::withPayload(text(), *this); }

namespace {
// False for errors that aren't APIErrors, such as transport failures, whatever their text says.
bool hasStatus(const base::Error& err, int status) {
  const APIError* e = base::as<APIError>(err);
  return e != nullptr && e->StatusCode == status;
}
}  // namespace

bool IsNotFound(const base::Error& err) { return hasStatus(err, 404); }
// 412 is the HTTP answer to an If-Match that no longer matches, as when SetPolicy sends a stale
// ETag.
bool IsConflict(const base::Error& err) { return hasStatus(err, 412); }
bool IsUnauthorized(const base::Error& err) { return hasStatus(err, 401); }

Client::Client(std::string baseURL, std::string tailnet, std::shared_ptr<const httpx::OutboundClient> http,
               Credentials creds, NowFunc now)
    : baseURL_(std::move(baseURL)),
      tailnet_(std::move(tailnet)),
      http_(std::move(http)),
      creds_(std::move(creds)),
      now_(std::move(now)) {}

base::Result<std::shared_ptr<Client>> New(std::shared_ptr<const httpx::OutboundClient> http, const Credentials& creds,
                                          Client::NowFunc now) {
  if (auto s = creds.Validate(); !s) return base::fail(s.error());
  // Trailing slashes are trimmed so that paths, which start with "/", join without a doubled
  // slash; an empty or all-slash BaseURL falls back to PublicAPIRoot.
  std::string base = creds.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = PublicAPIRoot;
  // The defaults are an outbound client with a 30-second timeout and the base clock.
  if (!http) http = std::make_shared<httpx::OutboundClient>(httpx::OutboundOptions{.timeout = 30s});
  if (!now) now = [] { return base::Clock::now(); };
  // An empty tailnet is sent as "-" in tailnet paths.
  return std::shared_ptr<Client>(
      new Client(std::move(base), creds.Tailnet.empty() ? "-" : creds.Tailnet, std::move(http), creds, std::move(now)));
}

// The tailnet name is escaped as one segment, so a name containing "/" can't reach another path;
// suffix is appended as it is, query string included.
std::string Client::tailnetPath(std::string_view suffix) const {
  return "/api/v2/tailnet/" + pathEscape(tailnet_) + std::string(suffix);
}

base::Result<std::string> Client::authorization(const base::Context& ctx) {
  // A static API token is used as it stands: it is not cached or exchanged, and call never retries
  // its 401.
  if (creds_.Type == "token") return "Bearer " + creds_.Token;
  // Held through the exchange, so that requests waiting for a token use the one it brings.
  base::MutexLock lock(mu_);
  // A cached token is reused until tokenExp_, which is set a margin before the token's real end.
  if (!token_.empty() && now_() < tokenExp_) return "Bearer " + token_;

  httpx::OutboundRequest req;
  req.method = "POST";
  req.url = baseURL_ + std::string(kTokenPath);
  req.header.add("Content-Type", "application/x-www-form-urlencoded");
  // The client ID and secret go form-encoded in the body.
  req.body = "client_id=" + base::queryEscape(creds_.ClientID) +
             "&client_secret=" + base::queryEscape(creds_.ClientSecret) + "&grant_type=client_credentials";
  req.maxBody = maxResponse;
  auto resp = http_->send(ctx, req);
  // Transport failures are wrapped, and a non-200 answer becomes an APIError on the token path
  // carrying the body's message.
  if (!resp) return base::fail(wrapf("tailscale api: getting an OAuth token", resp.error()));
  // A failure while reading isn't reported by itself: what arrived is judged below.
  if (resp->status != 200)
    return base::fail(APIError{"POST", std::string(kTokenPath), resp->status, errorMessage(resp->body)}.error());

  std::string access;
  int64_t expiresIn = 0;
  auto j = base::parseJSON(resp->body);
  base::Status decoded =
      j ? base::decodeObject(
              *j, "tokenAnswer", "",
              {
                  {"access_token",
                   [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, access); }},
                  {"expires_in",
                   [&](const base::Json& x, const std::string& w) { return base::decodeInt(x, w, expiresIn); }},
              })
        : base::Status(std::unexpected(j.error()));
  // A body that isn't JSON, doesn't decode, or lacks access_token gets one fixed message that
  // quotes nothing from the answer.
  if (!decoded || access.empty()) return base::fail("tailscale api: the OAuth token answer had no access token");

  // Ten years at most keeps the clock arithmetic in range whatever the answer says.
  std::chrono::seconds lifetime = expiresIn > 0 ? std::chrono::seconds(std::min<int64_t>(expiresIn, 315'360'000)) : 1h;
  // Example: expires_in 3600 gives a lifetime of 3600 s and a margin of min(360 s, 60 s) = 60 s,
  // so the token is renewed 3540 s from now. expires_in 300 gives a 30 s margin and renewal at 270
  // s. A missing or non-positive expires_in counts as one hour.
  std::chrono::seconds margin = std::min<std::chrono::seconds>(lifetime / 10, 60s);
  tokenExp_ = now_() + lifetime - margin;
  token_ = std::move(access);
  return "Bearer " + token_;
}

base::Result<Client::Answer> Client::call(const base::Context& ctx, std::string_view method, const std::string& path,
                                          const httpx::Header& hdrs, std::optional<std::string> body) {
  // At most two passes are made; the second happens only after an OAuth 401 on the first.
  for (int attempt = 1;; ++attempt) {
    auto auth = authorization(ctx);
    if (!auth) return base::fail(auth.error());
    httpx::OutboundRequest req;
    req.method = std::string(method);
    req.url = baseURL_ + path;
    req.header = hdrs;
    // set, not add, so a caller's header can't add a second Authorization or User-Agent.
    req.header.set("Authorization", *auth);
    req.header.set("User-Agent", kUserAgent);
    req.body = body;
    req.maxBody = maxResponse;
    auto resp = http_->send(ctx, req);
    // Transport errors are wrapped with the method and path. An error while reading the body is
    // reported separately here, unlike in authorization.
    if (!resp) return base::fail(wrapf(fmt::format("tailscale api: {} {}", method, path), resp.error()));
    if (resp->bodyError)
      return base::fail(wrapf(fmt::format("tailscale api: {} {}: reading the answer", method, path), *resp->bodyError));
    if (resp->status == 401 && creds_.Type == "oauth" && attempt == 1) {
      // The token may have been revoked early: fetch a new one and try once more.
      base::MutexLock lock(mu_);
      // Clearing the token forces a fresh exchange on the next pass. The lock ends with this
      // block, before that pass's authorization takes mu_ again.
      token_.clear();
      continue;
    }
    // Any 2xx counts as success; the header is returned too, so callers can read the ETag.
    if (resp->status >= 200 && resp->status <= 299) return Answer{std::move(resp->header), std::move(resp->body)};
    // Other statuses, including a second 401, become an APIError.
    return base::fail(APIError{std::string(method), path, resp->status, errorMessage(resp->body)}.error());
  }
}

base::Result<Policy> Client::GetPolicy(const base::Context& ctx) {
  // Asks for the policy as HuJSON text, which is kept as the raw body.
  auto a = call(ctx, "GET", tailnetPath("/acl"), headers({{"Accept", "application/hujson"}}), std::nullopt);
  if (!a) return base::fail(a.error());
  std::string etag = a->header.get("ETag");
  // The ETag is required because SetPolicy sends it back as If-Match.
  if (etag.empty()) return base::fail("tailscale api: the policy came without an ETag, so it can't be updated safely");
  return Policy{std::move(a->body), std::move(etag)};
}

base::Status Client::ValidatePolicy(const base::Context& ctx, std::string_view text) {
  auto a = call(ctx, "POST", tailnetPath("/acl/validate"), headers({{"Content-Type", "application/hujson"}}),
                std::string(text));
  // A 400 means the text was rejected, and asValidation turns it into a ValidationError.
  if (!a) return base::fail(asValidation(a.error()));
  // An empty or blank 2xx body means the policy passed.
  if (base::trimSpace(a->body).empty()) return {};

  std::string message;
  std::vector<std::string> details;
  auto j = base::parseJSON(a->body);
  if (!j) return base::fail(wrapf("tailscale api: unexpected validation answer", j.error()));
  auto s = base::decodeObject(
      *j, "validation answer", "",
      {
          {"message", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, message); }},
          {"data",
           [&](const base::Json& x, const std::string& w) {
             return base::decodeList<std::string>(x, w, details,
                                                  [](const base::Json& e, const std::string&, std::string& out) {
                                                    // Each entry of data is kept as its compact JSON
                                                    // text, whatever its shape.
                                                    out = std::string(base::trimSpace(base::encodeCompact(e)));
                                                    return base::Status{};
                                                  });
           }},
      });
  if (!s) return base::fail(wrapf("tailscale api: unexpected validation answer", s.error()));
  // A decoded answer with neither a message nor data also counts as a pass.
  if (message.empty() && details.empty()) return {};
  // When there is data but no message, a generic summary heads the details.
  return base::fail(ValidationError{message.empty() ? "policy tests failed" : message, std::move(details)}.error());
}

base::Result<Policy> Client::SetPolicy(const base::Context& ctx, std::string_view text, std::string_view etag) {
  // Refused before any request is sent, so a write never goes out without the If-Match check
  // against the version that was read.
  if (etag.empty()) return base::fail("tailscale api: refusing to write the policy without the ETag it was read with");
  auto a = call(ctx, "POST", tailnetPath("/acl"),
                headers({{"Content-Type", "application/hujson"}, {"Accept", "application/hujson"}, {"If-Match", etag}}),
                std::string(text));
  if (!a) return base::fail(asValidation(a.error()));
  // The new ETag lets the caller write again; it is returned empty if the answer has none.
  std::string newTag = a->header.get("ETag");
  return Policy{std::move(a->body), std::move(newTag)};
}

base::Result<std::vector<Device>> Client::Devices(const base::Context& ctx) {
  // Asks the API for all fields of each device.
  auto a = call(ctx, "GET", tailnetPath("/devices?fields=all"), noHeaders(), std::nullopt);
  if (!a) return base::fail(a.error());
  std::vector<Device> devices;
  auto j = base::parseJSON(a->body);
  if (!j) return base::fail(wrapf("tailscale api: unexpected device list", j.error()));
  auto s = base::decodeObject(*j, "device list", "", {{"devices", [&](const base::Json& x, const std::string& w) {
                                                         return base::decodeList<Device>(x, w, devices, decodeDevice);
                                                       }}});
  if (!s) return base::fail(wrapf("tailscale api: unexpected device list", s.error()));
  return devices;
}

base::Status Client::DeleteDevice(const base::Context& ctx, std::string_view id) {
  // Device paths aren't scoped to the tailnet; the ID is escaped as one segment.
  auto a = call(ctx, "DELETE", "/api/v2/device/" + pathEscape(id), noHeaders(), std::nullopt);
  if (!a) return base::fail(a.error());
  return {};
}

base::Status Client::SetDeviceTags(const base::Context& ctx, std::string_view id,
                                   const std::vector<std::string>& tags) {
  base::Json body = base::Json::object();
  body["tags"] = base::Json::array();
  // An empty list sends "tags": [] rather than leaving the field out.
  for (const auto& t : tags) body["tags"].push_back(t);
  auto a = call(ctx, "POST", "/api/v2/device/" + pathEscape(id) + "/tags",
                headers({{"Content-Type", "application/json"}}), base::encodeCompact(body));
  if (!a) return base::fail(a.error());
  return {};
}

base::Status Client::DisableKeyExpiry(const base::Context& ctx, std::string_view id) {
  base::Json body = base::Json::object();
  body["keyExpiryDisabled"] = true;
  auto a = call(ctx, "POST", "/api/v2/device/" + pathEscape(id) + "/key",
                headers({{"Content-Type", "application/json"}}), base::encodeCompact(body));
  if (!a) return base::fail(a.error());
  return {};
}

base::Result<tsapi::Key> Client::CreateAuthKey(const base::Context& ctx, const KeyRequest& req) {
  // The body nests as {"capabilities":{"devices":{"create":{...}}},"expirySeconds":n}, with an
  // optional description, mirroring what decodeKeyJSON reads back.
  base::Json create = base::Json::object();
  create["reusable"] = req.Reusable;
  create["preauthorized"] = req.Preauthorized;
  // Tags are left out when none are asked for.
  if (!req.Tags.empty()) create["tags"] = req.Tags;
  base::Json devices = base::Json::object();
  devices["create"] = std::move(create);
  base::Json capabilities = base::Json::object();
  capabilities["devices"] = std::move(devices);
  base::Json body = base::Json::object();
  body["capabilities"] = std::move(capabilities);
  // The expiry is sent in whole seconds; duration_cast drops any fraction, so 1500 ms becomes 1.
  body["expirySeconds"] = std::chrono::duration_cast<std::chrono::seconds>(req.Expiry).count();
  // A description that cleans down to nothing is left out.
  if (std::string d = keyDescription(req.Description); !d.empty()) body["description"] = d;

  auto a = call(ctx, "POST", tailnetPath("/keys"), headers({{"Content-Type", "application/json"}}),
                base::encodeCompact(body));
  if (!a) return base::fail(a.error());
  // The answer holds the key's secret: its decoding errors are never quoted.
  auto parsed = parseKey(a->body);
  // An answer without both an ID and a secret is unusable: the ID is needed to delete the key and
  // the secret to use it.
  if (!parsed || parsed->key.Secret.empty() || parsed->key.ID.empty())
    return base::fail("tailscale api: the new auth key answer had no key");
  tsapi::Key key = std::move(parsed->key);

  // A key that grants more (or other) than asked must not stay usable.
  auto refuse = [&](const std::string& what) -> base::Error {
    // The key is deleted before the refusal is reported; a 404 on deletion counts as already gone.
    auto del = DeleteKey(ctx, key.ID);
    if (del || IsNotFound(del.error())) return base::Error("tailscale api: " + what + "; deleted it");
    return base::Error("tailscale api: " + what + "; deleting it failed too: " + del.error().message());
  };
  if (!req.Reusable && key.Reusable) return base::fail(refuse("asked for a single-use key but got a reusable one"));
  if (req.Reusable && !key.Reusable) return base::fail(refuse("asked for a reusable key but got a single-use one"));
  // Tags are compared as sorted lists, so order doesn't matter, but a duplicated or missing tag
  // does.
  auto asked = req.Tags, got = key.Tags;
  std::sort(asked.begin(), asked.end());
  std::sort(got.begin(), got.end());
  if (asked != got)
    return base::fail(refuse(
        fmt::format("asked for a key tagged {} but got {}", base::listString(req.Tags), base::listString(key.Tags))));
  return key;
}

base::Result<std::vector<tsapi::Key>> Client::Keys(const base::Context& ctx) {
  auto a = call(ctx, "GET", tailnetPath("/keys?all=true"), noHeaders(), std::nullopt);
  if (!a) return base::fail(a.error());
  std::vector<KeyJSON> listed;
  auto j = base::parseJSON(a->body);
  if (!j) return base::fail(wrapf("tailscale api: unexpected key list", j.error()));
  auto s = base::decodeObject(*j, "key list", "", {{"keys", [&](const base::Json& x, const std::string& w) {
                                                      return base::decodeList<KeyJSON>(x, w, listed, decodeKeyJSON);
                                                    }}});
  if (!s) return base::fail(wrapf("tailscale api: unexpected key list", s.error()));

  std::vector<tsapi::Key> keys;
  for (auto& k : listed) {
    // Entries with a keyType other than "auth" are skipped; an empty keyType is kept.
    if (!k.key.KeyType.empty() && k.key.KeyType != "auth") continue;
    if (k.hasCapabilities) {
      keys.push_back(std::move(k.key));
      continue;
    }
    // A listed key without capabilities is fetched on its own to get its tags and flags, one
    // request per such key.
    auto one = Key(ctx, k.key.ID);
    if (!one) {
      if (IsNotFound(one.error())) continue;  // deleted since the list was made
      return base::fail(one.error());
    }
    keys.push_back(std::move(*one));
  }
  return keys;
}

base::Result<tsapi::Key> Client::Key(const base::Context& ctx, std::string_view id) {
  // The single-key answer goes through the same parseKey as CreateAuthKey's, so a key that still
  // has no capabilities reads as untagged and single-use.
  auto a = call(ctx, "GET", tailnetPath("/keys/" + pathEscape(id)), noHeaders(), std::nullopt);
  if (!a) return base::fail(a.error());
  auto k = parseKey(a->body);
  if (!k) return base::fail(wrapf("tailscale api: unexpected key", k.error()));
  return std::move(k->key);
}

base::Status Client::DeleteKey(const base::Context& ctx, std::string_view id) {
  auto a = call(ctx, "DELETE", tailnetPath("/keys/" + pathEscape(id)), noHeaders(), std::nullopt);
  if (!a) return base::fail(a.error());
  return {};
}

base::Result<std::string> Client::UserLogin(const base::Context& ctx, std::string_view id) {
  // User paths aren't scoped to the tailnet.
  auto a = call(ctx, "GET", "/api/v2/users/" + pathEscape(id), noHeaders(), std::nullopt);
  if (!a) return base::fail(a.error());
  std::string login;
  auto j = base::parseJSON(a->body);
  base::Status s =
      j ? base::decodeObject(*j, "user", "",
                             {{"loginName", [&](const base::Json& x,
                                                const std::string& w) { return base::decodeString(x, w, login); }}})
        : base::Status(std::unexpected(j.error()));
  // A user answer that isn't JSON or lacks loginName fails with one fixed message.
  if (!s || login.empty()) return base::fail("tailscale api: the user answer had no login name");
  return login;
}

}  // namespace tsapi
