/*
 * Exercises revoke against a fake sharing host and a fake control API that records each call, then
 * checks the guest list built before any sync. The fixture seeds Bob with one phone on two apps
 * and an open notes invite. It seeds Ann with an open review invite claimed by two phones and an
 * unclaimed blog invite. Each test revokes by person, device, invite ID or name, then checks the
 * removed records, canceled invites, tailnet calls and stored state.
 */
#include "connector/sharing/guests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/sharing_testing.hpp"
#include "connector/sharing/fake_host.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The second character of the person ID picks the display name: pB gives Bob, anything else gives
// Ann.
Guest guest(const char* device, const char* person, const char* app, const char* invite) {
  return Guest{.DeviceID = device,
               .Person = person,
               .Name = person[1] == 'B' ? "Bob" : "Ann",
               .App = app,
               .DeviceName = "phone",
               .InviteID = invite};
}
// The invite's To follows the same rule; key becomes its KeyID, empty for none.
Invite invite(const char* id, const char* person, const char* app, inviteState state, const char* key = "") {
  return Invite{
      .ID = id, .To = person[1] == 'B' ? "Bob" : "Ann", .Person = person, .App = app, .State = state, .KeyID = key};
}

class Revoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    d_ = std::make_shared<fakeSharingHost>(dir_ / "config.json", dir_.path(), devOptions{}, *sh);
    seed(*d_->sh, [](sharingState& st) {
      // Bob: phone dB on quiz and blog (through iB1, claimed), an open invite iB2 for notes.
      st.addGuest(guest("dB", "pB", "quiz", "iB1"));
      st.addGuest(guest("dB", "pB", "blog", "iB0"));
      st.addInvite(invite("iB1", "pB", "quiz", inviteState::claimed));
      st.addInvite(invite("iB2", "pB", "notes", inviteState::sent, "kB2"));
      // Ann: a review invite still open, claimed by two devices; one more open invite nobody claimed.
      st.addInvite(invite("iR", "pA", "quiz", inviteState::sent, "kR"));
      st.addGuest(guest("dA1", "pA", "quiz", "iR"));
      st.addGuest(guest("dA2", "pA", "quiz", "iR"));
      st.addInvite(invite("iA9", "pA", "blog", inviteState::sent, "kA9"));
    });
  }
  // The shared_ptr has a no-op deleter because c_ belongs to the fixture, so every call lands in
  // c_.callList().
  apiSource fake() {
    return [this]() -> base::Result<std::shared_ptr<controlAPI>> {
      return std::shared_ptr<controlAPI>(&c_, [](controlAPI*) {});
    };
  }
  // Pulls one string field out of each JSON record, keeping their order.
  std::vector<std::string> ids(const std::vector<base::Json>& recs, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r[key].get<std::string>());
    return out;
  }
  // Reads the stored state afresh, so it sees what the revoke saved; throws when no invite has
  // that ID.
  Invite inv(const char* id) {
    const sharingState st = stateOf(*d_->sh);
    for (const auto& i : st.Invites)
      if (i.ID == id) return i;
    throw std::runtime_error("no invite");
  }

  base::TestDir dir_{"revoke"};
  std::shared_ptr<sharingHost> d_;
  fakeControl c_;
};

// Only the quiz record goes. dB keeps its blog tag and, through the still-open notes invite, its
// notes tag.
TEST_F(Revoke, ByPersonForOneAppKeepsTheOtherAppsTag) {
  auto r = revokeWith(*d_, base::Context::background(), "pB", "quiz", true, fake());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids(r->Removed, "app"), std::vector<std::string>{"quiz"});
  EXPECT_THAT(r->Canceled, IsEmpty());  // iB2 is for notes
  EXPECT_THAT(r->Retagged, ElementsAre("dB"));
  EXPECT_THAT(c_.callList(), ElementsAre("tags dB tag:zantrobel-guest-blog,tag:zantrobel-guest-notes"));
  EXPECT_EQ(inv("iB2").State, inviteState::sent);
  const sharingState st = stateOf(*d_->sh);
  EXPECT_EQ(st.Guests[0].RemovedWhy, "removed by the owner");
  EXPECT_TRUE(st.Guests[1].active());
}

TEST_F(Revoke, ByPersonEverywhereCancelsTheInvitesAndDeletesThePhone) {
  // With no app, iB2 is canceled and both records go. Nothing is left for the phone, so its invite
  // key is deleted and then the device itself, not retagged.
  auto r = revokeWith(*d_, base::Context::background(), "pB", "", true, fake());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids(r->Removed, "app"), (std::vector<std::string>{"quiz", "blog"}));
  EXPECT_EQ(ids(r->Canceled, "id"), std::vector<std::string>{"iB2"});
  EXPECT_FALSE(r->Canceled[0].contains("keyId"));  // deleted, so cleared in the answer
  EXPECT_THAT(r->Deleted, ElementsAre("dB"));
  EXPECT_THAT(c_.callList(), ElementsAre("deletekey kB2", "delete dB"));
  EXPECT_EQ(inv("iB2").State, inviteState::canceled);
  EXPECT_EQ(inv("iB2").KeyID, "");
  EXPECT_THAT(r->Errors, IsEmpty());
}

TEST_F(Revoke, ByDeviceCancelsNoInvite) {
  // A device reference leaves the person empty, so iB2 stays sent although both of Bob's records
  // are removed.
  auto r = revokeWith(*d_, base::Context::background(), "dB", "", false, fake());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Removed.size(), 2u);
  EXPECT_THAT(r->Canceled, IsEmpty());
  EXPECT_EQ(inv("iB2").State, inviteState::sent);
}

TEST_F(Revoke, ByInviteID) {
  // Sent and never claimed: canceled, nobody removed.
  auto open = revokeWith(*d_, base::Context::background(), "iA9", "", false, fake());
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_THAT(open->Removed, IsEmpty());
  // Empty removed and deleted lists appear as null. Ann's two quiz phones are retagged because
  // canceling her blog invite queues her active devices.
  EXPECT_EQ(revokeJSON(*open).dump(), R"({"removed":null,"deletedDevices":null,"retaggedDevices":["dA1","dA2"],)"
                                      R"("canceledInvites":[)" +
                                          open->Canceled[0].dump() + "]}");
  EXPECT_EQ(inv("iA9").State, inviteState::canceled);

  // Claimed: its claimants go, no invite changes.
  auto claimed = revokeWith(*d_, base::Context::background(), "iB1", "", false, fake());
  ASSERT_TRUE(claimed);
  EXPECT_EQ(ids(claimed->Removed, "deviceId"), std::vector<std::string>{"dB"});
  EXPECT_THAT(claimed->Canceled, IsEmpty());

  // A review invite still open and claimed by two devices: both.
  auto review = revokeWith(*d_, base::Context::background(), "iR", "", false, fake());
  ASSERT_TRUE(review);
  EXPECT_EQ(ids(review->Removed, "deviceId"), (std::vector<std::string>{"dA1", "dA2"}));
  EXPECT_EQ(ids(review->Canceled, "id"), std::vector<std::string>{"iR"});
  EXPECT_THAT(review->Deleted, UnorderedElementsAre("dA1", "dA2"));

  // After that revoke, iR's records are removed and the invite is canceled, so the same reference
  // matches nothing.
  auto none = revokeWith(*d_, base::Context::background(), "iR", "", false, fake());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no current guest matches \"iR\"; see `zantrobel guests`");
}

TEST_F(Revoke, APersonWithOnlyAnOpenInvite) {
  // pC is known only through this invite; revoking by person cancels it and removes no record.
  seed(*d_->sh, [](sharingState& st) { st.addInvite(invite("iC", "pC", "quiz", inviteState::sent)); });
  auto r = revokeWith(*d_, base::Context::background(), "pC", "", true, fake());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Removed, IsEmpty());
  EXPECT_EQ(ids(r->Canceled, "id"), std::vector<std::string>{"iC"});
}

TEST_F(Revoke, WithoutAnAPIStillRemovesHere) {
  // Bob, read as a name, resolves to pB. The getter fails, yet both records are still removed
  // here.
  auto r = revokeWith(*d_, base::Context::background(), "Bob", "", false,
                      [] { return base::Result<std::shared_ptr<controlAPI>>(base::fail("no credential stored")); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Removed.size(), 2u);
  EXPECT_THAT(r->Errors,
              ElementsAre("blocked here, but can't change the devices in the tailnet: no credential stored"));
  EXPECT_EQ(inv("iB2").KeyID, "kB2");  // left for the guest sync
  EXPECT_THAT(c_.callList(), IsEmpty());
  EXPECT_FALSE(guestFor(*d_->sh, "dB", "quiz"));
}

// With no sync report, unclaimed is an empty array rather than absent, while taggedDevices and
// lastSync are left out. The claimed invite is not listed.
TEST(GuestList, BeforeAnySync) {
  sharingState st;
  st.addGuest(Guest{.DeviceID = "d1", .Person = "p1", .Name = "Bob", .App = "quiz"});
  st.addInvite(Invite{.ID = "i1", .State = inviteState::claimed});
  st.addInvite(Invite{.ID = "i2", .State = inviteState::sent});
  auto l = buildGuestList(st, nullptr, std::nullopt, base::Time{}, "");
  auto j = guestListJSON(l);
  EXPECT_EQ(j["unclaimed"], base::Json::array());
  EXPECT_EQ(j["guests"].size(), 1u);
  ASSERT_EQ(j["invites"].size(), 1u);
  EXPECT_EQ(j["invites"][0]["id"], "i2");
  EXPECT_FALSE(j.contains("taggedDevices"));
  EXPECT_FALSE(j.contains("lastSync"));
  // An empty state serialises to three empty arrays and nothing else.
  EXPECT_EQ(guestListJSON(buildGuestList(sharingState{}, nullptr, std::nullopt, base::Time{}, "")).dump(),
            R"({"guests":[],"invites":[],"unclaimed":[]})");
}

}  // namespace
}  // namespace connector
