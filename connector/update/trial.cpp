/*
 * Runs the trial a freshly swapped release goes through after it starts. startTrial calls
 * beginTrial, which ends stale, unreadable or passed trials and rolls back a release that starts a
 * second time without a clean stop. Otherwise it starts a watcher thread, whose ticks either pass
 * the trial through the updater or roll back and exit. It also starts a backstop thread, which
 * gives up and restores ".prev" if the trial is still running after quietFor plus backstopAfter of
 * awake time. The attached daemon, awake time, served apps and the ended and giving-up flags are
 * shared by these threads under mu_.
 */
#include "connector/update/trial.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "connector/core/version.hpp"
#include "connector/update/release.hpp"
#include "connector/update/stackdump.hpp"
#include "connector/update/swap.hpp"
#include "connector/update/update.hpp"
#include "connector/update/updater.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

std::string recordPath(const std::string& dir) { return base::joinPath({dir, "update-trial.json"}); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// A negative gap (the clock went back) or one above gapLimit adds nothing to the awake time; a gap
// within the limit counts in full.
std::chrono::nanoseconds awakeFor(std::chrono::nanoseconds gap) {
  if (gap < std::chrono::nanoseconds(0) || gap > gapLimit) return std::chrono::nanoseconds(0);
  return gap;
}

trial::trial(std::string dir_, updateTrial rec, std::function<base::Time()> now_)
    : dir(std::move(dir_)), now(std::move(now_)), rec_(std::move(rec)) {
  // Defaults; startTrial replaces exit with one that goes through the attached daemon.
  sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  stacks = [] { return dumpStacks(); };
  exit = [](const std::string& why) {
    base::logf("{}: exiting", why);
    base::exitProcess(1);
  };
}

void trial::attach(trialDaemon d) {
  base::MutexLock lock(mu_);
  d_ = std::move(d);
}

std::optional<trialDaemon> trial::attached() {
  base::MutexLock lock(mu_);
  return d_;
}

bool trial::running() {
  base::MutexLock lock(mu_);
  // A trial that ended or began giving up no longer runs, which ends the backstop's loop.
  return !ended_ && !givingUp_;
}

std::chrono::nanoseconds trial::awakeTime() {
  base::MutexLock lock(mu_);
  return awake_;
}

std::set<std::string> trial::servedApps() {
  base::MutexLock lock(mu_);
  return served_;
}

// A clean stop sets Starts back to 0, so the next start isn't taken for a crash; once the trial
// has ended, nothing is written.
void trial::stopped() {
  base::MutexLock lock(mu_);
  if (ended_) return;
  rec_.Starts = 0;
  if (auto s = jsonfile::Save(recordPath(dir), rec_.toJSON()); !s)
    base::logf("updates: marking the trial's clean stop: {}", s.error().message());
}

// ended_ is set first, so tick returns at once and stopped no longer rewrites the record.
void trial::end() {
  {
    base::MutexLock lock(mu_);
    ended_ = true;
  }
  if (auto s = jsonfile::Remove(recordPath(dir)); !s)
    base::logf("updates: removing the trial: {}", s.error().message());
}

// The trial ends only when both the rename and the folder flush succeed; otherwise the record
// stays for the next start to judge.
void trial::restore() {
  const std::string installed = installedBinary(dir);
  if (auto s = restorePrev(installed); !s) {
    base::logf("updates: can't put {} back: {}", installed + ".prev", s.error().message());
    return;
  }
  const std::string bin = base::dirName(installed);
  if (auto s = syncDir(bin); !s) {
    base::logf("updates: syncing {}: {}", bin, s.error().message());
    return;
  }
  end();
}

stateChange trial::failed(const std::string& why) {
  return [this, why](updateState& st) {
    // Skips the note when a failure of this release at or after the swap time is already recorded,
    // so the first reason stays.
    if (!st.Failed || st.Failed->Version != rec_.To || st.Failed->At < rec_.At)
      noteFailure(st, rec_.To, now(), base::Error(why));
  };
}

// Loads update.json, applies the change and saves the result; a load error is returned unchanged.
base::Status recordFile(const std::string& dir, const stateChange& change) {
  auto st = loadUpdateState(dir);
  if (!st) return base::fail(st.error());
  change(*st);
  return jsonfile::Save(base::joinPath({dir, "update.json"}), st->toJSON());
}

base::Status trial::record(const stateChange& change) {
  auto d = attached();
  // With an updater attached, the change goes through its record rather than straight to the file.
  if (d && d->upd) {
    d->upd->record(change);
    return {};
  }
  return recordFile(dir, change);
}

void trial::rollback(const std::string& why) {
  base::logf("updates: rolling back from {} to {}: {}", rec_.To, rec_.From, why);
  if (auto s = record(failed(why)); !s)
    base::logf("updates: recording the failure of {}: {}", rec_.To, s.error().message());
  // The executable is put back even when the failure couldn't be recorded.
  restore();
}

bool trial::verifyIndex() {
  std::optional<base::Error> err;
  // Only an index of these two namespaces is accepted; any other namespace rolls back.
  if (rec_.Namespace != latestNamespace && rec_.Namespace != canaryNamespace) {
    err = base::Error("no index of the latest release or a canary");
  } else if (auto idx = readIndex(rec_.Index, rec_.Sig, rec_.Namespace); !idx) {
    err = idx.error();
  } else if (idx->Latest != rec_.To) {
    err = base::Error(fmt::format("it names {}", idx->Latest));
  }
  // Returns true only after rolling back, and startTrial then exits.
  if (!err) return false;
  rollback(fmt::format("{} doesn't verify the index that brought it: {}", rec_.To, err->message()));
  return true;
}

std::optional<std::string> trial::failure(const std::optional<trialDaemon>& d) {
  if (!d) return fmt::format("{} didn't finish starting within its trial", rec_.To);
  if (d->upd == nullptr) return fmt::format("{}'s updater didn't start", rec_.To);
  std::vector<std::string> missing;
  {
    base::MutexLock lock(mu_);
    // Every app served before the swap must since have served with its node logged in.
    for (const auto& slug : rec_.Apps)
      if (!served_.contains(slug)) missing.push_back(slug);
  }
  if (missing.empty()) return std::nullopt;
  return fmt::format("{} didn't serve again with its node logged in within {}'s trial", joined(missing), rec_.To);
}

bool trial::tick() {
  const base::Time t = now();
  std::optional<trialDaemon> d;
  std::chrono::nanoseconds awake, polled;
  {
    base::MutexLock lock(mu_);
    if (ended_) return true;
    // last_ starts at beginTrial's time, so the first tick adds the time since the start was
    // counted.
    awake_ += awakeFor(t - last_);
    last_ = t;
    if (d_ && d_->upd) {
      const std::int64_t n = d_->upd->polls.load();
      // A changed poll count stamps the awake time of the latest poll, which pollFreshness is
      // measured from.
      if (n != polls_) {
        polls_ = n;
        polled_ = awake_;
      }
    }
    awake = awake_;
    polled = polled_;
    d = d_;
  }
  // nodes runs outside mu_; the lock is taken again for each insert.
  if (d && d->nodes) {
    for (const auto& st : d->nodes()) {
      if (!st.servesLoggedIn()) continue;
      base::MutexLock lock(mu_);
      served_.insert(st.App.Slug);
    }
  }
  // Nothing is judged before quietFor of awake time.
  if (awake < quietFor) return false;

  const auto why = failure(d);
  if (!why) {
    // No poll lately: the updater stopped, and the pass waits for it to poll again.
    if (awake - polled > pollFreshness) return false;
    // A poll running now would be cut off by the pass: decide at a later tick.
    return d->upd->tryPassTrial(
        [this]() -> std::optional<updateEvent> {
          {
            base::MutexLock lock(mu_);
            // giveUp has begun, so the pass must not end the trial.
            if (givingUp_) return std::nullopt;
            ended_ = true;
          }
          base::logf("updates: {} passed its trial", rec_.To);
          return updateEvent{rec_.From, rec_.To, rec_.At};
        },
        [this] {
          (void)syncDir(dir);  // the trial ends whether or not the folder could be synced
          end();
        });
  }
  {
    base::MutexLock lock(mu_);
    // giveUp is rolling back already; a second rollback would repeat it.
    if (givingUp_) return true;
  }
  rollback(*why);
  exit("rolled back to " + rec_.From);
  return true;
}

void trial::watch() {
  // Stops once tick reports the trial decided, or when sleep returns false.
  while (sleep(awakeTick))
    if (tick()) return;
}

void trial::backstop(const std::function<void()>& exitNow) {
  base::Time last = now();
  std::chrono::nanoseconds count{0};
  while (sleep(awakeTick)) {
    const base::Time t = now();
    // Measured with awakeFor as in tick, so time spent suspended doesn't count.
    const auto gap = awakeFor(t - last);
    if (!running()) return;
    count += gap;
    // Fires at quietFor + backstopAfter of awake time; exitNow runs only if giveUp rolled back.
    if (count >= quietFor + backstopAfter) {
      if (giveUp()) exitNow();
      return;
    }
    last = t;
  }
}

bool trial::giveUp() {
  std::optional<trialDaemon> d;
  {
    base::MutexLock lock(mu_);
    // Set under the lock the pass sets ended_ under, so only one of the two proceeds.
    givingUp_ = !ended_;
    if (ended_) return false;
    d = d_;
  }
  const std::string why =
      fmt::format("{} didn't end its trial within {}: it hung", rec_.To, base::humanDuration(quietFor + backstopAfter));
  base::logf("updates: rolling back from {} to {}: {}", rec_.To, rec_.From, why);
  // The stacks are logged before the failure is recorded.
  base::logLine(fmt::format("updates: {}, the stacks of its threads as its trial gave up:\n{}", rec_.To, stacks()));
  // Once taken, the updater's lock is kept until the process ends: no poll or swap may start
  // in the last steps.
  const bool recorded = d && d->upd && d->upd->tryRecordLast(failed(why));
  // With no updater, or when tryRecordLast returns false, the failure goes straight to
  // update.json.
  if (!recorded) {
    if (auto s = recordFile(dir, failed(why)); !s)
      base::logf("updates: recording the failure of {}: {}", rec_.To, s.error().message());
  }
  restore();
  return true;
}

bool passed(const std::string& dir, const updateTrial& rec) {
  auto st = loadUpdateState(dir);
  // Passed when update.json's last update has this trial's target and swap time, the values the
  // pass's event carries.
  if (!st || !st->Updated) return false;
  return st->Updated->To == rec.To && st->Updated->At == rec.At;
}

beginResult beginTrial(const std::string& dir, std::string_view v, std::function<base::Time()> now) {
  const std::string path = recordPath(dir);
  auto data = jsonfile::ReadFile(path);
  if (!data) {
    // No record is the usual start; only other read errors are logged.
    if (!base::isNotExist(data.error()))
      base::logf("updates: can't read the last update's trial: {}", data.error().message());
    return {};
  }
  // A daemon answering there is running this trial already (or runs without one): leave it be.
  if (auto conn = httpx::dialUnix(base::joinPath({dir, "zantrobel.sock"}), socketProbe)) return {};
  // Made before the record is parsed, so end() can remove a record that doesn't parse.
  auto t = std::make_shared<trial>(dir, updateTrial{}, std::move(now));
  auto parsed = base::parseJSON(*data);
  base::Result<updateTrial> rec =
      parsed ? updateTrial::fromJSON(*parsed) : base::Result<updateTrial>(std::unexpected(parsed.error()));
  if (!rec) {
    base::logf("updates: the last update's trial ends, since it can't be read: {}", rec.error().message());
    t->end();
    return {};
  }
  t->rec_ = std::move(*rec);
  // A record for another version ends without judging this one.
  if (t->rec_.To != v) {
    t->end();
    return {};
  }
  if (passed(dir, t->rec_)) {
    t->end();
    return {};
  }
  struct stat st;
  // lstat: a ".prev" that is itself a symbolic link still counts.
  if (::lstat((installedBinary(dir) + ".prev").c_str(), &st) != 0) {
    base::logf("updates: {} has nothing to roll back to, so its trial ends", v);
    t->end();
    return {};
  }
  // Only a clean stop resets Starts to 0, so Starts above 0 here means the earlier start never
  // stopped cleanly.
  if (t->rec_.Starts > 0) {
    t->rollback(fmt::format("{} started again within its trial: it crashed, hung or was killed", v));
    return {nullptr, true};
  }
  t->rec_.Starts = 1;
  t->rec_.Started = t->now();
  // A start that can't be counted couldn't reveal a later crash, so it rolls back now.
  if (auto s = jsonfile::Save(path, t->rec_.toJSON()); !s) {
    t->rollback(fmt::format("{} can't count its start: {}", v, s.error().message()));
    return {nullptr, true};
  }
  {
    base::MutexLock lock(t->mu_);
    // Awake time counts from here.
    t->last_ = t->now();
  }
  return {t, false};
}

namespace {

std::shared_ptr<trial>& theTrial() {
  // Never destroyed: the watcher and the backstop run until the process ends.
  static auto* t = new std::shared_ptr<trial>();
  return *t;
}

// The program's arguments after its name, as the kernel holds them.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each NUL ends one argument; bytes after the last NUL are dropped, and the first argument, the
  // program name, is removed below.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    args.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The watcher and the backstop start before the daemon blocks its signals: they block every
// signal themselves (but the stack dump's), so a SIGTERM waits for the daemon to take it.
void blockSignals() {
  sigset_t all;
  sigfillset(&all);
  // Leaves the dump signal open, so dumpStacks gets frames from these threads too.
  sigdelset(&all, dumpSignal());
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

trial* serviceTrial() { return theTrial().get(); }

void startTrial() {
  char exe[PATH_MAX];
  // readlink adds no terminator, so only n bytes are used; a failure or an empty result skips the
  // trial.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  const std::string executable(exe, static_cast<size_t>(n));

  // The trial's first decisions land in the service's log file, given as "--log" and its value.
  base::UniqueFd logFile;
  const auto args = ownArguments();
  // The first argument is skipped, and a "--log" with no value after it is ignored.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "--log") continue;
    logFile.reset(::open(args[i + 1].c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (const int fd = logFile.get(); fd >= 0)
      base::setLogOutput([fd](std::string_view line) { (void)!::write(fd, line.data(), line.size()); });
    break;
  }
  // The log goes back to its own output before the file closes.
  auto logBack = [&logFile] {
    if (!logFile) return;
    base::flushLog();
    base::setLogOutput({});
    logFile.reset();
  };

  // The state folder is two levels up from the executable, STATE/bin/zantrobel.
  const std::string dir = base::dirName(base::dirName(executable));
  auto begun = beginTrial(dir, version(), [] { return base::Time::now(); });
  // beginTrial has rolled back, so the process exits with status 1.
  if (begun.exit) base::exitProcess(1);
  if (auto t = begun.t) {
    // Once a daemon is attached, the exit goes through its exit request; before that, the process
    // ends directly.
    t->exit = [t = t.get()](const std::string& why) {
      if (auto d = t->attached()) {
        d->exit(why);
        return;
      }
      base::logf("{}: exiting", why);
      base::exitProcess(1);
    };
    theTrial() = t;
    auto watching = t->tasks.start("watcher", [t = t.get()] {
      blockSignals();
      t->watch();
    });
    // The backstop starts only if the watcher did.
    if (watching)
      watching = t->tasks.start("backstop", [t = t.get()] {
        blockSignals();
        t->backstop([] { base::exitProcess(1); });
      });
    if (!watching) {
      // Unwatched, the release would neither pass nor fail: this start counts, and the next
      // one rolls back unless it can watch.
      base::logf("update trial: can't watch this release: {}; exiting", watching.error().message());
      logBack();
      base::exitProcess(1);
    }
    // verifyIndex has rolled back, so the process ends.
    if (t->verifyIndex()) base::exitProcess(1);
  }
  logBack();
}

}  // namespace connector
