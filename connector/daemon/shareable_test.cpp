/*
 * Tests makeShareableWith, which turns an app's untagged owner node into a tagged, shareable one.
 * Each test builds a real daemon over a temporary folder whose node factory hands out
 * scriptedNodes. Those nodes take their behaviour from a shared nodeScript, queued per host name,
 * so the quiz app's first node and its replacement can each be scripted. The fake control API
 * records every call, which lets the tests check the order of key minting, device deletion and key
 * deletion. The tests also check what is left behind on disk and in the daemon after success,
 * failure, a timeout or a stop.
 */
#include "connector/sharing/shareable.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/daemon/daemon.hpp"
#include "connector/serving/node.hpp"
#include "connector/sharing/loglines_testing.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "internal/base/testdir.hpp"
#include "internal/tailnet/fake_node.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What one node of an app does once started.
struct profile {
  // With no status, status() falls back to FakeNode's own answer.
  std::optional<tailnet::Status> status;  // none: it never comes up
  bool saveState = false;                 // it writes its login state, as a node that logged in has
  bool failStart = false;
};

// The profiles of the nodes still to start, by host name; the last one of a host repeats, and a
// host without any gets a node that never comes up.
struct nodeScript {
  // mu guards next and started, because nodes start on the daemon's threads while the test reads
  // them.
  std::mutex mu;
  std::map<std::string, std::deque<profile>> next;
  // Options of each node that got past a failStart check, in start order; keyUsedBy indexes this
  // list.
  std::vector<tailnet::Options> started;

  // Reading next[host] creates an empty queue for an unknown host, which then yields the default
  // profile.
  profile take(const std::string& host) {
    std::lock_guard lock(mu);
    auto& q = next[host];
    if (q.empty()) return {};
    profile p = q.front();
    // Only pops while more than one profile remains. For example, with {old, next} the first call
    // returns old, and every call after that returns next.
    if (q.size() > 1) q.pop_front();
    return p;
  }
};

struct scriptedNode : tailnet::FakeNode {
  std::shared_ptr<nodeScript> script;
  profile p;

  base::Status start(const tailnet::Options& o) override {
    // A refused start returns before the options are recorded, so it takes no place in started.
    p = script->take(o.hostname);
    if (p.failStart) return base::fail("the node refused to start");
    {
      std::lock_guard lock(script->mu);
      script->started.push_back(o);
    }
    // Writes the login state file that later tests check to see whether a node's login was cleared
    // or kept.
    if (p.saveState) std::ofstream(o.dir + "/tailscaled.state") << "{}";
    return {};
  }
  base::Result<tailnet::Status> status(const base::Context& ctx) override {
    if (p.status) return *p.status;
    return FakeNode::status(ctx);
  }
};

// Builds a Running status. An untagged self is owned by user u1, whose entry is filled in users; a
// tagged self has no user ID.
tailnet::Status running(const char* id, std::vector<std::string> tags) {
  tailnet::Status st;
  st.backendState = "Running";
  tailnet::SelfStatus self;
  self.id = id;
  self.dnsName = "quiz.tail1.ts.net.";
  self.tags = std::move(tags);
  if (self.tags.empty()) self.userId = "u1";
  self.inNetworkMap = true;
  st.self = self;
  st.users["u1"] = {"amelie@example.com", "Amélie"};
  return st;
}

// The owner's node logs in as nOld and saves login state. The tagged node comes up as nNew without
// any state file. kNeverUp has no status, so it never comes up.
const profile kOwnersNode{running("nOld", {}), true};
const profile kTaggedNode{running("nNew", {"tag:zantrobel-app-quiz"})};
const profile kNeverUp{};

// A control API whose minting can fail.
struct mintingControl : fakeControl {
  std::optional<base::Error> mintErr;
  // A refused mint still records "key" under fakeControl's lock, so the call list shows the
  // attempt.
  base::Result<tsapi::Key> CreateAuthKey(const base::Context& ctx, const tsapi::KeyRequest& req) override {
    if (!mintErr) return fakeControl::CreateAuthKey(ctx, req);
    std::lock_guard lock(mu);
    calls.push_back("key");
    return base::fail(*mintErr);
  }
};

class MakeShareable : public ::testing::Test {
 protected:
  // Publishes quiz (shareable) and blog, quiz's first node and the one after it as given, and
  // waits until the first node's status has been read.
  void start(profile old, profile next = kNeverUp) {
    // Queues the first quiz node and its replacement. The certificate file lets a test check that
    // certificates survive the conversion.
    script_->next["quiz"] = {old, next};
    std::filesystem::create_directories(dir_ / "nodes/quiz/certs");
    std::ofstream(dir_ / "nodes/quiz/certs/quiz.tail1.ts.net.crt") << "cert";
    std::ofstream(dir_ / "config.json") << R"({"owner": "amelie@example.com", "apps": [
        {"name": "Quiz Night", "slug": "quiz", "port": 1, "shareable": true},
        {"name": "Blog", "slug": "blog", "port": 2}]})";
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    // The factory lambda holds its own shared_ptr, so the script lives as long as the daemon's
    // factory does.
    auto script = script_;
    d_ = std::make_shared<daemon>(dir_ / "config.json", dir_.path(), devOptions{}, *sh,
                                  std::make_unique<supervisors>(dir_.path()), [script] {
                                    auto n = std::make_unique<scriptedNode>();
                                    n->script = script;
                                    return n;
                                  });
    ASSERT_TRUE(d_->reload());
    old_ = d_->node("quiz");
    ASSERT_TRUE(old_);
    // A node without status never gets a device ID, so there is nothing to wait for.
    if (!old.status) return;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (old_->deviceID().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(old_->deviceID(), "nOld");
  }
  void TearDown() override {
    if (d_) d_->shutdown();
  }
  conversion how() {
    // Wraps c_ in a shared_ptr with a no-op deleter: the fixture keeps ownership, and every
    // conversion sees the same fake with its recorded calls.
    return {.api = [this]() -> base::Result<std::shared_ptr<controlAPI>> {
              return std::shared_ptr<controlAPI>(&c_, [](controlAPI*) {});
            },
            .clearState = clearNodeState,
            .settleWait = 1s,
            .tagWait = 1s,
            .look = 20ms};
  }
  base::Result<std::string> convert(const std::string& slug = "quiz") {
    return makeShareableWith(*d_, d_->stopping(), slug, how());
  }
  // A success is turned into a "no error: " string, so a test that expects an error message shows
  // what came back instead.
  std::string failure(const base::Result<std::string>& r) { return r ? "no error: " + *r : r.error().message(); }
  std::string keyUsedBy(size_t start) {
    std::lock_guard lock(script_->mu);
    // An index past the recorded starts yields "<not started>" rather than throwing.
    return start < script_->started.size() ? script_->started[start].authKey : "<not started>";
  }

  base::TestDir dir_{"shareable"};
  std::shared_ptr<nodeScript> script_ = std::make_shared<nodeScript>();
  std::shared_ptr<daemon> d_;
  std::shared_ptr<appNode> old_;
  mintingControl c_;
};

TEST_F(MakeShareable, ConvertsTheOwnersNodeKeepingItsCertificates) {
  start(kOwnersNode, kTaggedNode);
  logLines log;
  auto r = convert();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Quiz Night runs as a shareable app node (tag:zantrobel-app-quiz) at https://quiz.tail1.ts.net/");
  // The key is minted before the old device is deleted, and the fresh key is not deleted
  // afterwards.
  EXPECT_THAT(c_.callList(), ElementsAre("key", "delete nOld"));
  ASSERT_EQ(c_.keyRequests.size(), 1u);
  EXPECT_THAT(c_.keyRequests[0].Tags, ElementsAre("tag:zantrobel-app-quiz"));
  EXPECT_TRUE(c_.keyRequests[0].Preauthorized);
  EXPECT_FALSE(c_.keyRequests[0].Reusable);
  EXPECT_EQ(c_.keyRequests[0].Description, "zantrobel app quiz");
  EXPECT_EQ(keyUsedBy(2), "tskey-auth-k1");  // blog, the old quiz node, then the new one
  auto now = d_->node("quiz");
  ASSERT_TRUE(now);
  EXPECT_NE(now, old_);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "nodes/quiz/certs/quiz.tail1.ts.net.crt"));
  // The tagged profile writes no state file, so its absence shows the old node's login state was
  // cleared.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nodes/quiz/tailscaled.state"));
  EXPECT_THAT(log.starting("[quiz] deleted"),
              ElementsAre("[quiz] deleted the untagged node nOld to make it shareable\n"));

  // A second conversion finds the node already tagged and makes no tailnet call at all.
  auto again = convert();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "Quiz Night is already a shareable app node (tag:zantrobel-app-quiz)");
  EXPECT_EQ(c_.callList().size(), 2u);  // no tailnet call
}

TEST_F(MakeShareable, AnOldDeviceAlreadyGoneOrNeverLoggedInDoesntStopIt) {
  start(kOwnersNode, kTaggedNode);
  // A 404 on deletion counts as the device already being gone.
  c_.failDevice.emplace("nOld", fakeControl::refusal(404, "/api/v2/device/nOld"));
  auto r = convert();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(c_.callList(), ElementsAre("key", "delete nOld"));

  // A node that never logged in has no device to delete.
  TearDown();
  c_.calls.clear();
  start(kNeverUp, kTaggedNode);
  logLines log;
  auto fresh = convert();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_THAT(c_.callList(), ElementsAre("key"));
  EXPECT_THAT(log.starting("[quiz] deleted"), IsEmpty());
}

// The cases run one after another against one daemon, and each must leave the node, its Running
// state and its state file untouched for the next.
TEST_F(MakeShareable, FailuresBeforeTheDeletionChangeNothing) {
  start(kOwnersNode);
  struct Case {
    const char* what;
    std::function<void(conversion&)> arrange;
    std::string slug, want;
    std::vector<std::string> calls;
  } cases[] = {
      {"unknown app", nullptr, "nope", "\"nope\" isn't a shareable app in the config", {}},
      {"not shareable", nullptr, "blog", "\"blog\" isn't a shareable app in the config", {}},
      {"no control API",
       [](conversion& h) {
         h.api = [] { return base::Result<std::shared_ptr<controlAPI>>(base::fail("no credential")); };
       },
       "quiz",
       "no credential",
       {}},
      {"minting refused",
       [this](conversion&) { c_.mintErr = fakeControl::refusal(403, "/api/v2/tailnet/-/keys"); },
       "quiz",
       "couldn't create a tagged key: tailscale api: POST /api/v2/tailnet/-/keys: 403 Forbidden: refused",
       {"key"}},
      {"deletion refused",
       [this](conversion&) {
         c_.mintErr.reset();
         c_.failDevice.emplace("nOld", fakeControl::refusal(500, "/api/v2/device/nOld"));
       },
       "quiz",
       "couldn't remove the old node from the tailnet, nothing changed: tailscale api: POST /api/v2/device/nOld: 500 "
       "Internal Server Error: refused",
       {"key", "delete nOld", "deletekey k1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c_.calls.clear();
    conversion h = how();
    if (c.arrange) c.arrange(h);
    EXPECT_EQ(failure(makeShareableWith(*d_, d_->stopping(), c.slug, h)), c.want);
    EXPECT_EQ(c_.callList(), c.calls);
    EXPECT_EQ(d_->node("quiz"), old_);
    EXPECT_EQ(base::textMember(old_->status().toJSON(), "backend"), "Running");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "nodes/quiz/tailscaled.state"));
  }
}

TEST_F(MakeShareable, AfterTheDeletionEveryFailureDeletesTheNewKey) {
  start(kOwnersNode);
  conversion h = how();
  // The login state goes, but something else in the folder can't be removed.
  h.clearState = [](const std::string& dir) {
    EXPECT_TRUE(clearNodeState(dir));
    return base::Status(base::fail("remove " + dir + "/backend.log: busy"));
  };
  EXPECT_EQ(failure(makeShareableWith(*d_, d_->stopping(), "quiz", h)),
            "remove " + (dir_ / "nodes/quiz") + "/backend.log: busy");
  EXPECT_THAT(c_.callList(), ElementsAre("key", "delete nOld", "deletekey k1"));
  // After the old device is deleted, a failure leaves no node for the app.
  EXPECT_EQ(d_->node("quiz"), nullptr);  // until a reload starts one
  EXPECT_EQ(failure(convert()), "no node is running for \"quiz\"");

  // A node that hasn't logged in yet, then one that can't start.
  script_->next["quiz"] = {kNeverUp, profile{.failStart = true}};
  ASSERT_TRUE(d_->reload());
  ASSERT_TRUE(d_->node("quiz"));
  c_.calls.clear();
  EXPECT_EQ(failure(convert()), "the new node didn't start: the node refused to start");
  // No delete call appears, because a node that never logged in has no device.
  EXPECT_THAT(c_.callList(), ElementsAre("key", "deletekey k1"));
  EXPECT_EQ(d_->node("quiz"), nullptr);
}

TEST_F(MakeShareable, WaitsEndInTime) {
  // The state file says the node logged in before, but with no status it never comes up, so the
  // settle wait runs out before any tailnet call.
  start(profile{.saveState = true});  // logged in before, never comes up again
  EXPECT_EQ(failure(convert()),
            "Quiz Night's node hasn't come up within 1 second, so Zantrobel left it as it is; see `zantrobel status`");
  EXPECT_THAT(c_.callList(), IsEmpty());
}

TEST_F(MakeShareable, APendingTaggedLoginIsWaitedForWithoutASecondKey) {
  start(kOwnersNode, kNeverUp);
  const std::string late = "the tagged node for Quiz Night hasn't come up within 1 second; see `zantrobel status`";
  EXPECT_EQ(failure(convert()), late);
  auto n = d_->node("quiz");
  ASSERT_TRUE(n);  // the new node stays: it may still come up
  EXPECT_TRUE(n->taggedLoginPending());
  // The pending tagged login is waited for again; the call list below shows no second key was
  // minted.
  EXPECT_EQ(failure(convert()), late);
  EXPECT_THAT(c_.callList(), ElementsAre("key", "delete nOld"));
  EXPECT_EQ(d_->node("quiz"), n);
}

TEST_F(MakeShareable, StoppingEndsEitherWaitAtOnceAndFreesTheLock) {
  struct Case {
    const char* what;
    profile old, next;
    std::string want;
  } cases[] = {
      {"settling", profile{.saveState = true}, profile{.saveState = true},
       "the connector stopped before Quiz Night's node came up; once it runs again, run `zantrobel publish --slug "
       "quiz --shareable` again"},
      {"tagged", kOwnersNode, kNeverUp,
       "the connector stopped before Quiz Night's tagged node came up; once it runs again, run `zantrobel publish "
       "--slug quiz --shareable` again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    start(c.old, c.next);
    conversion h = how();
    // Both waits are longer than the test, so only the stop can end them.
    h.settleWait = h.tagWait = 60s;
    h.look = 5s;  // only the stop signal can end a wait in time
    auto done =
        std::async(std::launch::async, [&] { return failure(makeShareableWith(*d_, d_->stopping(), "quiz", h)); });
    // Gives the conversion time to enter its wait before the daemon is stopped.
    std::this_thread::sleep_for(200ms);
    const auto stopped = std::chrono::steady_clock::now();
    d_->shutdown();  // takes the operations lock
    // The conversion has to return within 3 s of the stop, far inside its 60 s wait.
    ASSERT_EQ(done.wait_until(stopped + 3s), std::future_status::ready);
    EXPECT_EQ(done.get(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  }
}

}  // namespace
}  // namespace connector
