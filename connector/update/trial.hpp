#pragma once
// The trial run of a release the swap just put in place. The service's first start of it counts
// the start, verifies once more the signed index that brought it, and watches the daemon: awake
// 10 minutes with the daemon attached, its updater polling and every app that served at the
// swap seen serving again, it passes ("updated" in update.json); a second start within the
// trial, an index that no longer verifies or anything missing at the decision rolls it back to
// STATE/bin/zantrobel.prev. A backstop gives up after 15 minutes awake, at once.
//
// Awake time is counted in ticks of the wall clock: a gap over 30 s or a negative one counts as
// nothing, so sleep and clock changes never bring a decision nearer.
//
// The trial's lock is a leaf of the daemon's one written lock order (connector/daemon/daemon.hpp).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connector/serving/nodestatus.hpp"
#include "connector/update/schedule.hpp"
#include "connector/update/updatestate.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/base/time.hpp"

namespace connector {

struct updater;

inline constexpr std::chrono::nanoseconds awakeTick = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds backstopAfter = quietFor / 2;
inline constexpr std::chrono::nanoseconds gapLimit = 3 * awakeTick;
inline constexpr std::chrono::nanoseconds pollFreshness = 3 * updateMinute;
inline constexpr std::chrono::milliseconds socketProbe{1000};

// A gap between two ticks as awake time: 0 when negative or over gapLimit.
std::chrono::nanoseconds awakeFor(std::chrono::nanoseconds gap);

// What the trial sees of the daemon that attached itself (connector/daemon/selfupdate's
// attachTrial; tests give their own).
struct trialDaemon {
  updater* upd = nullptr;                             // none: the daemon runs without one
  std::function<std::vector<appNodeStatus>()> nodes;  // the status of each node of its snapshot
  std::function<void(const std::string& why)> exit;   // its exit request
};

struct beginResult;

class trial {
 public:
  trial(std::string dir, updateTrial rec, std::function<base::Time()> now);

  const std::string dir;                  // the state folder, two levels above the executable
  const std::function<base::Time()> now;  // the wall clock
  // Ends the process for a rollback the watcher decided: the daemon's exit request when one is
  // attached, else "%s: exiting" logged and status 1.
  std::function<void(const std::string& why)> exit;
  // Waits one tick of the watcher or the backstop; false ends that loop (tests count ticks).
  std::function<bool(std::chrono::nanoseconds)> sleep;
  // The stack traces of the process's threads, logged when the backstop gives up.
  std::function<std::string()> stacks;

  const updateTrial& rec() const { return rec_; }

  void attach(trialDaemon d);
  std::optional<trialDaemon> attached();
  // The daemon stopped on SIGINT or SIGTERM: "starts" goes back to 0, so the next start isn't
  // counted as a crash.
  void stopped();
  // Neither ended nor giving up. While it is true the updater downloads and swaps nothing.
  bool running();

  // Rolls back when the record's index no longer verifies or names another release; true then.
  bool verifyIndex();
  // Ticks until tick is done.
  void watch();
  // One watcher tick; true once the watcher is done (passed, rolled back or given up).
  bool tick();
  // Gives up at quietFor + backstopAfter of its own awake count, then calls exitNow.
  void backstop(const std::function<void()>& exitNow);
  // The backstop's rollback, with the stack traces logged; false when the trial had ended.
  bool giveUp();
  // Why the release fails at the decision, or none.
  std::optional<std::string> failure(const std::optional<trialDaemon>& d);
  // Logs, notes the failure once and puts the previous executable back.
  void rollback(const std::string& why);
  // Renames ".prev" back over the installed executable and flushes the folder; then end. A
  // failure leaves the record for the next start.
  void restore();
  // The trial is over; the record is removed.
  void end();
  // Applies the change to the updater's state under its lock, or without an updater to the file.
  base::Status record(const stateChange& change);
  // Notes the trial's failure unless one was noted for this release since the swap.
  stateChange failed(const std::string& why);

  std::chrono::nanoseconds awakeTime();
  std::set<std::string> servedApps();

  // The watcher and the backstop. The trial lasts as long as the process, so they may hold it.
  base::TaskGroup tasks{"update trial"};

 private:
  // Set at the trial's begin, before its tasks start; only stopped() changes it (its Starts), under mu_.
  updateTrial rec_;
  base::Mutex mu_;
  std::optional<trialDaemon> d_ GUARDED_BY(mu_);
  std::set<std::string> served_ GUARDED_BY(mu_);
  std::chrono::nanoseconds awake_ GUARDED_BY(mu_){0};
  base::Time last_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool givingUp_ GUARDED_BY(mu_) = false;
  std::int64_t polls_ GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds polled_ GUARDED_BY(mu_){0};

  friend beginResult beginTrial(const std::string&, std::string_view, std::function<base::Time()>);
};

struct beginResult {
  std::shared_ptr<trial> t;  // none: no trial runs
  bool exit = false;         // rolled back: the process ends with status 1
};
// Decides on "update-trial.json" in dir for the running version v: no record, a daemon already
// answering there, another version's record, one that passed or one without ".prev" give no
// trial; a counted start already there rolls back (exit); otherwise the start is counted.
beginResult beginTrial(const std::string& dir, std::string_view v, std::function<base::Time()> now);

// update.json of dir records that this trial passed ("updated" with its "to" and "at").
bool passed(const std::string& dir, const updateTrial& rec);

// Loads update.json of dir (missing: a fresh state), applies the change and saves it.
base::Status recordFile(const std::string& dir, const stateChange& change);

// The trial of this process, once startTrial found one; null otherwise.
trial* serviceTrial();

// startTrial, which runs it for the service, is in update.hpp.

}  // namespace connector
