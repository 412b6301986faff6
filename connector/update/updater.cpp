#include "connector/update/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "connector/core/daemon.hpp"
#include "connector/core/version.hpp"
#include "connector/update/download.hpp"
#include "connector/update/schedule.hpp"
#include "connector/update/swap.hpp"
#include "connector/update/view.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

bool selfUpdating(std::string_view version, bool service, const std::string& executable, const std::string& installed) {
  if (!semver(version).ok || !service) return false;
  struct stat a {}, b {};
  if (::stat(executable.c_str(), &a) != 0 || ::stat(installed.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string installedBinary(const std::string& stateDir) { return base::joinPath({stateDir, "bin", "zantrobel"}); }

void loadInto(updater& u) {
  auto st = loadUpdateState(u.stateDir);
  if (!st) {
    const std::string path = base::joinPath({u.stateDir, "update.json"});
    base::logf("updates: {}; it's kept as {}.bad, and the updater starts afresh", st.error().message(), "update.json");
    if (::rename(path.c_str(), (path + ".bad").c_str()) != 0)
      base::logf("updates: {}", base::sysError("rename", path, errno).message());
    u.st = updateState{};
  } else {
    u.st = std::move(*st);
  }
  u.start();
}

std::unique_ptr<updater> newUpdater(daemon& d) {
  auto u = std::make_unique<updater>();
  u->d = &d;
  u->stateDir = d.stateDir;
  u->base = std::string(releaseBase());
  u->v = version();
  u->now = [] { return base::Time::now(); };
  u->swap = [&d](const pendingSwap& p) { return swapIn(d, p); };
  u->exiting = [&d] { return d.exitBegun.load(); };
  u->trialRunning = [&d] { return d.onTrial(); };
  u->lastRequest = [&d](base::Time now) { return std::min(d.lastRequestTime(now), now); };
  u->pullBackLastRequest = [&d](base::Time now) { d.pullBackLastRequest(now); };
  u->randomBelow = [](std::int64_t n) {
    std::uint64_t r = (std::uint64_t(base::randomUint32()) << 32) | base::randomUint32();
    return static_cast<std::int64_t>(r % static_cast<std::uint64_t>(n));
  };
  loadInto(*u);
  return u;
}

void updater::save() {
  const std::string path = base::joinPath({stateDir, "update.json"});
  if (auto s = jsonfile::Save(path, st.toJSON()); !s) base::logf("updates: saving {}: {}", "update.json", s.error().message());
}

void updater::start() {
  std::lock_guard lock(mu);
  base::Time t = now();
  awake = lastRan = t;
  if (st.Since.isZero()) {
    st.Since = t;
    st.Minute = static_cast<int>(randomBelow(1440));
  }
  if (st.CheckedBy != v) st.NextCheck = base::Time();
  save();
}

void updater::run(const base::Context& stop) {
  poll(stop);
  while (stop.sleep(updateMinute)) poll(stop);
}

base::Time updater::noteAwake(base::Time t) {
  auto gap = t - lastRan;
  if (gap > 3 * updateMinute || gap < std::chrono::nanoseconds(0)) awake = t;
  lastRan = t;
  ++polls;
  return awake;
}

void updater::poll(const base::Context& ctx) {
  std::lock_guard lock(mu);
  if (ctx.done() || exiting()) return;
  base::Time t = now();
  noteAwake(t);
  // A clock set back must not leave the schedule waiting in the future.
  if (st.NextCheck > t.add(updateDay + updateHour)) st.NextCheck = t;
  for (base::Time* f : {&st.Seen, &st.Checked, &st.Since})
    if (*f > t) *f = t;
  if (st.Failed && st.Failed->At > t.add(updateDay)) st.Failed->At = t;
  // Stored, not only clamped on each read: else every quiet install would wait out the hours the
  // clock went back before the idle time could even begin.
  pullBackLastRequest(t);
  bool ok = false;
  if (t >= st.NextCheck) ok = check(ctx).has_value();
  advance(ctx, ok);
}

base::Result<updater::checked> updater::check(const base::Context& ctx) {
  auto files = fetchIndex(ctx, base);
  base::Result<checkedIndex> taken = files ? checkIndex(st.Index, files->index, files->sig)
                                           : base::Result<checkedIndex>(std::unexpected(files.error()));
  if (auto e = ctx.err()) return base::fail(*e);
  base::Time t = now();
  if (!taken) {
    base::logf("update check: {}", taken.error().message());
    st.CheckError = errorText(taken.error());
    st.NextCheck = t.add(updateMinute + std::chrono::nanoseconds(randomBelow((59 * updateMinute).count())));
    save();
    return base::fail(taken.error());
  }
  std::string heldLatest;
  if (auto held = parseIndex(st.Index)) heldLatest = held->Latest;
  const updateIndex& idx = taken->index;
  if (taken->fresh) {
    base::logf(
        "update check: the index names {} as the latest, {} as secure and {} as the oldest to update without its "
        "install script",
        idx.Latest, idx.Secure, idx.ReinstallBelow);
    st.Index = files->index;
  }
  if (idx.Latest != heldLatest) st.Seen = t;
  st.Checked = t;
  st.CheckedBy = v;
  st.CheckError.clear();
  st.NextCheck = nextAt(t.add(updateMinute), st.Minute * updateMinute);
  save();
  return checked{std::move(files->index), std::move(files->sig), idx};
}

void updater::advance(const base::Context& ctx, bool wasChecked) {
  base::Time t = now();
  updatePlan plan = planUpdate(st, v);
  if (plan.target.empty() || t < plan.after) return;
  if (updatesOff(stateDir)) return;
  if (trialRunning()) return;
  if (!st.CheckError.empty() && t < st.NextCheck) return;
  if (ready != plan.target) {
    if (t - awake < quietFor) return;
    if (wasChecked) {
      if (auto s = download(ctx, *plan.idx); !s && !ctx.done()) fail(plan.target, s.error());
    } else if (check(ctx)) {
      advance(ctx, true);
    }
    return;
  }
  if (!swapNow(t, lastRequest(t), awake, plan)) return;
  auto c = check(ctx);
  if (!c) return;
  if (updateTarget(v, c->idx, st.Seen).version != plan.target) {
    base::logf("updates: the index no longer names {}, so it isn't installed", plan.target);
    return;
  }
  if (updatesOff(stateDir)) return;
  apply(pendingSwap{plan.target, next, c->index, c->sig, std::string(latestNamespace)});
}

base::Status updater::download(const base::Context& ctx, const updateIndex& idx) {
  ready.clear();
  const std::string bin = base::dirName(installedBinary(stateDir));
  auto archive = downloadArchive(ctx, base, bin, idx);
  if (!archive) return base::fail(archive.error());
  auto out = extractBinary(*archive, bin, idx.Latest);
  ::unlink(archive->c_str());
  if (!out) return base::fail(out.error());
  base::logf("updates: downloaded {}", idx.Latest);
  ready = idx.Latest;
  next = *out;
  return {};
}

void updater::apply(const pendingSwap& p) {
  ready.clear();
  base::logf("updates: installing {}", p.Version);
  if (auto s = swap(p); !s) fail(p.Version, s.error());
}

base::Result<std::string> updater::updateNow(const base::Context& ctx, const std::string& index, const std::string& sig) {
  std::lock_guard lock(mu);
  if (updatesOff(stateDir)) return base::fail("updates are off: zantrobel update on turns them back on");
  if (exiting()) return base::fail("the connector is restarting on a new release");
  if (trialRunning())
    return base::fail(fmt::format("{} is still on its trial, which ends {} after it started: try again then", v,
                                  base::humanDuration(quietFor)));
  auto r = readAgainst(st.Index, index, sig, canaryNamespace);
  if (!r)
    return base::fail(base::Error::wrapping("the connector doesn't take this index: " + r.error().message(), r.error()));
  const updateIndex& idx = r->index;
  base::Time t = now();
  auto target = updateTarget(v, idx, t);
  if (target.script)
    return base::fail(fmt::format(
        "{} needs its install script: the connector, {}, is below {}, the oldest an update can replace by binary "
        "alone. Install {} by hand from {}/{}/ with the steps in {}",
        idx.Latest, v, idx.ReinstallBelow, idx.Latest, base, idx.Latest, installByHandLink));
  if (target.version.empty())
    return base::fail(fmt::format(
        "the index names {}, and the connector runs {}: it never installs the same or an older release", idx.Latest, v));
  base::Time awakeSince = noteAwake(t);
  if (auto up = t - awakeSince; up < quietFor) {
    auto left = std::chrono::ceil<std::chrono::minutes>(quietFor - up);
    return base::fail(fmt::format("the connector swaps only once it has been up and awake for {}, so its apps are "
                                  "serving: try again in {}",
                                  base::humanDuration(quietFor), base::humanDuration(left)));
  }
  if (auto s = download(ctx, idx); !s)
    return base::fail(base::Error::wrapping(fmt::format("downloading {}: {}", idx.Latest, s.error().message()), s.error()));
  if (updatesOff(stateDir)) return base::fail("updates were turned off: zantrobel update on turns them back on");
  ready.clear();
  base::logf("updates: installing {}, as update now --index asked", target.version);
  if (auto s = swap(pendingSwap{target.version, next, index, sig, std::string(canaryNamespace)}); !s)
    return base::fail(
        base::Error::wrapping(fmt::format("installing {} failed: {}", target.version, s.error().message()), s.error()));
  return fmt::format("Installing {}: the connector restarts on it.", target.version);
}

void updater::fail(std::string_view version, const base::Error& err) {
  base::logf("updates: {} failed: {}", version, err.message());
  noteFailure(st, version, now(), err);
  save();
}

}  // namespace connector
