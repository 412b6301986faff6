#pragma once
// The connector daemon: its central record, start-up, main loop, reload and shutdown.
//
// Lock order: every lock of the daemon and of what it holds, outer ones first. A lock is only
// taken while holding locks above it in its own line, never one below it.
//   opMu (one operation: a reload, an app restart, shutdown, a shareable node's swap)
//     -> mu (the node table and the configuration)
//       -> a node's own lock (appNode::mu_): mu is never taken while one is held.
//   the updater's lock (a poll, update-now, the trial's record and pass; update/updater.hpp),
//   taken with no other lock held; under it the swap reads the table (mu -> a node's lock) and
//   asks for an exit (exitMu_), and trialRunning takes the trial's lock.
//   tagMu (one pass of tailnet tag changes) -> the sharing lock (sharing::mu_, taken by its withState), briefly inside.
//     The sharing lock is never held while taking mu or tagMu, nor across a tailnet call.
//   The supervisors' set lock -> one supervisor's lock.
// Leaves, held briefly and never while another lock is taken: the trial's lock, apiMu (the
// cached control-API client; its maker runs under it and calls nothing), exitMu_, a node's
// connMu_ (never taken with its mu_), and the log's lock. Counters are atomics, read without a
// lock.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/core/config.hpp"
#include "connector/core/devoptions.hpp"
#include "connector/serving/node.hpp"
#include "connector/serving/supervise.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/sharing.hpp"
#include "connector/tailnetadmin/controlapi.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/base/time.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/tailnet/node.hpp"

namespace connector {

struct updater;
class trial;

// Owned by a shared_ptr. Its tasks hold it by reference: shutdown, or the destructor when
// nothing shut it down, waits for them. It is the host of its nodes as well as sharing's, and
// hands each node the guest book over its sharing record and sharing's route table; the host
// and the routes refer to it: shutdown and the destructor close every node, which ends the
// node's tasks and serve loops, before the daemon goes.
class daemon final : public sharingHost, public nodeHost {
 public:
  daemon(std::string configPath, std::string stateDir, devOptions dev, std::shared_ptr<sharing> sh,
         std::unique_ptr<supervisors> procs, tailnet::Factory nodes);

  const std::unique_ptr<supervisors> procs;

  // Brings nodes and processes in line with the configuration files; one at a time.
  base::Status reload();
  // The control command "restart".
  base::Status restartApp(const std::string& slug);
  // The node table, sorted by slug.
  std::vector<std::shared_ptr<appNode>> snapshot() override;
  // The configuration of the last successful load.
  Config config() override;
  std::shared_ptr<appNode> node(const std::string& slug) override;
  // The configuration of the last load, and whether a configuration file was read then (false
  // before the first reload and while there is none).
  std::pair<Config, bool> configLoaded() override;
  // Takes the slug's node out of the table (null when none), or puts one in under it.
  std::shared_ptr<appNode> takeNode(const std::string& slug) override;
  void putNode(const std::string& slug, std::shared_ptr<appNode> n) override;
  // A node for the app as reload makes them: not started, not in the table.
  std::shared_ptr<appNode> newAppNode(const App& app) override;
  // The slugs of the nodes that serve now, with a key that doesn't expire before now.
  std::vector<std::string> servingApps(base::Time now);
  // The owner login for new nodes.
  std::string appOwner(const Config& cfg) REQUIRES(mu);
  // The same under the daemon lock, for the current configuration.
  std::string ownerFor() override;
  std::string ownerLabel() override;

  // Counts a request as open until the returned function is called.
  std::function<void()> noteRequest() override;
  // now while a request is open, else when the last one began or ended (1970 when none came).
  base::Time lastRequestTime(base::Time now) const;
  // A last request time later than now (the clock was set back) becomes now, so that the
  // idleness the updater waits for counts from now instead of from a time yet to come.
  void pullBackLastRequest(base::Time now);
  // A release's trial is running in this process: the updater waits for its end.
  bool onTrial() const;
  bool selfUpdating() const { return upd != nullptr; }
  // The self-updater, only in a daemon that updates itself; set once at start.
  std::unique_ptr<updater> upd;
  // The trial of a freshly installed release, when the service's start found one; set at start.
  trial* releaseTrial = nullptr;

  // The stop signal: ended by shutdown; reloads and restarts watch it.
  const base::Context& stopping() const override { return stop_; }
  bool isStopping() const override { return stop_.done(); }
  // An exit request: the first one is queued, later ones are dropped.
  void exit(const std::string& why);
  // The queued exit request, waiting up to the deadline.
  std::optional<std::string> takeExit();
  std::atomic<bool> exitBegun{false};
  std::atomic<int32_t> calls{0};
  int exitWakeFD() const { return exitFD_.get(); }

  // Runs f as the daemon's task `name` (a reload, a control call, a guest sync pass, a claim's
  // follow-up, the updater): shutdown waits for every one, so a task may hold this daemon by
  // reference. Fails when the daemon is shutting down or no thread can be had.
  base::Status startTask(std::string_view name, std::function<void()> f) override;

  // What nodes and sharing ask of the daemon (daemon_host.cpp).
  bool hasControlAPI() override;
  base::Status disableKeyExpiry(const base::Context& ctx, const std::string& deviceID) override;
  base::Status dropUnusedKey(const std::string& slug, const std::string& keyID) override;
  void operation(const std::function<void()>& f) override;
  void tagPass(const std::function<void()>& f) override;
  base::Result<std::shared_ptr<controlAPI>> clientFor(
      const tsapi::Credentials& creds, const std::function<base::Result<std::shared_ptr<controlAPI>>()>& make) override;

  // What the daemon hands each node it makes, besides the app.
  const nodeOptions& nodeParts() const { return nodeParts_; }

  // Stops processes and nodes, waits for the daemon's tasks and saves what must be saved.
  void shutdown();

  ~daemon();

 private:
  // The key of the node's first login: none for a node that has logged in before.
  loginKey firstLoginKey(appNode& node, const std::string& owner);

  base::Context stop_;
  tailnet::Factory nodeFactory_;
  // What every node of this daemon is handed: the daemon as its host, held without owning it
  // (see above), the guest book over sh, and sharing's pages.
  const nodeOptions nodeParts_;

  // One at a time, guarding no field: an operation (opMu) and a pass of tag changes (tagMu).
  base::Mutex opMu;
  base::Mutex tagMu;
  // The cached control-API client and the credential it was made for (type, fingerprint and
  // base address); the credential itself is reread at every use.
  base::Mutex apiMu;
  std::shared_ptr<controlAPI> apiClient GUARDED_BY(apiMu);
  std::string apiFinger GUARDED_BY(apiMu);

  base::Mutex mu;
  std::map<std::string, std::shared_ptr<appNode>> nodes_ GUARDED_BY(mu);
  Config cfg_ GUARDED_BY(mu);
  bool loaded_ GUARDED_BY(mu) = false;
  bool noConfig_ GUARDED_BY(mu) = false;

  base::Mutex exitMu_;
  std::optional<std::string> exitReason_ GUARDED_BY(exitMu_);
  base::UniqueFd exitFD_;  // eventfd, readable while an exit request waits

  // The requests' count and last end, a share a thread: every request of every worker notes
  // itself, and one count for all would have them all write to one cache line.
  struct alignas(64) requestShare {
    std::atomic<int64_t> lastEnd{0};  // Unix nanoseconds
    std::atomic<int32_t> open{0};
  };
  std::array<requestShare, 16> requests_;

  // Last, so that it is the first member to go: a task still running then finds the rest intact.
  // Its tasks' context ends with the stop signal.
  base::TaskGroup tasks_{"daemon", stop_};
};

// When a shutdown, once its nodes and processes have stopped, names the daemon's tasks still
// running in the log; it goes on waiting for them.
inline constexpr std::chrono::seconds shutdownTasksWait{10};

// The run command's daemon, until it stops. `service`: started as the installed service.
// `nodes` makes the tailnet nodes (null when this build has none).
struct runOptions {
  std::chrono::milliseconds exitBackstop{60000};  // a shutdown after an exit request may take this long
  std::chrono::milliseconds callsWait{5000};      // open control calls get this long after an exit request
  // Called with the record once the control socket is up (tests reach the daemon through it).
  std::function<void(const std::shared_ptr<daemon>&)> started;
};
base::Status runDaemon(const std::string& configPath, const std::string& stateDir, bool service, const devOptions& dev,
                       tailnet::Factory nodes, runOptions opts = {});

// The state lock: an open, locked "zantrobel.lock", held for the daemon's life (until the
// descriptor closes).
base::Result<base::UniqueFd> lockStateDir(const std::string& stateDir);

constexpr size_t maxSocketPath = 107;

}  // namespace connector
