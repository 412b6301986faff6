#pragma once
// The one way the connector starts other programs: the Headscale program now, and app commands,
// the login shell and tool probes. Every child gets a process group of its own, an empty signal
// mask and default signal dispositions, the descriptor limit the person had (the daemon raises
// its own), and inherits no descriptor of ours (all are close-on-exec); each is reaped by its
// own pid, never by waiting for any child.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace connector {

struct spawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up on PATH
  std::string dir;                // working folder; empty keeps ours
  // "NAME=value" entries; for a name given twice the last one wins. None: our environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> stdinData;  // fed to standard input; none: /dev/null
  int stdoutFD = -1;                     // where output goes instead of being collected (the child gets a copy)
  int stderrFD = -1;
};

// A started child in its own process group (its pid is the group's ID).
struct childProcess {
  int pid = -1;
};

base::Result<childProcess> spawnChild(const spawnOptions& opts, int stdoutWrite, int stderrWrite, int stdinRead);

// Raises our soft limit on open descriptors to the hard one, as Go's runtime does, so that a
// daemon with many connections doesn't run out; children go on starting with the limit we had.
// For main, before any thread starts.
void raiseDescriptorLimit();

// From then on children start with soft as their soft descriptor limit. posix_spawn can set
// no limit, so each child is started through helper, this executable, which sets the limit
// and then becomes the program: `helper <program path> <argv...>` with descriptorHelperMarker
// in its environment. A failed exec is reported back through descriptor 3, so that spawnChild
// fails as it does without. For main (and tests), before any thread starts.
void restoreChildDescriptorLimit(uint64_t soft, std::string helper);

// The environment variable that makes this executable the helper, "<soft>:<pid>" with the pid
// of the process that started it. No command word does: a person can't enter the helper by
// typing, and a stray or inherited marker names another parent and is ignored. The helper
// takes it out of the environment before the exec, so the program never sees it.
inline constexpr std::string_view descriptorHelperMarker = "ZANTROBEL_DESCRIPTOR_HELPER";
// The soft limit the marker asks for, when this process's environment holds one written by its
// parent; none otherwise. For main, first of all.
std::optional<uint64_t> descriptorHelperLimit();
// The helper's side: argv as main got it and the limit from descriptorHelperLimit. Returns only
// when the exec failed, with the exit status.
int runDescriptorHelper(int argc, char** argv, uint64_t soft);

struct runResult {
  int waitStatus = 0;    // as waitpid gives it
  std::string out, err;  // what was collected
  bool killed = false;   // the time limit or the context ended it
  int pid = -1;          // the child's, which was also its group's ID
  bool ok() const;       // exited with status 0
  // "exit status N", "signal: killed" and so on.
  std::string describe() const;
};

// How long output is still collected after a kill: a process that left the group may hold the
// output open for good.
inline constexpr std::chrono::milliseconds killGrace = std::chrono::seconds(1);

// Runs the program to its end, collecting what it writes. When the time limit or the context
// ends first, the whole process group is killed and the result says so ("signal: killed").
// Failing to start is the only error.
base::Result<runResult> runProgram(const base::Context& ctx, const spawnOptions& opts, std::chrono::milliseconds limit);

// Sends sig to a process group, never to group 1 or below (which would reach every process).
bool signalGroup(int pgid, int sig);

// The environment with later entries of a name replacing earlier ones.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

// A wait status in words: "exit status 1", "signal: terminated".
std::string describeWaitStatus(int status);

}  // namespace connector
