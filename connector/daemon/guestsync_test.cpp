/*
 * The guest sync asks the tailnet control API for its device list and reconciles the daemon's
 * sharing record against it. It removes guests whose devices are gone, expires overdue invites,
 * resets stray tags, deletes spent auth keys and reports guest-tagged devices nobody claimed. Each
 * pass runs through syncOnceWith with a syncSource supplying the control API, the nodes' statuses
 * and the clock, while listingControl scripts the device list and keeps the calls made to it. The
 * tests also cover the pass schedule, refusing lists that can't be trusted, logging each failure
 * once, retiring apps that left the configuration, and ending the requests of removed guests on
 * running nodes.
 */
#include "connector/sharing/guestsync.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/sharing_testing.hpp"
#include "connector/daemon/daemon.hpp"
#include "connector/serving/node.hpp"
#include "connector/sharing/loglines_testing.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "internal/base/testdir.hpp"
#include "internal/tailnet/fake_node.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A control API whose device list the test scripts.
struct listingControl : fakeControl {
  // Set by each test; Devices returns whatever it yields, a failure included, so a pass can be
  // made to see an error or an empty list.
  std::function<base::Result<std::vector<tsapi::Device>>()> list;
  base::Result<std::vector<tsapi::Device>> Devices(const base::Context&) override { return list(); }
};

tsapi::Device device(const char* nodeID, std::vector<std::string> tags = {}) {
  // The name is the node ID plus a tailnet suffix, enough for the sync to tell devices apart.
  return tsapi::Device{.NodeID = nodeID, .Name = std::string(nodeID) + ".tail.ts.net", .Tags = std::move(tags)};
}

// Builds one node's status as the sync reads it. An empty deviceID leaves deviceId out, as for a
// node not yet logged in, and empty tags leave tags out, as for a node not yet converted.
base::Json node(const char* slug, bool shareable, const char* deviceID, std::vector<std::string> tags = {}) {
  base::Json j{{"slug", slug}, {"shareable", shareable}};
  if (*deviceID) j["deviceId"] = deviceID;
  if (!tags.empty()) j["tags"] = tags;
  return j;
}

// Every guest built here gets the invite id i0 and a device name derived from the name, so only
// device, person, app and claim time vary.
Guest guest(const char* device, const char* person, const char* name, const char* app, base::Time claimed) {
  return Guest{.DeviceID = device,
               .Person = person,
               .Name = name,
               .App = app,
               .DeviceName = std::string(name) + "s-phone",
               .InviteID = "i0",
               .ClaimedAt = claimed};
}

// A day before the tests start, so claims and expiries dated with it always precede any pass.
const base::Time kEarlier = base::Time::now().add(-std::chrono::hours(24));

class GuestSync : public ::testing::Test {
 protected:
  // config: the configuration file's text, none for no file.
  void start(std::optional<std::string> config, tailnet::Factory nodes = nullptr) {
    // With no config text, no file is written, so the daemon starts without a configuration and
    // reload is skipped.
    if (config) std::ofstream(dir_ / "config.json") << *config;
    // A fresh folder has no sharing.json, so a pass that changes nothing leaves no file behind.
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    d_ = std::make_shared<daemon>(dir_ / "config.json", dir_.path(), devOptions{}, *sh,
                                  std::make_unique<supervisors>(dir_.path()), std::move(nodes));
    if (config) {
      ASSERT_TRUE(d_->reload());
    }
  }
  void TearDown() override {
    // Shutting the daemon down before the folder goes lets its nodes and supervisors stop first.
    if (d_) d_->shutdown();
  }
  syncSource source(std::vector<base::Json> statuses) {
    // The no-op deleter hands the pass the fixture's own c_ without letting the shared pointer
    // free a member.
    return {.api = [this]() -> base::Result<std::shared_ptr<controlAPI>> {
              return std::shared_ptr<controlAPI>(&c_, [](controlAPI*) {});
            },
            .statuses = [statuses] { return statuses; },
            .now = [] { return base::Time::now(); }};
  }
  std::string pass(std::vector<base::Json> statuses) {
    // Returns the pass's one-line outcome: its summary, or the error that stopped it.
    return syncOnceWith(*d_, base::Context::background(), source(std::move(statuses)));
  }
  std::string syncErr() { return d_->sh->syncError(); }

  // One shareable app, quiz, which the node statuses below pair with the app tag.
  static constexpr const char* kQuiz =
      R"({"owner": "amelie@example.com", "apps": [{"name": "Quiz Night", "slug": "quiz", "port": 1, "shareable": true}]})";
  base::TestDir dir_{"gsync"};
  std::shared_ptr<daemon> d_;
  listingControl c_;
};

// Each wait adds its delay to the fake clock, and each pass takes 100s. The first pass starts at
// 15s, the next at 15+100+180 = 295s, the third at 575s. The fourth wait returns false because
// three starts are recorded, ending the schedule.
TEST(SyncSchedule, FirstAfter15sThen180sAfterEachPassEnds) {
  std::chrono::seconds clock{0};
  std::vector<std::chrono::seconds> starts;
  syncSchedule(
      [&](std::chrono::seconds s) {
        clock += s;
        return starts.size() < 3;
      },
      [&] {
        starts.push_back(clock);
        clock += 100s;  // a long pass
      });
  EXPECT_THAT(starts, ElementsAre(15s, 15s + 100s + 180s, 15s + 2 * (100s + 180s)));
}

// Each case must stop the pass before any change. The expired invite stays sent, the guest whose
// device is in no list stays active, no control call is made and no sharing.json is written. The
// refusal is both returned and kept as the sync error.
TEST_F(GuestSync, RefusesListsItCantTrust) {
  const std::vector<tsapi::Device> other = {device("nPhone")};
  struct Case {
    const char* what;
    std::optional<std::string> config;
    std::vector<base::Json> nodes;
    std::vector<tsapi::Device> devices;
    std::string want;
  } cases[] = {
      {"an empty list",
       kQuiz,
       {node("quiz", true, "nQ", {"tag:zantrobel-app-quiz"})},
       {},
       "the tailnet's device list came back empty; not trusting it"},
      {"a tagged shareable node missing",
       kQuiz,
       {node("quiz", true, "nQ", {"tag:zantrobel-app-quiz"}), node("blog", false, "nB")},
       {device("nB"), device("nPhone")},
       "the tailnet's device list has none of this computer's shareable apps; is the Tailscale API credential for "
       "another tailnet?"},
      {"shareable nodes not converted yet",
       kQuiz,
       {node("quiz", true, "nQ"), node("blog", false, "nB")},
       {device("nQ"), device("nB")},
       "this computer's shareable apps aren't connected yet; the guest sync waits for them"},
      {"no shareable app, its node missing",
       kQuiz,
       {node("blog", false, "nB")},
       other,
       "the tailnet's device list has none of this computer's apps; is the Tailscale API credential for another "
       "tailnet?"},
      {"no shareable app, not logged in",
       kQuiz,
       {node("blog", false, "")},
       other,
       "this computer's apps aren't connected yet; the guest sync waits for them"},
      {"no configuration loaded",
       std::nullopt,
       {},
       other,
       "this computer's apps aren't connected yet; the guest sync waits for them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new daemon, since the configuration differs and the previous record was
    // seeded.
    if (d_) d_->shutdown();
    start(c.config);
    seed(*d_->sh, [](sharingState& st) {
      st.addGuest(guest("dB", "pB", "Bob", "quiz", kEarlier));  // its device is in no list
      st.addInvite(Invite{.ID = "iOld",
                          .To = "Carol",
                          .App = "quiz",
                          .State = inviteState::sent,
                          .Expires = kEarlier,
                          .KeyID = "kOld"});
    });
    // Captures the loop's case by reference; it lives until the pass ends.
    c_.list = [&] { return c.devices; };
    EXPECT_EQ(pass(c.nodes), c.want);
    EXPECT_EQ(syncErr(), c.want);
    const sharingState st = stateOf(*d_->sh);
    EXPECT_TRUE(st.Guests[0].active());
    EXPECT_EQ(st.Invites[0].State, inviteState::sent);
    EXPECT_THAT(c_.callList(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sharing.json"));
  }
}

// An empty app list is a configuration, not a missing one: the pass runs, retires every guest and
// invite, and removes the retired guest's device from the tailnet.
TEST_F(GuestSync, AnEmptyConfigurationIsTrustedAndItsRetiredGuestsLeave) {
  start(R"({"apps": []})");
  seed(*d_->sh, [](sharingState& st) {
    st.addGuest(guest("dB", "pB", "Bob", "quiz", kEarlier));
    st.addInvite(Invite{
        .ID = "iOld", .To = "Carol", .App = "quiz", .State = inviteState::sent, .Expires = kEarlier, .KeyID = "kOld"});
  });
  c_.list = [] { return std::vector<tsapi::Device>{device("nPhone"), device("dB", {"tag:zantrobel-guest-quiz"})}; };
  // Retiring the apps that left the configuration comes first: Bob goes as unpublished, not as
  // gone, and his phone, still tagged, leaves the tailnet.
  EXPECT_EQ(pass({}), "synced with 2 devices: 0 guests removed, 0 invites expired, 0 unclaimed");
  // The summary counts none of these, because retiring went first and left the device sweep
  // nothing to remove.
  const sharingState st = stateOf(*d_->sh);
  EXPECT_EQ(st.Guests[0].RemovedWhy, "the app was unpublished");
  EXPECT_EQ(st.Invites[0].State, inviteState::canceled);
  // The canceled invite's key is deleted along with the retired guest's device.
  EXPECT_THAT(c_.callList(), ElementsAre("delete dB", "deletekey kOld"));
}

// One pass with every kind of change: a listed device is missing, a tag is stray, an invite is
// overdue, a claimed invite's key is spent, and a tagged device has no claim. The tests check the
// saved record, the report and the log lines.
TEST_F(GuestSync, APassRemovesGoneGuestsExpiresInvitesRetagsAndDeletesSpentKeys) {
  start(kQuiz);
  logLines log;
  seed(*d_->sh, [](sharingState& st) {
    st.addGuest(guest("dB", "pB", "Bob", "quiz", kEarlier));
    // A device name with a tab and great length shows the log line turning the tab into a space
    // and cutting the name short with an ellipsis.
    st.Guests.back().DeviceName = "Bob's\tphone, with a name far longer than any log line should carry in full, really";
    st.addGuest(guest("dA", "pA", "Ann", "quiz", kEarlier));
    st.addInvite(Invite{.ID = "iOld",
                        .To = "Carol",
                        .Person = "pC",
                        .App = "quiz",
                        .State = inviteState::sent,
                        .Expires = base::Time::now().add(-std::chrono::hours(2)),
                        .KeyID = "kOld"});
    // Already claimed and far from expiry, yet its key is spent, so the pass deletes it.
    st.addInvite(Invite{.ID = "iBob",
                        .To = "Bob",
                        .Person = "pB",
                        .App = "quiz",
                        .State = inviteState::claimed,
                        .Expires = base::Time::now().add(std::chrono::hours(100)),
                        .KeyID = "kBob"});
  });
  // Ann's phone carries a stray tag; a stranger carries the guest tag with no claim.
  c_.list = [] {
    return std::vector<tsapi::Device>{device("nQ", {"tag:zantrobel-app-quiz"}),
                                      device("dA", {"tag:zantrobel-guest-quiz", "tag:server"}),
                                      device("dX", {"tag:zantrobel-guest-quiz"})};
  };
  const base::Time before = base::Time::now();
  // 3 devices listed. dB is in none, so 1 guest is removed. iOld is two hours overdue, so 1 invite
  // expired. dX is tagged without a claim, so 1 is unclaimed.
  EXPECT_EQ(pass({node("quiz", true, "nQ", {"tag:zantrobel-app-quiz"})}),
            "synced with 3 devices: 1 guests removed, 1 invites expired, 1 unclaimed");

  const sharingState st = stateOf(*d_->sh);
  EXPECT_EQ(st.Guests[0].RemovedWhy, "device deleted from the tailnet");
  EXPECT_TRUE(st.Guests[0].DeviceGone);
  EXPECT_TRUE(st.Guests[1].active());
  EXPECT_EQ(st.Invites[0].State, inviteState::expired);
  EXPECT_EQ(st.Invites[0].KeyID, "");
  EXPECT_EQ(st.Invites[1].KeyID, "");
  // The retag leaves dA with only its guest tag and comes before the key deletions, the overdue
  // invite's key first.
  EXPECT_THAT(c_.callList(), ElementsAre("tags dA tag:zantrobel-guest-quiz", "deletekey kOld", "deletekey kBob"));
  // withSync reads the report under the same view as the record, so the two can't disagree.
  const guestSyncReport report = d_->sh->withSync([](const sharingState&, const guestSyncReport& r) { return r; });
  ASSERT_EQ(report.unclaimed.size(), 1u);
  EXPECT_EQ(report.unclaimed[0].NodeID, "dX");
  ASSERT_TRUE(report.tagged);
  // All three listed devices carry a tag.
  EXPECT_EQ(report.tagged->tailnet, 3);
  // lastSync is stamped during the pass, not before it started.
  EXPECT_FALSE(report.lastSync < before);
  // The change reached the file on disk, not only the record in memory.
  auto saved = loadSharingState(dir_ / "sharing.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Guests[0].RemovedWhy, "device deleted from the tailnet");

  EXPECT_THAT(log.starting("guest sync: "),
              ElementsAre("guest sync: Bob (quiz, Bob's phone, with a name far longer than any log line should carry "
                          "in full, real...) is gone from the tailnet; removed\n",
                          "guest sync: invite iOld for Carol (quiz) expired unused\n"));
}

// The guest is added while the list is being fetched, so the new device is absent from the list.
// Its claim time is later than the request for the list, which spares it.
TEST_F(GuestSync, AGuestWhoClaimedAfterTheListWasAskedForIsSpared) {
  start(kQuiz);
  c_.list = [this] {
    // The claim lands while the list is on its way.
    seed(*d_->sh, [](sharingState& st) { st.addGuest(guest("dNew", "pN", "Nina", "quiz", base::Time::now())); });
    return std::vector<tsapi::Device>{device("nQ", {"tag:zantrobel-app-quiz"})};
  };
  EXPECT_EQ(pass({node("quiz", true, "nQ", {"tag:zantrobel-app-quiz"})}),
            "synced with 1 devices: 0 guests removed, 0 invites expired, 0 unclaimed");
  EXPECT_TRUE(stateOf(*d_->sh).Guests[0].active());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sharing.json"));  // nothing changed: no write
}

// A failure is logged only when it differs from the last one logged, or comes after a pass that
// succeeded. Two identical errors log once, and an empty list logs again after the success
// between. A 401 adds a hint about replacing the token.
TEST_F(GuestSync, AFailureIsLoggedOnceUntilItChangesOrAPassSucceeds) {
  start(kQuiz);
  logLines log;
  const std::vector<base::Json> nodes = {node("quiz", true, "nQ", {"tag:zantrobel-app-quiz"})};
  c_.list = [] { return base::Result<std::vector<tsapi::Device>>(base::fail(fakeControl::refusal(500, "/devices"))); };
  const std::string busy = "tailscale api: POST /devices: 500 Internal Server Error: refused";
  EXPECT_EQ(pass(nodes), busy);
  EXPECT_EQ(pass(nodes), busy);
  c_.list = [] { return std::vector<tsapi::Device>{}; };
  EXPECT_EQ(pass(nodes), "the tailnet's device list came back empty; not trusting it");
  EXPECT_EQ(pass(nodes), "the tailnet's device list came back empty; not trusting it");
  c_.list = [] { return std::vector<tsapi::Device>{device("nQ", {"tag:zantrobel-app-quiz"})}; };
  EXPECT_EQ(pass(nodes), "synced with 1 devices: 0 guests removed, 0 invites expired, 0 unclaimed");
  // A pass that succeeds clears the kept sync error.
  EXPECT_EQ(syncErr(), "");
  c_.list = [] { return std::vector<tsapi::Device>{}; };
  EXPECT_EQ(pass(nodes), "the tailnet's device list came back empty; not trusting it");
  c_.list = [] { return base::Result<std::vector<tsapi::Device>>(base::fail(fakeControl::refusal(401, "/devices"))); };
  const std::string denied =
      "tailscale api: POST /devices: 401 Unauthorized: refused; run `zantrobel auth set` with a new token";
  EXPECT_EQ(pass(nodes), denied);
  EXPECT_EQ(syncErr(), denied);
  EXPECT_THAT(log.starting("guest sync: "),
              ElementsAre("guest sync: " + busy + "\n",
                          "guest sync: the tailnet's device list came back empty; not trusting it\n",
                          "guest sync: the tailnet's device list came back empty; not trusting it\n",
                          "guest sync: " + denied + "\n"));

  // Without a stored credential a daemon simply doesn't share: no error to keep, nothing logged.
  syncSource none = source(nodes);
  // With no stored credential the pass returns the credential error's message but keeps no sync
  // error and logs nothing, so the count stays at four.
  none.api = [] { return base::Result<std::shared_ptr<controlAPI>>(base::fail(tsapi::ErrNoCredentials())); };
  EXPECT_EQ(syncOnceWith(*d_, base::Context::background(), none), tsapi::ErrNoCredentials().message());
  EXPECT_EQ(syncErr(), "");
  EXPECT_EQ(log.starting("guest sync: ").size(), 4u);
}

// retireUnpublished returns whether it changed anything, so a second call with nothing left
// returns false. Only grants and invites for blog, an app absent from the configuration, are
// retired, while quiz's stay. The log line quotes the invitee with its quotes escaped.
TEST_F(GuestSync, RetiringUnpublishedAppsHappensOnce) {
  start(R"({"apps": [{"name": "Quiz Night", "slug": "quiz", "port": 1, "shareable": true}]})");
  logLines log;
  seed(*d_->sh, [](sharingState& st) {
    st.addGuest(guest("dB", "pB", "Bob", "blog", kEarlier));
    st.addGuest(guest("dB", "pB", "Bob", "quiz", kEarlier));
    st.addInvite(Invite{.ID = "iC", .To = "Carol \"C\"", .App = "blog", .State = inviteState::sent});
    st.addInvite(Invite{.ID = "iQ", .To = "Dan", .App = "quiz", .State = inviteState::sent});
  });
  EXPECT_TRUE(retireUnpublished(*d_));
  EXPECT_FALSE(retireUnpublished(*d_));
  const sharingState st = stateOf(*d_->sh);
  EXPECT_EQ(st.Guests[0].RemovedWhy, "the app was unpublished");
  EXPECT_TRUE(st.Guests[1].active());
  EXPECT_EQ(st.Invites[0].State, inviteState::canceled);
  EXPECT_EQ(st.Invites[1].State, inviteState::sent);
  auto saved = loadSharingState(dir_ / "sharing.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Invites[0].State, inviteState::canceled);
  EXPECT_THAT(log.lines(), ElementsAre("[blog] unpublished: invite iC for \"Carol \\\"C\\\"\" canceled\n",
                                       "[blog] unpublished: removed guest Bob (dB)\n"));
}

// With no configuration file, no app can be judged unpublished, so the blog guest stays active.
TEST_F(GuestSync, WithoutAConfigurationFileNothingIsRetired) {
  start(std::nullopt);
  seed(*d_->sh, [](sharingState& st) { st.addGuest(guest("dB", "pB", "Bob", "blog", kEarlier)); });
  EXPECT_FALSE(retireUnpublished(*d_));
  EXPECT_TRUE(stateOf(*d_->sh).Guests[0].active());
}

// cutOffGuests lists removed grants whose device and app have no current grant, even for an app
// without a node. dropRemovedGuests then ends the requests those devices have open on running
// nodes. A device readmitted to the same app keeps its requests.
TEST_F(GuestSync, RemovedGuestsLoseTheirRequestsUnlessReadmitted) {
  start(R"({"apps": [{"name": "Quiz Night", "slug": "quiz", "port": 1, "shareable": true}]})",
        [] { return std::make_unique<tailnet::FakeNode>(); });
  auto n = d_->node("quiz");
  ASSERT_TRUE(n);
  auto removed = [](Guest g) {
    g.RemovedAt = kEarlier;
    return g;
  };
  seed(*d_->sh, [&](sharingState& st) {
    st.addGuest(removed(guest("dBack", "pB", "Bob", "quiz", kEarlier)));
    st.addGuest(guest("dBack", "pB", "Bob", "quiz", kEarlier));  // readmitted on the same phone
    st.addGuest(removed(guest("dGone", "pA", "Ann", "quiz", kEarlier)));
    st.addGuest(removed(guest("dGone", "pA", "Ann", "blog", kEarlier)));  // no node for blog
  });
  const sharingState st = stateOf(*d_->sh);
  EXPECT_THAT(cutOffGuests(st), ElementsAre(st.Guests[2], st.Guests[3]));

  // trackGuest registers an open request from a device and returns a handle that reports when it
  // is ended, plus a function to release it.
  auto [back, endBack] = n->trackGuest(base::Context::background(), "dBack");
  auto [gone, endGone] = n->trackGuest(base::Context::background(), "dGone");
  // Only dGone is cut off on the quiz node, so its request ends while dBack's goes on.
  dropRemovedGuests(*d_);
  EXPECT_FALSE(back.done());
  EXPECT_TRUE(gone.done());
  // Both are released so the node has no requests left open when the fixture shuts it down.
  endBack();
  endGone();
}

}  // namespace
}  // namespace connector
