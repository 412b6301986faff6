#pragma once
// The host sharing's tests run against: a real daemon, made by connector/daemon/testhost.cpp,
// which only the test executable links. Sharing's own code never calls these; they let its tests
// stay below the daemon's folder, as its code does.

#include <memory>
#include <string>

#include "connector/core/devoptions.hpp"
#include "connector/core/sharingstate.hpp"
#include "connector/serving/supervise.hpp"
#include "connector/sharing/host.hpp"
#include "internal/base/error.hpp"
#include "internal/tailnet/node.hpp"

namespace connector {

// A daemon on this configuration file and state folder, not yet loaded: reload loads it.
std::shared_ptr<sharingHost> newTestDaemon(std::string configPath, std::string stateDir, devOptions dev,
                                           std::shared_ptr<sharing> sh, std::unique_ptr<supervisors> procs,
                                           tailnet::Factory nodes);
// The daemon's own reload and shutdown. d must come from newTestDaemon.
base::Status reload(sharingHost& d);
void shutdown(sharingHost& d);

}  // namespace connector
