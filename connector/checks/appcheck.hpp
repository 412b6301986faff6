#pragma once
// The first three things asked of a published app: does it answer on 127.0.0.1 at its port
// ("port-listening"), is it out of reach of the network around the computer, where anyone could
// send it forged identity headers ("bind-address"), and does it answer "/" when asked the way the
// front door asks ("upstream"). Each finding names the app; none of these ever fails.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/checks/probe.hpp"
#include "connector/core/check.hpp"
#include "connector/core/config.hpp"
#include "connector/serving/listeners.hpp"
#include "connector/serving/runcheck.hpp"

namespace connector {

// The domain every tailnet name lies under, as the allowed-hosts advice writes it after a dot.
inline constexpr std::string_view tailnetDomain = "ts.net";

// The findings about the app's port, probing 127.0.0.1 at it; host is the tailnet name to present
// (empty from publish and restart: then no Host override and no identity headers). Nothing on
// 127.0.0.1: one "bind-address" fail when ::1 answers, else one "port-listening" fail. Only
// AirPlay Receiver on the port: one "port-listening" fail. Otherwise "port-listening" ok,
// bindCheck and upstreamCheck, in that order.
std::vector<Check> appChecks(const App& app, std::string_view host);
std::vector<Check> appChecks(const App& app, std::string_view host, const portProbe& ports, const probeClient& client);

// "port-listening" fail when every listener on the app's port is AirPlay Receiver; else none.
std::optional<Check> airPlayCheck(const App& app);
std::optional<Check> airPlayCheck(const App& app, const portProbe& ports);

// Every distinct address of the listeners in order, and those of them the network can reach
// (anything that isn't a loopback address, the wildcard "*" included).
std::pair<std::vector<std::string>, std::vector<std::string>> bindAddrs(const std::vector<listener>& ls);

// "bind-address": ok for loopback only, fail for an address the network reaches, warn when the
// listeners can't be read or seen.
Check bindCheck(const App& app);
Check bindCheck(const App& app, const portProbe& ports);

// The flag of a run command that binds every address ("--host 0.0.0.0", "-b '0.0.0.0:8000'",
// "-H=::"), as written in the command; empty when it has none.
std::string wildcardFlag(std::string_view run);

// "upstream": one GET of "/" as the front door would send it for the app's owner; ok for a 2xx
// or 3xx, else fail saying why. A request without an answer leaves it in the note `unanswered`.
Check upstreamCheck(const App& app, std::string_view host);
Check upstreamCheck(const App& app, std::string_view host, const probeClient& client);

// A development server's refusal of a host name it doesn't allow (only a 403 can be one): the
// server's name and how to allow the tailnet's names; two empty texts for any other answer.
struct hostAdvice {
  std::string server;
  std::string fix;
};
hostAdvice hostRejection(int status, std::string_view body);

}  // namespace connector
