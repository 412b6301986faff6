#pragma once
// The login environment: app commands run with what the person's login shell sets up (its PATH
// above all), not with the environment the service manager gave the daemon. The shell is started
// as a login shell and made to run this executable's hidden `__env0`, which prints what it got.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/check.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"

namespace connector {

// The hidden `__env0` command: the marker line "zantrobel-env", then this process's environment
// as NUL-separated entries, in one write.
void printEnv0();

// The limit for one reading of the login environment.
inline constexpr std::chrono::milliseconds loginEnvTimeout = std::chrono::seconds(10);
// While the environment has never been read, restarts try again at most this often.
inline constexpr std::chrono::milliseconds envRetry = std::chrono::minutes(5);

// Whether a login shell (a path, judged by its base name) is one whose environment is never read:
// nu, xonsh and elvish take no POSIX-style script.
bool unreadShell(std::string_view shell);

// The path of the login shell: $SHELL, /bin/zsh or /bin/sh, the first that is an absolute path to
// an executable regular file; /bin/sh when none is.
std::string loginShell();
// The same choice among given candidates (tests pass their own).
std::string loginShellAmong(const std::vector<std::string>& candidates);

// The profile file a login shell of that kind reads, as "~/...".
std::string profileName(std::string_view shell);

// One reading of the login environment, with everything it depends on spelled out.
struct loginEnvRequest {
  std::string shell;             // the login shell's path
  std::string exe;               // this executable, which answers `__env0`
  std::vector<std::string> env;  // the environment the shell starts with
  std::chrono::milliseconds limit = loginEnvTimeout;
};
base::Result<std::vector<std::string>> loginEnvWith(const base::Context& ctx, const loginEnvRequest& req);

// The login environment of loginShell(), started with env ("NAME=value" entries), running
// /proc/self/exe. Takes at most about 11.5 s. The entries that would confuse an app (PWD, SHLVL,
// the embedded node's variables...) are left out; a result always has a non-empty PATH.
base::Result<std::vector<std::string>> loginEnv(const std::vector<std::string>& env);

// The environment an app command gets, and why it isn't the login shell's (empty when it is).
struct commandEnvironment {
  std::vector<std::string> env;
  std::string envErr;
};

// The supervisors set's login environment: read when supervisors are about to start, kept once
// read. Thread-safe; its lock is a leaf (take it under the set's lock if need be), and the shell
// never runs under it, so never call readEnv or readEnvAgain while holding a lock.
class loginEnvCache {
 public:
  struct deps {
    // One reading; normally loginEnv of the connector's own environment.
    std::function<base::Result<std::vector<std::string>>()> findEnv;
    // The connector's own environment, which commands get while the login shell's can't be read.
    std::function<std::vector<std::string>()> ownEnv;
    std::function<void(std::string_view)> logLine;  // the daemon's log
    std::function<base::Clock::time_point()> now;
  };
  // The daemon's: loginEnv of our environment, our environment, the daemon's log, the clock.
  loginEnvCache();
  explicit loginEnvCache(deps d);

  // Reads the environment afresh (may take up to 11.5 s). A success replaces the kept
  // environment; a failure keeps an earlier success, else records the error. Both are logged.
  void readEnv();
  // Reads again when nothing was ever read, no other re-read is under way and envRetry has passed
  // since the last reading ended. Every supervisor calls it before a start after a back-off wait.
  void readEnvAgain();
  // A copy of the login environment and no error, or the connector's own and the error.
  commandEnvironment commandEnv() const;
  // Why the login environment can't be read; empty once it has been read.
  std::string envError() const;
  // Forgets the error (no app has a command any more); a kept environment stays.
  void clearError();

 private:
  deps d_;
  mutable base::Mutex mu_;
  std::optional<std::vector<std::string>> env_ GUARDED_BY(mu_);  // the last successful reading
  std::string envErr_ GUARDED_BY(mu_);                           // only while nothing was ever read
  std::optional<base::Clock::time_point> envRead_ GUARDED_BY(mu_);
  bool rereading_ GUARDED_BY(mu_) = false;
};

// The fix for an unreadable login environment, naming the slug when there is exactly one app.
std::string envFix(const std::vector<std::string>& slugs);
// The same for a given login shell (tests pass their own).
std::string envFixFor(std::string_view shell, const std::vector<std::string>& slugs);

// The "login-environment" finding: the daemon's envError and envShell (the shell that error is
// about; empty: loginShell() of this process, for a daemon that doesn't say), the processes'
// status by slug (each with its "envError" while it runs with the connector's own environment)
// and the slugs of the apps that have a command. None when the environment is read and no
// process still lacks it.
std::optional<Check> envWarning(const std::string& envErr, std::string_view envShell,
                                const std::map<std::string, base::Json>& procs,
                                const std::vector<std::string>& runSlugs);

}  // namespace connector
