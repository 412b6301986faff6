#pragma once
// The development tailnet as loopctl keeps it: users, devices, auth keys, the policy file and the
// API credentials it accepts, in one JSON file in the state folder. Every change is written
// whole and atomically before it counts, so a restart finds exactly what the last answer
// reported, with the same IDs. The admin API and the node face share one TailnetState; each
// operation is atomic under its lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/address_block.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace devnet {

// Why an operation refused, carried as the payload of its error (base::as<Refusal>); errors
// without it are failures of the state folder itself.
struct Refusal {
  enum Kind { NotFound, Conflict, Invalid, Unauthorized, Exhausted };
  Kind kind;
};
// An error carrying the refusal's kind, which the answers map to a status.
inline base::Error refusal(Refusal::Kind kind, std::string text) {
  return base::Error::withPayload(std::move(text), Refusal{kind});
}

struct User {
  std::string id;
  std::string loginName;
  std::string displayName;
  std::string role;  // "owner" for the first user, "member" for the others, unless asked otherwise
  base::Time created;
};

// Who a request comes from: an API access token (acting as its user) or an OAuth client.
struct Principal {
  enum Kind { Token, OAuthClient };
  Kind kind = Token;
  std::string userId;    // for Token
  std::string clientId;  // for OAuthClient
};

struct Device {
  // "node": a process that registered itself with an auth key (the node face), with its own
  // address in the nodes' half of the tailnet's address block; "phone": a caller added by a test,
  // identified by its source address in the phones' half.
  enum Kind { Node, Phone };

  std::string id;      // the legacy numeric ID
  std::string nodeId;  // the stable node ID, which nodes report as their device ID
  std::string label;   // the DNS label, unique in the tailnet: the name is label + "." + suffix
  std::string hostname;
  std::string userId;  // empty for a device that a tagged OAuth key registered
  std::vector<std::string> tags;
  bool authorized = true;
  base::Time created;
  std::string os;
  // The app type its node reported when it registered ("zantrobel" for an app node of the
  // connector), as a real control server keeps Hostinfo.App; empty for none, and for phones.
  std::string app;
  std::vector<std::string> addresses;  // tailnet addresses: 100.64.x.y and fd7a:115c:a1e0::n
  Kind kind = Phone;
  std::string loopback;  // the loopback address the device speaks from
  bool keyExpiryDisabled = false;
  base::Time keyExpiry;
  std::string machineKey;                     // a node's own secret, which it proves itself with; empty for phones
  std::vector<std::string> advertisedRoutes;  // subnet routes it offers, and those approved
  std::vector<std::string> enabledRoutes;

  // Its key lapsed: the device must log in again.
  bool keyExpiredAt(const base::Time& now) const { return !keyExpiryDisabled && !(now < keyExpiry); }
};

struct AuthKey {
  std::string id;
  std::string secret;  // "tskey-auth-..."
  std::string description;
  base::Time created;
  base::Time expires;
  base::Time revoked;  // zero while the key stands
  bool reusable = false;
  bool preauthorized = false;
  bool ephemeral = false;
  std::vector<std::string> tags;
  std::string userId;  // empty for a key that an OAuth client made
  bool used = false;   // a device registered with it

  // Revoked, expired, or single use and used.
  bool invalidAt(const base::Time& now) const;
};

struct APIToken {
  std::string id;
  std::string secret;  // "tskey-api-..."
  std::string userId;
  base::Time created;
};

struct OAuthClient {
  std::string id;
  std::string secret;
  base::Time created;
};

// A short-lived token that an OAuth client's credentials were exchanged for.
struct AccessToken {
  std::string secret;
  std::string clientId;
  base::Time expires;
};

struct Policy {
  std::string text;  // HuJSON bytes, as written
  std::string etag;  // quoted, as sent in the ETag header
};

// What a new device is made from; the state assigns IDs, label, addresses and times.
struct NewDevice {
  std::string hostname;
  std::string userLogin;  // must name a user; may be empty only for a tagged device
  std::vector<std::string> tags;
  std::string os = "linux";
  std::string app;  // the app type a registering node reports
  Device::Kind kind = Device::Phone;
  bool authorized = true;
  std::string machineKey;
  std::vector<std::string> advertisedRoutes;
  std::vector<std::string> enabledRoutes;
  // A phone that joins with an auth key: the key is spent as a registering node spends it and
  // gives the device its tags (its user when untagged) and its authorization.
  std::string authKey;
  // The DNS label exactly as given, uncleaned; empty: made from the host name.
  std::string label;
};

// Switches of the whole tailnet that the node face honours.
struct NetworkSettings {
  bool httpsCertificates = true;
  bool magicDNS = true;
  bool requireApproval = false;  // new nodes wait for an approval unless their key is preauthorized
};

// An interactive login begun by a node and not completed yet.
struct PendingLogin {
  std::string id;  // the last segment of its login URL
  std::string machineKey;
  std::string hostname;
  std::vector<std::string> tags;
  std::string app;       // the app type the node reported
  std::string deviceId;  // the node ID of the device that logs in again; empty for a new one
  base::Time created;
};

struct NewKey {
  bool reusable = false;
  bool preauthorized = false;
  bool ephemeral = false;
  std::vector<std::string> tags;
  int64_t expirySeconds = 0;  // 0: the default lifetime
  std::string description;
  std::string userId;
};

// The whole tailnet, as saved.
struct TailnetData {
  std::string name;  // the DNS suffix, such as "example.ts.net"
  std::vector<User> users;
  std::vector<Device> devices;
  std::vector<AuthKey> keys;
  std::vector<APIToken> tokens;
  std::vector<OAuthClient> oauthClients;
  std::vector<AccessToken> accessTokens;
  Policy policy;
  int64_t nextAddress = 1;  // the next tailnet address's ordinal
  int64_t nextNode = 1;     // the next node's last loopback octet
  int64_t nextPhone = 1;    // the next phone's last loopback octet
  // The block of loopback addresses its devices are numbered in; none until loopctl reserves one
  // or a device is added without it (states made without loopctl, in tests): that takes the first.
  std::optional<AddressBlock> addresses;
  NetworkSettings settings;
  std::vector<PendingLogin> logins;
};

inline constexpr std::string_view defaultTailnetName = "example.ts.net";
inline constexpr int64_t maxKeyExpirySeconds = 90 * 24 * 3600;
inline constexpr int64_t deviceKeyLifetimeSeconds = 180 * 24 * 3600;
inline constexpr int64_t accessTokenSeconds = 3600;

// The policy a new tailnet starts with.
extern const std::string_view defaultPolicy;

// "tag:" followed by letters, digits and dashes, starting with a letter.
bool validTag(std::string_view tag);

struct StateOptions {
  std::string tailnetName;  // empty: keep the saved one, or the default for a new state
  // The current time; second precision in UTC unless a test sets its own.
  std::function<base::Time()> clock;
};

class TailnetState {
 public:
  // Loads dir/tailnet.json, or starts a new tailnet there and saves it.
  static base::Result<std::unique_ptr<TailnetState>> open(const std::string& dir, StateOptions opts = {});

  const std::string& path() const { return path_; }
  base::Time now() const { return clock_(); }

  // A copy of everything, for answers that list.
  TailnetData snapshot() const;
  std::string name() const;

  std::optional<User> user(std::string_view id) const;
  std::optional<User> userByLogin(std::string_view login) const;
  // By node ID or by the numeric ID.
  std::optional<Device> device(std::string_view id) const;
  std::optional<AuthKey> key(std::string_view id) const;
  std::optional<APIToken> token(std::string_view id) const;
  Policy policy() const;
  // The block the state keeps; none for a tailnet that never had one.
  std::optional<AddressBlock> savedAddresses() const;
  // The block new devices are numbered in.
  AddressBlock addresses() const;
  // Keeps the block; every device moves into it, keeping its last octet.
  base::Status setAddresses(const AddressBlock& block);

  // Who this bearer token belongs to: an API access token or an unexpired OAuth access token.
  std::optional<Principal> authenticate(std::string_view bearer) const;

  base::Result<User> addUser(const std::string& login, const std::string& displayName, const std::string& role);
  // Makes the user when there is none with that login. An empty secret gets a fresh one.
  base::Result<APIToken> addAPIToken(const std::string& userLogin, const std::string& secret);
  // Empty id or secret get fresh ones.
  base::Result<OAuthClient> addOAuthClient(const std::string& id, const std::string& secret);
  // A new access token for the client's credentials; an unknown ID or a wrong secret is refused
  // as Unauthorized.
  base::Result<AccessToken> exchangeOAuth(std::string_view clientId, std::string_view clientSecret);

  base::Result<Device> addDevice(const NewDevice& want);
  base::Status deleteDevice(std::string_view id);
  base::Status setDeviceTags(std::string_view id, const std::vector<std::string>& tags);
  base::Status setKeyExpiryDisabled(std::string_view id, bool disabled);

  base::Result<AuthKey> createAuthKey(const NewKey& want);
  // Revokes an auth key or an API access token by its ID; revoked ones are gone for the API.
  base::Status revokeKey(std::string_view id);
  // Spends a key for a registering device: refused when unknown, revoked, expired or used up.
  base::Result<AuthKey> redeemAuthKey(std::string_view secret);

  // Replaces the policy when ifMatch is the current ETag (else Conflict); a new ETag each time.
  base::Result<Policy> setPolicy(const std::string& text, std::string_view ifMatch);

  // Applies f to a copy of the data and saves it before it counts, all under the lock; for
  // changes that touch several records at once. f must not call back into this state.
  base::Status update(const std::function<base::Status(TailnetData&)>& f);

 private:
  TailnetState(std::string path, std::function<base::Time()> clock)
      : path_(std::move(path)), clock_(std::move(clock)) {}

  // Applies f to a copy of the data, saves the copy and only then makes it current, so a failed
  // save leaves the tailnet as it was.
  base::Status changeLocked(const std::function<base::Status(TailnetData&)>& f);

  std::string path_;
  std::function<base::Time()> clock_;
  mutable std::mutex mu_;
  TailnetData data_;
};

// Building blocks of compound changes made through TailnetState::update, each on the copy that
// update hands out. Refusals carry the Refusal payload as the member functions' do.
base::Result<Device> appendDevice(TailnetData& d, const NewDevice& want, const base::Time& now);
// Spends a key as redeemAuthKey does.
base::Result<AuthKey> redeemKeyIn(TailnetData& d, std::string_view secret, const base::Time& now);
// The user with that login, made when there is none.
User ensureUser(TailnetData& d, const std::string& login, const base::Time& now);
Device* findDeviceIn(TailnetData& d, std::string_view id);

// The file form.
base::Json toJson(const TailnetData& d);
base::Result<TailnetData> tailnetFromJson(const base::Json& v);

}  // namespace devnet
