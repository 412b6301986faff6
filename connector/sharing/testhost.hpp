#pragma once
// The host sharing's tests run against: a real daemon, as serving/testhost.hpp makes one, seen as
// the sharingHost it is. Sharing's own code never calls this; reload and shutdown come from
// serving/testhost.hpp.

#include <memory>
#include <string>

#include "connector/serving/testhost.hpp"
#include "connector/sharing/host.hpp"

namespace connector {

std::shared_ptr<sharingHost> newTestDaemon(std::string configPath, std::string stateDir, devOptions dev,
                                           std::shared_ptr<sharing> sh, std::unique_ptr<supervisors> procs,
                                           tailnet::Factory nodes);

}  // namespace connector
