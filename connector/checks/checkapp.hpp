#pragma once
// The app checker: will this published app work when a phone opens it through Zantrobel, and if
// not, what is wrong and who has to act. It never goes through the tailnet: it probes the app on
// 127.0.0.1 at its port the way the front door would, with the app's tailnet name as Host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/checks/probe.hpp"
#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/core/control.hpp"
#include "connector/serving/runcheck.hpp"
#include "internal/base/error.hpp"

namespace connector {

// The handler of `check <slug> [--json]`.
base::Status cmdCheck(const Args& args);

// Every finding of one published app, in this order: the problem with the daemon or the tailnet
// name ("daemon" or "tailnet-name"), "port-in-use", checkApp's findings, "port-choice" and
// "certificate", each when there is one. An error only for a configuration that can't be read or
// a slug that isn't published.
base::Result<std::vector<Check>> checkPublished(const paths& p, std::string_view slug);
base::Result<std::vector<Check>> checkPublished(const paths& p, std::string_view slug, const probeClient& client,
                                                const portProbe& ports);

// The name the probes present when the app's real tailnet name isn't known: the slug under a
// domain of the tailnet DNS domain that no tailnet has.
std::string placeholderHost(std::string_view slug);

// The app's tailnet name from the daemon's "status" (10 s), with the reply; the placeholder name
// when the daemon is down, fails, or its node has no name yet, each with its problem finding:
// "daemon" (fail) when it is down, "tailnet-name" (warn) for the person when it fails (a failing
// reply is dropped), for the agent when the node has no name yet.
struct tailnetName {
  std::string host;
  std::optional<controlReply> reply;
  std::optional<Check> problem;
};
tailnetName tailnetHost(const paths& p, const App& app);

// "port-in-use" or "port-beside-copy" for an app whose command the connector runs, when the daemon
// answered "status" or is down (its copy can't hold the port then); else none.
std::optional<Check> heldByOther(const App& app, const std::optional<controlReply>& status, bool down,
                                 const portProbe& ports = portProbe{});

// Whether the app answered its port: its "port-listening" finding is ok.
bool reached(const std::vector<Check>& checks);
// The first finding with that ID, or null.
const Check* findID(const std::vector<Check>& checks, std::string_view id);

// The findings of one app probed with host: the port, bind and upstream findings; when the port
// answers, the home page, layout and discovery checks; then the served-files, CORS and debug
// checks. Every finding carries the slug.
std::vector<Check> checkApp(std::string_view host, const App& app, const probeClient& client = appClient());

}  // namespace connector
