#pragma once
// The guest's claim: a phone that joined with an invite's key proves which invite it holds by
// sending the key to the app node, and becomes that app's guest.

#include <chrono>
#include <string>
#include <vector>

#include "connector/core/wire.hpp"
#include "connector/serving/identity.hpp"
#include "connector/sharing/sharing.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

inline constexpr std::chrono::seconds claimReadTimeout{10};
inline constexpr size_t claimBodyLimit = 8192;
// How long after its expiry an invite may still be claimed: the phone may have joined just in time.
inline constexpr std::chrono::hours claimGrace{1};
inline constexpr size_t reviewInviteDevices = 10;

// The claim's refusals, compared by identity.
const base::Error& errNotInvited();   // "not invited"
const base::Error& errInviteUsed();   // "this invite was already used by another device"
const base::Error& errOtherPerson();  // "not invited: this device already belongs to another guest"

// The invite and record inside the state; fresh when this call made the record.
struct claimed {
  Invite* invite = nullptr;
  Guest* guest = nullptr;
  bool fresh = false;
};

// The claim rules in order. via is the slug of the node that received the claim, apps the
// shareable apps' slugs. The caller holds the sharing lock.
base::Result<claimed> claimInvite(sharingState& st, const std::string& keyHash, const std::string& via,
                                  const std::vector<std::string>& apps, const Identity& who, base::Time now);

// The invite's key from a claim's body: its first JSON value, read within claimBodyLimit bytes
// (what follows it is left unread), an object whose "key" is a string that isn't empty. A value
// that doesn't end within the limit, one that isn't such an object, and a failed read are errors.
base::Result<std::string> claimKey(httpx::Request& r);

class sharingHost;

// "/__zantrobel/claim" of the front door, for an unclaimed device or a guest, at the app whose
// node received it: answered completely.
void handleClaim(sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r, const Identity& who, const App& app);

// The answer to a good claim: "name", "userId", "app", "appName", "owner".
base::Json claimView(const Guest& g, const std::string& app, const std::string& appName, const std::string& owner);

}  // namespace connector
