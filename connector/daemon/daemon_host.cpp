// What the daemon does for its nodes and for sharing: the owner's label, the control plane for
// the nodes' keys, its control-API client, and its two one-at-a-time passes.

#include <mutex>

#include "connector/daemon/daemon.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "connector/tailnetadmin/controlapi.hpp"

namespace connector {

std::string daemon::ownerLabel() { return config().OwnerLabel; }

bool daemon::hasControlAPI() { return api(*this).has_value(); }

base::Status daemon::disableKeyExpiry(const base::Context& ctx, const std::string& deviceID) {
  auto c = api(*this);
  if (!c) return base::fail(c.error());
  return (*c)->DisableKeyExpiry(ctx.withTimeout(apiTimeout), deviceID);
}

base::Status daemon::dropUnusedKey(const std::string& slug, const std::string& keyID) {
  auto c = api(*this);
  if (!c) return base::fail(c.error());
  dropKey(**c, slug, keyID, stopping());
  return {};
}

void daemon::operation(const std::function<void()>& f) {
  base::MutexLock op(opMu);
  f();
}

void daemon::tagPass(const std::function<void()>& f) {
  base::MutexLock tags(tagMu);
  f();
}

base::Result<std::shared_ptr<controlAPI>> daemon::clientFor(
    const tsapi::Credentials& creds, const std::function<base::Result<std::shared_ptr<controlAPI>>()>& make) {
  const std::string finger = apiFingerOf(creds);
  base::MutexLock lock(apiMu);
  if (apiClient && apiFinger == finger) return apiClient;
  auto c = make();
  if (!c) return base::fail(c.error());
  apiClient = *c;
  apiFinger = finger;
  return apiClient;
}

}  // namespace connector
