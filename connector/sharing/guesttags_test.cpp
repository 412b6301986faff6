/*
 * Tests the guest-tag logic on small sharing states built by hand: the tags a device should carry,
 * the prefix filter, a person's other devices, the per-device change list, retiring unpublished
 * apps, and reconciliation against a device list. The helpers fix every time, so each claim and
 * expiry is compared with the one moment kNow. They also derive names from their arguments, which
 * is where expected strings such as "name-p1 (notes, gone-phone)" and "iPast for to-p8 (notes)"
 * come from.
 */
#include "connector/sharing/guesttags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace connector {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every fixed time in these tests comes from an RFC 3339 literal through this.
base::Time at(const char* text) { return base::parseRFC3339(text).value(); }
const base::Time kNow = at("2026-03-01T12:00:00Z");

// Name is "name-" plus the person, DeviceName the device plus "-phone", InviteID "i-" plus the
// app. For example, guest("gone", "p1", "notes") is shown by reconcile as "name-p1 (notes,
// gone-phone)". With removed, the record gets a RemovedAt a month before kNow and an owner's
// reason, which makes it inactive.
Guest guest(const char* device, const char* person, const char* app, bool removed = false) {
  Guest g{.DeviceID = device,
          .Person = person,
          .Name = std::string("name-") + person,
          .App = app,
          .DeviceName = std::string(device) + "-phone",
          .InviteID = "i-" + std::string(app),
          .ClaimedAt = at("2026-01-01T00:00:00Z")};
  if (removed) {
    g.RemovedAt = at("2026-02-01T00:00:00Z");
    g.RemovedWhy = "removed by the owner";
  }
  return g;
}

// The invite is created and expires well before kNow, so reconcile treats it as more than an hour
// past expiry unless a test moves Expires. To is "to-" plus the person.
Invite sent(const char* id, const char* person, const char* app, std::vector<std::string> devices = {}) {
  return Invite{.ID = id,
                .To = std::string("to-") + person,
                .Person = person,
                .App = app,
                .State = inviteState::sent,
                .Created = at("2026-02-20T00:00:00Z"),
                .Expires = at("2026-02-27T00:00:00Z"),
                .Devices = std::move(devices)};
}

// ID gets an "id-" prefix that NodeID lacks. Results that list "here" or "extra" therefore show
// that reconcile reports node IDs.
tsapi::Device device(const char* nodeID, std::vector<std::string> tags) {
  return tsapi::Device{.ID = std::string("id-") + nodeID, .NodeID = nodeID, .Tags = std::move(tags)};
}

// Each case builds a fresh state. A sent invite of the same person adds its app only while that
// person has an active record on the device. A removed record for that app blocks the invite's tag
// unless the invite lists the device. An app reached twice appears once.
TEST(GuestTags, WantedTagsOfADevice) {
  struct Case {
    std::string name;
    std::vector<Guest> guests;
    std::vector<Invite> invites;
    std::string device;
    std::vector<std::string> want;
  } cases[] = {
      {"an active record and a pending invite of the person: both, sorted",
       {guest("d1", "p1", "notes")},
       {sent("i1", "p1", "blog")},
       "d1",
       {"tag:zantrobel-guest-blog", "tag:zantrobel-guest-notes"}},
      {"revoked from blog earlier, a new invite that doesn't list the device",
       {guest("d1", "p1", "blog", true), guest("d1", "p1", "notes")},
       {sent("i1", "p1", "blog")},
       "d1",
       {"tag:zantrobel-guest-notes"}},
      {"revoked from blog earlier, a new invite that lists it",
       {guest("d1", "p1", "blog", true), guest("d1", "p1", "notes")},
       {sent("i1", "p1", "blog", {"d1"})},
       "d1",
       {"tag:zantrobel-guest-blog", "tag:zantrobel-guest-notes"}},
      {"only removed records: nothing, even with a pending invite",
       {guest("d1", "p1", "notes", true)},
       {sent("i1", "p1", "blog", {"d1"})},
       "d1",
       {}},
      {"another person's invite gives nothing",
       {guest("d1", "p1", "notes")},
       {sent("i1", "p2", "blog")},
       "d1",
       {"tag:zantrobel-guest-notes"}},
      {"an invite that is no longer sent gives nothing",
       {guest("d1", "p1", "notes")},
       {[] {
         auto i = sent("i1", "p1", "blog");
         i.State = inviteState::expired;
         return i;
       }()},
       "d1",
       {"tag:zantrobel-guest-notes"}},
      {"the same app twice appears once",
       {guest("d1", "p1", "notes")},
       {sent("i1", "p1", "notes")},
       "d1",
       {"tag:zantrobel-guest-notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharingState st;
    for (const auto& g : c.guests) st.addGuest(g);
    for (const auto& i : c.invites) st.addInvite(i);
    // Whole sorted vectors are compared, so both order and duplicates count.
    EXPECT_EQ(guestTags(st, c.device), c.want);
  }
}

TEST(GuestTags, TagsOfOtherDevicesAndChanges) {
  // The prefix match is case-sensitive, so "Tag:..." is dropped along with the unrelated tag. The
  // duplicate b is kept, and the output is sorted.
  EXPECT_THAT(guestTagsOf({"tag:zantrobel-guest-b", "tag:other", "Tag:zantrobel-guest-x", "tag:zantrobel-guest-a",
                           "tag:zantrobel-guest-b"}),
              ElementsAre("tag:zantrobel-guest-a", "tag:zantrobel-guest-b", "tag:zantrobel-guest-b"));

  // p1 holds notes on d1, blog on d2 and d3, shop on d2, and only a removed shop record on d4.
  // p2's d9 must never show up for p1.
  sharingState st;
  st.addGuest(guest("d1", "p1", "notes"));
  st.addGuest(guest("d2", "p1", "blog"));
  st.addGuest(guest("d3", "p1", "blog"));
  st.addGuest(guest("d3", "p1", "notes"));
  st.addGuest(guest("d4", "p1", "shop", true));
  st.addGuest(guest("d2", "p1", "shop"));
  st.addGuest(guest("d9", "p2", "blog"));
  // For notes, d2 qualifies because it has blog and shop but no notes. d3 already has notes, d4
  // has only a removed record, and d1 is the notes device itself. For blog, only d1 lacks it.
  EXPECT_THAT(otherDevicesOf(st, "p1", "notes"), ElementsAre("d2"));
  EXPECT_THAT(otherDevicesOf(st, "p1", "blog"), ElementsAre("d1"));

  // d4 is asked for twice but yields one change, and changes come in ID order. d4 has only a
  // removed record, so its tag set is empty and remove() says it leaves the tailnet.
  auto changes = changesFor(st, {"d4", "d1", "d4"});
  EXPECT_THAT(changes, ElementsAre(deviceChange{"d1", {"tag:zantrobel-guest-notes"}}, deviceChange{"d4", {}}));
  EXPECT_TRUE(changes[1].remove());
}

// With every app still configured nothing may change, checked against a full copy. With only
// notes, the active blog record is stamped with kNow and the unpublish reason, while the already
// removed d3 keeps its old stamp. Blog's sent invite i1 is canceled, and notes' invite i2 stays
// sent.
TEST(GuestTags, RetireUnpublished) {
  sharingState st;
  st.addGuest(guest("d1", "p1", "notes"));
  st.addGuest(guest("d2", "p2", "blog"));
  st.addGuest(guest("d3", "p3", "blog", true));
  st.addInvite(sent("i1", "p4", "blog"));
  st.addInvite(sent("i2", "p5", "notes"));
  const sharingState before = st;

  EXPECT_FALSE(retireUnpublished(st, {"blog", "notes"}, kNow).any());
  EXPECT_EQ(st, before);

  auto r = retireUnpublished(st, {"notes"}, kNow);
  ASSERT_EQ(r.Removed.size(), 1u);
  EXPECT_EQ(r.Removed[0].DeviceID, "d2");
  EXPECT_EQ(r.Removed[0].RemovedAt, kNow);
  EXPECT_EQ(r.Removed[0].RemovedWhy, "the app was unpublished");
  // The returned record is a copy of the stored one after the change, not before.
  EXPECT_EQ(st.Guests[1], r.Removed[0]);
  EXPECT_EQ(st.Guests[2], before.Guests[2]);  // already removed: as it was
  ASSERT_EQ(r.Canceled.size(), 1u);
  EXPECT_EQ(r.Canceled[0].ID, "i1");
  EXPECT_EQ(st.Invites[0].State, inviteState::canceled);
  EXPECT_EQ(st.Invites[1].State, inviteState::sent);
}

// Only "here" is listed, and notes is the only checked app. Record 0 is removed. Record 1, claimed
// after the list was taken, stays. Record 2's app is unchecked, so it stays. Record 3 is only
// marked gone. Record 5, claimed exactly at the list's time, counts as one the list should show.
TEST(Reconcile, RecordsFollowTheDeviceList) {
  sharingState st;
  st.addGuest(guest("gone", "p1", "notes"));  // 0: active, missing, checked app
  st.addGuest(guest("late", "p2", "notes"));  // 1: claimed a second after the list
  st.Guests[1].ClaimedAt = kNow.add(std::chrono::seconds(1));
  st.addGuest(guest("elsewhere", "p3", "blog"));   // 2: missing, but blog isn't checked
  st.addGuest(guest("old", "p4", "notes", true));  // 3: removed and missing
  st.addGuest(guest("here", "p5", "notes"));       // 4: present
  st.addGuest(guest("now", "p6", "notes"));        // 5: claimed exactly at the list's time, missing
  st.Guests[5].ClaimedAt = kNow;

  Invite exact = sent("iExact", "p7", "notes");
  exact.Expires = kNow.add(-std::chrono::hours(1));
  Invite past = sent("iPast", "p8", "notes");
  // One nanosecond beyond an hour past expiry: the hour boundary is strict, so only this invite
  // expires.
  past.Expires = kNow.add(-std::chrono::hours(1) - std::chrono::nanoseconds(1));
  st.addInvite(exact);
  st.addInvite(past);

  auto res = reconcile(st, {device("here", {"tag:zantrobel-guest-notes"})}, {"notes"}, kNow);
  // Removed entries come in record order, formatted as name, app and device name.
  EXPECT_THAT(res.Removed, ElementsAre("name-p1 (notes, gone-phone)", "name-p6 (notes, now-phone)"));
  EXPECT_THAT(res.Expired, ElementsAre("iPast for to-p8 (notes)"));
  EXPECT_TRUE(res.changed());
  // The only listed device already carries exactly the tag its record wants.
  EXPECT_THAT(res.Devices, IsEmpty());

  EXPECT_EQ(st.Guests[0].RemovedAt, kNow);
  EXPECT_EQ(st.Guests[0].RemovedWhy, "device deleted from the tailnet");
  EXPECT_TRUE(st.Guests[0].DeviceGone);
  EXPECT_TRUE(st.Guests[1].active());
  EXPECT_FALSE(st.Guests[1].DeviceGone);
  EXPECT_TRUE(st.Guests[2].active());
  EXPECT_TRUE(st.Guests[3].DeviceGone);
  EXPECT_EQ(st.Guests[3].RemovedWhy, "removed by the owner");
  EXPECT_TRUE(st.Guests[4].active());
  EXPECT_EQ(st.Invites[0].State, inviteState::sent);  // an hour past its expiry exactly: not yet
  EXPECT_EQ(st.Invites[1].State, inviteState::expired);

  // Marking a removed record's device gone alone is no change to save.
  sharingState quiet;
  // Here the only effect is DeviceGone on an already removed record. changed() stays false, so
  // there is nothing to save for it.
  quiet.addGuest(guest("old", "p4", "notes", true));
  auto q = reconcile(quiet, {}, {"notes"}, kNow);
  EXPECT_TRUE(quiet.Guests[0].DeviceGone);
  EXPECT_THAT(q.Removed, IsEmpty());
  EXPECT_FALSE(q.changed());
}

// extra is listed although its guest tag is right: its tag list also holds a foreign tag. revoked
// wants nothing any more. untagged carries no guest tag and is left alone. pending lacks the blog
// tag from its open invite. stranger and node carry the checked app's guest tag with no record, so
// they are unclaimed. stranger2's app is unchecked.
TEST(Reconcile, DevicesUnclaimedAndCounts) {
  sharingState st;
  st.addGuest(guest("ok", "p1", "notes"));
  st.addGuest(guest("extra", "p2", "notes"));
  st.addGuest(guest("revoked", "p3", "notes", true));
  st.addGuest(guest("untagged", "p4", "notes"));
  st.addGuest(guest("pending", "p5", "notes"));
  Invite open = sent("i1", "p5", "blog");
  open.Expires = kNow.add(std::chrono::hours(24));
  st.addInvite(open);

  const std::vector<tsapi::Device> list = {
      device("ok", {"tag:zantrobel-guest-notes"}),
      device("extra", {"tag:zantrobel-guest-notes", "tag:mine"}),                // a foreign tag besides
      device("revoked", {"tag:zantrobel-guest-notes"}),                          // nothing is wanted any more
      device("untagged", {}),                                                    // known, no guest tag: left alone
      device("pending", {"tag:zantrobel-guest-notes"}),                          // lacks the invite's blog tag
      device("stranger", {"tag:zantrobel-guest-notes"}),                         // no record: unclaimed
      device("stranger2", {"tag:zantrobel-guest-shop"}),                         // an unchecked app's tag
      device("node", {"tag:zantrobel-app-notes", "tag:zantrobel-guest-notes"}),  // app tag first
      device("owner-laptop", {}),
      device("server", {"tag:server"}),
  };
  auto res = reconcile(st, list, {"notes"}, kNow);
  // Both Devices and Unclaimed keep the device list's order.
  EXPECT_THAT(res.Devices, ElementsAre("extra", "revoked", "pending"));
  ASSERT_EQ(res.Unclaimed.size(), 2u);
  EXPECT_EQ(res.Unclaimed[0].NodeID, "stranger");
  EXPECT_EQ(res.Unclaimed[1].NodeID, "node");
  // tailnet counts the eight listed devices that carry any tag, and apps counts the single node
  // with an app tag. guests, as the inline list says, leaves out stranger2 and node.
  EXPECT_EQ(res.Tagged.tailnet, 8);
  EXPECT_EQ(res.Tagged.apps, 1);
  EXPECT_EQ(res.Tagged.guests, 5);  // ok, extra, revoked, pending, stranger
  EXPECT_FALSE(res.changed());

  // What the retag of those devices sets.
  EXPECT_THAT(changesFor(st, res.Devices),
              ElementsAre(deviceChange{"extra", {"tag:zantrobel-guest-notes"}},
                          deviceChange{"pending", {"tag:zantrobel-guest-blog", "tag:zantrobel-guest-notes"}},
                          deviceChange{"revoked", {}}));
}

}  // namespace
}  // namespace connector
