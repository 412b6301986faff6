#pragma once
// The restart and logs commands: `restart <slug>` has the daemon start an app's command afresh,
// waits for it to listen and reports what still stands in its way; `logs <slug>` shows the end
// of the app's output log and, with -f, keeps showing what the app writes. The output is text
// that whoever sends the app requests chooses, so it is shown inside the untrusted fence.
// restartProcess and appOutput are shared with the agent tools; processLine is the process
// line of the status report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/checks/probe.hpp"
#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/serving/runcheck.hpp"
#include "connector/serving/supervise.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/base/uniquefd.hpp"

namespace connector {

// The most that is read from the end of an output log and its predecessor together.
inline constexpr std::size_t maxTail = 256 * 1024;
// How often `logs -f` looks for new output.
inline constexpr std::chrono::milliseconds logsEvery{500};

// What a restart found; the agent tool writes it as JSON.
struct restartResult {
  std::string Restarted;        // "restarted": the slug
  std::vector<Check> Problems;  // "problems", left out when empty: the findings that aren't ok

  base::Json toJSON() const;
};

// What restartProcess asks of the system; tests give their own.
struct restartOptions {
  std::function<base::Time()> now = [] { return base::Time::now(); };
  // The wait for the app to listen, and the port probe every port check uses.
  listenWait listen;
  // The findings once the app is back; empty: restartChecks with the probe above.
  std::function<std::vector<Check>(const App&)> checks;
};

base::Status cmdRestart(const Args& args);

// Has the daemon restart the app's command, waits up to 15 s for it to listen, and gathers the
// findings that aren't ok: another program on the port, the app's port and answer, a port
// choice that another program spoils, each rewritten when the app is merely still starting.
base::Result<restartResult> restartProcess(const paths& p, const std::string& slug, const restartOptions& opts = {});

// The findings about a restarted app: its port, its bind address and its answer to "/", then
// the port choice; once the port answers and "/" got an answer, whether it serves its own
// folder's files and whether it lets other websites read its answers, each with the app's slug.
std::vector<Check> restartChecks(const App& app);
std::vector<Check> restartChecks(const App& app, const portProbe& ports, const probeClient& client);

base::Status cmdLogs(const Args& args);

class logFollow;

// The last n lines of the app's output, or an error that says why there is none (naming the
// status tool rather than the status command when mcp is set). A slug that doesn't match the
// slug pattern never names a file. With keep, the tail is read through it, and the log stays
// open there for a follow.
base::Result<std::string> appOutput(const paths& p, const std::string& slug, std::int64_t n, bool mcp,
                                    logFollow* keep = nullptr);

// The last n lines of a log, completed from its predecessor (the path with ".1") when the log
// holds fewer, within maxTail bytes in all; each line ends with a line break. Empty when n is 0
// or less or there is nothing. Only the log's own errors come back; a predecessor that can't
// be read is passed over.
base::Result<std::string> tailLog(const std::string& path, std::int64_t n);

// At most limit bytes from the end of a file, starting at a line: of a file longer than limit,
// everything up to and including the first line break of its last limit bytes is dropped (all
// of them when they hold none).
base::Result<std::string> readEnd(const std::string& path, std::size_t limit);

// Where followLog copies to; an error ends the follow.
using logWriter = std::function<base::Status(std::string_view)>;

// Copies what is added to the log at path to w, looking every `every`, until stop is set, as
// logFollow does from the log's end; notices of output it couldn't show are dropped. A log that
// can't be opened ends it at once with that error.
base::Status followLog(const std::string& path, const logWriter& w, std::chrono::milliseconds every,
                       const base::Event& stop);

// A log followed from where a tail of it stopped: the file stays open between the two, so what
// the app writes after the tail is the first thing the follow copies. The log's folder is
// watched with inotify, so new output and a rotation are seen at once; where inotify can't be
// had, the follow looks every `every`. One thread uses it at a time.
//
// A rotation (the log moved to its ".1" name, a new file in its place) is followed through:
// the rest of the old file, then the new one from its start. When the log turned over twice
// before the follow looked, the ".1" file in between is copied whole; when more often, the
// files in between are gone, and the notice says so (how many, at most how large) instead of
// leaving a silent gap. Polling can't count turnovers, so its notice says only that output may
// be missing. A file that gets shorter than what was read (started anew in place) is followed
// from its start.
class logFollow {
 public:
  struct options {
    bool watch = true;         // false: poll only
    std::int64_t fileMax = 0;  // the most one log file holds, for notices; 0: not known
  };
  logFollow();
  explicit logFollow(options opts);
  ~logFollow();
  logFollow(const logFollow&) = delete;
  logFollow& operator=(const logFollow&) = delete;

  // Starts watching path's folder, then opens path and gives its last n lines as tailLog does,
  // except that a last line still being written is left to the follow, which copies it whole.
  // The errors of tailLog.
  base::Result<std::string> tail(const std::string& path, std::int64_t n);
  // Starts watching path's folder, then opens path; the follow begins at its end.
  base::Status openAtEnd(const std::string& path);

  // Copies what is added to the log to w until stop is set; note gets each notice of output it
  // couldn't show, a line of its own. A failed write to w and a new file that can't be opened
  // end the follow with that error. Needs tail or openAtEnd first.
  base::Status follow(const logWriter& w, const logWriter& note, std::chrono::milliseconds every,
                      const base::Event& stop);

 private:
  // Starts watching path's folder, then opens path in place of the file being read.
  base::Status watchAndOpen(const std::string& path);
  void watchFolder();
  // After an open: the turnover count starts at 0, or is unknown when one came just then.
  void settle();
  // n turnovers, when a watch counts them; else not known.
  int counted(int n) const;
  // Reads the watch's events without waiting; counts the log's turnovers.
  void drainEvents();
  // Waits for the folder to change, every to pass or stop, whichever comes first.
  bool waitChange(std::chrono::milliseconds every, const base::Event& stop);

  options opts_;
  std::string path_;
  std::string name_;      // the log's file name in its folder
  base::UniqueFd fd_;     // the file being read, at the offset reached
  base::UniqueFd watch_;  // the inotify descriptor, or none
  // The log's turnovers since the file being read was the one at the path; -1: not known.
  int turns_ = 0;
};

// An app's process as the status report shows it: running or not, restarts and the last exit;
// without a process status, the group still running from an earlier daemon (unsupervisedPID),
// or "not running".
std::string processLine(const std::optional<ProcessStatus>& process, int unsupervisedPID);

}  // namespace connector
