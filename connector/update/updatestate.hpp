#pragma once
// What the self-update keeps: the update state "update.json", the trial record
// "update-trial.json" (both in the state directory, written whole through jsonfile::Save), and
// the daemon's `updater` record with its lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/update/release.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

class daemon;
struct pendingSwap;

// A release that passed its trial: {"from", "to", "at"}, "at" being the swap's time.
struct updateEvent {
  std::string From, To;
  base::Time At;

  base::Json toJSON() const;
  bool operator==(const updateEvent&) const = default;
};

// The failed attempts in a row at one release: {"version", "at", "error", "count"}.
struct updateFailure {
  std::string Version;
  base::Time At;
  std::string Error;  // clipped to 300 characters
  int Count = 0;      // 1 for the first

  base::Json toJSON() const;
  bool operator==(const updateFailure&) const = default;
};

// "update.json". Keys in this order: "index" (base64, left out when empty), "seen" (left out
// when zero), "since" and "minute" (always), "checked" (zero: left out), "checkedBy" (empty:
// left out), "nextCheck" (zero: left out), "checkError" (empty: left out), "updated" and
// "failed" (none: left out).
struct updateState {
  std::string Index;  // the held index's exact bytes
  base::Time Seen;    // when a check first found the held index's current latest
  base::Time Since;   // when the updater first ran with this state
  int Minute = 0;     // the installation's minute of the day, 0..1439
  base::Time Checked;
  std::string CheckedBy;  // the version that made the last check that worked
  base::Time NextCheck;   // zero: at once
  std::string CheckError;
  std::optional<updateEvent> Updated;
  std::optional<updateFailure> Failed;

  base::Json toJSON() const;
  static base::Result<updateState> fromJSON(const base::Json& j);
  bool operator==(const updateState&) const = default;
};

// "update-trial.json". Keys in this order: "from", "to", "at", "apps" (null when none),
// "index", "sig" (base64), "namespace", "starts", and "started" only when it isn't zero.
struct updateTrial {
  std::string From;  // the version a rollback returns to
  std::string To;    // the release on trial
  base::Time At;     // when the swap happened
  std::vector<std::string> Apps;  // the apps serving at the swap, in slug order
  std::string Index, Sig;         // the signed index that brought the release
  std::string Namespace;          // "zantrobel-latest" or "zantrobel-canary"
  int Starts = 0;                 // 1 once a start of the release on trial was counted
  base::Time Started;

  base::Json toJSON() const;
  static base::Result<updateTrial> fromJSON(const base::Json& j);
  bool operator==(const updateTrial&) const = default;
};

// "update.json" of the state directory; a missing file is an empty state, one that can't be read
// or decoded "can't read %s: %w" with its path.
base::Result<updateState> loadUpdateState(const std::string& stateDir);

// The error's text clipped to 300 characters.
std::string errorText(const base::Error& err);

// Records a failed attempt at version in st.Failed: count 1, or one more than the previous
// record's when that names the same version.
void noteFailure(updateState& st, std::string_view version, const base::Time& at, const base::Error& err);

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

}  // namespace connector
