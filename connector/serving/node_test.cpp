/*
 * Tests for an app node's status: how backend state and serving combine into one state, and the
 * wire JSON of statuses and peers. They also cover login diagnosis timed by an injected clock,
 * whether a tagged login is still pending, and the saved-state helpers that read node IDs and
 * clear a node's folder. The NodeStatus fixture makes factory-less nodes whose clock is the
 * fixture's clock_ and whose log lines collect in log_. Tests feed statuses in through applyStatus
 * and move time by advancing clock_. Tests that need a started node supply a factory that returns
 * a fake node, and close the node at the end.
 */
#include "connector/serving/node.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "connector/serving/node_testing.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/tailnet/fake_node.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A node under a clock of the test's own, with its log lines kept.
class NodeStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines are appended without a lock; most nodes here have no factory and are driven from the
    // test thread.
    base::setLogOutput([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override { base::setLogOutput(nullptr); }

  // Builds an unstarted, factory-less node whose clock reads clock_ through this, so assigning
  // clock_ moves the node's time.
  std::unique_ptr<appNode> make(bool shareable) {
    App a;
    a.Name = "Notes";
    a.Slug = "notes";
    a.Port = 4000;
    a.Shareable = shareable;
    auto n =
        std::make_unique<appNode>(a, dir_.path(), devOptions{}, nullptr, nodeOptions{.now = [this] { return clock_; }});
    return n;
  }
  // Flushes buffered log output, then counts occurrences of s, overlapping ones included.
  size_t count(const std::string& s) const {
    base::flushLog();
    size_t n = 0;
    for (size_t p = log_.find(s); p != std::string::npos; p = log_.find(s, p + 1)) ++n;
    return n;
  }
  // Builds a NeedsLogin status with an optional login link. A login error is carried inside the
  // health message text, which is where the node takes it from.
  static tailnet::Status needsLogin(std::string link = "", std::string loginErr = "") {
    tailnet::Status st;
    st.backendState = "NeedsLogin";
    st.authURL = std::move(link);
    if (!loginErr.empty()) st.health.push_back("You are logged out. The last login error was: " + loginErr);
    return st;
  }

  base::TestDir dir_;
  // The fixed starting time; tests move it forward with add.
  base::Time clock_ = base::parseRFC3339("2026-12-15T10:00:00Z").value();
  std::string log_;
};

TEST_F(NodeStatus, StatesFollowTheBackendAndTheServingLoop) {
  auto n = make(false);
  // Before any status, a new node reads starting with an empty backend and only its always-written
  // members.
  EXPECT_EQ(n->status().toJSON().dump(),
            R"({"name":"Notes","slug":"notes","port":4000,"state":"starting","backend":""})");
  // The backend decides first: a need for login or approval wins even while serving. A Running or
  // Starting backend reads serving only while the loop serves; otherwise it reads running or
  // starting.
  struct Case {
    const char* backend;
    bool serving;
    const char* state;
  } cases[] = {{"NeedsLogin", false, "needs-login"},
               {"NeedsLogin", true, "needs-login"},
               {"NeedsMachineAuth", true, "needs-approval"},
               {"Running", false, "running"},
               {"Running", true, "serving"},
               {"Stopped", false, "stopped"},
               {"Starting", false, "starting"},
               {"Starting", true, "serving"}};
  for (const auto& c : cases) {
    tailnet::Status st;
    st.backendState = c.backend;
    n->applyStatus(st);
    // A failed serve carries its error text; a working serve clears it.
    n->setServing(c.serving, c.serving ? "" : "listen failed");
    EXPECT_EQ(n->status().toJSON()["state"], c.state) << c.backend << " " << c.serving;
  }
  n->setServing(false, "listen failed");
  EXPECT_EQ(n->status().toJSON()["error"], "listen failed");
  n->setServing(true, "");
  EXPECT_FALSE(n->status().toJSON().contains("error"));
}

// The JSON form is the control replies' wire format: every member in its place, the empty ones
// left out.
TEST(NodeStatusJSON, WritesTheMembersInOrderAndLeavesOutTheEmptyOnes) {
  appNodeStatus st;
  st.App = {.Name = "Notes", .Slug = "notes", .Port = 4000, .Shareable = true, .Run = "npm start", .Dir = "/srv/notes"};
  st.State = nodeState::needsLogin;
  st.Backend = tailnet::stateNeedsLogin;
  st.DNSName = "notes.example.ts.net";
  st.URL = "https://notes.example.ts.net/";
  st.AdminURL = "https://notes.example.ts.net:8443/";
  st.LoginURL = "https://login.example/a";
  st.LoginError = "refused";
  st.NoLoginServer = true;
  st.RestartForLogin = true;
  st.Owner = "boss@example.com";
  st.NodeUser = "amelie@example.com";
  st.OwnerName = "Amelie";
  st.Tags = {"tag:a", "tag:b"};
  st.DeviceID = "nSTABLE1";
  // Fractional seconds survive in keyExpiry's text.
  st.KeyExpiry = base::parseRFC3339("2027-06-01T00:00:00.5Z").value();
  st.Error = "listen failed";
  st.Certificate = certState::failed;
  st.CertificateError = "expired";
  EXPECT_EQ(st.toJSON().dump(),
            R"({"name":"Notes","slug":"notes","port":4000,"shareable":true,"run":"npm start","dir":"/srv/notes",)"
            R"("state":"needs-login","backend":"NeedsLogin","dnsName":"notes.example.ts.net",)"
            R"("url":"https://notes.example.ts.net/","adminURL":"https://notes.example.ts.net:8443/",)"
            R"("loginURL":"https://login.example/a","loginError":"refused","noLoginServer":true,)"
            R"("restartForLogin":true,"owner":"boss@example.com","nodeUser":"amelie@example.com",)"
            R"("ownerName":"Amelie","tags":["tag:a","tag:b"],"deviceId":"nSTABLE1",)"
            R"("keyExpiry":"2027-06-01T00:00:00.5Z","error":"listen failed","certificate":"failed",)"
            R"("certificateError":"expired"})");

  // "state" and "backend" are written always, the backend even when empty; nothing else is.
  EXPECT_EQ(appNodeStatus{}.toJSON().dump(), R"({"name":"","slug":"","port":0,"state":"starting","backend":""})");
}

// The states' texts are the wire's, and a reply's text names a state only exactly.
TEST(NodeStatusJSON, StateTextsAndParsing) {
  // Each state maps to exactly one wire text and back; nodeStateOf reads the same text from a
  // reply's "state" member.
  const struct {
    nodeState state;
    std::string_view text;
  } nodes[] = {{nodeState::serving, "serving"},
               {nodeState::needsLogin, "needs-login"},
               {nodeState::needsApproval, "needs-approval"},
               {nodeState::running, "running"},
               {nodeState::stopped, "stopped"},
               {nodeState::starting, "starting"}};
  for (const auto& n : nodes) {
    EXPECT_EQ(nodeStateText(n.state), n.text);
    EXPECT_EQ(parseNodeState(n.text), n.state) << n.text;
    EXPECT_EQ(nodeStateOf(base::Json{{"state", n.text}}), n.state) << n.text;
  }
  // Parsing is exact: other casing, underscores and the backend's own spellings are all refused.
  for (std::string_view unknown : {"", "Serving", "needs_login", "needsLogin", "not running", "Running"})
    EXPECT_EQ(parseNodeState(unknown), std::nullopt) << '"' << unknown << '"';
  // A non-string state, or none at all, gives no state.
  EXPECT_EQ(nodeStateOf(base::Json{{"state", 1}}), std::nullopt);
  EXPECT_EQ(nodeStateOf(base::Json::object()), std::nullopt);

  const struct {
    certState state;
    std::string_view text;
  } certs[] = {{certState::none, ""},
               {certState::fetching, "fetching"},
               {certState::ready, "ready"},
               {certState::failed, "failed"}};
  for (const auto& c : certs) {
    EXPECT_EQ(certStateText(c.state), c.text);
    // certState::none is the empty text, so it round-trips through "".
    EXPECT_EQ(parseCertState(c.text), c.state) << c.text;
  }
  // Unknown texts give no certificate state, even one off by only a trailing space.
  for (std::string_view unknown : {"Ready", "fail", "none", "fetching "})
    EXPECT_EQ(parseCertState(unknown), std::nullopt) << '"' << unknown << '"';
  // A status without a certificate member is one before the first listen.
  EXPECT_EQ(certStateOf(base::Json::object()), certState::none);
  // A certificate member with an unknown text is refused, unlike a missing member.
  EXPECT_EQ(certStateOf(base::Json{{"certificate", "later"}}), std::nullopt);

  // Without a certificate state the member is left out, as before the first listen.
  appNodeStatus st;
  st.State = nodeState::serving;
  EXPECT_FALSE(st.toJSON().contains("certificate"));
  st.Certificate = certState::fetching;
  EXPECT_EQ(st.toJSON()["certificate"], "fetching");
}

// What the trial and the swap count as serving: the node's own state and its backend's, both.
TEST(NodeStatusJSON, ServesLoggedInOnlyServingAndRunning) {
  // Only a serving node with a Running backend counts. A serving node with any other or an empty
  // backend does not, nor does a Running backend that isn't serving.
  struct Case {
    nodeState state;
    std::string_view backend;
    bool want;
  } cases[] = {{nodeState::serving, tailnet::stateRunning, true},
               {nodeState::serving, tailnet::stateNeedsLogin, false},
               {nodeState::serving, "", false},
               {nodeState::running, tailnet::stateRunning, false},
               {nodeState::starting, tailnet::stateRunning, false}};
  for (const auto& c : cases) {
    appNodeStatus st;
    st.State = c.state;
    st.Backend = c.backend;
    EXPECT_EQ(st.servesLoggedIn(), c.want) << nodeStateText(c.state) << " " << c.backend;
  }
}

TEST_F(NodeStatus, ARunningNodeShowsItselfAndItsOwner) {
  auto n = make(false);
  // With an empty configured owner, the owner shown falls back to the node's own user.
  n->setOwner("");
  n->setUnusedKey("k1", clock_);
  EXPECT_TRUE(n->applyStatus(running()));
  n->setServing(true, "");
  base::Json st = n->status().toJSON();
  EXPECT_EQ(st["dnsName"], "notes.example.ts.net");
  EXPECT_EQ(st["url"], "https://notes.example.ts.net/");
  // The admin URL stays absent even while the node reports serving.
  EXPECT_FALSE(st.contains("adminURL"));
  EXPECT_EQ(st["owner"], "amelie@example.com");
  EXPECT_EQ(st["nodeUser"], "amelie@example.com");
  EXPECT_EQ(st["ownerName"], "Amélie");
  EXPECT_EQ(st["deviceId"], "nSTABLE1");
  EXPECT_EQ(st["keyExpiry"], "2027-06-01T00:00:00Z");
  EXPECT_EQ(count("[notes] owner is amelie@example.com"), 1u);
  EXPECT_EQ(count("[notes] node state Running"), 1u);
  // A second identical status adds no second owner line.
  n->applyStatus(running());
  EXPECT_EQ(count("[notes] owner is"), 1u);  // told once

  // A tagged node has no user of its own; the configuration's owner still shows.
  auto t = make(true);
  t->setOwner("boss@example.com");
  t->applyStatus(running({"tag:zantrobel-app-notes"}));
  st = t->status().toJSON();
  EXPECT_EQ(st["owner"], "boss@example.com");
  EXPECT_FALSE(st.contains("nodeUser"));
  EXPECT_EQ(st["tags"], base::Json::array({"tag:zantrobel-app-notes"}));
}

TEST_F(NodeStatus, AMissingLoginLinkIsDiagnosedOncePerStretch) {
  auto n = make(false);
  const std::string err = R"(Get "https://controlplane.example/key": dial tcp: connection refused)";
  // The stretch without a link starts at the first such status; 29 s later nothing is diagnosed
  // yet.
  n->applyStatus(needsLogin("", err));
  clock_ = clock_.add(29s);
  n->applyStatus(needsLogin("", err));
  base::Json st = n->status().toJSON();
  EXPECT_EQ(st["state"], "needs-login");
  EXPECT_FALSE(st.contains("loginError"));
  EXPECT_FALSE(st.contains("noLoginServer"));

  // At 30 s the diagnosis appears with the health message's error and noLoginServer. It is logged
  // once, though the status is applied twice.
  clock_ = clock_.add(1s);
  n->applyStatus(needsLogin("", err));
  n->applyStatus(needsLogin("", err));
  st = n->status().toJSON();
  EXPECT_EQ(st["loginError"], err);
  EXPECT_EQ(st["noLoginServer"], true);
  EXPECT_FALSE(st.contains("restartForLogin"));
  EXPECT_EQ(count("[notes] no login link after 30s: the node can't reach Tailscale's login server: " + err +
                  "; check the network connection, and any VPN or firewall"),
            1u);

  // A link ends the stretch; the banner shows it once, with the link for an app that isn't shared.
  n->applyStatus(needsLogin("http://127.0.0.1:1/login/abc"));
  // The same link twice still shows the banner only once.
  n->applyStatus(needsLogin("http://127.0.0.1:1/login/abc"));
  EXPECT_EQ(
      count(
          "LOGIN NEEDED for \"Notes\": open this link and sign in to your tailnet\n    http://127.0.0.1:1/login/abc\n"),
      1u);
  EXPECT_EQ(n->status().toJSON()["loginURL"], "http://127.0.0.1:1/login/abc");
  // The link clears the earlier login error.
  EXPECT_FALSE(n->status().toJSON().contains("loginError"));

  // A node that had logged in and lost it: the person restarts the connector.
  n->applyStatus(running());
  // After a Running status, a NeedsLogin with no error starts a new stretch; past 30 s it asks for
  // a restart instead.
  n->applyStatus(needsLogin());
  clock_ = clock_.add(31s);
  n->applyStatus(needsLogin());
  EXPECT_EQ(n->status().toJSON()["restartForLogin"], true);
  EXPECT_EQ(count("no login link after 30s: the node lost its login; restart the connector to get a new link"), 1u);
}

TEST_F(NodeStatus, AShareableAppsBannerNamesThePublishCommand) {
  auto n = make(true);
  n->applyStatus(needsLogin("http://127.0.0.1:1/login/x"));
  // A shareable app's banner gives the publish command instead of the link, and the link is kept
  // out of the status.
  EXPECT_EQ(count("LOGIN NEEDED for \"Notes\": run `zantrobel publish --slug notes --shareable`"), 1u);
  EXPECT_FALSE(n->status().toJSON().contains("loginURL"));
}

TEST_F(NodeStatus, TheWatcherFoldsInStatusUntilClosed) {
  App a;
  a.Name = "Notes";
  a.Slug = "notes";
  a.Port = 4000;
  ScriptedNode* scripted = nullptr;
  nodeOptions opts;
  // 5 ms polls let the watcher fold in the running status well within the wait below.
  opts.wait.pollRunning = opts.wait.pollOther = 5ms;
  auto n = std::make_unique<appNode>(
      a, dir_.path(), devOptions{},
      [&]() -> std::unique_ptr<tailnet::Node> {
        auto s = std::make_unique<ScriptedNode>();
        scripted = s.get();
        s->next = running();
        return s;
      },
      std::move(opts));
  ASSERT_TRUE(n->start());
  // Waits up to about a second for the watcher to report running.
  for (int i = 0; i < 500 && n->status().toJSON()["state"] != "running"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(n->status().toJSON()["state"], "running");
  n->close();
  // The poll count is read after close; the 30 ms sleep spans six poll intervals, so any poll
  // after close would show.
  int polls;
  {
    std::lock_guard lock(scripted->mu);
    polls = scripted->polls;
  }
  std::this_thread::sleep_for(30ms);
  std::lock_guard lock(scripted->mu);
  EXPECT_EQ(scripted->polls, polls);  // no poll after close
}

TEST_F(NodeStatus, EveryNodeReportsTheConnectorsAppType) {
  // Copies the options the node starts its tailnet node with into the test's variable.
  struct startedNode : tailnet::FakeNode {
    tailnet::Options* seen;
    base::Status start(const tailnet::Options& o) override {
      *seen = o;
      return {};
    }
  };
  for (bool shareable : {false, true}) {
    App a;
    a.Name = "Notes";
    a.Slug = "notes";
    a.Port = 4000;
    a.Shareable = shareable;
    tailnet::Options seen;
    auto n = std::make_unique<appNode>(a, dir_.path(), devOptions{}, [&]() -> std::unique_ptr<tailnet::Node> {
      auto s = std::make_unique<startedNode>();
      s->seen = &seen;
      return s;
    });
    ASSERT_TRUE(n->start());
    // Apps that are shareable and apps that aren't report the same app name, and the hostname is
    // the slug.
    EXPECT_EQ(seen.app, "zantrobel") << shareable;
    EXPECT_EQ(seen.hostname, "notes");
    n->close();
  }
}

TEST_F(NodeStatus, ATaggedLoginIsPendingUntilItsKeyIsSpentOrOld) {
  // A login is pending only with a key, a tagged login, a key ID and an age under ten minutes;
  // each case after the first drops one of these.
  struct Case {
    const char* what;
    std::string key;
    bool untagged;
    std::string keyID;
    std::chrono::minutes age;
    bool want;
  } cases[] = {
      {"fresh tagged key", "tskey-auth-1", false, "k1", 9min, true},
      {"ten minutes old", "tskey-auth-1", false, "k1", 10min, false},
      {"the owner's untagged key", "tskey-auth-1", true, "k1", 1min, false},
      {"no key ID", "tskey-auth-1", false, "", 1min, false},
      {"no key", "", false, "k1", 1min, false},
  };
  for (const auto& c : cases) {
    auto n = make(true);
    (void)n->start({.secret = c.key, .untagged = c.untagged});  // no tailnet here: it keeps the key and fails
    // The key's time is clock_ less the age, so 9 min is pending and exactly 10 min is not.
    n->setUnusedKey(c.keyID, clock_.add(-std::chrono::duration_cast<std::chrono::nanoseconds>(c.age)));
    EXPECT_EQ(n->taggedLoginPending(), c.want) << c.what;
  }
  auto n = make(true);
  (void)n->start({.secret = "tskey-auth-1"});
  n->setUnusedKey("k1", clock_);
  // A tagged Running status spends the key.
  n->applyStatus(running({"tag:zantrobel-app-notes"}));  // logged in: the key is spent
  EXPECT_FALSE(n->taggedLoginPending());
}

TEST_F(NodeStatus, PeersCarryTagsOrTheirUsersLogin) {
  App a;
  a.Name = "Notes";
  a.Slug = "notes";
  a.Port = 4000;
  auto n = std::make_unique<appNode>(a, dir_.path(), devOptions{}, [&]() -> std::unique_ptr<tailnet::Node> {
    auto s = std::make_unique<ScriptedNode>();
    s->next = running();
    s->next.users["u2"] = {"bob@example.com", "Bob"};
    // The first peer's user is known to running(), the tagged peer's user is added here, and u9 is
    // unknown to both.
    s->next.peers = {{"nPHONE", "pixel.example.ts.net.", "pixel", true, "u1", {}},
                     {"nGUEST", "guest.example.ts.net.", "guest", false, "u2", {"tag:zantrobel-guest-notes"}},
                     {"nGONE", "gone.example.ts.net", "gone", false, "u9", {}}};
    return s;
  });
  // Before start there is no node to ask.
  EXPECT_EQ(n->peers(base::Context::background()).error().message(), "node not started");
  ASSERT_TRUE(n->start());
  auto peers = n->peers(base::Context::background());
  ASSERT_TRUE(peers) << peers.error().message();
  ASSERT_EQ(peers->size(), 3u);
  // The trailing dot of a peer's DNS name is dropped.
  EXPECT_EQ((*peers)[0], (peerInfo{"nPHONE", "pixel.example.ts.net", true, "amelie@example.com", {}}));
  // A tagged peer shows its tags and no login, even though its user is known.
  EXPECT_EQ((*peers)[1], (peerInfo{"nGUEST", "guest.example.ts.net", false, "", {"tag:zantrobel-guest-notes"}}));
  EXPECT_EQ((*peers)[2], (peerInfo{"nGONE", "gone.example.ts.net", false, "", {}}));
  // An empty login and empty tags are left out of the JSON.
  EXPECT_EQ(base::encodeCompact((*peers)[1].toJSON()),
            R"({"id":"nGUEST","name":"guest.example.ts.net","online":false,"tags":["tag:zantrobel-guest-notes"]})");
  EXPECT_EQ(base::encodeCompact((*peers)[0].toJSON()),
            R"({"id":"nPHONE","name":"pixel.example.ts.net","online":true,"login":"amelie@example.com"})");
  peerInfo back;
  // Decoding the JSON gives back an equal peer.
  ASSERT_TRUE(decodePeerInfo((*peers)[1].toJSON(), "peer", back));
  EXPECT_EQ(back, (*peers)[1]);
  n->close();
}

TEST(NodeState, NodeIDsFromTheSavedProfiles) {
  base::TestDir dir;
  // No saved state gives no IDs.
  EXPECT_TRUE(nodeIDs(dir.path(), "notes").empty());
  const std::string folder = nodeDir(dir.path(), "notes");
  ASSERT_EQ(::mkdir((dir / "nodes").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto write = [&](const std::string& text) { std::ofstream(folder + "/tailscaled.state") << text; };
  // The profiles are base64-encoded JSON; each profile with a NodeID adds it, and one without is
  // skipped.
  const std::string profiles = R"({"a":{"ID":"a","NodeID":"nOLD"},"b":{"NodeID":"nNEW"},"c":{}})";
  write(base::encodeCompact(base::Json{{"_profiles", base::base64Encode(profiles)}, {"other", "eA=="}}));
  auto ids = nodeIDs(dir.path(), "notes");
  // Sorted, because the order of the returned IDs isn't what is checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"nNEW", "nOLD"}));
  // Text that isn't JSON, a missing profiles member, a member that isn't base64, or profiles that
  // aren't an object each give no IDs.
  for (const std::string& bad :
       std::vector<std::string>{"not json", "{}", R"({"_profiles": "!!"})",
                                base::encodeCompact(base::Json{{"_profiles", base::base64Encode("[1]")}})}) {
    write(bad);
    EXPECT_TRUE(nodeIDs(dir.path(), "notes").empty()) << bad;
  }
}

TEST(NodeState, ClearingKeepsOnlyTheCertificates) {
  base::TestDir dir;
  auto touch = [](const std::string& p) { std::ofstream(p) << "x"; };
  const std::string withCerts = dir / "a", without = dir / "b";
  for (const auto& d : {withCerts, without}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    touch(d + "/tailscaled.state");
    ASSERT_EQ(::mkdir((d + "/logs").c_str(), 0700), 0);
    touch(d + "/logs/x");
  }
  ASSERT_EQ(::mkdir((withCerts + "/certs").c_str(), 0700), 0);
  touch(withCerts + "/certs/notes.crt");
  // Clearing a folder that holds certs removes everything but the certs folder.
  ASSERT_TRUE(clearNodeState(withCerts));
  struct stat st;
  EXPECT_EQ(::stat((withCerts + "/certs/notes.crt").c_str(), &st), 0);
  EXPECT_NE(::stat((withCerts + "/tailscaled.state").c_str(), &st), 0);
  EXPECT_NE(::stat((withCerts + "/logs").c_str(), &st), 0);
  // Without certs, the folder itself is removed.
  ASSERT_TRUE(clearNodeState(without));
  EXPECT_NE(::stat(without.c_str(), &st), 0);
  // A missing folder counts as cleared.
  EXPECT_TRUE(clearNodeState(dir / "missing"));
}

}  // namespace
}  // namespace connector
