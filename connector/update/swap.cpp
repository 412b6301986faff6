/*
 * Installs a downloaded release in place of the running executable. swapIn first runs checkNext,
 * which runs the file through nextVersion and retries while the file is busy, then writes the
 * trial record, flushes the state folder and calls replaceBinary, which hard-links the current
 * executable as ".prev" and renames the new one over it. Only after that does it ask the daemon to
 * exit. A failure after the record is saved removes the record again. restorePrev and syncDir are
 * the steps a trial uses to put ".prev" back.
 */
#include "connector/update/swap.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "connector/core/spawn.hpp"
#include "connector/update/updatestate.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

nextVersionResult nextVersion(const std::string& path) {
  spawnOptions opts;
  opts.argv = {path, "version"};
  // With busyRetries 20 the program runs at most 21 times, busyPause apart; ETXTBSY comes back
  // while some process still holds the file open for writing.
  for (int attempt = 0;; ++attempt) {
    auto r = runProgram(base::Context::background(), opts,
                        std::chrono::duration_cast<std::chrono::milliseconds>(versionWait));
    if (!r) {
      if (base::hasErrno(r.error(), ETXTBSY) && attempt < busyRetries) {
        std::this_thread::sleep_for(busyPause);
        continue;
      }
      return {"", r.error()};
    }
    // A clean run's output is returned as it is; checkNext compares it exactly, newline included.
    if (r->ok()) return {r->out, std::nullopt};
    base::Error err(r->describe());
    std::string_view stderrText = base::trimSpace(r->err);
    if (!stderrText.empty())
      err = base::Error::wrapping(fmt::format("{}: {}", err.message(), base::clip(stderrText, 200)), err);
    return {r->out, err};
  }
}

base::Status checkNext(const std::string& path, std::string_view want) {
  auto r = nextVersion(path);
  if (r.err)
    return base::fail(
        base::Error::wrapping(fmt::format("the downloaded {} doesn't run here: {}", want, r.err->message()), *r.err));
  // Exact comparison: "1.0.1" without a newline, or ending in "\r\n", is refused.
  if (r.out != std::string(want) + "\n")
    return base::fail(
        fmt::format("the downloaded {} says it's {}", want, base::quote(base::clip(base::trimSpace(r.out), 40))));
  return {};
}

base::Status syncDir(const std::string& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return base::fail(base::sysError("sync", dir, errno));
  return {};
}

base::Status replaceBinary(const std::string& installed, const std::string& next) {
  const std::string prev = installed + ".prev";
  // ENOENT only means there is no earlier ".prev"; any other failure stops before the installed
  // file is touched.
  if (::unlink(prev.c_str()) != 0 && errno != ENOENT) return base::fail(base::sysError("remove", prev, errno));
  if (::link(installed.c_str(), prev.c_str()) != 0)
    return base::fail(base::Error::withPayload(fmt::format("link {} {}: {}", installed, prev, base::errnoText(errno)),
                                               base::SysErrno{errno}));
  // The link is flushed before the rename, so ".prev" exists on disk before installed names the
  // new file.
  if (auto s = syncDir(base::dirName(installed)); !s) return s;
  if (::rename(next.c_str(), installed.c_str()) != 0)
    return base::fail(base::Error::withPayload(fmt::format("rename {} {}: {}", next, installed, base::errnoText(errno)),
                                               base::SysErrno{errno}));
  return {};
}

base::Status restorePrev(const std::string& installed) {
  const std::string prev = installed + ".prev";
  if (::rename(prev.c_str(), installed.c_str()) != 0)
    return base::fail(base::Error::withPayload(fmt::format("rename {} {}: {}", prev, installed, base::errnoText(errno)),
                                               base::SysErrno{errno}));
  return {};
}

base::Status swapIn(const swapSite& site, const pendingSwap& p) {
  if (auto s = checkNext(p.Next, p.Version); !s) return s;
  const base::Time at = site.now();
  updateTrial record;
  record.From = site.version;
  record.To = p.Version;
  record.At = at;
  record.Apps = site.servingApps(at);
  record.Index = p.Index;
  record.Sig = p.Sig;
  record.Namespace = p.Namespace;
  const std::string recordPath = base::joinPath({site.stateDir, "update-trial.json"});
  if (auto s = jsonfile::Save(recordPath, record.toJSON()); !s) return s;
  auto undo = [&](const base::Error& err) {
    (void)jsonfile::Remove(recordPath);  // the failure that undoes the swap is the one to report
    return base::fail(err);
  };
  if (auto s = syncDir(site.stateDir); !s) return undo(s.error());
  const std::string installed = base::joinPath({site.stateDir, "bin", "zantrobel"});
  if (auto s = replaceBinary(installed, p.Next); !s) return undo(s.error());
  base::logf("updates: {} is in place of {}", p.Version, site.version);
  // The exit is only requested, after the rename succeeded; swapIn still returns success to its
  // caller.
  site.exit("updated to " + p.Version);
  return {};
}

}  // namespace connector
