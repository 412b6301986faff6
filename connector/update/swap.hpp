#pragma once
// The executable swap: a downloaded release proves it runs here and is the version it claims,
// the trial record its next start judges is written, the running executable is kept as
// ".prev" by a hard link and the new one renamed into its place; then the daemon exits for the
// service manager to start the release. Also the primitives the trial puts ".prev" back with.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace connector {

// What the updater hands to its swap function (memory only).
struct pendingSwap {
  std::string Version;    // the release to install
  std::string Next;       // its executable, "zantrobel.next" beside the installed one
  std::string Index;      // the signed index that brought it
  std::string Sig;        // that index's signature
  std::string Namespace;  // "zantrobel-latest" or "zantrobel-canary"
};

inline constexpr auto versionWait = std::chrono::seconds(60);
inline constexpr int busyRetries = 20;  // further runs while the file is still open for writing
inline constexpr auto busyPause = std::chrono::milliseconds(100);

// What swapIn needs of the daemon (connector/daemon/selfupdate fills it in; tests give their own).
struct swapSite {
  std::string stateDir;
  std::string version;              // the running one
  std::function<base::Time()> now;  // the wall clock
  std::function<std::vector<std::string>(base::Time)> servingApps;
  std::function<void(const std::string& why)> exit;  // the daemon's exit request
};

// checkNext, the trial record "update-trial.json" ("starts" 0), the state folder flushed,
// replaceBinary of STATE/bin/zantrobel, the log line "updates: %s is in place of %s" and the
// exit "updated to " + version. An error leaves the installed executable as it was and no
// trial record behind.
base::Status swapIn(const swapSite& site, const pendingSwap& p);

// The executable at path runs and prints exactly want and a newline: else "the downloaded %s
// doesn't run here: %w", or "the downloaded %s says it's %q" with its output trimmed and
// clipped to 40 characters.
base::Status checkNext(const std::string& path, std::string_view want);

struct nextVersionResult {
  std::string out;
  std::optional<base::Error> err;
};
// `path version` within versionWait, run again up to busyRetries times while the file is busy
// (ETXTBSY); a failed run's error is followed by its error output, trimmed and clipped to 200.
nextVersionResult nextVersion(const std::string& path);

// Keeps installed as installed + ".prev" (a hard link, replacing an older one), flushes the
// folder, then renames next over installed: at every moment one name holds an executable that
// ran before.
base::Status replaceBinary(const std::string& installed, const std::string& next);

// Renames installed + ".prev" back over installed.
base::Status restorePrev(const std::string& installed);

// Flushes a folder's entries to disk.
base::Status syncDir(const std::string& dir);

}  // namespace connector
