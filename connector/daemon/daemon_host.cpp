// What the daemon does for its nodes and for sharing: the host its nodes hold, the sharing pages
// they send its way, its control-API client, and its two one-at-a-time passes.

#include <mutex>

#include "connector/daemon/daemon.hpp"
#include "connector/sharing/admin.hpp"
#include "connector/sharing/sharing.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "connector/tailnetadmin/controlapi.hpp"

namespace connector {

namespace {

// A node's host: the daemon that made the node, which closes it before it goes.
class daemonLink final : public nodeHost {
 public:
  explicit daemonLink(daemon& d) : d_(d) {}

  std::string ownerFor() override { return d_.ownerFor(); }
  std::string ownerLabel() override { return d_.ownerLabel(); }
  const base::Context& stopping() const override { return d_.stopping(); }
  std::function<void()> noteRequest() override { return d_.noteRequest(); }
  std::optional<Guest> guestFor(const std::string& deviceID, const std::string& slug) override {
    return d_.guestFor(deviceID, slug);
  }
  void noteOpened(const std::string& deviceID, const std::string& slug, base::Time t) override {
    d_.noteOpened(deviceID, slug, t);
  }
  bool hasControlAPI() override { return d_.hasControlAPI(); }
  base::Status disableKeyExpiry(const base::Context& ctx, const std::string& deviceID) override {
    return d_.disableKeyExpiry(ctx, deviceID);
  }
  base::Status dropUnusedKey(const std::string& slug, const std::string& keyID) override {
    return d_.dropUnusedKey(slug, keyID);
  }
  void serveClaim(httpx::ResponseWriter& w, httpx::Request& r, const Identity& id, const App& app) override {
    d_.serveClaim(w, r, id, app);
  }
  void serveFeedback(httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app) override {
    d_.serveFeedback(w, r, c, app);
  }
  void serveAdmin(appNode& n, httpx::ResponseWriter& w, httpx::Request& r) override { d_.serveAdmin(n, w, r); }

 private:
  daemon& d_;
};

}  // namespace

std::shared_ptr<nodeHost> daemon::linkTo(daemon& d) { return std::make_shared<daemonLink>(d); }

std::string daemon::ownerLabel() { return config().OwnerLabel; }

std::optional<Guest> daemon::guestFor(const std::string& deviceID, const std::string& slug) {
  if (!sh) return std::nullopt;
  return connector::guestFor(*sh, deviceID, slug);
}

void daemon::noteOpened(const std::string& deviceID, const std::string& slug, base::Time t) {
  if (sh) connector::noteOpened(*sh, deviceID, slug, t);
}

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

void daemon::serveClaim(httpx::ResponseWriter& w, httpx::Request& r, const Identity& id, const App& app) {
  handleClaim(*this, w, r, id, app);
}

void daemon::serveFeedback(httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app) {
  handleFeedback(*this, w, r, c, app);
}

void daemon::serveAdmin(appNode& n, httpx::ResponseWriter& w, httpx::Request& r) { serveAdminRoutes(n, *this, w, r); }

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
