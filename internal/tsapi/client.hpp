#pragma once
// The Tailscale admin API (v2) client: devices, their tags and key expiry, auth keys, users and
// the tailnet policy file. It authenticates with an API access token, or with an OAuth client
// whose short-lived access token it caches (in memory only) and renews when refused once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/time.hpp"
#include "internal/httpx/outbound.hpp"
#include "internal/tsapi/credentials.hpp"

namespace tsapi {

// The most of an answer that is read; the rest of a longer one is left unread.
inline constexpr size_t maxResponse = 10 << 20;

// A tailnet device as the API lists it.
struct Device {
  std::string ID;
  std::string NodeID;  // the stable node ID, which app nodes report as their device ID
  std::string Name;
  std::string Hostname;
  std::string User;  // the login of the device's user
  std::vector<std::string> Tags;
  bool Authorized = false;
  std::string Created;  // as the API gives it
  std::string OS;
  std::vector<std::string> Addresses;
  std::vector<std::string> AdvertisedRoutes;
  std::vector<std::string> EnabledRoutes;

  bool Tagged() const { return !Tags.empty(); }
  bool operator==(const Device&) const = default;
};

// "id", "nodeId", "name", "hostname", "user", "tags", "authorized", "created", "os",
// "addresses", then "advertisedRoutes" and "enabledRoutes" only when not empty. The lists are
// written as [] when empty, never null.
base::Json toJSON(const Device& d);
base::Status decodeDevice(const base::Json& v, const std::string& where, Device& out);

// An auth key. Tags, Reusable and Preauthorized come from the key's capabilities.
struct Key {
  std::string ID;
  std::string KeyType;
  std::string Secret;  // "key": only the answer that creates the key carries it
  std::string Description;
  base::Time Created;
  base::Time Expires;
  base::Time Revoked;  // zero unless revoked
  bool Invalid = false;
  std::string UserID;  // what UserLogin takes
  std::vector<std::string> Tags;
  bool Reusable = false;
  bool Preauthorized = false;
};

struct KeyRequest {
  std::vector<std::string> Tags;
  bool Reusable = false;
  bool Preauthorized = false;
  std::chrono::nanoseconds Expiry{0};  // sent in whole seconds, truncated
  std::string Description;             // sanitised and cut to 50 bytes before it is sent
};

// A tailnet policy file (HuJSON) as read or written, with the entity tag that a write must carry.
struct Policy {
  std::string Body;
  std::string ETag;
};

// An answer whose status isn't a success; found with base::as<tsapi::APIError>.
struct APIError {
  std::string Method;
  std::string Path;  // without the base address
  int StatusCode = 0;
  std::string Message;

  // "tailscale api: GET /api/v2/...: 404 Not Found: message" (": message" only when set).
  std::string text() const;
  base::Error error() const;
};

// The API's refusal of a policy text; found with base::as<tsapi::ValidationError>.
struct ValidationError {
  std::string Message;
  std::vector<std::string> Details;

  // "tailscale rejected the policy: <message>", then "\n  <detail>" for each detail.
  std::string text() const;
  base::Error error() const;
};

// Through any wrapping: an APIError 404 (the thing is already gone), 412 (the policy changed
// since it was read), 401 (the credential is refused).
bool IsNotFound(const base::Error& err);
bool IsConflict(const base::Error& err);
bool IsUnauthorized(const base::Error& err);

// Serves several threads at once; only the cached OAuth token changes after New, under mu_.
class Client {
 public:
  using NowFunc = std::function<base::Clock::time_point()>;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& tailnet() const { return tailnet_; }
  const Credentials& credentials() const { return creds_; }

  // GET the policy file; an answer without an ETag is an error, as it couldn't be written back.
  base::Result<Policy> GetPolicy(const base::Context& ctx);
  // Nothing when the API accepts the text, else a ValidationError (or the request's failure).
  base::Status ValidatePolicy(const base::Context& ctx, std::string_view text);
  // Writes the text over the version read with etag; refused without sending when etag is
  // empty. A 412 (IsConflict) means the policy changed meanwhile.
  base::Result<Policy> SetPolicy(const base::Context& ctx, std::string_view text, std::string_view etag);

  base::Result<std::vector<Device>> Devices(const base::Context& ctx);
  // The device operations take the device's NodeID.
  base::Status DeleteDevice(const base::Context& ctx, std::string_view id);
  // Replaces the device's whole tag set.
  base::Status SetDeviceTags(const base::Context& ctx, std::string_view id, const std::vector<std::string>& tags);
  base::Status DisableKeyExpiry(const base::Context& ctx, std::string_view id);

  // Mints a key and checks it is what was asked for (reusable flag, tags in any order); a key
  // that isn't is deleted again and refused.
  base::Result<tsapi::Key> CreateAuthKey(const base::Context& ctx, const KeyRequest& req);
  // The tailnet's auth keys (key type "auth" or none), each with its capabilities: a key listed
  // without them is fetched by itself, and left out when it has gone meanwhile.
  base::Result<std::vector<tsapi::Key>> Keys(const base::Context& ctx);
  base::Result<tsapi::Key> Key(const base::Context& ctx, std::string_view id);
  base::Status DeleteKey(const base::Context& ctx, std::string_view id);

  // The login name of the user with this ID.
  base::Result<std::string> UserLogin(const base::Context& ctx, std::string_view id);

 private:
  friend base::Result<std::shared_ptr<Client>> New(std::shared_ptr<const httpx::OutboundClient> http,
                                                   const Credentials& creds, NowFunc now);
  Client(std::string baseURL, std::string tailnet, std::shared_ptr<const httpx::OutboundClient> http, Credentials creds,
         NowFunc now);

  struct Answer {
    httpx::Header header;
    std::string body;
  };
  // The one request path: authorization, the single retry of an OAuth 401, error decoding.
  base::Result<Answer> call(const base::Context& ctx, std::string_view method, const std::string& path,
                            const httpx::Header& headers, std::optional<std::string> body);
  base::Result<std::string> authorization(const base::Context& ctx);
  std::string tailnetPath(std::string_view suffix) const;

  const std::string baseURL_;
  const std::string tailnet_;
  const std::shared_ptr<const httpx::OutboundClient> http_;
  const Credentials creds_;
  const NowFunc now_;
  // Held through a token's exchange, so that the requests waiting for one use the one it brings.
  base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);                   // the cached OAuth access token; empty when none
  base::Clock::time_point tokenExp_ GUARDED_BY(mu_){};  // when it stops being used
};

// A client for the credential, or the credential's Validate error. Without an HTTP client it
// makes one that gives each request, answer included, 30 s. now is the clock of the token
// cache (the steady clock when empty).
base::Result<std::shared_ptr<Client>> New(std::shared_ptr<const httpx::OutboundClient> http, const Credentials& creds,
                                          Client::NowFunc now = {});

}  // namespace tsapi
