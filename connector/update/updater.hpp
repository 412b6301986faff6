#pragma once
// The daemon's self-updater: made only for a release build that the service runs from the
// installed executable; it polls every minute, checks the index daily and installs by the plan.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "connector/update/updatestate.hpp"

namespace connector {

class daemon;
struct pendingSwap;

// The daemon's self-updater (only in a self-updating daemon). Everything from `st` on is
// guarded by `mu`, but `polls`, which the trial reads without it.
struct updater {
  daemon* d = nullptr;
  std::string stateDir;  // the daemon's, where "update.json" lives
  std::string base;      // the release download base address
  std::string v;         // the running version
  // The wall clock in local time; differences include time asleep and follow clock changes.
  std::function<base::Time()> now;
  std::function<base::Status(const pendingSwap&)> swap;  // the daemon's swapIn

  std::mutex mu;
  updateState st;
  std::string ready;  // the version downloaded and extracted, waiting to be swapped in
  std::string next;   // that executable's path
  base::Time awake;   // the start of the current awake period
  base::Time lastRan;
  std::atomic<std::int64_t> polls{0};

  // What the updater reads of the daemon, apart from the daemon itself (tests give their own).
  std::function<bool()> exiting;       // the daemon's exit has begun
  std::function<bool()> trialRunning;  // a trial of a fresh release is running
  // The daemon's last request time: now while one is open; never later than now.
  std::function<base::Time(base::Time now)> lastRequest;
  // Stores now as the daemon's last request time when that is later (the clock was set back).
  std::function<void(base::Time now)> pullBackLastRequest;
  std::function<std::int64_t(std::int64_t n)> randomBelow;  // uniform in [0, n)

  // Writes st as "update.json"; a failure is only logged ("updates: saving update.json: %v").
  // The caller holds mu.
  void save();

  // The behaviour (updater.cpp). Callers of those below start() but run and poll hold mu.
  void start();
  // Polls at once, then every updateMinute until stop ends.
  void run(const base::Context& stop);
  void poll(const base::Context& ctx);
  base::Time noteAwake(base::Time now);
  struct checked {
    std::string index, sig;
    updateIndex idx;
  };
  base::Result<checked> check(const base::Context& ctx);
  void advance(const base::Context& ctx, bool checked);
  base::Status download(const base::Context& ctx, const updateIndex& idx);
  void apply(const pendingSwap& p);
  void fail(std::string_view version, const base::Error& err);
  // The work of "update-now": a canary index installed at once; the message, or the refusal.
  // Takes mu itself. The held index, the failures and the schedule are left alone.
  base::Result<std::string> updateNow(const base::Context& ctx, const std::string& index, const std::string& sig);
};

// True only for a release version run with --service from the installed executable itself
// (the same device and inode; both must exist).
bool selfUpdating(std::string_view version, bool service, const std::string& executable, const std::string& installed);

// The documentation's section on installing a release by hand, which update now names when
// only the install script can bring a release.
inline constexpr std::string_view installByHandLink = "https://zantrobel.com/docs/install#by-hand";

// STATE/bin/zantrobel.
std::string installedBinary(const std::string& stateDir);

// The daemon's updater, started (its state loaded; a damaged "update.json" is moved aside as
// "update.json.bad" and the updater starts afresh).
std::unique_ptr<updater> newUpdater(daemon& d);
// The same for a state directory and the hooks already set in u, for tests and newUpdater.
void loadInto(updater& u);

}  // namespace connector
