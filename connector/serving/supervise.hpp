#pragma once
// The supervision of app processes: the daemon runs the command of every published app that has
// one through "/bin/sh -c" in the app's folder, in a process group of its own, with the login
// environment; keeps its output in logs/<slug>.log; notices whether a run serves the app's port;
// and when a run ends, ends its whole group and starts the command again after a back-off that
// doubles from one restart to the next. Every running group is recorded in logs/<slug>.pid so
// that a daemon that didn't stop cleanly is followed by one that ends what it left behind.
//
// Lock order: the set's lock before one supervisor's lock; neither is held while a process
// group is ended or while the login shell runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/core/config.hpp"
#include "connector/core/spawn.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/time.hpp"

namespace connector {

class loginEnvCache;
class supervisor;

struct superviseTimings {
  // The first wait before a command starts again, and the wait after a run that served and
  // lasted at least stableAfter.
  std::chrono::milliseconds minBackoff{1000};
  // The longest wait: each wait doubles the next one, up to this.
  std::chrono::milliseconds maxBackoff{60000};
  // How long a run that served must last for the wait to fall back to minBackoff.
  std::chrono::milliseconds stableAfter{60000};
  // The interval of the serving probe.
  std::chrono::milliseconds dialEvery{2000};
  // Ending a group: SIGTERM, this long, SIGKILL, this long again. A stop gives a start still
  // being prepared twice this before it abandons it.
  std::chrono::milliseconds grace{5000};
  // After a run's process has ended, how long its output may still be copied while a child it
  // left behind holds the output open.
  std::chrono::milliseconds outputDrain{1000};
};
inline constexpr superviseTimings defaultTimings{};

// The status of one supervised app, as the control reply's "processes" shows it.
struct ProcessStatus {
  bool running = false;
  int pid = 0;           // the running process, which leads its own group; 0 when none runs
  base::Time startedAt;  // the current or last run's start; zero before the first
  int restarts = 0;      // starts after a back-off wait
  std::string lastExit;  // how the last run ended
  base::Time lastExitAt;
  std::string envError;  // the login-environment error the running process started with

  base::Json toJSON() const;
  // From a control reply: members of the wrong type, and times that don't read, stay unset.
  static ProcessStatus fromJSON(const base::Json& v);
};

// The daemon's command description: "/bin/sh" "-c" run.
spawnOptions shellCommand(const std::string& run);
// Touches the app's folder before a start: one entry is read, every error ignored.
void probeFolder(const std::string& dir);
// The app's output log in a state directory: logs/<slug>.log.
std::string appLogPath(const std::string& stateDir, const std::string& slug);
// The most one output log file holds before it turns over to its ".1" name.
inline constexpr std::int64_t appLogMax = 5 << 20;

// What a supervisors set runs with; the defaults are the daemon's.
struct supervisorsOptions {
  superviseTimings timings = defaultTimings;
  std::function<spawnOptions(const std::string& run)> command = shellCommand;
  // Starts a described process (its output already pointed at the run's pipe); its pid.
  std::function<base::Result<int>(const spawnOptions&)> start;  // empty: startChild
  std::function<void(const std::string& dir)> probe = probeFolder;
  std::shared_ptr<loginEnvCache> env;  // empty: the login shell of the connector's environment
};

class supervisors {
 public:
  explicit supervisors(std::string stateDir);
  supervisors(std::string stateDir, supervisorsOptions opts);
  ~supervisors();  // closes
  supervisors(const supervisors&) = delete;
  supervisors& operator=(const supervisors&) = delete;

  // Brings the running supervisors in line with the configured apps that have a command; the
  // first call ends the groups an earlier daemon left behind before anything starts. Fails with
  // the first app whose supervisor couldn't start (no thread for it); the others are in line, and
  // the next call tries that one again.
  base::Status apply(const std::vector<App>& apps);
  // Re-reads the login environment and replaces the app's supervisor with a fresh one; fails
  // when the fresh one can't start, and then none runs until the next apply or restart.
  base::Status restart(const App& app);
  // Each supervised app's status, by slug.
  std::map<std::string, base::Json> status() const;
  // Why the login environment can't be read, or empty.
  std::string envError() const;
  // Stops every supervisor and lets nothing start again.
  void close();

  // Ends the groups recorded in the log folder by an earlier daemon; once per set.
  void endOrphans();
  const std::string& logDir() const { return logDir_; }

 private:
  // Held while it starts, so that a close waits for the start and then stops what it started.
  base::Result<std::shared_ptr<supervisor>> start(const App& app) REQUIRES(mu_);

  const std::string logDir_;
  const supervisorsOptions opts_;
  std::once_flag orphans_;

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<supervisor>> procs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace connector
