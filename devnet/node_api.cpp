/*
 * Serves the node endpoints (key, register, poll, who-is, certificates, login pages) and the test
 * controls (completing logins, approving, expiring or deleting devices, settings) from the plain
 * request records. For any other path it answers nullopt, so loopctl passes the request on to the
 * admin API. Each handler decodes its JSON body through BodyFields, then either reads a snapshot
 * of the tailnet or changes it inside a state_.update callback, and answers in JSON. A development
 * CA is loaded from ca.pem and ca.key, or created there, by open; it signs P-256 leaf certificates
 * for a node's own DNS name. Liveness is kept only in memory: seen_, guarded by mu_, holds the
 * last steady-clock time each machine key polled or asked who-is.
 */
#include "devnet/node_api.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace devnet {

namespace {

using base::Json;

// Fully qualified, with the final dot: label "web" in tailnet "example.ts.net" gives
// "web.example.ts.net.", and cert drops that dot again.
std::string dnsName(const Device& d, const TailnetData& t) { return d.label + "." + t.name + "."; }

// An empty key matches nothing. Only Node devices are searched, so phones are never found by
// machine key.
const Device* byMachineKey(const TailnetData& t, std::string_view key) {
  if (key.empty()) return nullptr;
  for (const auto& d : t.devices)
    if (d.kind == Device::Node && d.machineKey == key) return &d;
  return nullptr;
}

// A device named by its node ID, numeric ID, DNS label, host name or DNS name.
Device* resolveDevice(TailnetData& t, std::string_view ref) {
  // The lookup order is findDeviceIn, then DNS labels, then host names, and the first match wins.
  // A label therefore beats a different device's host name.
  if (Device* d = findDeviceIn(t, ref)) return d;
  std::string_view name = ref;
  // "web.example.ts.net." loses its dot, then its ".example.ts.net" suffix, compared
  // case-insensitively, leaving "web". The suffix is only cut when something is left before it.
  if (name.ends_with(".")) name.remove_suffix(1);
  const std::string suffix = "." + t.name;
  if (name.size() > suffix.size() && base::EqualFoldASCII(name.substr(name.size() - suffix.size()), suffix))
    name.remove_suffix(suffix.size());
  for (auto& d : t.devices)
    if (base::EqualFoldASCII(d.label, name)) return &d;
  for (auto& d : t.devices)
    if (base::EqualFoldASCII(d.hostname, name)) return &d;
  return nullptr;
}

// The host of "ip:port", "[ip6]:port" or a bare address.
std::string hostOf(std::string_view addr) {
  // "[fd7a::1]:443" gives "fd7a::1". Without a closing bracket, the rest after "[" is taken.
  if (addr.starts_with("[")) {
    auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (std::count(addr.begin(), addr.end(), ':') == 1) return std::string(addr.substr(0, addr.find(':')));
  return std::string(addr);
}

// The caller of a node request: a node of the tailnet that runs (authorized, key valid).
base::Result<Device> runningNode(const TailnetData& t, std::string_view machineKey, const base::Time& now) {
  // Checks run in this order: known key, then key still valid, then approval. Each failure is an
  // Unauthorized refusal. The device is returned as a copy of the caller's snapshot entry.
  const Device* d = byMachineKey(t, machineKey);
  if (!d) return base::fail(refusal(Refusal::Unauthorized, "unknown machine key: the node must log in"));
  if (d->keyExpiredAt(now)) return base::fail(refusal(Refusal::Unauthorized, "the node's key has expired"));
  if (!d->authorized) return base::fail(refusal(Refusal::Unauthorized, "the node waits for an approval"));
  return *d;
}

// --- OpenSSL --------------------------------------------------------------------------------------

struct KeyFree {
  // These deleters let unique_ptr free each OpenSSL object on every early return in makeCert and
  // open.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Null when key generation fails, and every caller checks for that.
KeyPtr newP256() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The length comes from the memory BIO itself. A zero or negative length yields an empty string.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string certText(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  return bioText(b.get());
}

// The key is written unencrypted, as no cipher or passphrase is given.
std::string keyText(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

// Builds one extension from OpenSSL's configuration syntax, with issuer and subject in the context
// so that "hash" and "keyid:always" can read their keys. X509_add_ext adds a copy, so the local
// extension is freed either way.
bool addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// What makeCert varies between the CA and a leaf. A CA certificate gets no subject alternative
// name.
struct CertFields {
  std::string commonName;
  std::string san;  // "DNS:name", or empty
  bool ca = false;
  int64_t notBefore = 0, notAfter = 0;  // Unix seconds
};

// A certificate for key, signed by issuerKey under issuer (itself when issuer is null).
base::Result<CertPtr> makeCert(const CertFields& want, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // Any refused extension or failed signature yields an error, and x frees the half-built
  // certificate.
  CertPtr x(X509_new());
  if (!x) return base::fail("making a certificate: out of memory");
  // The value 2 means X.509 version 3, since the field counts from zero.
  X509_set_version(x.get(), 2);
  // A 16-byte random serial. Clearing the top bit of the first byte keeps the DER integer
  // positive.
  std::string serial = base::randomBytes(16);
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(want.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(want.notAfter));
  X509_set_pubkey(x.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(want.commonName.c_str()), -1, -1, 0);
  // With no issuer the certificate signs itself, so its issuer name is its own subject. The
  // subject must therefore be set before this.
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  // The subject key identifier is added first, so that a self-signed certificate can take its
  // authority key identifier from it.
  bool ok = addExt(x.get(), signer, NID_subject_key_identifier, "hash") &&
            addExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  // A CA may sign certificates and CRLs. A leaf may only sign, is limited to server
  // authentication, and names its DNS name through want.san.
  if (want.ca) {
    ok = ok && addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(x.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExt(x.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExt(x.get(), signer, NID_subject_alt_name, want.san.c_str());
  }
  if (!ok) return base::fail("making a certificate: an extension was refused");
  // Signed with SHA-256. When self-signed, issuerKey is the certificate's own key.
  if (X509_sign(x.get(), issuerKey, EVP_sha256()) <= 0) return base::fail("making a certificate: signing failed");
  return x;
}

// The PEM file's text without its final line break, as jsonfile adds one.
base::Status savePEM(const std::string& path, std::string text) {
  while (text.ends_with("\n")) text.pop_back();
  return jsonfile::SaveEncoded(path, text);
}

}  // namespace

// The development CA's key and certificate, owned together and used by cert to sign leaves.
struct NodeAPI::CA {
  KeyPtr key;
  CertPtr cert;
};

// --- setup ------------------------------------------------------------------------------------------

base::Result<std::unique_ptr<NodeAPI>> NodeAPI::open(TailnetState& state, const std::string& dir, NodeAPIOptions opts) {
  // The CA lives beside the tailnet state, in ca.pem and ca.key in dir.
  const std::string certPath = base::joinPath({dir, "ca.pem"});
  const std::string keyPath = base::joinPath({dir, "ca.key"});
  auto ca = std::make_unique<CA>();
  auto certText_ = jsonfile::ReadFile(certPath);
  auto keyText_ = jsonfile::ReadFile(keyPath);
  // Both files were read. They must parse as PEM, and the certificate must match the key.
  if (certText_ && keyText_) {
    BioPtr cb(BIO_new_mem_buf(certText_->data(), static_cast<int>(certText_->size())));
    BioPtr kb(BIO_new_mem_buf(keyText_->data(), static_cast<int>(keyText_->size())));
    ca->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    ca->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!ca->cert || !ca->key)
      return base::fail(fmt::format("{} or {} doesn't hold a PEM certificate and key", certPath, keyPath));
    // Fails unless the certificate's public key belongs to this private key.
    if (X509_check_private_key(ca->cert.get(), ca->key.get()) != 1)
      return base::fail(fmt::format("{} doesn't belong to the key in {}", certPath, keyPath));
  } else {
    // A read error other than a missing file stops open. A lone file is an error too, so one half
    // of a pair is never replaced by a new one.
    for (const auto& r : {certText_, keyText_})
      if (!r && !base::isNotExist(r.error())) return base::fail(r.error());
    if (certText_ || keyText_) return base::fail(fmt::format("only one of {} and {} exists", certPath, keyPath));
    // A new CA is valid from an hour before now, which allows for clock skew, for ten years: 10 ×
    // 365 × 24 × 3600 = 315,360,000 seconds.
    ca->key = newP256();
    if (!ca->key) return base::fail("making the CA's key failed");
    const int64_t now = state.now().unix();
    auto cert = makeCert({"loopctl development CA", "", true, now - 3600, now + 10LL * 365 * 24 * 3600}, ca->key.get(),
                         nullptr, ca->key.get());
    if (!cert) return base::fail(cert.error());
    ca->cert = std::move(*cert);
    // The key is saved before the certificate. If saving the certificate fails, the next open
    // finds only ca.key and reports that.
    if (auto s = savePEM(keyPath, keyText(ca->key.get())); !s) return base::fail(s.error());
    if (auto s = savePEM(certPath, certText(ca->cert.get())); !s) return base::fail(s.error());
  }
  return std::unique_ptr<NodeAPI>(new NodeAPI(state, std::move(opts), std::move(ca)));
}

// caPEM_ holds the CA certificate as PEM text, read once from ca_. cert appends it to every leaf
// it issues.
NodeAPI::NodeAPI(TailnetState& state, NodeAPIOptions opts, std::unique_ptr<CA> ca)
    : state_(state), opts_(std::move(opts)), ca_(std::move(ca)), caPEM_(certText(ca_->cert.get())) {}

// Defaulted here, where CA is a complete type, so that unique_ptr<CA> can delete it.
NodeAPI::~NodeAPI() = default;

// --- dispatch ---------------------------------------------------------------------------------------

std::optional<Response> NodeAPI::handle(const Request& req) {
  // Paths are matched exactly, apart from /login/, so a trailing slash or extra segment falls
  // through to nullopt.
  const std::string& p = req.path;
  const std::string& m = req.method;
  // A known path with the wrong method gets 405, with an Allow header naming the single method it
  // takes.
  auto only = [&](std::string_view method, auto&& serve) -> Response {
    if (m != method) {
      Response r = errorAnswer(405, "method not allowed");
      r.headers.emplace_back("Allow", std::string(method));
      return r;
    }
    return serve();
  };
  if (p == "/key") return only("GET", [&] { return serverKey(); });
  if (p == "/machine/register") return only("POST", [&] { return registerNode(req); });
  if (p == "/machine/poll") return only("POST", [&] { return poll(req); });
  if (p == "/machine/whois") return only("POST", [&] { return whoIs(req); });
  if (p == "/machine/cert") return only("POST", [&] { return cert(req); });
  // substr(7) strips "/login/", leaving the login ID.
  if (p.starts_with("/login/")) return only("GET", [&] { return loginPage(p.substr(7)); });
  if (p == "/loopctl/login") return only("POST", [&] { return completeLogin(req); });
  // substr(9) strips "/loopctl/", passing "approve", "expire" or "delete" to changeDevice.
  if (p == "/loopctl/approve" || p == "/loopctl/expire" || p == "/loopctl/delete")
    return only("POST", [&] { return changeDevice(req, p.substr(9)); });
  if (p == "/loopctl/settings") return only("POST", [&] { return settings(req); });
  return std::nullopt;
}

// --- the node face ------------------------------------------------------------------------------------

Response NodeAPI::serverKey() { return jsonAnswer(200, Json{{"server", "loopctl"}, {"tailnet", state_.name()}}); }

// The address shown to a waiting node, and the one whose last segment completeLogin reads back as
// the ID.
std::string NodeAPI::loginURL(const std::string& id) const { return opts_.baseURL + "/login/" + id; }

// Only the latest time per machine key is kept; insert_or_assign overwrites the earlier one.
void NodeAPI::noteSeen(std::string_view machineKey) {
  std::lock_guard lock(mu_);
  seen_.insert_or_assign(std::string(machineKey), std::chrono::steady_clock::now());
}

// The caller must hold mu_, because seen_ is read. An unapproved or expired device is offline. A
// phone is online otherwise. A node is online only if it was seen within opts_.onlineWindow.
bool NodeAPI::onlineLocked(const Device& d, std::chrono::steady_clock::time_point now) const {
  if (!d.authorized || d.keyExpiredAt(state_.now())) return false;
  if (d.kind == Device::Phone) return true;
  auto it = seen_.find(d.machineKey);
  return it != seen_.end() && now - it->second < opts_.onlineWindow;
}

Response NodeAPI::registerNode(const Request& req) {
  std::string machineKey, hostname, authKey, os = "linux", app;
  std::vector<std::string> tags;
  BodyFields b;
  b.str("machineKey", machineKey);
  b.str("hostname", hostname);
  b.str("authKey", authKey);
  b.strings("tags", tags);
  b.str("os", os);
  b.str("app", app);
  if (auto bad = decodeBody(req.body, b, "registration")) return *bad;
  // Rejected before any state changes, like the host name and tag checks after it.
  if (machineKey.size() < 16) return errorAnswer(400, "a machine key of at least 16 characters is required");
  if (hostname.empty()) return errorAnswer(400, "a host name is required");
  for (const auto& t : tags)
    if (!validTag(t)) return errorAnswer(400, fmt::format("tag {} is not a valid tag", base::quote(t)));

  const base::Time now = state_.now();
  // There are three outcomes. A known device with a valid key only refreshes its app. An auth key
  // renews a lapsed device or adds a new one. Otherwise a pending login is opened or reused.
  auto s = state_.update([&](TailnetData& d) -> base::Status {
    const Device* known = byMachineKey(d, machineKey);
    // Every registration reports the node's app type anew, as a real node's map requests carry
    // its Hostinfo.
    if (known) findDeviceIn(d, known->nodeId)->app = app;
    // A known device whose key is still valid needs no auth key and no login.
    if (known && !known->keyExpiredAt(now)) return {};  // logged in before: no key needed
    if (!authKey.empty()) {
      auto key = redeemKeyIn(d, authKey, now);
      if (!key) return base::fail(key.error());
      // The lapsed device gets a full key lifetime from now. Its approval and owner stay as they
      // were.
      if (known) {  // a fresh key for a device whose key lapsed
        Device* dev = findDeviceIn(d, known->nodeId);
        dev->keyExpiry = now.add(std::chrono::seconds(deviceKeyLifetimeSeconds));
        return {};
      }
      // Tags carried by the key replace the requested ones. The device starts approved when the
      // tailnet needs no approval or the key is preauthorized.
      NewDevice want{.hostname = hostname,
                     .tags = key->tags.empty() ? tags : key->tags,
                     .os = os,
                     .app = app,
                     .kind = Device::Node,
                     .authorized = !d.settings.requireApproval || key->preauthorized,
                     .machineKey = machineKey};
      // An untagged device is owned by the key's user. If that user no longer exists, the
      // registration is refused as Invalid.
      if (want.tags.empty()) {
        auto u = std::find_if(d.users.begin(), d.users.end(), [&](const User& x) { return x.id == key->userId; });
        if (u == d.users.end()) return base::fail(refusal(Refusal::Invalid, "invalid key: it has no tags and no user"));
        want.userLogin = u->loginName;
      }
      auto dev = appendDevice(d, want, now);
      if (!dev) return base::fail(dev.error());
      return {};
    }
    // A node that registers again while its login is pending keeps the same login ID, so its login
    // URL stays the same.
    for (auto& l : d.logins)
      if (l.machineKey == machineKey) {  // the login already under way
        l.app = app;
        return {};
      }
    PendingLogin l;
    // Sixteen hex digits, from two random 32-bit numbers.
    l.id = fmt::format("{:08x}{:08x}", base::randomUint32(), base::randomUint32());
    l.machineKey = machineKey;
    l.hostname = hostname;
    l.tags = tags;
    l.app = app;
    // Ties the login to a device whose key lapsed, so that completeLogin renews that device
    // instead of adding a new one.
    l.deviceId = known ? known->nodeId : "";
    l.created = now;
    d.logins.push_back(std::move(l));
    return {};
  });
  if (!s) return failureAnswer(s.error());
  // Registration answers exactly as a poll does, so the node learns its login URL or its running
  // state at once.
  return stateAnswer(machineKey);
}

Response NodeAPI::poll(const Request& req) {
  std::string machineKey;
  BodyFields b;
  b.str("machineKey", machineKey);
  if (auto bad = decodeBody(req.body, b, "poll")) return *bad;
  return stateAnswer(machineKey);
}

// Built from a snapshot, so later changes to the tailnet don't affect this answer.
Response NodeAPI::stateAnswer(std::string_view machineKey) {
  TailnetData t = state_.snapshot();
  const base::Time now = state_.now();
  Json j{{"httpsCertificates", t.settings.httpsCertificates}, {"magicDNS", t.settings.magicDNS}};
  const Device* self = byMachineKey(t, machineKey);
  // An unknown key with a pending login gets NeedsLogin and its login URL. An empty key never
  // matches, and any other key gets 401.
  if (!self) {
    for (const auto& l : t.logins)
      if (l.machineKey == machineKey && !machineKey.empty()) {
        j["state"] = "NeedsLogin";
        j["authURL"] = loginURL(l.id);
        return jsonAnswer(200, j);
      }
    return errorAnswer(401, "unknown machine key: the node must log in");
  }
  // Only keys that map to a device are recorded as seen.
  noteSeen(machineKey);
  const bool expired = self->keyExpiredAt(now);
  // An expired key takes precedence: an expired, unapproved device reports NeedsLogin rather than
  // NeedsMachineAuth.
  std::string state = expired ? "NeedsLogin" : !self->authorized ? "NeedsMachineAuth" : "Running";
  j["state"] = state;
  // A known device can also have a pending login, for example after its key lapsed and it
  // registered again.
  for (const auto& l : t.logins)
    if (l.machineKey == machineKey) j["authURL"] = loginURL(l.id);
  j["self"] = Json{{"id", self->nodeId},
                   {"name", dnsName(*self, t)},
                   {"hostname", self->hostname},
                   {"userId", self->userId},
                   {"tags", stringList(self->tags)},
                   {"addresses", stringList(self->addresses)},
                   {"loopback", self->loopback},
                   {"keyExpiry", self->keyExpiryDisabled ? "" : timeText(self->keyExpiry)},
                   {"keyExpired", expired},
                   {"inNetworkMap", state == "Running"}};
  Json peers = Json::array();
  // Only a Running node receives peers. mu_ is held for the whole loop because onlineLocked reads
  // seen_. Unapproved peers are listed too, with authorized false.
  if (state == "Running") {
    auto steady = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    for (const auto& d : t.devices) {
      if (d.nodeId == self->nodeId) continue;
      peers.push_back(Json{{"id", d.nodeId},
                           {"name", dnsName(d, t)},
                           {"hostname", d.hostname},
                           {"online", onlineLocked(d, steady)},
                           {"userId", d.userId},
                           {"tags", stringList(d.tags)},
                           {"addresses", stringList(d.addresses)},
                           {"loopback", d.loopback},
                           {"authorized", d.authorized}});
    }
  }
  j["peers"] = peers;
  Json users = Json::array();
  for (const auto& u : t.users)
    users.push_back(Json{{"id", u.id}, {"loginName", u.loginName}, {"displayName", u.displayName}});
  j["users"] = users;
  return jsonAnswer(200, j);
}

// Only a running node may ask, and asking counts as being seen. The address is matched against
// each device's loopback address and its tailnet addresses.
Response NodeAPI::whoIs(const Request& req) {
  std::string machineKey, addr;
  BodyFields b;
  b.str("machineKey", machineKey);
  b.str("addr", addr);
  if (auto bad = decodeBody(req.body, b, "who-is")) return *bad;
  TailnetData t = state_.snapshot();
  if (auto caller = runningNode(t, machineKey, state_.now()); !caller) return failureAnswer(caller.error());
  noteSeen(machineKey);
  const std::string ip = hostOf(addr);
  for (const auto& d : t.devices) {
    bool has = d.loopback == ip || std::find(d.addresses.begin(), d.addresses.end(), ip) != d.addresses.end();
    // Unapproved devices and an empty host are skipped, so those cases end in 404.
    if (!has || ip.empty() || !d.authorized) continue;
    // A tagged device reports the placeholder "tagged-devices" user. An untagged device reports
    // its owner, or the placeholder if the owner is not found.
    Json user{{"loginName", "tagged-devices"}, {"displayName", "Tagged Devices"}};
    if (d.tags.empty())
      for (const auto& u : t.users)
        if (u.id == d.userId) user = Json{{"loginName", u.loginName}, {"displayName", u.displayName}};
    return jsonAnswer(200, Json{{"tagged", !d.tags.empty()},
                                {"tags", stringList(d.tags)},
                                {"id", d.nodeId},
                                {"name", d.label},
                                {"dnsName", dnsName(d, t)},
                                {"user", user}});
  }
  return errorAnswer(404, fmt::format("no device of the tailnet has the address {}", base::quote(ip)));
}

// The checks run in order: the caller is a running node, MagicDNS is on, HTTPS certificates are
// on, and the domain is the node's own name.
Response NodeAPI::cert(const Request& req) {
  std::string machineKey, domain;
  BodyFields b;
  b.str("machineKey", machineKey);
  b.str("domain", domain);
  if (auto bad = decodeBody(req.body, b, "certificate request")) return *bad;
  TailnetData t = state_.snapshot();
  auto self = runningNode(t, machineKey, state_.now());
  if (!self) return failureAnswer(self.error());
  if (!t.settings.magicDNS)
    return errorAnswer(403, "MagicDNS is off in this tailnet, so its devices have no names to certify");
  if (!t.settings.httpsCertificates) return errorAnswer(403, "HTTPS certificates are off in this tailnet");
  std::string own = dnsName(*self, t);
  // The name without its final dot; web.example.ts.net is compared case-insensitively with domain.
  own.pop_back();
  if (!base::EqualFoldASCII(domain, own))
    return errorAnswer(403, fmt::format("a node gets certificates for its own name only ({})", own));

  // Each request gets a fresh key, and it is never stored.
  KeyPtr key = newP256();
  if (!key) return errorAnswer(500, "loopctl: making a key failed");
  const int64_t now = state_.now().unix();
  // Valid from an hour before now until nodeCertLifetimeSeconds after now. The "expires" field
  // below uses the same end time.
  auto leaf = makeCert({own, "DNS:" + own, false, now - 3600, now + nodeCertLifetimeSeconds}, key.get(),
                       ca_->cert.get(), ca_->key.get());
  if (!leaf) return errorAnswer(500, "loopctl: " + leaf.error().message());
  // The leaf comes first, then the CA certificate, so a client can build the chain from this one
  // text.
  return jsonAnswer(200, Json{{"cert", certText(leaf->get()) + caPEM_},
                              {"key", keyText(key.get())},
                              {"expires", timeText(base::Time::fromUnix(now + nodeCertLifetimeSeconds))}});
}

// Plain-text instructions for finishing the login with curl. The doubled braces are literal braces
// in fmt. An unknown ID gets 404.
Response NodeAPI::loginPage(const std::string& id) {
  TailnetData t = state_.snapshot();
  for (const auto& l : t.logins) {
    if (l.id != id) continue;
    std::string text = fmt::format("{} asks to log in to the development tailnet {}.\n\n"
                                   "Complete the login as a user of the tailnet with:\n\n"
                                   "    curl -X POST {}/loopctl/login -d '{{\"url\": \"{}\", \"user\": \"LOGIN\"}}'\n",
                                   l.hostname, t.name, opts_.baseURL, loginURL(l.id));
    return Response{200, {{"Content-Type", "text/plain; charset=utf-8"}}, text};
  }
  return errorAnswer(404, "no login is waiting at this address");
}

// --- test controls ------------------------------------------------------------------------------------

Response NodeAPI::completeLogin(const Request& req) {
  std::string url, node, login;
  BodyFields b;
  b.str("url", url);
  b.str("node", node);
  b.str("user", login);
  if (auto bad = decodeBody(req.body, b, "login")) return *bad;
  if (login.empty()) return errorAnswer(400, "user is required: the login of the user who signs in");
  // Exactly one of url or node must be given. Both or neither is a 400 error.
  if (url.empty() == node.empty()) return errorAnswer(400, "give either url (the login link) or node (its host name)");
  // The text after the last "/": ".../login/ID" gives "ID". With no slash, rfind's npos + 1 wraps
  // to 0 and the whole url is kept.
  std::string id = url.substr(url.rfind('/') + 1);

  const base::Time now = state_.now();
  Device done;
  auto s = state_.update([&](TailnetData& d) -> base::Status {
    // The first pending login whose host name matches case-insensitively, or whose ID matches
    // exactly.
    auto l = std::find_if(d.logins.begin(), d.logins.end(), [&](const PendingLogin& x) {
      return url.empty() ? base::EqualFoldASCII(x.hostname, node) : x.id == id;
    });
    if (l == d.logins.end()) return base::fail(refusal(Refusal::NotFound, "no login is waiting for that"));
    User u = ensureUser(d, login, now);
    // A renewed device gets a fresh key lifetime. It changes owner only if it is untagged. Its app
    // is taken from the login.
    if (Device* dev = l->deviceId.empty() ? nullptr : findDeviceIn(d, l->deviceId)) {
      dev->keyExpiry = now.add(std::chrono::seconds(deviceKeyLifetimeSeconds));
      if (dev->tags.empty()) dev->userId = u.id;
      dev->app = l->app;
      done = *dev;
    } else {
      // A new device is owned by the user only when it is untagged. It is approved unless the
      // tailnet requires approval, and there is no preauthorized path here.
      auto added = appendDevice(d,
                                NewDevice{.hostname = l->hostname,
                                          .userLogin = l->tags.empty() ? u.loginName : "",
                                          .tags = l->tags,
                                          .app = l->app,
                                          .kind = Device::Node,
                                          .authorized = !d.settings.requireApproval,
                                          .machineKey = l->machineKey},
                                now);
      if (!added) return base::fail(added.error());
      done = *added;
    }
    // done was copied above, so erasing the login loses nothing the answer needs.
    d.logins.erase(l);
    return {};
  });
  if (!s) return failureAnswer(s.error());
  return jsonAnswer(200,
                    Json{{"id", done.nodeId}, {"name", done.label + "." + state_.name()}, {"loopback", done.loopback}});
}

// The action comes from the path. The device is found by any of the references resolveDevice
// accepts.
Response NodeAPI::changeDevice(const Request& req, const std::string& what) {
  std::string ref;
  BodyFields b;
  b.str("device", ref);
  if (auto bad = decodeBody(req.body, b, "device")) return *bad;
  if (ref.empty()) return errorAnswer(400, "device is required: its ID or name");
  const base::Time now = state_.now();
  auto s = state_.update([&](TailnetData& d) -> base::Status {
    Device* dev = resolveDevice(d, ref);
    if (!dev) return base::fail(refusal(Refusal::NotFound, fmt::format("device {} not found", base::quote(ref))));
    if (what == "approve") {
      dev->authorized = true;
    } else if (what == "expire") {
      // Expiry is turned back on, so a device with expiry disabled still lapses now.
      dev->keyExpiryDisabled = false;
      dev->keyExpiry = now;
    } else {  // delete
      // The ID is copied because dev points into d.devices, which the erase below invalidates.
      // Pending logins tied to the device are removed first.
      const std::string id = dev->nodeId;
      std::erase_if(d.logins, [&](const PendingLogin& l) { return l.deviceId == id; });
      std::erase_if(d.devices, [&](const Device& x) { return x.nodeId == id; });
    }
    return {};
  });
  if (!s) return failureAnswer(s.error());
  return jsonAnswer(200, Json::object());
}

// Absent flags leave their setting unchanged. The answer carries all three settings as they stand
// after the change.
Response NodeAPI::settings(const Request& req) {
  std::optional<bool> https, magicDNS, approval;
  BodyFields b;
  b.optFlag("httpsCertificates", https);
  b.optFlag("magicDNS", magicDNS);
  b.optFlag("requireApproval", approval);
  if (auto bad = decodeBody(req.body, b, "settings")) return *bad;
  NetworkSettings now;
  auto s = state_.update([&](TailnetData& d) -> base::Status {
    if (https) d.settings.httpsCertificates = *https;
    if (magicDNS) d.settings.magicDNS = *magicDNS;
    if (approval) d.settings.requireApproval = *approval;
    now = d.settings;
    return {};
  });
  if (!s) return failureAnswer(s.error());
  return jsonAnswer(200, Json{{"httpsCertificates", now.httpsCertificates},
                              {"magicDNS", now.magicDNS},
                              {"requireApproval", now.requireApproval}});
}

}  // namespace devnet
