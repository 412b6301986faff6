/*
 * Runs the self-updater, which polls a signed release index, downloads the latest release and
 * swaps it in, keeping its state in update.json under mu_. loadInto reads that state and hands it
 * to start, after which run calls poll once per updateMinute. poll repairs times a clock set back
 * left in the future, checks the index when due and calls advance. advance downloads only after
 * quietFor of awake time and swaps only when swapNow allows, checking the index again just before.
 * updateNow swaps on demand from a given index, and record, tryPassTrial and tryRecordLast let the
 * trial change the same state under the same lock.
 */
#include "connector/update/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "connector/core/version.hpp"
#include "connector/update/download.hpp"
#include "connector/update/schedule.hpp"
#include "connector/update/swap.hpp"
#include "connector/update/view.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

// True only in service mode, for a version that parses as semver, when the running executable is
// the installed file itself: stat follows links, and equal device and inode mean the same file.
// Either stat failing gives false.
bool selfUpdating(std::string_view version, bool service, const std::string& executable, const std::string& installed) {
  if (!semver(version).ok || !service) return false;
  struct stat a {
  }, b{};
  if (::stat(executable.c_str(), &a) != 0 || ::stat(installed.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string installedBinary(const std::string& stateDir) { return base::joinPath({stateDir, "bin", "zantrobel"}); }

void loadInto(updater& u) {
  auto st = loadUpdateState(u.stateDir);
  if (!st) {
    const std::string path = base::joinPath({u.stateDir, "update.json"});
    // An unreadable update.json is kept as update.json.bad and the updater starts from an empty
    // state; a failed rename is only logged, and start's save then overwrites the file.
    base::logf("updates: {}; it's kept as {}.bad, and the updater starts afresh", st.error().message(), "update.json");
    if (::rename(path.c_str(), (path + ".bad").c_str()) != 0)
      base::logf("updates: {}", base::sysError("rename", path, errno).message());
    u.start(updateState{});
  } else {
    u.start(std::move(*st));
  }
}

void updater::save() {
  // Every caller holds mu_; a failed save is only logged, so the file may lag the in-memory state
  // until the next save.
  const std::string path = base::joinPath({stateDir, "update.json"});
  if (auto s = jsonfile::Save(path, st_.toJSON()); !s)
    base::logf("updates: saving {}: {}", "update.json", s.error().message());
}

void updater::start(updateState loaded) {
  base::MutexLock lock(mu_);
  st_ = std::move(loaded);
  base::Time t = now();
  // Both start at now, so quietFor of awake time counts from the updater's start.
  awake_ = lastRan_ = t;
  if (st_.Since.isZero()) {
    st_.Since = t;
    // First run only: a random minute of the day, 0 to 1439, spreads the daily checks; nextAt
    // takes it as Minute * updateMinute.
    st_.Minute = static_cast<int>(randomBelow(1440));
  }
  // A state last checked by another version has its next check cleared, so this release checks at
  // its first poll.
  if (st_.CheckedBy != v) st_.NextCheck = base::Time();
  save();
}

void updater::run(const base::Context& stop) {
  // One poll at once, then one per updateMinute until stop is cancelled.
  poll(stop);
  while (stop.sleep(updateMinute)) poll(stop);
}

base::Time updater::noteAwake(base::Time t) {
  auto gap = t - lastRan_;
  // More than three minutes between polls, or a clock set back, starts a new awake stretch: polls
  // at 10:00 and 10:01, then a sleep until 10:30, set awake_ to 10:30, and quietFor is waited out
  // again.
  if (gap > 3 * updateMinute || gap < std::chrono::nanoseconds(0)) awake_ = t;
  lastRan_ = t;
  // Counts every poll, updateNow's included; the trial reads this count to see that the updater
  // still polls.
  ++polls;
  return awake_;
}

void updater::poll(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (ctx.done() || exiting()) return;
  base::Time t = now();
  noteAwake(t);
  // A clock set back must not leave the schedule waiting in the future.
  if (st_.NextCheck > t.add(updateDay + updateHour)) st_.NextCheck = t;
  // Times seen, checked and since can't stay in the future either.
  for (base::Time* f : {&st_.Seen, &st_.Checked, &st_.Since})
    if (*f > t) *f = t;
  if (st_.Failed && st_.Failed->At > t.add(updateDay)) st_.Failed->At = t;
  // Stored, not only clamped on each read: else every quiet install would wait out the hours the
  // clock went back before the idle time could even begin.
  pullBackLastRequest(t);
  bool ok = false;
  // Checks only when due; advance learns whether this poll already checked, so it doesn't fetch
  // the index twice.
  if (t >= st_.NextCheck) ok = check(ctx).has_value();
  advance(ctx, ok);
}

base::Result<updater::checked> updater::check(const base::Context& ctx) {
  auto files = fetchIndex(ctx, base);
  // A failed fetch carries its own error into the same path as an index that doesn't verify
  // against the held one.
  base::Result<checkedIndex> taken = files ? checkIndex(st_.Index, files->index, files->sig)
                                           : base::Result<checkedIndex>(std::unexpected(files.error()));
  // Cancelled during the fetch: nothing is recorded.
  if (auto e = ctx.err()) return base::fail(*e);
  base::Time t = now();
  if (!taken) {
    base::logf("update check: {}", taken.error().message());
    st_.CheckError = errorText(taken.error());
    // Retries after a random 1 to 60 minutes: one minute plus up to 59 more.
    st_.NextCheck = t.add(updateMinute + std::chrono::nanoseconds(randomBelow((59 * updateMinute).count())));
    save();
    return base::fail(taken.error());
  }
  std::string heldLatest;
  // The held index's latest, or empty when it doesn't parse, so any latest then counts as new.
  if (auto held = parseIndex(st_.Index)) heldLatest = held->Latest;
  const updateIndex& idx = taken->index;
  if (taken->fresh) {
    base::logf(
        "update check: the index names {} as the latest, {} as secure and {} as the oldest to update without its "
        "install script",
        idx.Latest, idx.Secure, idx.ReinstallBelow);
    st_.Index = files->index;
  }
  // Seen is when this latest was first named; updateTarget is given it at the swap.
  if (idx.Latest != heldLatest) st_.Seen = t;
  st_.Checked = t;
  st_.CheckedBy = v;
  st_.CheckError.clear();
  // The next check falls at this state's daily minute, no sooner than a minute from now.
  st_.NextCheck = nextAt(t.add(updateMinute), st_.Minute * updateMinute);
  save();
  // The raw index and signature go back to the caller, so a swap records exactly what was checked.
  return checked{std::move(files->index), std::move(files->sig), idx};
}

void updater::advance(const base::Context& ctx, bool wasChecked) {
  base::Time t = now();
  updatePlan plan = planUpdate(st_, v);
  // The guards run in order: no target or not yet due, updates off, a trial running, a failed
  // check not yet due to retry.
  if (plan.target.empty() || t < plan.after) return;
  if (updatesOff(stateDir)) return;
  if (trialRunning()) return;
  if (!st_.CheckError.empty() && t < st_.NextCheck) return;
  if (ready_ != plan.target) {
    // Not yet downloaded: wait for quietFor awake since the last start or wake, then download.
    if (t - awake_ < quietFor) return;
    if (wasChecked) {
      // A download cut short by stopping isn't noted as a failure.
      if (auto s = download(ctx, *plan.idx); !s && !ctx.done()) fail(plan.target, s.error());
    } else if (check(ctx)) {
      advance(ctx, true);
    }
    return;
  }
  // Downloaded: swapNow decides the moment from the time, the last request and the start of the
  // awake stretch.
  if (!swapNow(t, lastRequest(t), awake_, plan)) return;
  auto c = check(ctx);
  if (!c) return;
  // Checks the index again just before swapping; a target it no longer names isn't installed.
  if (updateTarget(v, c->idx, st_.Seen).version != plan.target) {
    base::logf("updates: the index no longer names {}, so it isn't installed", plan.target);
    return;
  }
  // Checked again, since the fetch took time.
  if (updatesOff(stateDir)) return;
  // Daily swaps are recorded under the latest namespace; updateNow uses the canary one.
  apply(pendingSwap{plan.target, next_, c->index, c->sig, std::string(latestNamespace)});
}

base::Status updater::download(const base::Context& ctx, const updateIndex& idx) {
  // Cleared first, so a failed download leaves nothing marked ready.
  ready_.clear();
  const std::string bin = base::dirName(installedBinary(stateDir));
  auto archive = downloadArchive(ctx, base, bin, idx);
  if (!archive) return base::fail(archive.error());
  auto out = extractBinary(*archive, bin, idx.Latest);
  ::unlink(archive->c_str());
  if (!out) return base::fail(out.error());
  base::logf("updates: downloaded {}", idx.Latest);
  ready_ = idx.Latest;
  next_ = *out;
  return {};
}

void updater::apply(const pendingSwap& p) {
  // Cleared before the swap, so after a failed swap the release is downloaded again.
  ready_.clear();
  base::logf("updates: installing {}", p.Version);
  if (auto s = swap(p); !s) fail(p.Version, s.error());
}

base::Result<std::string> updater::updateNow(const base::Context& ctx, const std::string& index,
                                             const std::string& sig) {
  base::MutexLock lock(mu_);
  if (updatesOff(stateDir)) return base::fail("updates are off: zantrobel update on turns them back on");
  if (exiting()) return base::fail("the connector is restarting on a new release");
  // Refuses while a trial runs, as advance does, so nothing is swapped over an undecided release.
  if (trialRunning())
    return base::fail(fmt::format("{} is still on its trial, which ends {} after it started: try again then", v,
                                  base::humanDuration(quietFor)));
  // The given index must verify against the held one under the canary namespace.
  auto r = readAgainst(st_.Index, index, sig, canaryNamespace);
  if (!r)
    return base::fail(
        base::Error::wrapping("the connector doesn't take this index: " + r.error().message(), r.error()));
  const updateIndex& idx = r->index;
  base::Time t = now();
  auto target = updateTarget(v, idx, t);
  if (target.script)
    return base::fail(fmt::format(
        "{} needs its install script: the connector, {}, is below {}, the oldest an update can replace by binary "
        "alone. Install {} by hand from {}/{}/ with the steps in {}",
        idx.Latest, v, idx.ReinstallBelow, idx.Latest, base, idx.Latest, installByHandLink));
  if (target.version.empty())
    return base::fail(
        fmt::format("the index names {}, and the connector runs {}: it never installs the same or an older release",
                    idx.Latest, v));
  // Counts as a poll and may restart the awake stretch; with quietFor at 10 minutes, a request
  // after 7 min 20 s awake is told to retry in 3 minutes (2 min 40 s rounded up).
  base::Time awakeSince = noteAwake(t);
  if (auto up = t - awakeSince; up < quietFor) {
    auto left = std::chrono::ceil<std::chrono::minutes>(quietFor - up);
    return base::fail(fmt::format("the connector swaps only once it has been up and awake for {}, so its apps are "
                                  "serving: try again in {}",
                                  base::humanDuration(quietFor), base::humanDuration(left)));
  }
  if (auto s = download(ctx, idx); !s)
    return base::fail(
        base::Error::wrapping(fmt::format("downloading {}: {}", idx.Latest, s.error().message()), s.error()));
  // Updates may have been turned off while downloading.
  if (updatesOff(stateDir)) return base::fail("updates were turned off: zantrobel update on turns them back on");
  ready_.clear();
  base::logf("updates: installing {}, as update now --index asked", target.version);
  if (auto s = swap(pendingSwap{target.version, next_, index, sig, std::string(canaryNamespace)}); !s)
    return base::fail(
        base::Error::wrapping(fmt::format("installing {} failed: {}", target.version, s.error().message()), s.error()));
  return fmt::format("Installing {}: the connector restarts on it.", target.version);
}

// The trial's way to change the state while a poll may be running; it waits for the lock.
void updater::record(const stateChange& change) {
  base::MutexLock lock(mu_);
  change(st_);
  save();
}

bool updater::tryPassTrial(const std::function<std::optional<updateEvent>()>& decide,
                           const std::function<void()>& done) {
  // false only when the lock is busy, so the trial ticks again later instead of waiting behind a
  // poll.
  if (!mu_.try_lock()) return false;
  base::MutexLock lock(mu_, std::adopt_lock);
  auto passed = decide();
  // decide returning none leaves the state alone but still reports that the lock was held.
  if (!passed) return true;
  st_.Updated = std::move(*passed);
  save();
  // done runs after the save, still under the lock.
  done();
  return true;
}

bool updater::tryRecordLast(const stateChange& change) {
  // On success mu_ stays locked after return, so no poll or record follows this last change;
  // releaseLastForTests unlocks it.
  if (!mu_.try_lock()) return false;
  change(st_);
  save();
  return true;
}

updater::snapshot updater::snapshotForTests() {
  base::MutexLock lock(mu_);
  return {st_, ready_, next_, awake_};
}

void updater::releaseLastForTests() { mu_.unlock(); }

// Callers hold mu_; the failure is noted with the current time and saved.
void updater::fail(std::string_view version, const base::Error& err) {
  base::logf("updates: {} failed: {}", version, err.message());
  noteFailure(st_, version, now(), err);
  save();
}

}  // namespace connector
