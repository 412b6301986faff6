/*
 * Tests for the doctor driven through doctorDeps. A fixture replaces the clock, the per-app probe
 * and the port probe. fakeDaemon answers the control socket in the test's state folder with
 * scripted replies; where it is absent, the daemon counts as down. Each test checks the order of
 * findings by their labels, then the status, message, fix and actor of the ones that matter, and
 * the host and owner each probe was given.
 */
#include "connector/checks/doctor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "connector/checks/findings.hpp"
#include "connector/core/fake_daemon.hpp"
#include "connector/update/updatestate.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {
namespace {

using base::Json;

// Builds an app named "App <slug>", on port 3000 by default. A non-empty run means the connector
// runs its command.
App app(std::string slug, std::string run = "", int port = 3000) {
  App a;
  a.Name = "App " + slug;
  a.Slug = std::move(slug);
  a.Port = port;
  a.Run = std::move(run);
  return a;
}

// Labels each finding "slug id", or the bare id for installation findings, so a whole sequence
// compares in one assertion.
std::vector<std::string> ids(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.App.empty() ? c.ID : c.App + " " + c.ID);
  return out;
}

// Returns the first finding with that app and id, or null when none matches.
const Check* find(const std::vector<Check>& checks, const std::string& app, const std::string& id) {
  for (const auto& c : checks)
    if (c.App == app && c.ID == id) return &c;
  return nullptr;
}

class Doctor : public ::testing::Test {
 protected:
  // Defaults every test starts from: an owner and label set, a fixed clock, and probes recorded in
  // probed_. Every probe reports a failing port-listening finding whose fix goes to the agent.
  Doctor() {
    cfg_.Owner = "me@example.com";
    cfg_.OwnerLabel = "Me";
    now_ = *base::parseRFC3339("2025-03-01T12:00:00Z");
    deps_.now = [this] { return now_; };
    // Each app's port finding fails with the agent's fix, as when nothing listens.
    deps_.appChecks = [this](const App& a, const std::string& host) {
      probed_.push_back({a, host});
      Check c("port-listening", a.Slug, checkStatus::fail);
      c.Message = "nothing is listening on 127.0.0.1:3000";
      c.Fix = "Start the app";
      c.Actor = "agent";
      return std::vector<Check>{c};
    };
    // Another user's program holds port 3000 on 127.0.0.1; nothing else listens anywhere.
    deps_.ports.listeners = [](int port) -> base::Result<std::vector<listener>> {
      // Port 3000 has the python3 listener with pid 4321, and every other port is empty. The same
      // pid appears as blog's running process in one status reply below, where the port counts as
      // the connector's own copy.
      if (port == 3000) return std::vector<listener>{{.pid = 4321, .name = "python3", .addr = "127.0.0.1:3000"}};
      return std::vector<listener>{};
    };
    deps_.ports.accepts = [](const std::string&, int) { return false; };
    deps_.ports.processGroup = [](int pid) { return pid; };
    deps_.ports.inCopy = [](int pid, int leader) { return leader != 0 && pid == leader; };
  }
  // The paths the start and restart fixes are built from, so expected fixes can be compared
  // exactly.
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
  cfg_.Apps = {app("blog", "npm start"), app("wiki"), app("todo", "npm start", 3001)};
  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "blog port-in-use", "blog port-listening",
                                                "wiki port-listening", "todo port-listening", "wiki shared-port",
                                                "sharing-owner", "sharing-credential"}));

  EXPECT_EQ(got[0].Status, checkStatus::fail);
  EXPECT_EQ(got[0].Message, "the Zantrobel connector isn't running");
  EXPECT_EQ(got[0].Fix, startFix(p()));
  EXPECT_EQ(got[0].Actor, "person");

  // The port is held by another program: the connector's copy couldn't have it even once it runs.
  EXPECT_EQ(got[1].Status, checkStatus::fail);
  // The connector runs blog's command, so blog is down because the connector is.
  EXPECT_EQ(got[2].Fix,
            "App blog isn't running because the connector, which runs it, isn't. Once the connector runs, it starts "
            "the app (see the daemon finding).");
  EXPECT_EQ(got[2].Actor, "person");
  EXPECT_EQ(got[3].Fix, "Start the app");
  EXPECT_EQ(got[3].Actor, "agent");

  // Without a node reply the credential is still checked, and nothing is said of nodes.
  EXPECT_EQ(got[6].Status, checkStatus::ok);
  EXPECT_EQ(got[7].Status, checkStatus::fail);
  EXPECT_EQ(got[7].Message, tsapi::ErrNoCredentials().message());

  // Without a node there is no tailnet name, and the configured owner asks.
  ASSERT_EQ(probed_.size(), 3u);
  EXPECT_EQ(probed_[0].second, "");
  EXPECT_EQ(probed_[0].first.owner, "me@example.com");
  EXPECT_EQ(probed_[0].first.ownerName, "Me");
}

TEST_F(Doctor, AnEmptyConfigurationOnlyAsksForAnApp) {
  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "apps"})) << "no sharing findings, though an owner is set";
  Check want("apps", "", checkStatus::warn);
  want.Message = "no apps are published";
  want.Fix = "zantrobel publish --port <n> --name \"<App Name>\"";
  want.Actor = "agent";
  EXPECT_EQ(got[1], want);
}

// The handler sleeps 600 ms against a 150 ms certs timeout, so the call fails without the daemon
// being down. The result is the restart fix, no status request, and blog's own fix standing.
TEST_F(Doctor, DaemonThatDoesntAnswerInTime) {
  fakeDaemon d(dir_.path(), [](const controlRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::optional<Json>(Json{{"ok", true}, {"pid", 1}});
  });
  ASSERT_TRUE(d.ok());
  deps_.certsTimeout = std::chrono::milliseconds(150);
  cfg_.Apps = {app("blog", "npm start")};
  auto got = run();
  ASSERT_EQ(ids(got),
            (std::vector<std::string>{"daemon", "blog port-listening", "sharing-owner", "sharing-credential"}))
      << "no port-in-use: neither a status reply nor a daemon that is down";
  EXPECT_EQ(got[0].Status, checkStatus::fail);
  EXPECT_EQ(got[0].Fix, restartFix(p()));
  // The connector is there, so the app's own fix stands.
  EXPECT_EQ(got[1].Fix, "Start the app");
  EXPECT_EQ(d.requests().size(), 1u) << "no \"status\" after a \"certs\" without an answer";
}

// A daemon that answers "certs" with these node statuses and certificate results.
Json certsReply(bool ok, std::vector<Json> apps, Json certs) {
  Json j = {{"ok", ok}, {"pid", 4242}, {"apps", std::move(apps)}, {"certs", std::move(certs)}};
  if (!ok) j["error"] = "the node table is busy";
  return j;
}

// Four apps against three node statuses. "none" has no node, so it gets a failing "node" finding
// and is probed with no host.
TEST_F(Doctor, NodeFindingsFromTheCertsReply) {
  const std::vector<Json> nodes = {
      // Serving, owned by someone the node knows, a key that expires within 30 days, a fine certificate.
      {{"slug", "blog"},
       {"state", "serving"},
       {"dnsName", "blog.tail.ts.net"},
       {"url", "https://blog.tail.ts.net/"},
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
  };
  const Json certs = {{"blog", ""}, {"wiki", "no node"}, {"todo", "still fetching"}};
  // The status reply names blog's process as pid 4321, the listener on port 3000, and carries a
  // shell error for the login-environment finding. Every other request gets the certs reply.
  fakeDaemon d(dir_.path(), [&](const controlRequest& r) {
    if (r.Cmd == "status")
      return std::optional(Json{{"ok", true},
                                {"pid", 4242},
                                {"apps", nodes},
                                {"processes", {{"blog", {{"running", true}, {"pid", 4321}}}}},
                                {"envError", "zsh: no such file"}});
    return std::optional(certsReply(true, nodes, certs));
  });
  ASSERT_TRUE(d.ok());
  cfg_.Apps = {app("blog", "npm start"), app("wiki", "", 3001), app("todo", "", 3002), app("none", "", 3003)};

  auto got = run();
  EXPECT_EQ(ids(got), (std::vector<std::string>{
                          "daemon",
                          "login-environment",
                          "blog port-listening",
                          "blog node-login",
                          "blog key-expiry",
                          "blog certificate",
                          "wiki port-listening",
                          "wiki node-login",
                          "wiki key-expiry",
                          "todo port-listening",
                          "todo node-login",
                          "todo certificate",
                          "none port-listening",
                          "none node",
                          "sharing-owner",
                          "sharing-credential",
                          "blog admin-api",
                          "todo admin-api",
                      }));
  // Exactly two requests: certs with an empty slug, meaning every node, then status.
  auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 2u) << "the doctor asks once for every node, then for the processes";
  EXPECT_EQ(reqs[0].Cmd, "certs");
  EXPECT_EQ(reqs[0].as<certsRequest>()->Slug, "");
  EXPECT_EQ(reqs[1].Cmd, "status");

  EXPECT_EQ(got[0].Status, checkStatus::ok);
  EXPECT_EQ(got[0].Message, "running (pid 4242)");
  EXPECT_EQ(got[0].Fix, "");
  EXPECT_EQ(got[1].Status, checkStatus::warn);
  EXPECT_TRUE(got[1].Message.ends_with(": zsh: no such file")) << got[1].Message;
  // The connector's own copy holds blog's port, so there is no port-in-use; a running connector
  // leaves the port finding to the agent.
  EXPECT_EQ(find(got, "blog", "port-listening")->Actor, "agent");
  EXPECT_EQ(find(got, "blog", "node-login")->Message,
            "logged in as owner@example.com, reachable at https://blog.tail.ts.net/");

  EXPECT_EQ(*find(got, "blog", "key-expiry"),
            keyExpiryCheck("blog", "blog.tail.ts.net", *base::parseRFC3339("2025-03-20T12:00:00Z")));
  EXPECT_EQ(*find(got, "blog", "certificate"), certificateCheck("blog", "blog.tail.ts.net", certState::ready, ""));

  // The doctor makes the missing login link a failure: such a node can't be used at all.
  Check login = *noLinkCheck(p(), nodes[1]);
  login.Status = checkStatus::fail;
  EXPECT_EQ(*find(got, "wiki", "node-login"), login);
  EXPECT_EQ(find(got, "wiki", "key-expiry")->Message,
            "the node's key expires on 28 Feb 2025, and then it needs a browser sign-in");
  EXPECT_EQ(find(got, "todo", "certificate")->Status, checkStatus::warn);
  EXPECT_EQ(find(got, "none", "node")->Status, checkStatus::fail);

  // The probes go to the node's tailnet name as the node's owner.
  ASSERT_EQ(probed_.size(), 4u);
  EXPECT_EQ(probed_[0].second, "blog.tail.ts.net");
  EXPECT_EQ(probed_[0].first.owner, "owner@example.com");
  EXPECT_EQ(probed_[0].first.ownerName, "Me") << "the configured label when the node has no name for its owner";
  EXPECT_EQ(probed_[1].first.ownerName, "Owner");
  EXPECT_EQ(probed_[2].first.owner, "me@example.com") << "the configured owner when the node names none";
  EXPECT_EQ(probed_[3].second, "");
}

// blog's process isn't running, so the python3 listener on 3000 belongs to another program, and
// blog gets a port-in-use finding naming it. With no owner configured, no sharing findings appear.
// The empty node list gives each app a "node" finding.
TEST_F(Doctor, AStatusReplyShowsAnotherProgramOnThePort) {
  fakeDaemon d(dir_.path(), [&](const controlRequest& r) {
    if (r.Cmd == "status") return std::optional(Json{{"ok", true}, {"processes", {{"blog", {{"running", false}}}}}});
    return std::optional(certsReply(true, {}, Json::object()));
  });
  ASSERT_TRUE(d.ok());
  cfg_.Owner = "";
  cfg_.Apps = {app("blog", "npm start"), app("wiki", "", 3001)};
  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "blog port-in-use", "blog port-listening", "blog node",
                                                "wiki port-listening", "wiki node"}));
  EXPECT_EQ(got[1].Status, checkStatus::fail);
  EXPECT_NE(got[1].Message.find("python3"), std::string::npos) << got[1].Message;
}

// Every request gets a refusal carrying blog's node. The daemon finding fails with the daemon's
// own message and the restart fix. Because the daemon isn't down, blog's fix stays the agent's,
// and its host and node findings still come from the refusal.
TEST_F(Doctor, ARefusalStillCarriesItsNodes) {
  const std::vector<Json> nodes = {
      {{"slug", "blog"}, {"state", "serving"}, {"dnsName", "blog.tail.ts.net"}, {"certificate", "failed"}}};
  fakeDaemon d(dir_.path(), [&](const controlRequest&) {
    return std::optional(certsReply(false, nodes, {{"blog", "HTTPS is off"}}));
  });
  ASSERT_TRUE(d.ok());
  cfg_.Owner = "";
  cfg_.Apps = {app("blog", "npm start", 3001)};

  auto got = run();
  ASSERT_EQ(ids(got),
            (std::vector<std::string>{"daemon", "blog port-listening", "blog node-login", "blog certificate"}));
  EXPECT_EQ(got[0].Status, checkStatus::fail);
  EXPECT_EQ(got[0].Message, "the node table is busy");
  EXPECT_EQ(got[0].Fix, restartFix(p()));
  EXPECT_EQ(got[1].Fix, "Start the app") << "the connector isn't down";
  EXPECT_EQ(got[3].Status, checkStatus::fail);
  EXPECT_EQ(probed_[0].second, "blog.tail.ts.net");
}

TEST_F(Doctor, TheUpdateFindingFollowsTheDaemon) {
  // The daemon's release, 1.0.0, started by hand, and update.json with 1.0.1 held.
  updateState st;
  st.Index = R"({"latest":"1.0.1","secure":"1.0.0","reinstallBelow":"1.0.0","serial":7})";
  st.Seen = now_.add(-std::chrono::hours(1));
  st.Since = now_.add(-std::chrono::hours(24 * 30));
  st.Checked = now_.add(-std::chrono::hours(1));
  st.CheckedBy = "1.0.0";
  ASSERT_TRUE(jsonfile::Save(dir_ / "update.json", st.toJSON()));
  // The daemon reports its version and that it isn't updating itself. The resulting update warning
  // goes to the person, and the empty configuration still ends the list with "apps".
  fakeDaemon d(dir_.path(), [](const controlRequest&) {
    return std::optional(Json{{"ok", true}, {"pid", 7}, {"version", "1.0.0"}, {"selfUpdating", false}});
  });
  ASSERT_TRUE(d.ok());
  cfg_.Owner = "";
  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "update", "apps"}));
  EXPECT_EQ(got[1].Status, checkStatus::warn);
  EXPECT_EQ(got[1].Message, "the running connector isn't the installed service, so it doesn't update itself");
  EXPECT_EQ(got[1].Actor, "person");
}

// Three apps on port 4000 give all three pairs, each fix naming the later app's slug.
TEST_F(Doctor, ThreeAppsOnOnePort) {
  cfg_.Owner = "";
  App a = app("a", "", 4000), b = app("b", "", 4000), c = app("c", "", 4000);
  a.Name = "A";
  b.Name = "B";
  c.Name = "C";
  cfg_.Apps = {a, b, c};
  auto got = run();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"daemon", "a port-listening", "b port-listening", "c port-listening",
                                                "b shared-port", "c shared-port", "c shared-port"}));
  EXPECT_EQ(got[4].Message, "A (a) and B (b) are both published on port 4000, so both open whatever listens there");
  EXPECT_EQ(got[4].Fix,
            "Give one a port of its own (zantrobel publish --slug b --port <n>), or unpublish the one you don't need.");
  EXPECT_EQ(got[4].Status, checkStatus::warn);
  EXPECT_EQ(got[4].Actor, "agent");
  EXPECT_EQ(got[5].Message, "A (a) and C (c) are both published on port 4000, so both open whatever listens there");
  EXPECT_EQ(got[6].Message, "B (b) and C (c) are both published on port 4000, so both open whatever listens there");
  EXPECT_EQ(got[6].Fix,
            "Give one a port of its own (zantrobel publish --slug c --port <n>), or unpublish the one you don't need.");
}

// An app without Run leaves every finding untouched. With Run, only the warn and fail
// port-listening findings change, while the ok one and the upstream finding keep the agent's fix.
TEST(ConnectorDownFix, OnlyFailingPortFindingsOfAppsItRuns) {
  auto make = [](std::string id, checkStatus status) {
    return Check(std::move(id), "blog", status, "", "agent's", "agent");
  };
  std::vector<Check> checks = {make("port-listening", checkStatus::ok), make("port-listening", checkStatus::warn),
                               make("port-listening", checkStatus::fail), make("upstream", checkStatus::fail)};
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
