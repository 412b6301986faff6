#pragma once
// How the daemon reaches the tailnet's control plane: the Headscale adapter in development,
// else the admin API client for the stored credential, cached while that credential stays the
// same; the hint for a refused credential; the first-login keys of app nodes; and the deletion
// of a key that was never used.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connector/serving/node.hpp"  // appKeyTTL
#include "connector/tailnetadmin/controlapi.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/tsapi/client.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

class sharingHost;

// How long minting a key may take.
inline constexpr std::chrono::seconds apiTimeout{45};

// The control API in force now: the Headscale adapter with the development option (no
// credential read), else client() of the credential, reread on every call so that one stored
// with `auth set` counts at once. The reading's error, ErrNoCredentials included, as it is.
base::Result<std::shared_ptr<controlAPI>> api(sharingHost& d);

// The daemon's cached admin API client when it was made for this credential's type, fingerprint
// and base address, else a new one that replaces it (sharingHost::clientFor). A failed tsapi::New
// leaves the cache as it was.
base::Result<std::shared_ptr<controlAPI>> client(sharingHost& d, const tsapi::Credentials& creds);

// The cache key of a credential: type, fingerprint and base address, one after the other.
std::string apiFingerOf(const tsapi::Credentials& creds);

// A 401 from the admin API gains "; run `zantrobel auth set` with a new token"; anything else
// passes unchanged.
base::Error withAuthHint(const base::Error& err);

// One single-use, pre-authorised key with these tags that expires after appKeyTTL, described as
// "zantrobel app <slug>"; the control plane's answer as it is.
base::Result<tsapi::Key> newAppKey(const base::Context& ctx, controlAPI& c, const std::string& slug,
                                   std::vector<std::string> tags);

// The key of a shareable app's first login, tagged with the app tag; the call takes apiTimeout
// within ctx.
base::Result<tsapi::Key> mintAppKey(sharingHost& d, const base::Context& ctx, const std::string& slug);

// An untagged key owned by the token's user, for a node that isn't shareable to join as the
// owner's own device. No key and no error where none can be minted (development Headscale, no
// credential, an OAuth client); a key whose user isn't the owner (ASCII case aside) is deleted
// again and refused. Its calls take apiTimeout within ctx.
base::Result<tsapi::Key> mintOwnerKey(sharingHost& d, const base::Context& ctx, const std::string& slug,
                                      const std::string& owner);

// Deletes a key that was never used, within 15 s or until parent ends; one already gone is fine,
// other failures are logged with the slug.
void dropKey(controlAPI& c, const std::string& slug, const std::string& keyID, const base::Context& parent);

}  // namespace connector
