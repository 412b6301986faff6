/*
 * Tests the claim rules of claimInvite and the body reading of claimKey. The claimInvite tests
 * build an in-memory sharingState holding invites made by sent(). Each call passes a hashed key,
 * the slug of the receiving node, kApps as the shareable apps, a tagged phone identity and a time.
 * The tests then check the result's fresh flag, the guest record it points into and the invite's
 * fields. The claimKey cases feed bodies through withBody, whose reader hands the bytes out in
 * pieces.
 */
#include "connector/sharing/claim.hpp"

#include <algorithm>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace connector {
namespace {

// A fixed instant, so expiry and grace arithmetic give the same answer on every run: invites from
// sent() expire exactly 24 hours after it.
const base::Time kNow = base::Time::fromUnix(1'800'000'000);

// The default tag is quiz's guest tag; the "without the guest tag of via" case shows a tag
// differing only in case ("Quiz") is refused.
Identity phone(const char* device, std::vector<std::string> tags = {"tag:zantrobel-guest-quiz"}) {
  return Identity{
      .Tagged = true, .Tags = std::move(tags), .DeviceID = device, .DeviceName = "phone-" + std::string(device)};
}

// KeyHash is hashKey("key-" + id), so a test claims invite i1 with hashKey("key-i1"). A review
// invite is made reusable as well.
Invite sent(const char* id, const char* person, const char* to, const char* app, bool review = false) {
  return Invite{.ID = id,
                .To = to,
                .Person = person,
                .App = app,
                .State = inviteState::sent,
                .Created = kNow.add(-std::chrono::hours(1)),
                .Expires = kNow.add(std::chrono::hours(24)),
                .KeyHash = hashKey(std::string("key-") + id),
                .Review = review,
                .Reusable = review};
}

// An invite whose App isn't in this list, such as "old", can't be claimed.
const std::vector<std::string> kApps{"quiz", "blog"};

// The first claim turns the invite to claimed and records the device and time. The same device
// again gets the same record, not fresh, and no second guest. A different device is refused with
// errInviteUsed.
TEST(ClaimInvite, AFreshClaimThenARepeatThenAnotherDevice) {
  sharingState st;
  st.addInvite(sent("i1", "pB", "Bob", "quiz"));
  auto r = claimInvite(st, hashKey("key-i1"), "quiz", kApps, phone("d1"), kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->fresh);
  EXPECT_EQ(r->guest->Name, "Bob");
  // The user ID is "guest:" followed by the record's Person.
  EXPECT_EQ(r->guest->UserID(), "guest:pB");
  EXPECT_EQ(st.Invites[0].State, inviteState::claimed);
  EXPECT_EQ(st.Invites[0].ClaimedBy, "d1");
  EXPECT_EQ(st.Invites[0].ClaimedAt, kNow);

  auto again = claimInvite(st, hashKey("key-i1"), "quiz", kApps, phone("d1"), kNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(st.Guests.size(), 1u);

  auto other = claimInvite(st, hashKey("key-i1"), "quiz", kApps, phone("d2"), kNow);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::is(other.error(), errInviteUsed()));
  EXPECT_EQ(claimView(*again->guest, "quiz", "Quiz Night", "Amélie").dump(),
            R"({"name":"Bob","userId":"guest:pB","app":"quiz","appName":"Quiz Night","owner":"Amélie"})");
}

// Each case states the error it expects, or null for a claim that must succeed fresh.
TEST(ClaimInvite, Refusals) {
  struct tc {
    const char* what;
    std::function<void(sharingState&)> setup;
    Identity who;
    std::string key, via;
    base::Time at;
    const base::Error* want;  // null: a fresh claim
  };
  const auto none = [](sharingState&) {};
  // Grace worked through: the invite expires at kNow+24h and claimGrace is one hour. So
  // kNow+24h59m still claims, and kNow+24h61m is refused as not invited.
  std::vector<tc> cases = {
      {"untagged", none, Identity{.Login = "x@y", .DeviceID = "d1"}, "key-i1", "quiz", kNow, &errNotInvited()},
      {"without the guest tag of via", none, phone("d1", {"tag:zantrobel-guest-Quiz"}), "key-i1", "quiz", kNow,
       &errNotInvited()},
      {"unknown key", none, phone("d1"), "key-nope", "quiz", kNow, &errNotInvited()},
      {"app not shareable", [](sharingState& st) { st.Invites[0].App = "old"; }, phone("d1"), "key-i1", "quiz", kNow,
       &errNotInvited()},
      {"59 minutes of grace", none, phone("d1"), "key-i1", "quiz",
       kNow.add(std::chrono::hours(24) + std::chrono::minutes(59)), nullptr},
      {"61 minutes after expiry", none, phone("d1"), "key-i1", "quiz",
       kNow.add(std::chrono::hours(24) + std::chrono::minutes(61)), &errNotInvited()},
      {"canceled", [](sharingState& st) { st.Invites[0].State = inviteState::canceled; }, phone("d1"), "key-i1", "quiz",
       kNow, &errNotInvited()},
      {"through another app without a record there", [](sharingState& st) { st.Invites[0].App = "blog"; }, phone("d1"),
       "key-i1", "quiz", kNow, &errNotInvited()},
      {"device of another person, invite for a person with records",
       [](sharingState& st) {
         // d1 is held by pA through an active blog record. The invite's person pB has only a
         // removed record, and the claim is refused as another person's device.
         st.addGuest(Guest{.DeviceID = "d1", .Person = "pA", .Name = "Ann", .App = "blog", .InviteID = "i0"});
         st.addGuest(Guest{
             .DeviceID = "d9", .Person = "pB", .Name = "Bob", .App = "blog", .InviteID = "i8", .RemovedAt = kNow});
       },
       phone("d1", {"tag:zantrobel-guest-quiz", "tag:zantrobel-guest-blog"}), "key-i1", "quiz", kNow,
       &errOtherPerson()},
      {"device of another person, review invite",
       [](sharingState& st) {
         // Even a reusable review invite refuses a device that already belongs to another person.
         st.Invites[0].Review = st.Invites[0].Reusable = true;
         st.addGuest(Guest{.DeviceID = "d1", .Person = "pA", .Name = "Ann", .App = "blog", .InviteID = "i0"});
       },
       phone("d1"), "key-i1", "quiz", kNow, &errOtherPerson()},
      {"removed from the app, no devices listed",
       [](sharingState& st) {
         // The invite's person was removed from this very app on this device, and the invite lists
         // no devices: refused.
         st.addGuest(Guest{
             .DeviceID = "d1", .Person = "pB", .Name = "Bob", .App = "quiz", .InviteID = "i0", .RemovedAt = kNow});
       },
       phone("d1"), "key-i1", "quiz", kNow, &errNotInvited()},
      {"removed from the app, listed and active elsewhere",
       [](sharingState& st) {
         st.addGuest(Guest{
             .DeviceID = "d1", .Person = "pB", .Name = "Bob", .App = "quiz", .InviteID = "i0", .RemovedAt = kNow});
         st.addGuest(Guest{.DeviceID = "d1", .Person = "pB", .Name = "Bob", .App = "blog", .InviteID = "i7"});
         // With d1 listed in the invite's Devices and still active on blog, the same removed
         // device may claim again, freshly.
         st.Invites[0].Devices = {"d1"};
       },
       phone("d1"), "key-i1", "quiz", kNow, nullptr},
  };
  // Every case starts from one invite i1, for pB ("Bob") on quiz, before its setup runs, so
  // Invites[0] is always i1.
  for (auto& c : cases) {
    sharingState st;
    st.addInvite(sent("i1", "pB", "Bob", "quiz"));
    c.setup(st);
    auto r = claimInvite(st, hashKey(c.key), c.via, kApps, c.who, c.at);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_TRUE(r->fresh) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(base::is(r.error(), *c.want)) << c.what << ": " << r.error().message();
    }
  }
}

// A review invite stays sent for claims 1 to 9 and becomes claimed at the tenth
// (reviewInviteDevices). It refuses an eleventh device with errInviteUsed. A device already in,
// d3, still gets its own record back, not fresh.
TEST(ClaimInvite, AReviewInviteTakesTenDevices) {
  sharingState st;
  st.addInvite(sent("iR", "pR", "Store", "quiz", true));
  for (int i = 1; i <= 11; ++i) {
    const std::string dev = "d" + std::to_string(i);
    auto r = claimInvite(st, hashKey("key-iR"), "quiz", kApps, phone(dev.c_str()), kNow);
    if (i <= 10) {
      ASSERT_TRUE(r) << i;
      EXPECT_TRUE(r->fresh);
      EXPECT_EQ(st.Invites[0].State, i < 10 ? inviteState::sent : inviteState::claimed) << i;
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), errInviteUsed()));
    }
  }
  auto again = claimInvite(st, hashKey("key-iR"), "quiz", kApps, phone("d3"), kNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
}

// d1 already belongs to p1 through a quiz record. Claiming through quiz with a blog invite
// addressed to pNew re-addresses the invite to p1 and "Bob". The new record is for blog, the
// invite's app.
TEST(ClaimInvite, ThroughAnotherAppReAddressesToTheDevicesPerson) {
  sharingState st;
  st.addGuest(Guest{.DeviceID = "d1", .Person = "p1", .Name = "Bob", .App = "quiz", .InviteID = "i0"});
  st.addInvite(sent("i2", "pNew", "Robert", "blog"));
  auto r = claimInvite(st, hashKey("key-i2"), "quiz", kApps, phone("d1"), kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->fresh);
  EXPECT_EQ(st.Invites[0].Person, "p1");
  EXPECT_EQ(st.Invites[0].To, "Bob");
  EXPECT_EQ(r->guest->Person, "p1");
  EXPECT_EQ(r->guest->Name, "Bob");
  EXPECT_EQ(r->guest->App, "blog");
}

// A request whose body arrives in pieces of at most `piece` bytes.
httpx::Request withBody(std::string body, size_t piece = 1000) {
  httpx::Request r;
  r.method = "POST";
  auto rest = std::make_shared<std::string>(std::move(body));
  // Each call returns min(n, piece, bytes left) and returns 0 once the body is used up. The shared
  // string keeps what is left across copies of the lambda.
  r.bodyReader = [rest, piece](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = std::min({n, piece, rest->size()});
    std::copy_n(rest->data(), take, buf);
    rest->erase(0, take);
    return take;
  };
  return r;
}

TEST(ClaimKey, TheFirstValueWithinTheLimit) {
  const std::string key = "tskey-auth-k1";
  const std::string value = R"({"key":")" + key + R"("})";
  // An object of exactly n bytes holding the key.
  auto ofSize = [&](size_t n) {
    // head + padding + tail is exactly n bytes, so n must be at least their combined size.
    // ofSize(8192) closes its object on the last byte of claimBodyLimit, and ofSize(8193) closes
    // it one byte past the limit.
    const std::string head = R"({"pad":")", tail = R"(","key":")" + key + R"("})";
    return head + std::string(n - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    const char* what;
    std::string body;
    bool ok;  // else the send-the-key refusal
  };
  // "KEY" in other letter case is accepted. Bytes past the first value, even 9000 spaces beyond
  // the limit, are never read, so they don't matter.
  const std::vector<Case> cases = {
      {"the value alone", value, true},
      {"padded past the limit: only the value is read", value + std::string(9000, ' '), true},
      {"followed by other bytes", value + "\r\n--boundary\r\n", true},
      {"two values: the first counts", value + R"({"key":"other"})", true},
      {"other members", R"({"app": "quiz", "KEY": ")" + key + R"(", "n": [1, 2]})", true},
      {"a value that fills the limit exactly", ofSize(claimBodyLimit), true},
      {"a value one byte longer, cut at the limit", ofSize(claimBodyLimit + 1), false},
      {"no body", "", false},
      {"an empty key", R"({"key": ""})", false},
      {"a key that isn't a string", R"({"key": 7})", false},
      {"a JSON string", R"("tskey-auth-k1")", false},
      {"null", "null", false},
      {"not JSON", R"({key: "tskey-auth-k1"})", false},
  };
  for (const auto& c : cases) {
    httpx::Request r = withBody(c.body);
    auto got = claimKey(r);
    if (!c.ok) {
      EXPECT_FALSE(got) << c.what << ": " << *got;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, key) << c.what;
  }
}

}  // namespace
}  // namespace connector
