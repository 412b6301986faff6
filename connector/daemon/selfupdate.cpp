/*
 * Builds the daemon's updater, its swap site and a trial's view of it, each by handing the update
 * code lambdas that read or act on the daemon. The lambdas in newUpdater and swapIn capture the
 * daemon by reference, so the daemon has to outlive the updater that holds them. attachTrial's
 * lambdas copy the shared_ptr instead, which keeps the daemon alive for as long as the trial keeps
 * them. The updater's swap hook goes through swapIn(daemon&, ...), which builds a swapSite and
 * forwards to the overload that takes one.
 */
#include "connector/daemon/selfupdate.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "connector/core/version.hpp"
#include "connector/daemon/daemon.hpp"
#include "connector/update/download.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/time.hpp"

namespace connector {

std::unique_ptr<updater> newUpdater(daemon& d) {
  auto u = std::make_unique<updater>();
  u->stateDir = d.stateDir;
  u->base = std::string(releaseBase());
  u->v = version();
  u->now = [] { return base::Time::now(); };
  u->swap = [&d](const pendingSwap& p) { return swapIn(d, p); };
  u->exiting = [&d] { return d.exitBegun.load(); };
  u->trialRunning = [&d] { return d.onTrial(); };
  // The min keeps the reported last request from ever being later than the clock the updater
  // passes in.
  u->lastRequest = [&d](base::Time now) { return std::min(d.lastRequestTime(now), now); };
  u->pullBackLastRequest = [&d](base::Time now) { d.pullBackLastRequest(now); };
  // Two 32-bit draws make one 64-bit value, which is then reduced modulo n. The result lies in [0,
  // n), so n has to be positive.
  u->randomBelow = [](std::int64_t n) {
    std::uint64_t r = (std::uint64_t(base::randomUint32()) << 32) | base::randomUint32();
    return static_cast<std::int64_t>(r % static_cast<std::uint64_t>(n));
  };
  // Loading is called last, once every hook above is set.
  loadInto(*u);
  return u;
}

base::Status swapIn(daemon& d, const pendingSwap& p) {
  swapSite site{
      .stateDir = d.stateDir,
      .version = version(),
      .now = [] { return base::Time::now(); },
      .servingApps = [&d](base::Time now) { return d.servingApps(now); },
      .exit = [&d](const std::string& why) { d.exit(why); },
  };
  return swapIn(site, p);
}

void attachTrial(trial& t, const std::shared_ptr<daemon>& d) {
  trialDaemon td;
  // A raw pointer into the daemon's updater, null when the daemon has none.
  td.upd = d->upd.get();
  // The daemon is kept for as long as the trial may ask it: the watcher outlives runDaemon.
  td.nodes = [d] {
    // Builds a fresh list on each call from the daemon's current snapshot, so the trial sees nodes
    // started or replaced since it was attached.
    std::vector<appNodeStatus> out;
    for (const auto& n : d->snapshot()) out.push_back(n->status());
    return out;
  };
  td.exit = [d](const std::string& why) { d->exit(why); };
  t.attach(std::move(td));
}

}  // namespace connector
