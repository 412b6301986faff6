#pragma once
// A real daemon as the host of the nodes in serving's tests, made by connector/daemon/testhost.cpp,
// which only the test executable links. Serving's own code never calls these; they let its tests
// stay below the daemon's folder, as its code does.

#include <memory>
#include <string>

#include "connector/core/devoptions.hpp"
#include "connector/core/sharingstate.hpp"
#include "connector/serving/host.hpp"
#include "connector/serving/supervise.hpp"
#include "internal/base/error.hpp"
#include "internal/tailnet/node.hpp"

namespace connector {

// A daemon on this configuration file, state folder and sharing record, not yet loaded: reload
// loads it.
std::shared_ptr<nodeHost> newTestDaemonHost(std::string configPath, std::string stateDir, devOptions dev,
                                            std::shared_ptr<sharing> sh, std::unique_ptr<supervisors> procs,
                                            tailnet::Factory nodes);
// The daemon's own reload and shutdown. d must be a daemon made here.
base::Status reload(nodeHost& d);
void shutdown(nodeHost& d);

}  // namespace connector
