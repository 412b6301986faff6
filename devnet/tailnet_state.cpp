/*
 * Keeps one tailnet's users, devices, keys, tokens, OAuth clients, policy and settings in
 * dir/tailnet.json, turning them into JSON with toJson and back with tailnetFromJson. Every
 * TailnetState method that changes data takes mu_ and goes through changeLocked. changeLocked
 * copies the data, lets the change edit the copy and saves the file, and only then puts the copy
 * in place. A refused change or a failed save therefore leaves both memory and disk as they were.
 * The free functions appendDevice, redeemKeyIn, ensureUser and findDeviceIn work on a TailnetData
 * they are given, so a caller can combine them in one update() call. The read methods return
 * copies made under the lock.
 */
#include "devnet/tailnet_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace devnet {

// Written as the policy of a fresh state and served as text. Nothing here parses it, so its
// comment line and trailing commas are stored exactly as written.
const std::string_view defaultPolicy = R"(// The development tailnet's policy: everyone may reach everything.
{
	"acls": [
		{"action": "accept", "src": ["*"], "dst": ["*:*"]},
	],
	"tagOwners": {},
}
)";

namespace {

using base::Json;

// Each random byte picks one character by its remainder mod 62, so n bytes give n characters. For
// example, byte 65 gives 65 % 62 = 3, which is '3'.
std::string randomAlnum(size_t n) {
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (unsigned char c : base::randomBytes(n)) out += alphabet[c % alphabet.size()];
  return out;
}

// The shape of the service's stable IDs: a letter for the kind, random characters, "CNTRL".
std::string stableID(char kind) { return kind + randomAlnum(10) + "CNTRL"; }

// Sixteen decimal digits, one from each random byte mod 10. A leading '0' becomes '1', so the ID
// never starts with zero.
std::string numericID() {
  std::string out;
  for (unsigned char c : base::randomBytes(16)) out += static_cast<char>('0' + c % 10);
  if (out[0] == '0') out[0] = '1';
  return out;
}

// A fresh ID that none of the existing ones equals.
template <class F>
std::string freshID(F make, const std::function<bool(const std::string&)>& taken) {
  // Loops until the taken test says no. There is no limit on attempts, so the loop ends only
  // because ten random characters rarely repeat.
  for (;;) {
    std::string id = make();
    if (!taken(id)) return id;
  }
}

// Refuses empty text, any byte up to and including the space (control characters and space), and
// DEL. Bytes from 0x80 up pass, because c is unsigned. For example, "a b" fails and "a-b" passes.
bool plainText(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// The DNS label for a host name: lower-case letters, digits and dashes, at most 63 bytes.
std::string labelFor(std::string_view hostname) {
  // Upper case is folded to lower case. Any run of other bytes becomes a single dash, and a run at
  // the start adds nothing. Trace of "My_Laptop (2)": "my-laptop-2(" then "my-laptop-2-", and the
  // trailing dash is trimmed to give "my-laptop-2".
  std::string out;
  for (char c : hostname) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok)
      out += c;
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The cut can leave a dash at the end, which the next loop removes again. 56 bytes plus a "-N"
  // suffix from appendDevice stays within 63.
  if (out.size() > 56) out.resize(56);  // room for a "-N" suffix
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name with no letters or digits, such as "!!!", gets the label "device".
  return out.empty() ? "device" : out;
}

// 8 random bytes become 16 lower-case hex digits, wrapped in double quotes as an HTTP ETag is.
// setPolicy compares these quoted strings as they are.
std::string newETag() {
  std::string hex;
  for (unsigned char c : base::randomBytes(8)) hex += fmt::format("{:02x}", c);
  return "\"" + hex + "\"";
}

// Stops at the first invalid tag and names it in the refusal. An empty list passes.
base::Status checkTags(const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (!validTag(t))
      return base::fail(refusal(Refusal::Invalid, fmt::format("tag {} is not a valid tag", base::quote(t))));
  return {};
}

// Keeps the first copy of each tag, in the order given.
std::vector<std::string> dedupe(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

// Matches either the stable node ID or the numeric ID and returns the first match. The pointer
// stays valid only while d.devices is not resized or erased from.
Device* findDevice(TailnetData& d, std::string_view id) {
  for (auto& dev : d.devices)
    if (dev.nodeId == id || dev.id == id) return &dev;
  return nullptr;
}

// Login names are compared case-insensitively in ASCII, so "A@b" and "a@b" are the same user.
const User* findUserByLogin(const TailnetData& d, std::string_view login) {
  for (const auto& u : d.users)
    if (base::EqualFoldASCII(u.loginName, login)) return &u;
  return nullptr;
}

// A new user; the first one of a tailnet is its owner unless a role is given.
User appendUser(TailnetData& d, const std::string& login, const std::string& displayName, const std::string& role,
                const base::Time& now) {
  User u;
  // The ID must differ from every existing user ID. It has the form 'u' plus ten characters plus
  // "CNTRL".
  u.id = freshID([] { return stableID('u'); },
                 [&](const std::string& id) {
                   return std::any_of(d.users.begin(), d.users.end(), [&](const User& x) { return x.id == id; });
                 });
  u.loginName = login;
  // With no display name, the part of the login before '@' is used. A login without '@' makes find
  // return npos, so substr keeps the whole login.
  u.displayName = displayName.empty() ? login.substr(0, login.find('@')) : displayName;
  // An explicit role wins. Otherwise the user is "owner" when the list is still empty, and
  // "member" after that.
  u.role = !role.empty() ? role : d.users.empty() ? "owner" : "member";
  u.created = now;
  // The user is pushed into d and also returned by value, so callers can read its new id.
  d.users.push_back(u);
  return u;
}

// --- the file form -------------------------------------------------------------------------

Json timeJson(const base::Time& t) { return t.isZero() ? Json("") : Json(base::formatRFC3339Nano(t)); }

Json stringsJson(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Each builder pairs a JSON field name with a decoder that writes straight into the referenced
// field. That field must outlive the decodeObject call that uses the list.
base::JsonField str(std::string_view name, std::string& out) {
  return {name, [&out](const Json& v, const std::string& w) { return base::decodeString(v, w, out); }};
}
base::JsonField flag(std::string_view name, bool& out) {
  return {name, [&out](const Json& v, const std::string& w) { return base::decodeBool(v, w, out); }};
}
base::JsonField integer(std::string_view name, int64_t& out) {
  return {name, [&out](const Json& v, const std::string& w) { return base::decodeInt(v, w, out); }};
}
base::JsonField strings(std::string_view name, std::vector<std::string>& out) {
  return {name, [&out](const Json& v, const std::string& w) {
            return base::decodeList<std::string>(v, w, out, [](const Json& e, const std::string& ew, std::string& s) {
              return base::decodeString(e, ew, s);
            });
          }};
}
// An empty string reads back as the zero time, the reverse of timeJson. Any other text must parse
// as RFC 3339. A parse error is wrapped with the field's path w.
base::JsonField instant(std::string_view name, base::Time& out) {
  return {name, [&out](const Json& v, const std::string& w) -> base::Status {
            std::string text;
            if (auto s = base::decodeString(v, w, text); !s) return s;
            if (text.empty()) {
              out = base::Time();
              return {};
            }
            auto t = base::parseRFC3339(text);
            if (!t) return base::fail(base::wrap(w, t.error()));
            out = *t;
            return {};
          }};
}
// The per-item decoder is copied into the lambda, while out is captured by reference, like the
// other builders.
template <class T>
base::JsonField list(std::string_view name, std::vector<T>& out,
                     std::function<base::Status(const Json&, const std::string&, T&)> item) {
  return {name, [&out, item](const Json& v, const std::string& w) { return base::decodeList<T>(v, w, out, item); }};
}

base::Status decodeUser(const Json& v, const std::string& w, User& u) {
  return base::decodeObject(v, "user", w,
                            {str("id", u.id), str("loginName", u.loginName), str("displayName", u.displayName),
                             str("role", u.role), instant("created", u.created)});
}

// kind is read as text first so that an unknown value can be refused by name below. It holds
// "phone" unless the decoder writes the "kind" field.
base::Status decodeDevice(const Json& v, const std::string& w, Device& d) {
  std::string kind = "phone";
  auto s = base::decodeObject(
      v, "device", w,
      {str("id", d.id), str("nodeId", d.nodeId), str("label", d.label), str("hostname", d.hostname),
       str("userId", d.userId), strings("tags", d.tags), flag("authorized", d.authorized),
       instant("created", d.created), str("os", d.os), str("app", d.app), strings("addresses", d.addresses),
       str("kind", kind), str("loopback", d.loopback), flag("keyExpiryDisabled", d.keyExpiryDisabled),
       instant("keyExpiry", d.keyExpiry), str("machineKey", d.machineKey),
       strings("advertisedRoutes", d.advertisedRoutes), strings("enabledRoutes", d.enabledRoutes)});
  if (!s) return s;
  // Only "node" and "phone" are accepted, matching the two spellings toJson writes.
  if (kind != "node" && kind != "phone")
    return base::fail(fmt::format("{}.kind: unknown device kind {}", w, base::quote(kind)));
  d.kind = kind == "node" ? Device::Node : Device::Phone;
  return {};
}

// The field names match the key entries toJson writes, including "used", so a single-use key stays
// spent after a reload.
base::Status decodeKey(const Json& v, const std::string& w, AuthKey& k) {
  return base::decodeObject(
      v, "key", w,
      {str("id", k.id), str("secret", k.secret), str("description", k.description), instant("created", k.created),
       instant("expires", k.expires), instant("revoked", k.revoked), flag("reusable", k.reusable),
       flag("preauthorized", k.preauthorized), flag("ephemeral", k.ephemeral), strings("tags", k.tags),
       str("userId", k.userId), flag("used", k.used)});
}

// The three settings flags, under the same names toJson uses inside "settings".
base::Status decodeSettings(const Json& v, const std::string& w, NetworkSettings& n) {
  return base::decodeObject(v, "settings", w,
                            {flag("httpsCertificates", n.httpsCertificates), flag("magicDNS", n.magicDNS),
                             flag("requireApproval", n.requireApproval)});
}

// A pending login as saved in "logins". Its deviceId is stored as plain text and is not checked
// against the devices here.
base::Status decodeLogin(const Json& v, const std::string& w, PendingLogin& l) {
  return base::decodeObject(
      v, "login", w,
      {str("id", l.id), str("machineKey", l.machineKey), str("hostname", l.hostname), strings("tags", l.tags),
       str("app", l.app), str("deviceId", l.deviceId), instant("created", l.created)});
}

base::Status decodeToken(const Json& v, const std::string& w, APIToken& t) {
  return base::decodeObject(
      v, "token", w,
      {str("id", t.id), str("secret", t.secret), str("userId", t.userId), instant("created", t.created)});
}

base::Status decodeClient(const Json& v, const std::string& w, OAuthClient& c) {
  return base::decodeObject(v, "oauth client", w,
                            {str("id", c.id), str("secret", c.secret), instant("created", c.created)});
}

base::Status decodeAccessToken(const Json& v, const std::string& w, AccessToken& t) {
  return base::decodeObject(v, "access token", w,
                            {str("secret", t.secret), str("clientId", t.clientId), instant("expires", t.expires)});
}

}  // namespace

// "tag:" must be followed by a letter and then only letters, digits and dashes. For example,
// "tag:web-1" passes, while "tag:1web" and a bare "tag:" fail.
bool validTag(std::string_view tag) {
  if (!tag.starts_with("tag:")) return false;
  std::string_view name = tag.substr(4);
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A key is invalid once it is revoked, once now reaches a nonzero expiry, or once a single-use key
// has been used. A zero expires never counts as expired in this test.
bool AuthKey::invalidAt(const base::Time& now) const {
  return !revoked.isZero() || (!expires.isZero() && !(now < expires)) || (used && !reusable);
}

// Every list is written in full with the field names the decoders expect. Zero times are written
// as "" so that instant() reads them back as zero.
Json toJson(const TailnetData& d) {
  Json users = Json::array();
  for (const auto& u : d.users)
    users.push_back({{"id", u.id},
                     {"loginName", u.loginName},
                     {"displayName", u.displayName},
                     {"role", u.role},
                     {"created", timeJson(u.created)}});
  Json devices = Json::array();
  for (const auto& v : d.devices)
    devices.push_back({{"id", v.id},
                       {"nodeId", v.nodeId},
                       {"label", v.label},
                       {"hostname", v.hostname},
                       {"userId", v.userId},
                       {"tags", stringsJson(v.tags)},
                       {"authorized", v.authorized},
                       {"created", timeJson(v.created)},
                       {"os", v.os},
                       {"app", v.app},
                       {"addresses", stringsJson(v.addresses)},
                       {"kind", v.kind == Device::Node ? "node" : "phone"},
                       {"loopback", v.loopback},
                       {"keyExpiryDisabled", v.keyExpiryDisabled},
                       {"keyExpiry", timeJson(v.keyExpiry)},
                       {"machineKey", v.machineKey},
                       {"advertisedRoutes", stringsJson(v.advertisedRoutes)},
                       {"enabledRoutes", stringsJson(v.enabledRoutes)}});
  Json keys = Json::array();
  for (const auto& k : d.keys)
    keys.push_back({{"id", k.id},
                    {"secret", k.secret},
                    {"description", k.description},
                    {"created", timeJson(k.created)},
                    {"expires", timeJson(k.expires)},
                    {"revoked", timeJson(k.revoked)},
                    {"reusable", k.reusable},
                    {"preauthorized", k.preauthorized},
                    {"ephemeral", k.ephemeral},
                    {"tags", stringsJson(k.tags)},
                    {"userId", k.userId},
                    {"used", k.used}});
  Json tokens = Json::array();
  for (const auto& t : d.tokens)
    tokens.push_back({{"id", t.id}, {"secret", t.secret}, {"userId", t.userId}, {"created", timeJson(t.created)}});
  Json clients = Json::array();
  for (const auto& c : d.oauthClients)
    clients.push_back({{"id", c.id}, {"secret", c.secret}, {"created", timeJson(c.created)}});
  Json access = Json::array();
  for (const auto& a : d.accessTokens)
    access.push_back({{"secret", a.secret}, {"clientId", a.clientId}, {"expires", timeJson(a.expires)}});
  Json logins = Json::array();
  for (const auto& l : d.logins)
    logins.push_back({{"id", l.id},
                      {"machineKey", l.machineKey},
                      {"hostname", l.hostname},
                      {"tags", stringsJson(l.tags)},
                      {"app", l.app},
                      {"deviceId", l.deviceId},
                      {"created", timeJson(l.created)}});
  // The counters are saved so that addresses and loopback numbers keep counting after a reload. An
  // absent address block is written as "".
  return Json{{"name", d.name},
              {"users", users},
              {"devices", devices},
              {"keys", keys},
              {"tokens", tokens},
              {"oauthClients", clients},
              {"accessTokens", access},
              {"policy", d.policy.text},
              {"policyETag", d.policy.etag},
              {"nextAddress", d.nextAddress},
              {"nextNode", d.nextNode},
              {"nextPhone", d.nextPhone},
              {"addresses", d.addresses ? d.addresses->text() : ""},
              {"settings",
               {{"httpsCertificates", d.settings.httpsCertificates},
                {"magicDNS", d.settings.magicDNS},
                {"requireApproval", d.settings.requireApproval}}},
              {"logins", logins}};
}

// Decodes every field into a fresh TailnetData and then checks what decodeObject cannot, such as a
// non-empty name.
base::Result<TailnetData> tailnetFromJson(const Json& v) {
  TailnetData d;
  std::string addresses;
  auto s = base::decodeObject(
      v, "tailnet", "",
      {str("name", d.name),
       list<User>("users", d.users, decodeUser),
       list<Device>("devices", d.devices, decodeDevice),
       list<AuthKey>("keys", d.keys, decodeKey),
       list<APIToken>("tokens", d.tokens, decodeToken),
       list<OAuthClient>("oauthClients", d.oauthClients, decodeClient),
       list<AccessToken>("accessTokens", d.accessTokens, decodeAccessToken),
       str("policy", d.policy.text),
       str("policyETag", d.policy.etag),
       integer("nextAddress", d.nextAddress),
       integer("nextNode", d.nextNode),
       integer("nextPhone", d.nextPhone),
       str("addresses", addresses),
       {"settings", [&d](const Json& x, const std::string& w) { return decodeSettings(x, w, d.settings); }},
       list<PendingLogin>("logins", d.logins, decodeLogin)});
  if (!s) return base::fail(s.error());
  if (!v.is_object()) return base::fail("the tailnet state is not a JSON object");  // null passes decodeObject
  if (d.name.empty()) return base::fail("the tailnet state has no name");
  // A file without a policy ETag gets a new one, so setPolicy always has an ETag to compare
  // against.
  if (d.policy.etag.empty()) d.policy.etag = newETag();
  // A saved block must parse. A bad value fails the whole load, with "addresses" in the error
  // path.
  if (!addresses.empty()) {
    auto b = parseAddressBlock(addresses);
    if (!b) return base::fail(base::wrap("addresses", b.error()));
    d.addresses = *b;
  } else {
    // A tailnet saved before it had a block of its own: its devices tell which one it used.
    for (const auto& dev : d.devices)
      if (auto b = blockOf(dev.loopback)) {
        // The first device whose loopback blockOf recognises decides the block. With no such
        // device, addresses stays empty and appendDevice fills it in later.
        d.addresses = *b;
        break;
      }
  }
  return d;
}

// --- TailnetState ------------------------------------------------------------------------------

base::Result<std::unique_ptr<TailnetState>> TailnetState::open(const std::string& dir, StateOptions opts) {
  // The default clock drops sub-second precision by going through whole Unix seconds. Stored times
  // therefore carry no fraction.
  auto clock = opts.clock ? opts.clock : [] { return base::Time::fromUnix(base::Time::now().unix()); };
  // The state is built before any read so that path_ and the clock are set for the code below.
  std::unique_ptr<TailnetState> st(new TailnetState(base::joinPath({dir, "tailnet.json"}), clock));

  // A missing file means a fresh tailnet. Any other read error ends open with that error.
  auto text = jsonfile::ReadFile(st->path_);
  bool fresh = false;
  if (!text) {
    if (!base::isNotExist(text.error())) return base::fail(text.error());
    fresh = true;
    // A fresh state starts with the default name and the default policy under a new ETag.
    st->data_.name = std::string(defaultTailnetName);
    st->data_.policy = {std::string(defaultPolicy), newETag()};
  } else {
    auto v = base::parseJSON(*text);
    if (!v) return base::fail(base::wrap(st->path_, v.error()));
    auto d = tailnetFromJson(*v);
    if (!d) return base::fail(base::wrap(st->path_, d.error()));
    st->data_ = std::move(*d);
  }
  // A requested name that differs from the saved one replaces it.
  bool renamed = !opts.tailnetName.empty() && opts.tailnetName != st->data_.name;
  // A fresh state is saved once even with nothing to rename, so the file exists after the first
  // open.
  if (fresh || renamed) {
    // changeLocked expects mu_ to be held, even though no other thread can see st yet.
    std::lock_guard lock(st->mu_);
    auto s = st->changeLocked([&](TailnetData& d) -> base::Status {
      if (renamed) d.name = opts.tailnetName;
      return {};
    });
    if (!s) return base::fail(s.error());
  }
  return st;
}

// The caller must hold mu_. f edits a full copy of the data; if f or the save fails, data_ is left
// untouched. The new data becomes visible only after it is on disk.
base::Status TailnetState::changeLocked(const std::function<base::Status(TailnetData&)>& f) {
  TailnetData next = data_;
  if (auto s = f(next); !s) return s;
  if (auto s = jsonfile::Save(path_, toJson(next)); !s) return s;
  data_ = std::move(next);
  return {};
}

// A full copy, taken under the lock so that it never mixes two changes.
TailnetData TailnetState::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::string TailnetState::name() const {
  std::lock_guard lock(mu_);
  return data_.name;
}

std::optional<User> TailnetState::user(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& u : data_.users)
    if (u.id == id) return u;
  return std::nullopt;
}

std::optional<User> TailnetState::userByLogin(std::string_view login) const {
  std::lock_guard lock(mu_);
  if (const User* u = findUserByLogin(data_, login)) return *u;
  return std::nullopt;
}

// Finds a device by either its stable node ID or its numeric ID.
std::optional<Device> TailnetState::device(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& d : data_.devices)
    if (d.nodeId == id || d.id == id) return d;
  return std::nullopt;
}

// Revoked keys are skipped, so a revoked key looks the same as an unknown one.
std::optional<AuthKey> TailnetState::key(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& k : data_.keys)
    if (k.id == id && k.revoked.isZero()) return k;
  return std::nullopt;
}

std::optional<APIToken> TailnetState::token(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& t : data_.tokens)
    if (t.id == id) return t;
  return std::nullopt;
}

// Empty when the state has no block yet. addresses() below gives a default block in that case
// instead.
std::optional<AddressBlock> TailnetState::savedAddresses() const {
  std::lock_guard lock(mu_);
  return data_.addresses;
}

AddressBlock TailnetState::addresses() const {
  std::lock_guard lock(mu_);
  return data_.addresses.value_or(AddressBlock{});
}

// The block is replaced and each device's loopback is renumbered into the new block. The number
// comes from the digits after the loopback's last dot: a tail of 7 becomes block.node(7) or
// block.phone(7), depending on the device's kind. A loopback with no dot or with a non-numeric
// tail is left as it is.
base::Status TailnetState::setAddresses(const AddressBlock& block) {
  std::lock_guard lock(mu_);
  return changeLocked([&](TailnetData& d) -> base::Status {
    d.addresses = block;
    for (auto& dev : d.devices) {
      const size_t dot = dev.loopback.rfind('.');
      if (dot == std::string::npos) continue;
      int64_t n = 0;
      const char* first = dev.loopback.data() + dot + 1;
      const char* end = dev.loopback.data() + dev.loopback.size();
      // from_chars must use every byte up to the end, so a tail like "7x" or an empty tail is
      // skipped.
      if (auto [p, ec] = std::from_chars(first, end, n); ec != std::errc() || p != end) continue;
      dev.loopback = dev.kind == Device::Node ? block.node(n) : block.phone(n);
    }
    return {};
  });
}

Policy TailnetState::policy() const {
  std::lock_guard lock(mu_);
  return data_.policy;
}

// An empty bearer is refused before the lock is taken. API tokens are checked first and never
// expire here. OAuth access tokens count only while now is before their expiry. The principal
// carries either the token's user ID or the client ID.
std::optional<Principal> TailnetState::authenticate(std::string_view bearer) const {
  if (bearer.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& t : data_.tokens)
    if (t.secret == bearer) return Principal{Principal::Token, t.userId, ""};
  base::Time now = clock_();
  for (const auto& a : data_.accessTokens)
    if (a.secret == bearer && now < a.expires) return Principal{Principal::OAuthClient, "", a.clientId};
  return std::nullopt;
}

base::Result<User> TailnetState::addUser(const std::string& login, const std::string& displayName,
                                         const std::string& role) {
  // The login is checked before locking. A duplicate is found case-insensitively inside the
  // change, so a Conflict saves nothing.
  if (!plainText(login)) return base::fail(refusal(Refusal::Invalid, "a user needs a login name without spaces"));
  std::lock_guard lock(mu_);
  User u;
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    if (findUserByLogin(d, login))
      return base::fail(refusal(Refusal::Conflict, fmt::format("user {} already exists", base::quote(login))));
    u = appendUser(d, login, displayName, role, clock_());
    return {};
  });
  if (!s) return base::fail(s.error());
  return u;
}

// A given secret must begin with "tskey-api-" and be plain text. An empty secret asks for a
// generated one.
base::Result<APIToken> TailnetState::addAPIToken(const std::string& userLogin, const std::string& secret) {
  if (!secret.empty() && (!secret.starts_with("tskey-api-") || !plainText(secret)))
    return base::fail(refusal(Refusal::Invalid, "an API access token begins with tskey-api- and has no spaces"));
  if (!plainText(userLogin)) return base::fail(refusal(Refusal::Invalid, "a token needs the login of its user"));
  std::lock_guard lock(mu_);
  APIToken t;
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    if (!secret.empty() &&
        std::any_of(d.tokens.begin(), d.tokens.end(), [&](const APIToken& x) { return x.secret == secret; }))
      return base::fail(refusal(Refusal::Conflict, "that API access token is already known"));
    const User* u = findUserByLogin(d, userLogin);
    // An unknown login is created as a user in the same change, so the user and the token are
    // saved together or not at all.
    std::string userId = u ? u->id : appendUser(d, userLogin, "", "", clock_()).id;
    // The ID must differ from every key ID as well as every token ID, because revokeKey looks one
    // ID up in both lists.
    t.id =
        freshID([] { return stableID('k'); },
                [&](const std::string& id) {
                  return std::any_of(d.tokens.begin(), d.tokens.end(), [&](const APIToken& x) { return x.id == id; }) ||
                         std::any_of(d.keys.begin(), d.keys.end(), [&](const AuthKey& x) { return x.id == id; });
                });
    // For example, a generated secret is "tskey-api-" + the ID + "-" + 30 random characters.
    t.secret = secret.empty() ? "tskey-api-" + t.id + "-" + randomAlnum(30) : secret;
    t.userId = userId;
    t.created = clock_();
    d.tokens.push_back(t);
    return {};
  });
  if (!s) return base::fail(s.error());
  return t;
}

base::Result<OAuthClient> TailnetState::addOAuthClient(const std::string& id, const std::string& secret) {
  if ((!id.empty() && !plainText(id)) || (!secret.empty() && !plainText(secret)))
    return base::fail(refusal(Refusal::Invalid, "an OAuth client's ID and secret have no spaces"));
  std::lock_guard lock(mu_);
  OAuthClient c;
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    // The same test refuses a chosen ID that is already taken and keeps a generated one unique.
    auto taken = [&](const std::string& x) {
      return std::any_of(d.oauthClients.begin(), d.oauthClients.end(), [&](const OAuthClient& o) { return o.id == x; });
    };
    if (!id.empty() && taken(id))
      return base::fail(refusal(Refusal::Conflict, fmt::format("OAuth client {} already exists", base::quote(id))));
    c.id = id.empty() ? freshID([] { return stableID('k'); }, taken) : id;
    c.secret = secret.empty() ? "tskey-client-" + c.id + "-" + randomAlnum(30) : secret;
    c.created = clock_();
    d.oauthClients.push_back(c);
    return {};
  });
  if (!s) return base::fail(s.error());
  return c;
}

// An unknown ID and a wrong secret get the same refusal. A refusal also discards the copy, so
// nothing is saved.
base::Result<AccessToken> TailnetState::exchangeOAuth(std::string_view clientId, std::string_view clientSecret) {
  std::lock_guard lock(mu_);
  AccessToken a;
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    auto c = std::find_if(d.oauthClients.begin(), d.oauthClients.end(),
                          [&](const OAuthClient& o) { return o.id == clientId; });
    if (c == d.oauthClients.end() || c->secret != clientSecret)
      return base::fail(refusal(Refusal::Unauthorized, "invalid client credentials"));
    base::Time now = clock_();
    // Tokens whose expiry has been reached are dropped on every successful exchange, so the list
    // does not grow without bound.
    std::erase_if(d.accessTokens, [&](const AccessToken& t) { return !(now < t.expires); });
    // This secret has the same prefix as API tokens. authenticate tells the two apart only by the
    // list that holds the secret.
    a.secret = "tskey-api-" + stableID('k') + "-" + randomAlnum(30);
    a.clientId = c->id;
    a.expires = now.add(std::chrono::seconds(accessTokenSeconds));
    d.accessTokens.push_back(a);
    return {};
  });
  if (!s) return base::fail(s.error());
  return a;
}

// Checks run in this order: host name, tags, then owner. A device must name a user or carry at
// least one tag, and a named user must already exist.
base::Result<Device> appendDevice(TailnetData& d, const NewDevice& want, const base::Time& now) {
  if (want.hostname.empty()) return base::fail(refusal(Refusal::Invalid, "a device needs a host name"));
  if (auto s = checkTags(want.tags); !s) return base::fail(s.error());
  if (want.userLogin.empty() && want.tags.empty())
    return base::fail(refusal(Refusal::Invalid, "a device needs a user or at least one tag"));
  Device dev;
  if (!want.userLogin.empty()) {
    const User* u = findUserByLogin(d, want.userLogin);
    if (!u)
      return base::fail(refusal(Refusal::NotFound, fmt::format("user {} not found", base::quote(want.userLogin))));
    dev.userId = u->id;
  }
  // A reference to the per-kind counter, so the increment below advances the node counter or the
  // phone counter as appropriate.
  int64_t& octet = want.kind == Device::Node ? d.nextNode : d.nextPhone;
  // Each kind gets at most 254 loopback numbers. nextAddress may reach 254 * 256 = 65024, the last
  // number that still fits the 100.64 scheme below.
  if (octet > 254 || d.nextAddress > 254 * 256)
    return base::fail(refusal(Refusal::Exhausted, "the development tailnet has no address left for another device"));
  // A state that has no block yet keeps the one its first device is numbered in.
  if (!d.addresses) d.addresses = AddressBlock{};
  // A copy of the block, used for this device's loopback.
  const AddressBlock block = *d.addresses;
  dev.loopback = want.kind == Device::Node ? block.node(octet) : block.phone(octet);
  ++octet;
  // The post-increment gives this device n and leaves the next number for the following device.
  int64_t n = d.nextAddress++;
  dev.addresses = {fmt::format("100.64.{}.{}", (n - 1) / 254, (n - 1) % 254 + 1),
                   fmt::format("fd7a:115c:a1e0::{:x}", n)};

  // Both IDs are checked through findDevice, which compares against both numeric and stable IDs,
  // so neither kind can clash with the other.
  dev.id = freshID(numericID, [&](const std::string& id) { return findDevice(d, id) != nullptr; });
  dev.nodeId =
      freshID([] { return stableID('n'); }, [&](const std::string& id) { return findDevice(d, id) != nullptr; });
  if (!want.label.empty()) {
    // A given label is kept as it is, without labelFor and without a uniqueness check.
    dev.label = want.label;  // a phone's own choice, as odd as it may be
  } else {
    const std::string base = labelFor(want.hostname);
    dev.label = base;
    // A taken label gets the suffixes -1, -2 and so on. For example, "laptop" becomes "laptop-2"
    // when "laptop" and "laptop-1" are both in use.
    for (int i = 1;
         std::any_of(d.devices.begin(), d.devices.end(), [&](const Device& x) { return x.label == dev.label; }); ++i)
      dev.label = fmt::format("{}-{}", base, i);
  }
  dev.hostname = want.hostname;
  dev.tags = dedupe(want.tags);
  dev.authorized = want.authorized;
  dev.created = now;
  dev.os = want.os;
  dev.app = want.app;
  dev.kind = want.kind;
  // Key expiry is counted from creation, deviceKeyLifetimeSeconds later. keyExpiryDisabled keeps
  // its default here.
  dev.keyExpiry = dev.created.add(std::chrono::seconds(deviceKeyLifetimeSeconds));
  dev.machineKey = want.machineKey;
  dev.advertisedRoutes = want.advertisedRoutes;
  dev.enabledRoutes = want.enabledRoutes;
  d.devices.push_back(dev);
  // The device is already in d. The returned copy reflects it as stored.
  return dev;
}

// Redeeming the key marks it used in the same copy as the new device. If appendDevice refuses, the
// copy is discarded and the key stays unused.
base::Result<Device> TailnetState::addDevice(const NewDevice& want) {
  std::lock_guard lock(mu_);
  Device dev;
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    NewDevice w = want;
    if (!want.authKey.empty()) {
      auto key = redeemKeyIn(d, want.authKey, clock_());
      if (!key) return base::fail(key.error());
      // A key's tags replace any tags in the request, and any user in the request is dropped.
      w.tags = key->tags;
      w.userLogin.clear();
      // An untagged key brings in its own user, which must still exist.
      if (w.tags.empty()) {
        auto u = std::find_if(d.users.begin(), d.users.end(), [&](const User& x) { return x.id == key->userId; });
        if (u == d.users.end()) return base::fail(refusal(Refusal::Invalid, "invalid key: it has no tags and no user"));
        w.userLogin = u->loginName;
      }
      // A key-based device is authorized unless approval is required and the key is not
      // preauthorized.
      w.authorized = !d.settings.requireApproval || key->preauthorized;
    }
    auto added = appendDevice(d, w, clock_());
    if (!added) return base::fail(added.error());
    dev = *added;
    return {};
  });
  if (!s) return base::fail(s.error());
  return dev;
}

base::Status TailnetState::deleteDevice(std::string_view id) {
  std::lock_guard lock(mu_);
  return changeLocked([&](TailnetData& d) -> base::Status {
    // Every device whose stable or numeric ID matches is removed. Finding none is a NotFound
    // refusal.
    auto n = std::erase_if(d.devices, [&](const Device& x) { return x.nodeId == id || x.id == id; });
    if (n == 0) return base::fail(refusal(Refusal::NotFound, "device not found"));
    return {};
  });
}

base::Status TailnetState::setDeviceTags(std::string_view id, const std::vector<std::string>& tags) {
  // Tags are validated before locking. The stored list has its duplicates removed.
  if (auto s = checkTags(tags); !s) return s;
  std::lock_guard lock(mu_);
  return changeLocked([&](TailnetData& d) -> base::Status {
    Device* dev = findDevice(d, id);
    if (!dev) return base::fail(refusal(Refusal::NotFound, "device not found"));
    dev->tags = dedupe(tags);
    return {};
  });
}

base::Status TailnetState::setKeyExpiryDisabled(std::string_view id, bool disabled) {
  std::lock_guard lock(mu_);
  return changeLocked([&](TailnetData& d) -> base::Status {
    Device* dev = findDevice(d, id);
    if (!dev) return base::fail(refusal(Refusal::NotFound, "device not found"));
    dev->keyExpiryDisabled = disabled;
    return {};
  });
}

// Validation happens before the lock, so a bad request takes no lock and writes nothing.
base::Result<AuthKey> TailnetState::createAuthKey(const NewKey& want) {
  if (auto s = checkTags(want.tags); !s) return base::fail(s.error());
  // Zero is allowed and means the longest expiry, as applied below.
  if (want.expirySeconds < 0 || want.expirySeconds > maxKeyExpirySeconds)
    return base::fail(refusal(Refusal::Invalid, "expirySeconds must lie between 0 and 90 days"));
  // The limit counts bytes. Only ASCII letters, digits, space, '_' and '-' may appear.
  if (want.description.size() > 50)
    return base::fail(refusal(Refusal::Invalid, "the description is longer than 50 characters"));
  for (char c : want.description) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-';
    if (!ok)
      return base::fail(refusal(Refusal::Invalid, "the description may hold only letters, digits, spaces, _ and -"));
  }
  std::lock_guard lock(mu_);
  AuthKey k;
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    k.id =
        freshID([] { return stableID('k'); },
                [&](const std::string& id) {
                  return std::any_of(d.keys.begin(), d.keys.end(), [&](const AuthKey& x) { return x.id == id; }) ||
                         std::any_of(d.tokens.begin(), d.tokens.end(), [&](const APIToken& x) { return x.id == id; });
                });
    k.secret = "tskey-auth-" + k.id + "-" + randomAlnum(30);
    k.description = want.description;
    k.created = clock_();
    // For example, expirySeconds 3600 makes the key expire one hour after creation, while 0 makes
    // it expire maxKeyExpirySeconds after creation.
    k.expires = k.created.add(std::chrono::seconds(want.expirySeconds > 0 ? want.expirySeconds : maxKeyExpirySeconds));
    k.reusable = want.reusable;
    k.preauthorized = want.preauthorized;
    k.ephemeral = want.ephemeral;
    k.tags = dedupe(want.tags);
    // The user ID is stored without a lookup here. addDevice checks it only when an untagged key
    // is redeemed.
    k.userId = want.userId;
    d.keys.push_back(k);
    return {};
  });
  if (!s) return base::fail(s.error());
  return k;
}

// Keys are kept and stamped as revoked, while API tokens are erased. An already revoked key is
// passed over, so revoking it again falls through to NotFound unless a token has that ID.
base::Status TailnetState::revokeKey(std::string_view id) {
  std::lock_guard lock(mu_);
  return changeLocked([&](TailnetData& d) -> base::Status {
    for (auto& k : d.keys) {
      if (k.id == id && k.revoked.isZero()) {
        k.revoked = clock_();
        return {};
      }
    }
    if (std::erase_if(d.tokens, [&](const APIToken& t) { return t.id == id; }) > 0) return {};
    return base::fail(refusal(Refusal::NotFound, "key not found"));
  });
}

// Checks run in this order: unknown, revoked, expired, then single-use already used. An empty
// secret is refused even if some key had one. A key with a zero expiry fails the expiry test,
// because now is not before it.
base::Result<AuthKey> redeemKeyIn(TailnetData& d, std::string_view secret, const base::Time& now) {
  auto k = std::find_if(d.keys.begin(), d.keys.end(), [&](const AuthKey& x) { return x.secret == secret; });
  if (k == d.keys.end() || secret.empty())
    return base::fail(refusal(Refusal::Unauthorized, "invalid key: unknown key"));
  if (!k->revoked.isZero()) return base::fail(refusal(Refusal::Unauthorized, "invalid key: the key was revoked"));
  if (!(now < k->expires)) return base::fail(refusal(Refusal::Unauthorized, "invalid key: the key has expired"));
  if (k->used && !k->reusable)
    return base::fail(refusal(Refusal::Unauthorized, "invalid key: the key was already used"));
  // The use is recorded on the key inside d. It persists only if the caller's change is saved.
  k->used = true;
  return *k;
}

// Returns the existing user for this login, matched case-insensitively, or creates one with a
// default name and role.
User ensureUser(TailnetData& d, const std::string& login, const base::Time& now) {
  if (const User* u = findUserByLogin(d, login)) return *u;
  return appendUser(d, login, "", "", now);
}

// The returned pointer points into d.devices and is valid only until that vector changes.
Device* findDeviceIn(TailnetData& d, std::string_view id) { return findDevice(d, id); }

// A successful redemption is saved before the key is returned, so a single-use key cannot be
// redeemed twice.
base::Result<AuthKey> TailnetState::redeemAuthKey(std::string_view secret) {
  std::lock_guard lock(mu_);
  AuthKey out;
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    auto k = redeemKeyIn(d, secret, clock_());
    if (!k) return base::fail(k.error());
    out = *k;
    return {};
  });
  if (!s) return base::fail(s.error());
  return out;
}

// f runs while mu_ is held. Calling a locking TailnetState method from f would deadlock, because
// std::mutex is not recursive; use the free functions on the given data instead.
base::Status TailnetState::update(const std::function<base::Status(TailnetData&)>& f) {
  std::lock_guard lock(mu_);
  return changeLocked(f);
}

// ifMatch must equal the stored ETag exactly, quotes included. Any mismatch is a Conflict, and
// nothing is saved.
base::Result<Policy> TailnetState::setPolicy(const std::string& text, std::string_view ifMatch) {
  std::lock_guard lock(mu_);
  auto s = changeLocked([&](TailnetData& d) -> base::Status {
    if (ifMatch != d.policy.etag)
      return base::fail(refusal(Refusal::Conflict, "precondition failed: the policy changed since that ETag"));
    d.policy.text = text;
    std::string etag;
    // New ETags are drawn until one differs from the old one, so every change gives clients a new
    // ETag.
    do etag = newETag();
    while (etag == d.policy.etag);
    d.policy.etag = etag;
    return {};
  });
  if (!s) return base::fail(s.error());
  // Read while the lock is still held, so the result is the policy just saved.
  return data_.policy;
}

}  // namespace devnet
