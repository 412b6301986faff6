#include "connector/checks/doctor.hpp"

#include <gtest/gtest.h>

#include "connector/core/fake_daemon.hpp"
#include "connector/checks/findings.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using base::Json;

App app(std::string slug, std::string run = "") {
  App a;
  a.Name = "App " + slug;
  a.Slug = std::move(slug);
  a.Port = 3000;
  a.Run = std::move(run);
  return a;
}

std::vector<std::string> ids(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.App.empty() ? c.ID : c.App + " " + c.ID);
  return out;
}

const Check* find(const std::vector<Check>& checks, const std::string& app, const std::string& id) {
  for (const auto& c : checks)
    if (c.App == app && c.ID == id) return &c;
  return nullptr;
}

class Doctor : public ::testing::Test {
 protected:
  Doctor() {
    cfg_.Owner = "me@example.com";
    cfg_.OwnerLabel = "Me";
    now_ = *base::parseRFC3339("2025-03-01T12:00:00Z");
    deps_.now = [this] { return now_; };
    // Each app's port finding fails with the agent's fix, as when nothing listens.
    deps_.appChecks = [this](const App& a, const std::string& host) {
      probed_.push_back({a, host});
      Check c;
      c.ID = "port-listening";
      c.App = a.Slug;
      c.Status = "fail";
      c.Message = "nothing is listening on 127.0.0.1:3000";
      c.Fix = "Start the app";
      c.Actor = "agent";
      return std::vector<Check>{c};
    };
  }
  paths p() const { return paths{config(), dir_.path()}; }
  std::string config() const { return dir_ / "config.json"; }
  std::vector<Check> run() { return runDoctor(cfg_, dir_.path(), config(), deps_); }

  base::TestDir dir_;
  Config cfg_;
  base::Time now_;
  doctorDeps deps_;
  std::vector<std::pair<App, std::string>> probed_;
};

TEST_F(Doctor, NoDaemon) {
  cfg_.Apps = {app("blog", "npm start"), app("wiki")};
  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "blog port-listening", "wiki port-listening"}));

  EXPECT_EQ(got[0].Status, "fail");
  EXPECT_EQ(got[0].Message, "the Zantrobel connector isn't running");
  EXPECT_EQ(got[0].Fix, startFix(p()));
  EXPECT_EQ(got[0].Actor, "person");

  // The connector runs blog's command, so blog is down because the connector is.
  EXPECT_EQ(got[1].Fix,
            "App blog isn't running because the connector, which runs it, isn't. Once the connector runs, it starts "
            "the app (see the daemon finding).");
  EXPECT_EQ(got[1].Actor, "person");
  EXPECT_EQ(got[2].Fix, "Start the app");
  EXPECT_EQ(got[2].Actor, "agent");

  // Without a node there is no tailnet name, and the configured owner asks.
  ASSERT_EQ(probed_.size(), 2u);
  EXPECT_EQ(probed_[0].second, "");
  EXPECT_EQ(probed_[0].first.owner, "me@example.com");
  EXPECT_EQ(probed_[0].first.ownerName, "Me");
}

TEST_F(Doctor, DaemonThatDoesntAnswer) {
  fakeDaemon d(dir_.path(), [](const controlRequest&) { return std::optional<Json>(); });
  ASSERT_TRUE(d.ok());
  cfg_.Apps = {app("blog", "npm start")};
  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "blog port-listening"}));
  EXPECT_EQ(got[0].Status, "fail");
  EXPECT_EQ(got[0].Message, "the connector didn't answer: EOF");
  EXPECT_EQ(got[0].Fix, restartFix(p()));
  // The connector is there, so the app's own fix stands.
  EXPECT_EQ(got[1].Fix, "Start the app");
}

// A daemon that answers "certs" with these node statuses and certificate results.
Json certsReply(bool ok, std::vector<Json> apps, Json certs) {
  Json j = {{"ok", ok}, {"pid", 4242}, {"apps", std::move(apps)}, {"certs", std::move(certs)}};
  if (!ok) j["error"] = "the node table is busy";
  return j;
}

TEST_F(Doctor, NodeFindingsFromTheCertsReply) {
  const std::vector<Json> nodes = {
      // Serving, owned by someone the node knows, a key that expires within 30 days, a fine certificate.
      {{"slug", "blog"},
       {"state", "serving"},
       {"dnsName", "blog.tail.ts.net"},
       {"owner", "owner@example.com"},
       {"keyExpiry", "2025-03-20T12:00:00Z"},
       {"certificate", "ready"}},
      // Needs a login it can't get a link for; its certificate isn't judged.
      {{"slug", "wiki"},
       {"state", "needs-login"},
       {"noLoginServer", true},
       {"owner", "owner@example.com"},
       {"ownerName", "Owner"},
       {"keyExpiry", "2025-02-28T12:00:00Z"}},
      // Running with a certificate still coming, and a key far from expiring.
      {{"slug", "todo"},
       {"state", "running"},
       {"dnsName", "todo.tail.ts.net"},
       {"keyExpiry", "2025-06-01T12:00:00Z"},
       {"certificate", "fetching"}},
      {{"slug", "shop"}, {"state", "serving"}, {"dnsName", "shop.tail.ts.net"}, {"certificate", "failed"}},
  };
  const Json certs = {{"blog", ""}, {"wiki", "no node"}, {"todo", "still fetching"}, {"shop", "HTTPS is off"}};
  fakeDaemon d(dir_.path(), [&](const controlRequest&) { return std::optional(certsReply(true, nodes, certs)); });
  ASSERT_TRUE(d.ok());
  cfg_.Apps = {app("blog", "npm start"), app("wiki"), app("todo"), app("shop"), app("none")};

  auto got = run();
  EXPECT_EQ(ids(got), (std::vector<std::string>{
                          "daemon",
                          "blog port-listening", "blog key-expiry", "blog certificate",
                          "wiki port-listening", "wiki node-login", "wiki key-expiry",
                          "todo port-listening", "todo certificate",
                          "shop port-listening", "shop certificate",
                          "none port-listening",
                      }));
  auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 1u) << "the doctor asks once, for every node";
  EXPECT_EQ(reqs[0].Cmd, "certs");
  EXPECT_EQ(reqs[0].Slug, "");

  EXPECT_EQ(got[0].Status, "ok");
  EXPECT_EQ(got[0].Message, "running (pid 4242)");
  EXPECT_EQ(got[0].Fix, "");
  // A running connector leaves the port finding to the agent.
  EXPECT_EQ(find(got, "blog", "port-listening")->Actor, "agent");

  EXPECT_EQ(*find(got, "blog", "key-expiry"),
            keyExpiryCheck("blog", "blog.tail.ts.net", *base::parseRFC3339("2025-03-20T12:00:00Z")));
  EXPECT_EQ(*find(got, "blog", "certificate"), certificateCheck("blog", "blog.tail.ts.net", "ready", ""));

  // The doctor makes the missing login link a failure: such a node can't be used at all.
  Check login = *noLinkCheck(p(), nodes[1]);
  login.Status = "fail";
  EXPECT_EQ(*find(got, "wiki", "node-login"), login);
  EXPECT_EQ(find(got, "wiki", "key-expiry")->Message,
            "the node's key expires on 28 Feb 2025, and then it needs a browser sign-in");

  EXPECT_EQ(find(got, "todo", "certificate")->Status, "warn");
  EXPECT_EQ(*find(got, "shop", "certificate"), certificateCheck("shop", "shop.tail.ts.net", "failed", "HTTPS is off"));

  // The probes go to the node's tailnet name as the node's owner.
  ASSERT_EQ(probed_.size(), 5u);
  EXPECT_EQ(probed_[0].second, "blog.tail.ts.net");
  EXPECT_EQ(probed_[0].first.owner, "owner@example.com");
  EXPECT_EQ(probed_[0].first.ownerName, "Me") << "the configured label when the node has no name for its owner";
  EXPECT_EQ(probed_[1].first.ownerName, "Owner");
  EXPECT_EQ(probed_[2].first.owner, "me@example.com") << "the configured owner when the node names none";
  EXPECT_EQ(probed_[4].second, "");
}

TEST_F(Doctor, ARefusalStillCarriesItsNodes) {
  const std::vector<Json> nodes = {{{"slug", "blog"},
                                    {"state", "serving"},
                                    {"dnsName", "blog.tail.ts.net"},
                                    {"certificate", "failed"}}};
  fakeDaemon d(dir_.path(), [&](const controlRequest&) {
    return std::optional(certsReply(false, nodes, {{"blog", "HTTPS is off"}}));
  });
  ASSERT_TRUE(d.ok());
  cfg_.Apps = {app("blog", "npm start")};

  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "blog port-listening", "blog certificate"}));
  EXPECT_EQ(got[0].Status, "fail");
  EXPECT_EQ(got[0].Message, "the node table is busy");
  EXPECT_EQ(got[0].Fix, restartFix(p()));
  EXPECT_EQ(got[1].Fix, "Start the app") << "the connector isn't down";
  EXPECT_EQ(got[2].Status, "fail");
  EXPECT_EQ(probed_[0].second, "blog.tail.ts.net");
}

TEST(ConnectorDownFix, OnlyFailingPortFindingsOfAppsItRuns) {
  auto make = [](std::string id, std::string status) {
    Check c;
    c.ID = std::move(id);
    c.App = "blog";
    c.Status = std::move(status);
    c.Fix = "agent's";
    c.Actor = "agent";
    return c;
  };
  std::vector<Check> checks = {make("port-listening", "ok"), make("port-listening", "warn"),
                               make("port-listening", "fail"), make("upstream", "fail")};
  std::vector<Check> untouched = checks;
  connectorDownFix(untouched, app("blog"));
  EXPECT_EQ(untouched, checks);

  connectorDownFix(checks, app("blog", "npm start"));
  EXPECT_EQ(checks[0].Fix, "agent's");
  EXPECT_EQ(checks[1].Actor, "person");
  EXPECT_EQ(checks[2].Actor, "person");
  EXPECT_TRUE(checks[2].Fix.starts_with("App blog isn't running because the connector"));
  EXPECT_EQ(checks[3].Fix, "agent's");
}

}  // namespace
}  // namespace connector
