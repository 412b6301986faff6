/*
 * Builds a daemon for tests behind the sharingHost and nodeHost interfaces and reaches its reload
 * and shutdown through the nodeHost a test holds. Every constructor argument is moved into a
 * single daemon.
 */
#include "connector/serving/testhost.hpp"

#include <utility>

#include "connector/daemon/daemon.hpp"
#include "connector/sharing/testhost.hpp"

namespace connector {

std::shared_ptr<sharingHost> newTestDaemon(std::string configPath, std::string stateDir, devOptions dev,
                                           std::shared_ptr<sharing> sh, std::unique_ptr<supervisors> procs,
                                           tailnet::Factory nodes) {
  // Every argument is moved in; the caller's sharing and supervisors now belong to the daemon.
  return std::make_shared<daemon>(std::move(configPath), std::move(stateDir), std::move(dev), std::move(sh),
                                  std::move(procs), std::move(nodes));
}

std::shared_ptr<nodeHost> newTestDaemonHost(std::string configPath, std::string stateDir, devOptions dev,
                                            std::shared_ptr<sharing> sh, std::unique_ptr<supervisors> procs,
                                            tailnet::Factory nodes) {
  // The same daemon, seen as a nodeHost.
  return newTestDaemon(std::move(configPath), std::move(stateDir), std::move(dev), std::move(sh), std::move(procs),
                       std::move(nodes));
}

// A host of another kind is a test's mistake: dynamic_cast throws rather than guess.
base::Status reload(nodeHost& d) { return dynamic_cast<daemon&>(d).reload(); }
// Like reload, a host that isn't a daemon throws std::bad_cast here.
void shutdown(nodeHost& d) { dynamic_cast<daemon&>(d).shutdown(); }

}  // namespace connector
