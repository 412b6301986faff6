/*
 * Gives sharing its route to the control plane. api uses the Headscale adapter when the
 * development option names one; otherwise it loads the stored credential and goes through client,
 * which lets the host's clientFor reuse or build an adminControl. mintAppKey and mintOwnerKey both
 * build their request with newAppKey under an apiTimeout context. When mintOwnerKey refuses a key
 * it has already minted, it hands that key to dropKey for deletion rather than leaving it unused.
 */
#include "connector/sharing/tailnetaccess.hpp"

#include <mutex>

#include <fmt/format.h>

#include "connector/core/config.hpp"
#include "connector/sharing/host.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

// Plain concatenation: type "token", fingerprint F and an empty BaseURL give "tokenF".
std::string apiFingerOf(const tsapi::Credentials& creds) { return creds.Type + creds.Fingerprint() + creds.BaseURL; }

base::Result<std::shared_ptr<controlAPI>> client(sharingHost& d, const tsapi::Credentials& creds) {
  // The factory runs only when clientFor has no client for this credential; a tsapi::New error is
  // returned as it is.
  return d.clientFor(creds, [&]() -> base::Result<std::shared_ptr<controlAPI>> {
    auto c = tsapi::New(nullptr, creds);
    if (!c) return base::fail(c.error());
    return std::make_shared<adminControl>(*c);
  });
}

base::Result<std::shared_ptr<controlAPI>> api(sharingHost& d) {
  // A new adapter on each call and no credential read, so an unreadable credential file can't fail
  // this path.
  if (!d.dev.Headscale.empty()) return std::make_shared<headscaleAPI>(d.dev.Headscale, d.dev.HeadscaleConfig);
  auto creds = tsapi::LoadCredentials(credentialsPath(d.configPath));
  if (!creds) return base::fail(creds.error());
  return client(d, *creds);
}

base::Error withAuthHint(const base::Error& err) {
  // wrapping keeps err as the cause, so IsUnauthorized still holds on the hinted error.
  if (!tsapi::IsUnauthorized(err)) return err;
  return base::Error::wrapping(err.message() + "; run `zantrobel auth set` with a new token", err);
}

base::Result<tsapi::Key> newAppKey(const base::Context& ctx, controlAPI& c, const std::string& slug,
                                   std::vector<std::string> tags) {
  tsapi::KeyRequest req;
  req.Tags = std::move(tags);
  // Single use and preauthorised: the key serves exactly one node's first login without an
  // approval step.
  req.Reusable = false;
  req.Preauthorized = true;
  req.Expiry = appKeyTTL;
  req.Description = "zantrobel app " + slug;
  return c.CreateAuthKey(ctx, req);
}

base::Result<tsapi::Key> mintAppKey(sharingHost& d, const base::Context& parent, const std::string& slug) {
  auto c = api(d);
  if (!c) return base::fail(c.error());
  base::Context ctx = parent.withTimeout(apiTimeout);
  return newAppKey(ctx, **c, slug, {policy::AppTag(slug)});
}

base::Result<tsapi::Key> mintOwnerKey(sharingHost& d, const base::Context& parent, const std::string& slug,
                                      const std::string& owner) {
  // Only an API access token mints keys that belong to a person; Headscale and OAuth clients
  // can't, and then the node asks for an interactive login.
  if (!d.dev.Headscale.empty()) return tsapi::Key{};
  auto creds = tsapi::LoadCredentials(credentialsPath(d.configPath));
  if (!creds) {
    // A missing credential counts like Headscale and gives an empty key, but any other read error,
    // such as a corrupt file, is passed up.
    if (base::is(creds.error(), tsapi::ErrNoCredentials())) return tsapi::Key{};
    return base::fail(creds.error());
  }
  if (creds->Type != "token") return tsapi::Key{};
  // The owner check comes after the credential checks, so with no usable token an empty owner is
  // no error.
  if (owner.empty()) return base::fail("no owner is recorded or known yet");
  auto c = client(d, *creds);
  if (!c) return base::fail(c.error());
  base::Context ctx = parent.withTimeout(apiTimeout);
  // No tags, so the key belongs to the token's user and can be checked against the owner.
  auto key = newAppKey(ctx, **c, slug, {});
  if (!key) return base::fail(key.error());
  // A key that names no user can't be the owner's, and there is nobody to ask about.
  std::string login;
  if (!key->UserID.empty()) {
    auto l = (*c)->UserLogin(ctx, key->UserID);
    if (!l) {
      // dropKey gets parent, not ctx, so its 15 s deadline isn't cut short by an apiTimeout that
      // is nearly spent.
      dropKey(**c, slug, key->ID, parent);
      return base::fail(base::wrap("couldn't tell whose key it is", l.error()));
    }
    login = *l;
  }
  if (login.empty() || !base::EqualFoldASCII(login, owner)) {
    dropKey(**c, slug, key->ID, parent);
    return base::fail(
        fmt::format("the API token belongs to {}, not the owner {}", login.empty() ? "no user" : login, owner));
  }
  return key;
}

void dropKey(controlAPI& c, const std::string& slug, const std::string& keyID, const base::Context& parent) {
  base::Context ctx = parent.withTimeout(std::chrono::seconds(15));
  auto s = c.DeleteKey(ctx, keyID);
  // A 404 means the key is gone already; dropKey reports nothing to its caller either way.
  if (!s && !tsapi::IsNotFound(s.error()))
    base::logf("[{}] couldn't delete the unused auth key {}: {}", slug, keyID, s.error().message());
}

}  // namespace connector
