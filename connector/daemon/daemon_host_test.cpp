// The daemon's side of a node's key-expiry duty: the node asks its host, the daemon, which turns
// the owner's key expiry off through the control API.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "connector/daemon/daemon.hpp"
#include "connector/serving/node.hpp"
#include "connector/serving/node_testing.hpp"
#include "connector/sharing/sharing.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/tailnet/fake_node.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A control API whose key-expiry call also notes the time it was given, and can hang until its
// context ends.
struct expiryControl : fakeControl {
  std::atomic<bool> hang{false};
  base::Event entered;
  std::mutex limitMu;
  std::vector<base::Clock::duration> limits;  // each call's time left, as it began

  base::Status DisableKeyExpiry(const base::Context& ctx, const std::string& id) override {
    {
      std::lock_guard lock(limitMu);
      limits.push_back(ctx.deadline() ? *ctx.deadline() - base::Clock::now() : base::Clock::duration::max());
    }
    if (hang) {
      entered.set();
      ctx.wait();
      return base::fail(*ctx.err());
    }
    return fakeControl::DisableKeyExpiry(ctx, id);
  }
};

// The status watcher's key-expiry duty: an app node under a daemon whose configuration names the
// owner and whose control API is the fake. The node's status is scripted and polled every
// millisecond, on a clock of the test's own.
class KeyExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setLogOutput([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
    ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ / "conf"));
    // The owner in other letter case: logins compare without it.
    std::ofstream(dir_ / "conf/config.json") << R"({"owner":"Amelie@Example.com","apps":[]})";
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    d_ = std::make_shared<daemon>(dir_ / "conf/config.json", dir_.path(), devOptions{}, *sh,
                                  std::make_unique<supervisors>(dir_.path()), nullptr);
    ASSERT_TRUE(d_->reload());
    const tsapi::Credentials creds{.Type = "token", .Token = "tskey-api-x", .BaseURL = "http://127.0.0.1:1"};
    ASSERT_TRUE(tsapi::SaveCredentials(credentialsPath(dir_ / "conf/config.json"), creds));
    ASSERT_TRUE(d_->clientFor(creds, [&]() -> base::Result<std::shared_ptr<controlAPI>> { return api_; }));
  }
  void TearDown() override {
    if (n_) n_->close();
    n_.reset();
    if (d_) d_->shutdown();
    base::setLogOutput(nullptr);
  }

  // Starts the app's node (not shareable) with this status; untaggedKey as the daemon sets it
  // when the node's first login is the owner's own key.
  void start(const tailnet::Status& st, bool untaggedKey = false) {
    App a;
    a.Name = "Notes";
    a.Slug = "notes";
    a.Port = 4000;
    nodeOptions parts = d_->nodeParts();
    parts.wait.pollRunning = parts.wait.pollOther = 1ms;
    parts.now = [this] {
      std::lock_guard lock(clockMu_);
      return clock_;
    };
    n_ = std::make_unique<appNode>(
        a, dir_.path(), devOptions{},
        [this, st]() -> std::unique_ptr<tailnet::Node> {
          auto s = std::make_unique<ScriptedNode>();
          s->next = st;
          node_ = s.get();
          return s;
        },
        std::move(parts));
    ASSERT_TRUE(n_->start({.untagged = untaggedKey}));
  }
  void close() {
    n_->close();
    n_.reset();
    node_ = nullptr;
  }
  void script(const tailnet::Status& st) {
    std::lock_guard lock(node_->mu);
    node_->next = st;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(clockMu_);
    clock_ = clock_.add(d);
  }
  int pollCount() {
    std::lock_guard lock(node_->mu);
    return node_->polls;
  }
  // Lets the watcher poll k more times: every poll but the last has been acted on.
  void polls(int k) {
    const int until = pollCount() + k;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pollCount() < until && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(pollCount(), until) << "the watcher stopped polling";
  }
  std::vector<std::string> expiryCalls() {
    std::vector<std::string> out;
    for (const auto& c : api_->callList())
      if (c.starts_with("expiry ")) out.push_back(c);
    return out;
  }
  // Waits until the control API saw k key-expiry calls, and the watcher acted on the last one.
  void waitCalls(size_t k) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (expiryCalls().size() < k && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(expiryCalls().size(), k);
    polls(2);
  }
  size_t count(const std::string& s) {
    base::flushLog();
    std::lock_guard lock(logMu_);
    size_t n = 0;
    for (size_t p = log_.find(s); p != std::string::npos; p = log_.find(s, p + 1)) ++n;
    return n;
  }

  static constexpr const char* kFailed =
      "[notes] couldn't turn off its key expiry (tried again within the hour; until then it expires as after a "
      "browser sign-in): ";

  base::TestDir dir_{"keyexpiry"};
  std::shared_ptr<expiryControl> api_ = std::make_shared<expiryControl>();
  std::shared_ptr<daemon> d_;
  std::unique_ptr<appNode> n_;
  ScriptedNode* node_ = nullptr;
  std::mutex clockMu_;
  base::Time clock_ = base::parseRFC3339("2026-12-15T10:00:00Z").value();
  std::mutex logMu_;
  std::string log_;
};

TEST_F(KeyExpiry, TheOwnersUntaggedNodeHasItsExpiryTurnedOffOnce) {
  start(running());
  ASSERT_NO_FATAL_FAILURE(waitCalls(1));
  EXPECT_THAT(expiryCalls(), ::testing::ElementsAre("expiry nSTABLE1"));
  EXPECT_EQ(count("[notes] key expiry turned off"), 1u);
  {
    std::lock_guard lock(api_->limitMu);
    ASSERT_EQ(api_->limits.size(), 1u);
    EXPECT_LE(api_->limits[0], apiTimeout);
    EXPECT_GT(api_->limits[0], apiTimeout - 5s);
  }
  // Off for the node's life: no later poll asks again, however long it runs.
  ASSERT_NO_FATAL_FAILURE(polls(5));
  advance(3h);
  ASSERT_NO_FATAL_FAILURE(polls(5));
  EXPECT_EQ(expiryCalls().size(), 1u);
  EXPECT_EQ(count("key expiry"), 1u);
}

TEST_F(KeyExpiry, NodesWithNothingToTurnOffNeverCallTheAPI) {
  struct Case {
    const char* what;
    std::function<void(tailnet::Status&)> change;
    bool noCredential = false;
  } cases[] = {
      {"a tagged node", [](tailnet::Status& st) { st.self->tags = {"tag:zantrobel-app-notes"}; }},
      {"no key expiry", [](tailnet::Status& st) { st.self->keyExpiry.reset(); }},
      {"a user who isn't the owner",
       [](tailnet::Status& st) {
         st.users["u1"] = {"bob@example.com", "Bob"};
       }},
      {"a user the node doesn't know", [](tailnet::Status& st) { st.users.clear(); }},
      {"not running", [](tailnet::Status& st) { st.backendState = "Starting"; }},
      {"no control API", [](tailnet::Status&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(api_->mu);
      api_->calls.clear();
    }
    {
      std::lock_guard lock(logMu_);
      log_.clear();
    }
    if (c.noCredential) {
      ASSERT_EQ(::unlink(credentialsPath(dir_ / "conf/config.json").c_str()), 0);
    }
    tailnet::Status st = running();
    c.change(st);
    start(st);
    ASSERT_NO_FATAL_FAILURE(polls(10));
    advance(2h);
    ASSERT_NO_FATAL_FAILURE(polls(10));
    close();
    EXPECT_THAT(expiryCalls(), ::testing::IsEmpty());
    EXPECT_EQ(count("key expiry"), 0u);
  }
}

TEST_F(KeyExpiry, TheOwnersOwnKeyNeedsNoFurtherLook) {
  // A node that logged in with the owner's untagged key is the owner's: its expiry goes off
  // whatever its status says of its user or its key.
  tailnet::Status st = running();
  st.users["u1"] = {"bob@example.com", "Bob"};
  st.self->keyExpiry.reset();
  start(st, true);
  ASSERT_NO_FATAL_FAILURE(waitCalls(1));
  EXPECT_THAT(expiryCalls(), ::testing::ElementsAre("expiry nSTABLE1"));
  EXPECT_EQ(count("[notes] key expiry turned off"), 1u);
}

TEST_F(KeyExpiry, ANodeThatBecomesTheOwnersIsTurnedOffAtTheNextPoll) {
  // Not wanted is no try: nothing waits out the retry interval.
  tailnet::Status tagged = running();
  tagged.self->tags = {"tag:zantrobel-app-notes"};
  start(tagged);
  ASSERT_NO_FATAL_FAILURE(polls(10));
  EXPECT_THAT(expiryCalls(), ::testing::IsEmpty());
  script(running());
  ASSERT_NO_FATAL_FAILURE(waitCalls(1));
  EXPECT_EQ(count("[notes] key expiry turned off"), 1u);
}

TEST_F(KeyExpiry, AFailureIsLoggedAndTriedAgainAfterTheRetryInterval) {
  const base::Error refused = fakeControl::refusal(500, "/api/v2/device/nSTABLE1/key");
  {
    std::lock_guard lock(api_->mu);
    api_->failDevice.emplace("nSTABLE1", refused);
  }
  start(running());
  ASSERT_NO_FATAL_FAILURE(waitCalls(1));
  EXPECT_EQ(count(kFailed + refused.message() + "\n"), 1u);
  EXPECT_EQ(count("key expiry turned off"), 0u);

  // Not again within the hour, however often the node is polled.
  advance(std::chrono::seconds(nodeTimings{}.keyExpiryRetry) - 1s);
  ASSERT_NO_FATAL_FAILURE(polls(10));
  EXPECT_EQ(expiryCalls().size(), 1u);
  // Once it has passed: tried again, failing again.
  advance(1s);
  ASSERT_NO_FATAL_FAILURE(waitCalls(2));
  EXPECT_EQ(count(kFailed), 2u);

  // The hour after, it goes through, and that is the last call.
  {
    std::lock_guard lock(api_->mu);
    api_->failDevice.clear();
  }
  advance(30min);
  ASSERT_NO_FATAL_FAILURE(polls(10));
  EXPECT_EQ(expiryCalls().size(), 2u);
  advance(30min);
  ASSERT_NO_FATAL_FAILURE(waitCalls(3));
  EXPECT_EQ(count("[notes] key expiry turned off"), 1u);
  advance(5h);
  ASSERT_NO_FATAL_FAILURE(polls(10));
  EXPECT_EQ(expiryCalls().size(), 3u);
  EXPECT_EQ(count(kFailed), 2u);
}

TEST_F(KeyExpiry, AControlAPIThatCantBeHadIsAFailureToo) {
  // The owner's key, but no credential to reach the tailnet with: logged, tried again hourly.
  ASSERT_EQ(::unlink(credentialsPath(dir_ / "conf/config.json").c_str()), 0);
  start(running(), true);
  ASSERT_NO_FATAL_FAILURE(polls(10));
  EXPECT_EQ(count(kFailed), 1u);
  advance(1h);
  ASSERT_NO_FATAL_FAILURE(polls(10));
  EXPECT_EQ(count(kFailed), 2u);
  EXPECT_THAT(expiryCalls(), ::testing::IsEmpty());
}

TEST_F(KeyExpiry, ACallCutShortByTheNodesCloseIsNotLogged) {
  api_->hang = true;
  start(running());
  ASSERT_TRUE(api_->entered.waitFor(10s));
  close();
  EXPECT_EQ(count("key expiry"), 0u);
}

// The cache of sharing's control-API client is the daemon's.
TEST(DaemonClient, TheClientIsCachedPerCredential) {
  auto token = [](std::string secret, std::string baseURL = "") {
    return tsapi::Credentials{.Type = "token", .Token = std::move(secret), .BaseURL = std::move(baseURL)};
  };
  base::TestDir dir;
  auto sh = openSharing(dir.path());
  ASSERT_TRUE(sh);
  auto d = std::make_shared<daemon>(dir / "config.json", dir.path(), devOptions{}, *sh,
                                    std::make_unique<supervisors>(dir.path()), nullptr);
  EXPECT_EQ(apiFingerOf(token("secret-one", "http://127.0.0.1:9")),
            "token" + token("secret-one").Fingerprint() + "http://127.0.0.1:9");

  auto first = client(*d, token("secret-one"));
  ASSERT_TRUE(first) << first.error().message();
  auto same = client(*d, token("secret-one"));
  ASSERT_TRUE(same);
  EXPECT_EQ(first->get(), same->get());
  // The tailnet and the OAuth client ID are not part of the key.
  auto otherTailnet = token("secret-one");
  otherTailnet.Tailnet = "example.com";
  EXPECT_EQ(client(*d, otherTailnet)->get(), first->get());

  auto renewed = client(*d, token("secret-two"));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), first->get());
  EXPECT_NE(client(*d, token("secret-two", "http://127.0.0.1:9"))->get(), renewed->get());
  const auto cached = client(*d, token("secret-two", "http://127.0.0.1:9")).value();

  // A credential New refuses leaves the cache alone.
  auto bad = client(*d, token("  "));
  ASSERT_FALSE(bad);
  EXPECT_EQ(client(*d, token("secret-two", "http://127.0.0.1:9"))->get(), cached.get());
}

}  // namespace
}  // namespace connector
