#pragma once
// The publish command: records an app in the configuration (or changes a recorded one), has the
// running daemon serve it, and tells the person what happened and what is left to do. The work
// is in two layers: cmdPublish is the command line (flags, the rules for a new or a recorded
// slug, every printed line); publishApp is the engine (the change under the configuration lock,
// the checks, "reload", the waits and the node polls), which prints nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/serving/nodestatus.hpp"
#include "connector/serving/runcheck.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

// What publishApp found; the agent tool writes it as JSON.
struct publishResult {
  connector::App App;  // the app as saved; written as its appInfo
  bool Replaced = false;
  std::vector<Check> Problems;     // every finding that isn't ok, in the order found
  bool Daemon = false;             // "reload" reached the daemon
  std::optional<nodeState> State;  // the node's last state seen
  std::string URL;
  std::string LoginURL;
  std::string Shareable;  // the daemon's note from "make-shareable"
  std::string Note;       // the agent tool's own note
  // The last status of this app's node the polls saw; never written.
  std::optional<base::Json> node;

  base::Json toJSON() const;
};

// Two apps on one port. running: both have a command the connector runs.
struct portTakenError {
  connector::App other;
  bool running = false;

  // The command line's wording.
  std::string Error() const { return message(false); }
  // The agent's wording when mcp is true.
  std::string message(bool mcp) const;
};

// What the flow asks of the system; tests give their own.
struct publishOptions {
  std::function<base::Time()> now = [] { return base::Time::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
  std::function<bool()> terminal = fromTerminal;
  // The command's output; empty: standard output.
  std::function<void(std::string_view)> out;
  // How the wait for a listener waits, and the port probe every port check uses.
  listenWait listen;
  // How the first word of a new command is looked up.
  commandLookup lookup;
  // The policy step of --shareable (cfg as loaded, the apps to share, --owner, --owner-label);
  // empty: changeAppPolicy.
  std::function<base::Status(const paths& p, const Config& cfg, const std::vector<std::string>& apps,
                             std::string_view owner, std::string_view label)>
      policyStep;
};

// A result may come back together with an error; the caller prints the result first.
struct publishOutcome {
  std::optional<publishResult> res;
  std::optional<base::Error> err;
};

base::Status cmdPublish(const Args& args);
base::Status cmdPublish(const Args& args, const publishOptions& opts);

// app carries name, slug and port; the command and folder come from run and dir, each absent
// when its flag wasn't given.
publishOutcome publishApp(const paths& p, App app, const std::optional<std::string>& run,
                          const std::optional<std::string>& dir, bool shareable, const publishOptions& opts = {});

// Waits up to 90 s for a serving node's first certificate and appends a certificate finding that
// isn't ok to the problems; waiting (may be empty) is called once, just before the first wait.
void waitCertificate(const paths& p, publishResult& res, const std::function<void()>& waiting,
                     const publishOptions& opts = {});

// Nothing, or an error carrying portTakenError.
base::Status portTaken(const Config& cfg, const App& app);

// Whether the app's node runs already as a shareable app node: running and tagged with its app tag.
bool runsTagged(const paths& p, const std::string& slug);

// Refuses a new app whose slug a former shareable app's guests or open invites still name.
base::Status checkRetired(const paths& p, const std::string& slug);

}  // namespace connector
