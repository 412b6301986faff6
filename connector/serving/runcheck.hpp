#pragma once
// The checks around an app's command and port, run by publish and restart (and partly by check
// and doctor): a first word the login environment can't find, a port flag that an empty $PORT
// left without a value, another program on the app's port or beside the connector's copy, a port
// choice that another program spoils. Also the bounded wait for a new app to listen, and the
// rewriting of a failed "port-listening" finding when the app is merely still starting or has
// just ended. Every finding names the app and is the agent's to act on. Nothing here keeps state.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/core/control.hpp"
#include "connector/serving/listeners.hpp"
#include "connector/serving/loginenv.hpp"
#include "connector/serving/procgroup.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace connector {

// The longest wait for an app to listen after a publish or restart.
inline constexpr std::chrono::milliseconds startWait = std::chrono::seconds(15);

// The command and absolute folder an app runs with after a publish.
struct resolvedRun {
  std::string run;  // empty: no command
  std::string dir;  // empty when there is no command
};

// Settles the command and folder from the app as configured so far (empty for a new slug) and
// the --run and --dir values, each absent when not given. A --run of blanks removes the command;
// a --dir without a command is refused. An existing app's folder is kept as stored without a
// test; a new one is made absolute and must be a directory.
base::Result<resolvedRun> resolveRun(const App& existing, const std::optional<std::string>& run,
                                     const std::optional<std::string>& dir);

// "~" and "~/..." with the home folder; any other path (also "~user/...") as it is, and every
// path when the home folder is unknown.
std::string expandHome(const std::string& path);

// Whether dir is folder or lies inside it, symbolic links resolved and letter case ignored.
bool inFolder(const std::string& dir, const std::string& folder);

// The command's first word when the command is a simple one: no ; & | ( ) ` or line break
// anywhere, and no = $ " ' \ ~ * ? [ { in the first word. Else empty, so nothing that the shell
// would expand or run is ever looked up.
std::string commandWord(std::string_view run);

// What `command -v` made of a word.
enum class lookup { found, missing, unknown };

// Runs `command -v` for word in dir with env ("NAME=value" entries) within limit. The word
// reaches the shell only as a positional argument, never as script text, so a word such as
// "$(touch x)" is looked up as the name it spells and runs nothing. A run that can't start or
// outlasts the limit is unknown.
lookup lookUpCommand(const std::string& word, const std::string& dir, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit);

// What commandFoundCheck asks of the system; tests give their own.
struct commandLookup {
  // The login environment started from the given entries.
  std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>&)> env = loginEnv;
  std::string shell;  // the login shell's path; empty: loginShell()
  std::chrono::milliseconds limit = std::chrono::seconds(5);
};

// "command-not-found" (warn) when the first word of the app's command isn't found with the
// login environment's PATH in the app's folder; none when there is no simple first word, the
// environment can't be read, or the lookup can't tell.
std::optional<Check> commandFoundCheck(const App& app);
std::optional<Check> commandFoundCheck(const App& app, const commandLookup& how);

// Folders that other systems treat specially (privacy-protected ones, temporary ones cleared at
// start-up) give a finding there; on Linux no folder is either, so these find nothing. publish
// and new ask them all the same, so that their order of checks holds on every system.
std::optional<Check> protectedFolderCheck(const App& app);
std::optional<Check> temporaryFolderCheck(const App& app);

// "flag-value" (warn) for the first port or address flag of the command that has no value, as
// an unset $PORT in double quotes leaves it in the shell that ran publish.
std::optional<Check> emptyFlagCheck(const App& app);

// What the port checks ask of the system; tests give their own.
struct portProbe {
  std::function<base::Result<std::vector<listener>>(int port)> listeners = connector::listeners;
  std::function<bool(const std::string& host, int port)> accepts = connector::accepts;
  std::function<int(int pid)> processGroup = connector::processGroup;
  std::function<bool(int pid, int leader)> inCopy = connector::inCopy;
};

// How waitListening waits; the defaults are the real ones.
struct listenWait {
  portProbe ports;
  // The daemon's "status" reply, none when it doesn't answer; empty: ask it over the socket
  // with a 10 s limit.
  std::function<std::optional<controlReply>()> status;
  std::chrono::milliseconds limit = startWait;
  std::chrono::milliseconds every = std::chrono::milliseconds(250);
};

// Waits up to startWait for the app to listen on 127.0.0.1 at its port (with a listener that
// wasn't in `before`, unless only the table can't tell), or for its command to end after began.
// It only waits: the checks that follow judge what it found.
void waitListening(const paths& p, const std::vector<listener>& before, const base::Time& began, const App& app);
void waitListening(const paths& p, const std::vector<listener>& before, const base::Time& began, const App& app,
                   const listenWait& how);

// The listener that keeps the connector's copy off the port (beside false), or one on ::1 that
// only stands beside the copy's own 127.0.0.1 listener (beside true), or none. ours tells the
// copy's processes; AirPlay Receiver is passed over.
struct heldResult {
  std::optional<listener> by;
  bool beside = false;
};
heldResult heldBy(const std::vector<listener>& all, const std::function<bool(int pid)>& ours);

// "port-in-use" (fail) when another program holds the app's port, or "port-beside-copy" (warn)
// when one only stands beside the copy. status is the daemon's last "status" reply, none when no
// daemon runs.
std::optional<Check> portHeldCheck(const std::optional<controlReply>& status, const App& app);
std::optional<Check> portHeldCheck(const std::optional<controlReply>& status, const App& app, const portProbe& probe);

// "port-beside-copy" for a listener beside the copy.
Check besideCopyCheck(const listener& l, const App& app);

// "port-choice" (warn) when another program listens on every address of the port, or the port
// is one that macOS's AirPlay Receiver takes.
std::optional<Check> portChoiceCheck(const App& app);
std::optional<Check> portChoiceCheck(const App& app, const portProbe& probe);
// How to move the app to a port of its own.
std::string otherPortFix(const App& app);

// The findings with "port-choice" appended when it applies and no "port-listening" finding
// names AirPlay Receiver already.
std::vector<Check> withPortChoice(std::vector<Check> checks, const App& app);
std::vector<Check> withPortChoice(std::vector<Check> checks, const App& app, const portProbe& probe);

// Rewrites the failed "port-listening" findings: the command ended after began, or the app is
// still in the very start that began then. Nothing without a status reply.
void stillStarting(std::vector<Check>& checks, const std::optional<controlReply>& status, const base::Time& began,
                   const App& app);

}  // namespace connector
