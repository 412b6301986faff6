#pragma once
// What sharing asks of the daemon: its configuration, its node table and the node swap of a
// conversion, its stop signal and tasks, the one-at-a-time passes over the tailnet's tags, and
// the cached client of the control API. The daemon is the one implementation; sharing's
// functions take it as this, so the sharing folder stays below the daemon's.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/core/config.hpp"
#include "connector/core/devoptions.hpp"
#include "connector/core/sharingstate.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tsapi {
struct Credentials;
}

namespace connector {

class appNode;
class controlAPI;

class sharingHost {
 public:
  sharingHost(std::string configPath, std::string stateDir, devOptions dev, std::shared_ptr<sharing> sh)
      : configPath(std::move(configPath)), stateDir(std::move(stateDir)), dev(std::move(dev)), sh(std::move(sh)) {}
  virtual ~sharingHost() = default;

  const std::string configPath;
  const std::string stateDir;
  const devOptions dev;
  const std::shared_ptr<sharing> sh;  // never null in a daemon

  // The configuration of the last successful load.
  virtual Config config() = 0;
  // The same, and whether a configuration file was read then.
  virtual std::pair<Config, bool> configLoaded() = 0;
  // The node table, sorted by slug; the slug's node, or null.
  virtual std::vector<std::shared_ptr<appNode>> snapshot() = 0;
  virtual std::shared_ptr<appNode> node(const std::string& slug) = 0;
  // Takes the slug's node out of the table (null when none), or puts one in under it.
  virtual std::shared_ptr<appNode> takeNode(const std::string& slug) = 0;
  virtual void putNode(const std::string& slug, std::shared_ptr<appNode> n) = 0;
  // A node for the app as reload makes them: not started, not in the table.
  virtual std::shared_ptr<appNode> newAppNode(const App& app) = 0;
  // Ends when the daemon shuts down; whether shutdown has begun (stopping() has ended).
  virtual const base::Context& stopping() const = 0;
  virtual bool isStopping() const = 0;

  // Runs f as a task of the daemon's, which shutdown waits for; fails when the daemon is
  // shutting down or no thread can be had.
  virtual base::Status startTask(std::string_view name, std::function<void()> f) = 0;
  // Runs f as one operation: reloads, app restarts, shutdown and node swaps run one at a time,
  // so the node table changes under f only by what f does.
  virtual void operation(const std::function<void()>& f) = 0;
  // Runs f as one pass of tailnet tag changes: two passes never interleave their reads of the
  // sharing record with their changes to the tailnet.
  virtual void tagPass(const std::function<void()>& f) = 0;

  // The cached control-API client when it was made for this credential's type, fingerprint and
  // base address, else make()'s, which replaces it. make's failure leaves the cache as it was.
  // make runs under the cache's lock, so it must not call the tailnet.
  virtual base::Result<std::shared_ptr<controlAPI>> clientFor(
      const tsapi::Credentials& creds, const std::function<base::Result<std::shared_ptr<controlAPI>>()>& make) = 0;
};

}  // namespace connector
