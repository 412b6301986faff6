#pragma once
// The host sharing's tests run against: what sharing asks of a daemon, kept in memory. It starts
// as a daemon that hasn't loaded a configuration (none read, no node), which is how the tests
// that need no daemon used it; a test sets cfg and puts nodes in the table as it needs. The
// tests that need the daemon's own reload, node swap or shutdown live in connector/daemon.
//
// Threading: as sharingHost, every member may be called from any thread; mu guards the
// configuration and the table.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "connector/serving/node.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/taskgroup.hpp"

namespace connector {

class fakeSharingHost final : public sharingHost {
 public:
  using sharingHost::sharingHost;
  ~fakeSharingHost() override {
    stop_.cancel();
    tasks_.end(std::chrono::seconds(10));
  }

  // What config() and configLoaded() answer.
  void setConfig(Config c, bool loaded = true) {
    base::MutexLock lock(mu_);
    cfg_ = std::move(c);
    loaded_ = loaded;
  }

  Config config() override {
    base::MutexLock lock(mu_);
    return cfg_;
  }
  std::pair<Config, bool> configLoaded() override {
    base::MutexLock lock(mu_);
    return {cfg_, loaded_};
  }
  std::vector<std::shared_ptr<appNode>> snapshot() override {
    base::MutexLock lock(mu_);
    std::vector<std::shared_ptr<appNode>> out;
    for (const auto& [slug, n] : nodes_) out.push_back(n);
    return out;
  }
  std::shared_ptr<appNode> node(const std::string& slug) override {
    base::MutexLock lock(mu_);
    auto it = nodes_.find(slug);
    return it == nodes_.end() ? nullptr : it->second;
  }
  std::shared_ptr<appNode> takeNode(const std::string& slug) override {
    base::MutexLock lock(mu_);
    auto n = nodes_.extract(slug);
    return n ? std::move(n.mapped()) : nullptr;
  }
  void putNode(const std::string& slug, std::shared_ptr<appNode> n) override {
    base::MutexLock lock(mu_);
    nodes_[slug] = std::move(n);
  }
  // A node without an embedded node: its start fails as in a build that has none.
  std::shared_ptr<appNode> newAppNode(const App& app) override {
    return std::make_shared<appNode>(app, stateDir, dev, nullptr);
  }
  const base::Context& stopping() const override { return stop_; }
  bool isStopping() const override { return stop_.done(); }
  base::Status startTask(std::string_view name, std::function<void()> f) override {
    return tasks_.start(name, std::move(f));
  }
  void operation(const std::function<void()>& f) override {
    base::MutexLock op(opMu_);
    f();
  }
  void tagPass(const std::function<void()>& f) override {
    base::MutexLock tags(tagMu_);
    f();
  }
  // One client, kept for the credential it was made for, as the daemon keeps it: a test hands
  // its fake in as the client of the credential it stores.
  base::Result<std::shared_ptr<controlAPI>> clientFor(
      const tsapi::Credentials& creds,
      const std::function<base::Result<std::shared_ptr<controlAPI>>()>& make) override {
    const std::string finger = apiFingerOf(creds);
    base::MutexLock lock(apiMu_);
    if (api_ && finger_ == finger) return api_;
    auto c = make();
    if (!c) return base::fail(c.error());
    api_ = *c;
    finger_ = finger;
    return api_;
  }

 private:
  base::Context stop_ = base::Context::background().withCancel();
  base::Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<appNode>> nodes_ GUARDED_BY(mu_);
  base::Mutex opMu_, tagMu_, apiMu_;
  std::shared_ptr<controlAPI> api_ GUARDED_BY(apiMu_);
  std::string finger_ GUARDED_BY(apiMu_);
  // Last, so that it goes first: a task still running finds the rest intact.
  base::TaskGroup tasks_{"fake daemon", stop_};
};

}  // namespace connector
