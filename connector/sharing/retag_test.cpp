/*
 * Tests applyDeviceChanges and retag against a fake control API, and against the real admin API
 * client talking to an admin API served in this process. They check the order of calls, how
 * not-found and refused answers are sorted, which outcomes are logged, the order and deduplication
 * of wanted changes, that concurrent retags never overlap, and the properties of a minted app key.
 */
#include "connector/sharing/retag.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "connector/core/sharing_testing.hpp"
#include "connector/sharing/fake_host.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "devnet/admin_api.hpp"
#include "devnet/admin_testing.hpp"
#include "devnet/tailnet_state.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/server.hpp"

namespace connector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One background context, never cancelled, shared by every test.
const base::Context kCtx = base::Context::background();

// The daemon's log lines while it lives.
class LogLines {
 public:
  // Replaces the log output for the object's lifetime. The mutex guards the lines because log
  // output may arrive from other threads.
  LogLines() {
    base::setLogOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      // Drops the first 20 characters of each line, so expectations compare only the message and
      // its trailing newline.
      lines_.emplace_back(l.substr(20));  // after the date and time
    });
  }
  // Resets the output so later logging doesn't call into a destroyed object.
  ~LogLines() { base::setLogOutput(nullptr); }
  std::vector<std::string> lines() {
    // Flushes first so lines still buffered are included.
    base::flushLog();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Six changes cover a 404 on a tag change and on a delete, a 401 on a tag change and a 500 on a
// delete. Every change still makes exactly one call, in order. gone-tag shows up in no result and
// no log line, while gone-del counts as deleted. Only the successes are logged.
TEST(ApplyDeviceChanges, OneCallEachWithTheGoneAndTheRefused) {
  LogLines log;
  fakeControl c;
  c.failDevice.emplace("gone-tag", fakeControl::refusal(404));
  c.failDevice.emplace("gone-del", fakeControl::refusal(404));
  c.failDevice.emplace("auth-tag", fakeControl::refusal(401));
  c.failDevice.emplace("busy-del", fakeControl::refusal(500));
  auto r = applyDeviceChanges(kCtx, c,
                              {{"a", {"tag:zantrobel-guest-blog", "tag:zantrobel-guest-notes"}},
                               {"gone-tag", {"tag:zantrobel-guest-notes"}},
                               {"b", {}},
                               {"gone-del", {}},
                               {"auth-tag", {"tag:zantrobel-guest-notes"}},
                               {"busy-del", {}}});
  // The fake lists calls as "tags <id> <tags joined by commas>" or "delete <id>". Log lines
  // instead join tags with ", ".
  EXPECT_THAT(c.callList(), ElementsAre("tags a tag:zantrobel-guest-blog,tag:zantrobel-guest-notes",
                                        "tags gone-tag tag:zantrobel-guest-notes", "delete b", "delete gone-del",
                                        "tags auth-tag tag:zantrobel-guest-notes", "delete busy-del"));
  EXPECT_THAT(r.Retagged, ElementsAre("a"));
  EXPECT_THAT(r.Deleted, ElementsAre("b", "gone-del"));
  // Only the 401 failure gains the re-authentication hint; the 500 failure carries just the
  // refusal.
  EXPECT_THAT(r.Failures,
              ElementsAre("tagging device auth-tag tag:zantrobel-guest-notes failed (retried every few minutes): "
                          "tailscale api: POST /api/v2/x: 401 Unauthorized: refused; run `zantrobel auth set` with a "
                          "new token",
                          "deleting device busy-del from the tailnet failed (retried every few minutes): tailscale "
                          "api: POST /api/v2/x: 500 Internal Server Error: refused"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("guest device a now tagged tag:zantrobel-guest-blog, tag:zantrobel-guest-notes\n",
                  "deleted guest device b from the tailnet\n", "deleted guest device gone-del from the tailnet\n"));
}

// Builds a guest of the given device and app, with the same person and invite each time.
Guest guest(const char* device, const char* app) {
  return Guest{.DeviceID = device, .Person = "p1", .Name = "Sam", .App = app, .InviteID = "i1"};
}

class Retag : public ::testing::Test {
 protected:
  // Each test gets a fresh directory holding the sharing store and a fake host over it. A failed
  // ASSERT here stops the test before its body runs.
  void SetUp() override {
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    d_ = std::make_shared<fakeSharingHost>(dir_ / "config.json", dir_.path(), devOptions{}, *sh);
  }
  base::TestDir dir_;
  std::shared_ptr<sharingHost> d_;
};

// The record gives d1 two apps and d2 one. Asked for d3, d2, d1, d2, retag makes the calls in
// ascending device order. d2 is handled once despite being asked twice, d1's tags come sorted
// (blog before notes), and d3, with no guests, is deleted.
TEST_F(Retag, WantedTagsInAscendingOrder) {
  seed(*d_->sh, [](sharingState& st) {
    st.addGuest(guest("d2", "notes"));
    st.addGuest(guest("d1", "blog"));
    st.addGuest(guest("d1", "notes"));
  });
  fakeControl c;
  auto r = retag(*d_, kCtx, c, {"d3", "d2", "d1", "d2"});
  EXPECT_THAT(c.callList(), ElementsAre("tags d1 tag:zantrobel-guest-blog,tag:zantrobel-guest-notes",
                                        "tags d2 tag:zantrobel-guest-notes", "delete d3"));
  EXPECT_THAT(r.Retagged, ElementsAre("d1", "d2"));
  EXPECT_THAT(r.Deleted, ElementsAre("d3"));
  EXPECT_THAT(r.Failures, IsEmpty());
}

// The second of two retags waits for the first, and reads the record when its turn comes.
TEST_F(Retag, TwoRetagsRunOneAfterTheOther) {
  seed(*d_->sh, [](sharingState& st) { st.addGuest(guest("d1", "notes")); });
  fakeControl c;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // inCall counts device calls in progress and most keeps the highest count seen. seen makes only
  // the first call block.
  std::atomic<int> inCall{0}, most{0}, seen{0};
  c.onDeviceCall = [&](const std::string&) {
    most = std::max(most.load(), ++inCall);
    // The first call signals entered, then holds until release, keeping thread a inside its tag
    // pass.
    if (seen++ == 0) {
      entered.set_value();
      released.wait();
    }
    --inCall;
  };
  retagResult first, second;
  std::thread a([&] { first = retag(*d_, kCtx, c, {"d1"}); });
  // Waiting for entered guarantees a is inside its call before b starts.
  entered.get_future().wait();
  std::thread b([&] { second = retag(*d_, kCtx, c, {"d1"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The assertion relies on the fake listing a call only once its hook returns.
  EXPECT_EQ(c.callList().size(), 0u);  // the first is inside its call, the second waits for the tag lock
  // The change the second retag is for, made while the first runs.
  seed(*d_->sh, [](sharingState& st) { st.Guests[0].RemovedAt = base::Time::now(); });
  release.set_value();
  a.join();
  b.join();
  // A peak of 1 shows the two retags' calls never overlapped.
  EXPECT_EQ(most.load(), 1);
  EXPECT_THAT(c.callList(), ElementsAre("tags d1 tag:zantrobel-guest-notes", "delete d1"));
  EXPECT_THAT(first.Retagged, ElementsAre("d1"));
  EXPECT_THAT(second.Deleted, ElementsAre("d1"));
}

// The real admin API client against loopctl's admin API in this process.
class AgainstLoopctl : public ::testing::Test {
 protected:
  // Starts the in-process admin API, creates an API token and saves credentials pointing at its
  // base URL next to the config. It then builds the same fake host as Retag, so the host's real
  // API client talks to that service.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(net_.start(dir_ / "loopctl"));
    state_ = net_.state.get();
    admin_ = net_.admin.get();

    auto tok = state_->addAPIToken("amelie@example.com", "");
    ASSERT_TRUE(tok);
    tsapi::Credentials creds{.Type = "token", .Token = tok->secret, .BaseURL = net_.baseURL()};
    ASSERT_TRUE(tsapi::SaveCredentials(credentialsPath(dir_ / "config.json"), creds));
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    d_ = std::make_shared<fakeSharingHost>(dir_ / "config.json", dir_.path(), devOptions{}, *sh);
  }
  // Adds a tagged device without a user and returns its node ID. On failure it records a non-fatal
  // failure and returns an empty ID.
  std::string phone(const char* host, std::vector<std::string> tags) {
    auto dev = state_->addDevice({.hostname = host, .userLogin = "", .tags = std::move(tags)});
    EXPECT_TRUE(dev) << dev.error().message();
    return dev ? dev->nodeId : "";
  }

  base::TestDir dir_{"sharing-loopctl"};
  devnet::ServedAdminAPI net_;
  devnet::TailnetState* state_ = nullptr;
  devnet::AdminAPI* admin_ = nullptr;
  std::shared_ptr<sharingHost> d_;
};

// mintAppKey must produce a single-use, pre-authorised key carrying only the app tag, living ten
// minutes, with a description naming the app.
TEST_F(AgainstLoopctl, KeysAndDeviceChanges) {
  auto key = mintAppKey(*d_, base::Context::background(), "notes");
  ASSERT_TRUE(key) << key.error().message();
  auto stored = state_->key(key->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tags, std::vector<std::string>{"tag:zantrobel-app-notes"});
  EXPECT_FALSE(stored->reusable);
  EXPECT_TRUE(stored->preauthorized);
  EXPECT_EQ(stored->expires - stored->created, std::chrono::minutes(10));
  EXPECT_EQ(stored->description, "zantrobel app notes");

  const std::string keep = phone("keep", {"tag:zantrobel-guest-notes", "tag:mine"});
  const std::string drop = phone("drop", {"tag:zantrobel-guest-notes"});
  auto c = api(*d_).value();
  // nMissing1 doesn't exist, so its tag change is skipped silently, while nMissing2 counts as
  // deleted. keep's tag set is replaced whole, which drops tag:mine.
  auto r = applyDeviceChanges(kCtx, *c,
                              {{keep, {"tag:zantrobel-guest-blog", "tag:zantrobel-guest-notes"}},
                               {"nMissing1", {"tag:zantrobel-guest-notes"}},
                               {drop, {}},
                               {"nMissing2", {}}});
  EXPECT_THAT(r.Failures, IsEmpty());
  EXPECT_THAT(r.Retagged, ElementsAre(keep));
  EXPECT_THAT(r.Deleted, ElementsAre(drop, "nMissing2"));
  EXPECT_EQ(state_->device(keep)->tags,
            (std::vector<std::string>{"tag:zantrobel-guest-blog", "tag:zantrobel-guest-notes"}));
  EXPECT_FALSE(state_->device(drop));

  // A refused credential gets the hint.
  devnet::Request fault{
      .method = "POST",
      .path = "/loopctl/faults",
      .body = R"({"path":"/api/v2/device/)" + keep + R"(/tags","status":401,"body":{"message":"token expired"}})"};
  ASSERT_EQ(admin_->handle(fault).status, 200);
  auto refused = applyDeviceChanges(kCtx, *c, {{keep, {"tag:zantrobel-guest-notes"}}});
  ASSERT_EQ(refused.Failures.size(), 1u);
  EXPECT_THAT(refused.Failures[0],
              HasSubstr("401 Unauthorized: token expired; run `zantrobel auth set` with a new token"));
}

}  // namespace
}  // namespace connector
