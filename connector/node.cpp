/*
 * Runs one published app's tailnet node: a state folder under the state directory, the embedded
 * node made by the factory, and a record of app, owner, backend and certificate fields guarded by
 * mu_. start() builds the node's options from the app and the dev options and starts it, and
 * close() ends it, at most once, including from the destructor. status() turns the record into
 * JSON, and logf puts the app's slug in front of each line.
 */
#include "connector/node.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "connector/daemon.hpp"
#include "connector/logfile.hpp"
#include "connector/sharing.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

// Each app's folder sits under nodes/ and is named by its slug, so apps with different slugs never
// share node state.
std::string nodeDir(const std::string& stateDir, const std::string& slug) {
  return base::joinPath({stateDir, "nodes", slug});
}

appNode::appNode(const App& app, const std::string& stateDir, const devOptions& dev, daemon* host,
                 tailnet::Factory factory)
    : dir_(nodeDir(stateDir, app.Slug)), dev_(dev), host_(host), factory_(std::move(factory)), app_(app) {}

appNode::~appNode() { close(); }

// The slug is copied under mu_ and the line is written after the lock is released. mu_ is not
// recursive, so code that holds it must not call logf.
void appNode::logf(const std::string& line) const {
  std::string slug;
  {
    std::lock_guard lock(mu_);
    slug = app_.Slug;
  }
  base::logLine("[" + slug + "] " + line);
}

void appNode::setOwner(const std::string& login) {
  std::lock_guard lock(mu_);
  cfgOwner_ = login;
}

void appNode::setApp(const App& app) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    // Only these five fields count as a change worth logging; any other difference is taken in
    // without a line.
    changed = app_.Name != app.Name || app_.Port != app.Port || app_.Shareable != app.Shareable ||
              app_.Run != app.Run || app_.Dir != app.Dir;
    app_ = app;
  }
  // The line is logged after the lock is dropped, since logf takes mu_ itself.
  if (changed) logf(fmt::format("now proxying {} to 127.0.0.1:{}", base::quote(app.Name), app.Port));
}

App appNode::app() const {
  std::lock_guard lock(mu_);
  return app_;
}

std::string appNode::ownerLogin() const {
  std::lock_guard lock(mu_);
  return cfgOwner_.empty() ? owner_ : cfgOwner_;
}

std::string appNode::nodeUser() const {
  std::lock_guard lock(mu_);
  return owner_;
}

bool appNode::hasState() const {
  struct stat st {};
  // Only the presence of the saved state file is asked. A stat failure of any kind reads as no
  // state.
  return ::stat(base::joinPath({dir_, "tailscaled.state"}).c_str(), &st) == 0;
}

void appNode::setUnusedKey(const std::string& keyID, base::Time minted) {
  std::lock_guard lock(mu_);
  keyID_ = keyID;
  keyMinted_ = minted;
}

base::Status appNode::start() {
  if (auto s = jsonfile::MkdirPrivate(dir_); !s) return s;
  App a = app();
  tailnet::Options opts;
  opts.dir = dir_;
  opts.hostname = a.Slug;
  opts.controlURL = dev_.ControlURL;
  opts.authKey = authKey.empty() ? dev_.AuthKey : authKey;
  // The app's tag is asked for only when a shareable app logs in for the first time with the dev
  // options' key. A node with its own key or with saved state gets no tags here.
  if (a.Shareable && authKey.empty() && !hasState()) opts.tags = {policy::AppTag(a.Slug)};
  backendLog backend = backendLogger(base::joinPath({dir_, "backend.log"}));
  logs_ = backend.file;
  opts.logf = backend.logf;
  opts.userLogf = [this](std::string_view line) {
    // The login link is announced by the status watcher itself.
    if (line.find("go to: ") == std::string_view::npos) logf(std::string(line));
  };
  // With no factory, or one that makes nothing, the node can't run. The backend log opened above
  // is closed again in this case and on a failed start.
  srv_ = factory_ ? factory_() : nullptr;
  if (!srv_) {
    logs_->close();
    return base::fail("this build has no tailnet node to publish apps with");
  }
  if (auto s = srv_->start(opts); !s) {
    srv_.reset();
    logs_->close();
    return s;
  }
  return {};
}

void appNode::close() {
  {
    std::lock_guard lock(mu_);
    // closed_ makes a second call return here, as when the destructor follows an explicit close.
    if (closed_) return;
    closed_ = true;
  }
  if (srv_) srv_->close();
  if (logs_) logs_->close();
}

void appNode::dropUnusedKey() {
  std::string keyID;
  {
    std::lock_guard lock(mu_);
    // The ID is swapped out under the lock, so the key reaches dropKey at most once, however many
    // callers race here.
    keyID.swap(keyID_);
  }
  if (keyID.empty()) return;
  // Without a daemon there is no API client to delete the key with, but the ID has still been
  // cleared.
  if (host_ == nullptr) return;
  auto c = api(*host_);
  if (!c) {
    logf(fmt::format("couldn't delete the unused auth key {}: {}", keyID, c.error().message()));
    return;
  }
  dropKey(**c, app().Slug, keyID);
}

base::Status appNode::checkCertificate(const base::Context&) {
  return base::fail("this build's nodes serve no HTTPS, so they have no certificate");
}

void appNode::noteCertificate(const std::string& errText) {
  std::lock_guard lock(mu_);
  cert_ = errText.empty() ? "ready" : "failed";
  certErr_ = errText;
}

base::Json appNode::status() const {
  std::lock_guard lock(mu_);
  base::Json j = app_.view();
  std::string state;
  // For example, NeedsMachineAuth shows as needs-approval, and an empty or unknown backend shows
  // as starting.
  if (backend_ == "NeedsLogin")
    state = "needs-login";
  else if (backend_ == "NeedsMachineAuth")
    state = "needs-approval";
  else if (backend_ == "Running")
    state = "running";
  else if (backend_ == "Stopped")
    state = "stopped";
  else
    state = "starting";
  j["state"] = state;
  j["backend"] = backend_;
  std::string owner = cfgOwner_.empty() ? owner_ : cfgOwner_;
  if (!owner.empty()) j["owner"] = owner;
  if (!owner_.empty()) j["nodeUser"] = owner_;
  if (!ownerName_.empty()) j["ownerName"] = ownerName_;
  if (!cert_.empty()) j["certificate"] = cert_;
  if (!certErr_.empty()) j["certificateError"] = certErr_;
  return j;
}

}  // namespace connector
