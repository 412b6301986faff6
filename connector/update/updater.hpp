#pragma once
// The daemon's self-updater: made only for a release build that the service runs from the
// installed executable; it polls every minute, checks the index daily and installs by the plan.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connector/update/updatestate.hpp"
#include "internal/base/mutex.hpp"

namespace connector {

struct pendingSwap;

// The updater's lock and the trial's sit in the daemon's one written lock order
// (connector/daemon/daemon.hpp): the updater's is taken with no other lock held, the trial's is
// a leaf. So the trial takes the updater's lock with its own free: record waits for it, a pass
// and tryRecordLast only try it.

// The daemon's self-updater (only in a self-updating daemon; connector/daemon/selfupdate makes
// it). The settings and hooks are set before start and then only read; the state is private,
// guarded by mu_, and changed by others only through record and the trial's methods below.
struct updater {
  std::string stateDir;  // the daemon's, where "update.json" lives
  std::string base;      // the release download base address
  std::string v;         // the running version
  // The wall clock in local time; differences include time asleep and follow clock changes.
  std::function<base::Time()> now;
  std::function<base::Status(const pendingSwap&)> swap;  // the daemon's swapIn

  // What the updater reads of the daemon, apart from the daemon itself (tests give their own).
  std::function<bool()> exiting;       // the daemon's exit has begun
  std::function<bool()> trialRunning;  // a trial of a fresh release is running
  // The daemon's last request time: now while one is open; never later than now.
  std::function<base::Time(base::Time now)> lastRequest;
  // Stores now as the daemon's last request time when that is later (the clock was set back).
  std::function<void(base::Time now)> pullBackLastRequest;
  std::function<std::int64_t(std::int64_t n)> randomBelow;  // uniform in [0, n)

  // Counts polls and update nows; the trial reads it without the lock.
  std::atomic<std::int64_t> polls{0};

  // Takes st as the update state and starts the awake period: the installation's minute is
  // drawn on a first start, a check is due at once after a version change; saved.
  void start(updateState st);
  // Polls at once, then every updateMinute until stop ends.
  void run(const base::Context& stop);
  void poll(const base::Context& ctx);
  // The work of "update-now": a canary index installed at once; the message, or the refusal.
  // Takes the lock for the whole call. The held index, the failures and the schedule are left
  // alone.
  base::Result<std::string> updateNow(const base::Context& ctx, const std::string& index, const std::string& sig);

  // Applies change to the update state and saves it, under the lock: it waits for a poll or an
  // update now that runs. A failed save is only logged, as every save here.
  void record(const stateChange& change);
  // A trial's pass, without waiting for the lock: false when it is busy, since a poll or update
  // now running then would be cut off by the pass (the trial decides at a later tick). Else,
  // under the lock, decide() ends the trial and returns its pass, or none when it had given up
  // (nothing recorded then); the pass is saved as "updated", then done() removes the trial's
  // record. One hold for all three: no poll sees the trial ended without its pass, and none
  // swaps in a release, writing the next trial's record, before done ran. False only when busy.
  bool tryPassTrial(const std::function<std::optional<updateEvent>()>& decide, const std::function<void()>& done);
  // The last change of the process, for a trial that gives up: as record, but it never waits,
  // and keeps the lock until the process ends, so that no poll or swap starts while the
  // previous executable is put back. The trial gives up because something hung, and a poll
  // stuck holding the lock (in a check, a download or the swap) is one such thing: waiting for
  // it would hang the rollback as well. False, with nothing changed, when the lock is busy; the
  // caller then writes "update.json" itself.
  // It keeps the lock past its return, for good, which the analysis can't follow.
  bool tryRecordLast(const stateChange& change) NO_THREAD_SAFETY_ANALYSIS;

  // What the lock guards, copied under it; for tests.
  struct snapshot {
    updateState st;
    std::string ready, next;
    base::Time awake;
  };
  snapshot snapshotForTests();
  // Releases the lock tryRecordLast kept; for tests, on the thread that took it.
  void releaseLastForTests() NO_THREAD_SAFETY_ANALYSIS;

 private:
  struct checked {
    std::string index, sig;
    updateIndex idx;
  };
  // Writes st_ as "update.json"; a failure is only logged ("updates: saving update.json: %v").
  void save() REQUIRES(mu_);
  base::Time noteAwake(base::Time now) REQUIRES(mu_);
  base::Result<checked> check(const base::Context& ctx) REQUIRES(mu_);
  void advance(const base::Context& ctx, bool checked) REQUIRES(mu_);
  base::Status download(const base::Context& ctx, const updateIndex& idx) REQUIRES(mu_);
  void apply(const pendingSwap& p) REQUIRES(mu_);
  void fail(std::string_view version, const base::Error& err) REQUIRES(mu_);

  base::Mutex mu_;
  updateState st_ GUARDED_BY(mu_);
  std::string ready_ GUARDED_BY(mu_);  // the version downloaded and extracted, waiting to be swapped in
  std::string next_ GUARDED_BY(mu_);   // that executable's path
  base::Time awake_ GUARDED_BY(mu_);   // the start of the current awake period
  base::Time lastRan_ GUARDED_BY(mu_);
};

// True only for a release version run with --service from the installed executable itself
// (the same device and inode; both must exist).
bool selfUpdating(std::string_view version, bool service, const std::string& executable, const std::string& installed);

// The documentation's section on installing a release by hand, which update now names when
// only the install script can bring a release.
inline constexpr std::string_view installByHandLink = "https://zantrobel.com/docs/install#by-hand";

// STATE/bin/zantrobel.
std::string installedBinary(const std::string& stateDir);

// Starts u, its settings and hooks set, on the state loaded from its state directory: a
// damaged "update.json" is moved aside as "update.json.bad" and the updater starts afresh.
void loadInto(updater& u);

}  // namespace connector
