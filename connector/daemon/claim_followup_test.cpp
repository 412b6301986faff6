// The daemon's side of a guest's claim, through the front door: the follow-up that deletes the
// spent key runs as a task of the daemon's.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "connector/daemon/frontdoor_daemon_testing.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using namespace frontdoortest;

// A claim's follow-up deletes the spent key on a task of the daemon's, which holds the daemon by
// reference: a shutdown while it waits for the tailnet must wait for it.
struct slowKeyDeletion : fakeControl {
  base::Event entered;
  std::atomic<bool> finished = false;
  base::Status DeleteKey(const base::Context& ctx, const std::string& id) override {
    entered.set();
    ctx.wait();  // the shutdown ends it
    std::this_thread::sleep_for(50ms);
    auto s = fakeControl::DeleteKey(ctx, id);
    finished = true;
    return s;
  }
};

TEST_F(FrontDoorWithDaemon, AShutdownDuringAClaimsFollowUpWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  const base::Time now = base::Time::now();
  seed(*sh_, [&](sharingState& st) {
    st.Invites.push_back(Invite{.ID = "i2",
                                .To = "Sam",
                                .Person = "p2",
                                .App = "notes",
                                .State = inviteState::sent,
                                .Created = now.add(-1h),
                                .Expires = now.add(24h),
                                .KeyID = "kSAM",
                                .KeyHash = hashKey("tskey-auth-sam")});
  });
  const tsapi::Credentials creds{.Type = "token", .Token = "tskey-api-x", .BaseURL = "http://127.0.0.1:1"};
  ASSERT_TRUE(tsapi::SaveCredentials(credentialsPath(dir_ / "conf/config.json"), creds));
  auto api = std::make_shared<slowKeyDeletion>();
  ASSERT_TRUE(d_->clientFor(creds, [&]() -> base::Result<std::shared_ptr<controlAPI>> { return api; }));

  const std::string body = R"({"key":"tskey-auth-sam"})";
  Reply r =
      call(kStranger, head("POST", "/__zantrobel/claim", {"Content-Length: " + std::to_string(body.size())}) + body);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(api->entered.waitFor(5s));
  d_->shutdown();
  EXPECT_TRUE(api->finished);
  EXPECT_EQ(stateOf(*sh_).Invites.back().KeyID, "");  // recorded after the stop, on a daemon still whole
}

}  // namespace
}  // namespace connector
