#pragma once
// The doctor: the whole installation diagnosed in one pass, finding by finding, each saying what
// is wrong and who must act. It asks the daemon afresh on every run and keeps nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/core/control.hpp"
#include "connector/serving/runcheck.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace connector {

// The handler of `doctor [--json]`.
base::Status cmdDoctor(const Args& args);

// What runDoctor asks of the world beyond the control socket; tests give their own.
struct doctorDeps {
  // The port and upstream findings of one app, probed as its owner through the tailnet name host.
  std::function<std::vector<Check>(const App& app, const std::string& host)> appChecks;
  // The port's listeners, for the port-in-use and port-choice findings.
  portProbe ports;
  std::function<base::Time()> now = base::Time::now;
  // The daemon checks every node's certificate in parallel, each within 45 s, before it answers.
  std::chrono::milliseconds certsTimeout = std::chrono::seconds(120);
};

// The installation's findings, in order: "daemon", "update", "login-environment"; per published
// app "port-in-use" or "port-beside-copy", its port and upstream findings, "port-choice" and its
// node's findings; then "shared-port" and the sharing findings; each only when there is one. An
// empty configuration ends the list with the "apps" warning. A daemon that can't be reached is a
// finding, so this never fails. stateDir and configPath are the command's --state and --config.
std::vector<Check> runDoctor(const Config& cfg, const std::string& stateDir, const std::string& configPath);
std::vector<Check> runDoctor(const Config& cfg, const std::string& stateDir, const std::string& configPath,
                             const doctorDeps& deps);

// The DNS name of the app's node in a reply with node statuses; empty when there is none.
std::string nodeHostName(const App& app, const std::optional<controlReply>& reply);
// A copy of the app with the owner its requests are made as: the node's owner when the reply
// names one, else the configured owner.
App withOwner(const App& app, const Config& cfg, const std::optional<controlReply>& reply);

// Points a failing "port-listening" finding of an app whose command the connector runs at the
// connector being down, and gives it to the person.
void connectorDownFix(std::vector<Check>& checks, const App& app);

// One "shared-port" warning for each pair of published apps on the same port, on the later app,
// in the order of the later app and then the earlier one.
std::vector<Check> sharedPortChecks(const Config& cfg);

}  // namespace connector
