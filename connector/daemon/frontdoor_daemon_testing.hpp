#pragma once
// The front door's test bench (serving/frontdoor_testing.hpp) with the real daemon handing the
// node what it hands the nodes it makes: its host, the guest book over its sharing record, and
// sharing's pages.

#include <fstream>
#include <memory>
#include <string>

#include "connector/daemon/daemon.hpp"
#include "connector/serving/frontdoor_testing.hpp"

namespace connector::frontdoortest {

// The daemon on a configuration of apps (with the owner's label) and the fixture's sharing
// record, loaded; the node gets what the daemon hands the nodes it makes.
class FrontDoorWithDaemon : public FrontDoor {
 protected:
  void makeParts(const std::string& apps, nodeOptions& parts) override {
    ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ / "conf"));
    std::ofstream(dir_ / "conf/config.json") << R"({"apps":)" + apps + R"(,"ownerLabel":"Amélie's laptop"})";
    d_ = std::make_shared<daemon>(dir_ / "conf/config.json", dir_.path(), devOptions{}, sh_,
                                  std::make_unique<supervisors>(dir_.path()), nullptr);
    ASSERT_TRUE(d_->reload());
    parts = d_->nodeParts();
  }

  std::shared_ptr<daemon> d_;  // outlives the node, which TearDown closes
};

}  // namespace connector::frontdoortest
