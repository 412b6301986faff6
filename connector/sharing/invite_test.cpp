/*
 * Tests the invite path: name checks and person resolution as tables, then minting, cancelling and
 * key deletion against the fixture's control API and a sharing directory on disk. The minting
 * tests check the key request, the stored record (the key's hash but never its secret), the answer
 * and the log lines. The failure tests break saves by making sharing.json a directory, then check
 * from the control API's call list which keys were deleted and which were kept.
 */
#include "connector/sharing/invite.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/sharing_testing.hpp"
#include "connector/sharing/fake_host.hpp"
#include "connector/sharing/guestnames.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each case is trimmed input, expected name and expected error message; an empty error means the
// name must pass and equal the expected value.
TEST(ValidGuestName, TrimsAndRefuses) {
  // Sixty-four two-byte Cyrillic letters make 128 bytes. This passes while 65 letters fail, so the
  // limit counts code points, not bytes.
  const std::string cyr64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "Ж";
    return s;
  }();
  struct {
    std::string in, want, err;
  } cases[] = {
      {"  Bob \n", "Bob", ""},
      {cyr64, cyr64, ""},
      {cyr64 + "Ж", "", "the name is longer than 64 characters"},
      {" \t  ", "", "say who the invite is for: --to \"Name\""},
      {"", "", "say who the invite is for: --to \"Name\""},
      {"Bo\tb", "", "the name has control characters"},
      {"Bo\u0085b", "", "the name has control characters"},
      {"Bo\x7f", "", "the name has control characters"},
      // Whatever the display would drop: it would show a name other than the one stored.
      {"Bo\u061Cb", "", "the name has control characters"},
      {"Bo\u2060b", "", "the name has control characters"},
      {"Bob\U000E0041", "", "the name has control characters"},
      {"Bo\u00ADb", "", "the name has control characters"},
      {"Bo\u2028b", "", "the name has control characters"},
      {"\u3164", "", "the name has control characters"},
      {"Zo\u0065\u0301 \U0001F600", "Zo\u0065\u0301 \U0001F600", ""},
  };
  for (const auto& c : cases) {
    auto r = validGuestName(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// The device name is always the device ID plus "-phone", which lets the retagging test predict
// what the answer reports.
Guest guest(const char* device, const char* person, const char* name, const char* app) {
  return Guest{.DeviceID = device,
               .Person = person,
               .Name = name,
               .App = app,
               .DeviceName = std::string(device) + "-phone",
               .InviteID = "i0"};
}

// The state holds two guests, a sent invite whose name differs from a guest's only in case, and a
// canceled invite. The cases show that "existing" counts sent invites as people but skips canceled
// ones.
TEST(ResolvePerson, Table) {
  sharingState st;
  st.addGuest(guest("d1", "p1", "Bob", "quiz"));
  st.addGuest(guest("d2", "p2", "Sam", "quiz"));
  st.addInvite(Invite{.ID = "i1", .To = "sam", .Person = "p3", .App = "blog", .State = inviteState::sent});
  st.addInvite(Invite{.ID = "i2", .To = "Old", .Person = "p4", .App = "blog", .State = inviteState::canceled});
  struct {
    guestRef ref;
    std::string id, name, err;
  } cases[] = {
      {{.To = "x", .Person = "p1"}, "p1", "Bob", ""},  // "person" wins over "to"
      {{.Person = "p9"}, "", "", "no one you share with has the person ID \"p9\"; see `zantrobel guests`"},
      {{.To = "BOB", .Existing = true}, "p1", "Bob", ""},
      {{.To = " bob "},
       "",
       "",
       "\"Bob\" is already the name of someone you share with or invited. To invite them again, choose them as "
       "someone you already share with; for someone else, use a name that tells them apart"},
      {{.To = "Sam", .Existing = true},
       "",
       "",
       "2 people are called \"Sam\"; in a terminal, choose one with --person <ID> (p2, p3)"},
      {{.To = "Old", .Existing = true},
       "",
       "",
       "you don't share with anyone called \"Old\"; invite them as someone new instead"},
      {{.To = "   "}, "", "", "say who the invite is for: --to \"Name\""},
  };
  for (const auto& c : cases) {
    auto r = resolvePerson(st, c.ref);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.ref.To << ": " << r.error().message();
      EXPECT_EQ(r->ID, c.id);
      EXPECT_EQ(r->Name, c.name);
    } else {
      ASSERT_FALSE(r) << c.ref.To;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // "Old" appears only on a canceled invite, so as a new person the name is free and gets a fresh
  // 10-character ID.
  auto fresh = resolvePerson(st, {.To = " Old "});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Name, "Old");
  EXPECT_EQ(fresh->ID.size(), 10u);
  // Besides its message, a clash must carry the errNameTaken type, which callers test with
  // base::as.
  EXPECT_TRUE(base::as<errNameTaken>(resolvePerson(st, {.To = "bob"}).error()));
}

class LogLines {
 public:
  LogLines() {
    // Captures every line written to the log while this object lives, dropping the first 20
    // characters (the date and time) so tests can compare the message alone.
    base::setLogOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l.substr(20));
    });
  }
  // Restores the default output, so a later test's lines are not sent into a destroyed object.
  ~LogLines() { base::setLogOutput(nullptr); }
  std::vector<std::string> lines() {
    // Flushing first makes lines logged just before the call appear in the copy.
    base::flushLog();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Invites : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real sharing store is opened in the test directory, so saves go to dir_/sharing.json and
    // can be read back or broken.
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    d_ = std::make_shared<fakeSharingHost>(dir_ / "config.json", dir_.path(),
                                           devOptions{.ControlURL = "http://127.0.0.1:9"}, *sh);
    target_.app = App{.Name = "Quiz Night", .Slug = "quiz", .Port = 3000, .Shareable = true};
    target_.cfg.Owner = "amelie@example.com";
    target_.cfg.OwnerLabel = "Amélie";
    target_.dnsName = "quiz.tail1.ts.net";
    // Every key request gets this ID and secret back, so each mint in a test deletes or stores
    // "k7", and the tests can search file and log text for the secret.
    c_.key = tsapi::Key{.ID = "k7", .Secret = "tskey-auth-SECRET"};
  }
  // Creation time is now, so the lifetime and the days in the message come from the key's expiry
  // or the TTL alone.
  Invite fresh(const char* to, const char* person, bool review = false) {
    return Invite{.ID = "inv1",
                  .To = to,
                  .Person = person,
                  .App = "quiz",
                  .RequestedBy = "terminal",
                  .Created = base::Time::now(),
                  .Review = review};
  }
  std::string fileText() {
    std::ifstream in(dir_ / "sharing.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Saves fail while a directory stands where sharing.json belongs.
  void breakSaves() {
    std::filesystem::remove(dir_ / "sharing.json");
    // A non-empty directory at the file's path makes every save fail until mendSaves removes it.
    std::filesystem::create_directories(std::filesystem::path(dir_ / "sharing.json") / "x");
  }
  void mendSaves() { std::filesystem::remove_all(dir_ / "sharing.json"); }

  base::TestDir dir_{"invites"};
  std::shared_ptr<sharingHost> d_;
  shareable target_;
  fakeControl c_;
};

TEST_F(Invites, MintsTheKeyStoresTheInviteWithoutTheSecret) {
  LogLines log;
  auto r = mintInviteWith(*d_, base::Context::background(), c_, fresh("Bob", "pB"), target_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(c_.keyRequests.size(), 1u);
  const auto& req = c_.keyRequests[0];
  // The key is tagged only for this app's guests, is single-use and pre-authorised, and lasts
  // inviteTTL (seven days).
  EXPECT_THAT(req.Tags, ElementsAre("tag:zantrobel-guest-quiz"));
  EXPECT_FALSE(req.Reusable);
  EXPECT_TRUE(req.Preauthorized);
  EXPECT_EQ(req.Expiry, std::chrono::hours(7 * 24));
  EXPECT_EQ(req.Description, "zantrobel invite inv1");

  EXPECT_EQ(r->invite.State, inviteState::sent);
  EXPECT_EQ(r->invite.KeyID, "k7");
  EXPECT_EQ(r->invite.KeyHash, hashKey("tskey-auth-SECRET"));
  // The fixture's key has no expiry, so the lifetime falls back to inviteTTL.
  EXPECT_EQ(r->invite.lifetime(), std::chrono::hours(7 * 24));  // no expiry in the answer
  EXPECT_EQ(r->AppName, "Quiz Night");
  EXPECT_EQ(r->Owner, "Amélie");
  EXPECT_THAT(r->Link, HasSubstr("tskey-auth-SECRET"));
  EXPECT_THAT(r->Link, HasSubstr("host=quiz.tail1.ts.net"));
  EXPECT_EQ(r->Message,
            "I'm sharing Quiz Night with you in Zantrobel, an app for your phone. Open this link on your phone within "
            "7 days to join: " +
                r->Link);
  EXPECT_THAT(r->toJSON().dump(), HasSubstr("\"appLink\":\"zantrobel://join?"));

  // The stored record has the secret's hash but not the secret itself, and the one log line names
  // the key ID, not the secret.
  EXPECT_THAT(fileText(), HasSubstr(hashKey("tskey-auth-SECRET")));
  EXPECT_THAT(fileText(), Not(HasSubstr("SECRET")));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("invite inv1 for \"Bob\" to quiz: key k7, expires "));
  EXPECT_THAT(lines[0], HasSubstr(", review false (requested by terminal)\n"));
  EXPECT_THAT(lines[0], Not(HasSubstr("SECRET")));
}

// A review invite asks for a reusable key lasting reviewInviteTTL, and the message says 90 days.
TEST_F(Invites, AReviewKeyIsReusableFor90Days) {
  c_.key.Reusable = true;
  auto r = mintInviteWith(*d_, base::Context::background(), c_, fresh("Store", "pS", true), target_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(c_.keyRequests[0].Reusable);
  EXPECT_EQ(c_.keyRequests[0].Expiry, std::chrono::hours(90 * 24));
  EXPECT_EQ(c_.keyRequests[0].Description, "zantrobel review invite inv1");
  EXPECT_TRUE(r->invite.Reusable);
  EXPECT_EQ(r->invite.lifetime(), std::chrono::hours(90 * 24));
  EXPECT_THAT(r->Message, HasSubstr("within 90 days to join"));
}

// When the answer gives an expiry, it wins over the TTL: 48 hours after creation is stored and the
// message says "within 2 days".
TEST_F(Invites, TheAnsweredExpiryIsKept) {
  const base::Time created = base::Time::now();
  c_.key.Expires = created.add(std::chrono::hours(48));
  Invite inv = fresh("Bob", "pB");
  inv.Created = created;
  auto r = mintInviteWith(*d_, base::Context::background(), c_, inv, target_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->invite.Expires, c_.key.Expires);
  EXPECT_THAT(r->Message, HasSubstr("within 2 days to join"));
}

// A clash is found only after the key was minted, so the key is deleted again and no invite is
// stored.
TEST_F(Invites, AClashOrAFailedSaveDeletesTheNewKey) {
  seed(*d_->sh, [](sharingState& st) { st.addGuest(guest("d1", "pOld", "Bob", "blog")); });
  auto clash = mintInviteWith(*d_, base::Context::background(), c_, fresh("bob", "pNew"), target_);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(base::as<errNameTaken>(clash.error()));
  EXPECT_THAT(c_.callList(), ElementsAre("key", "deletekey k7"));
  EXPECT_THAT(stateOf(*d_->sh).Invites, IsEmpty());

  // A failed save also deletes the key; the second "k7" deletion comes from this mint.
  breakSaves();
  auto failed = mintInviteWith(*d_, base::Context::background(), c_, fresh("Ann", "pA"), target_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(c_.callList(), ElementsAre("key", "deletekey k7", "key", "deletekey k7"));
  // The keyless invite is gone from memory, so the retry isn't a clash with it.
  EXPECT_THAT(stateOf(*d_->sh).Invites, IsEmpty());
  mendSaves();
  // The retry reuses the same name. It succeeds only because the failed invite was also removed
  // from memory.
  auto retry = mintInviteWith(*d_, base::Context::background(), c_, fresh("Ann", "pA2"), target_);
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(stateOf(*d_->sh).Invites.size(), 1u);
}

// d1 belongs to the same person under another app and is retagged with its old tag plus this
// app's. d2 already has a guest row for this app, so it is not retagged.
TEST_F(Invites, ThePersonsOtherPhoneIsRetaggedAndReported) {
  seed(*d_->sh, [](sharingState& st) {
    st.addGuest(guest("d1", "pB", "Bob", "blog"));
    st.addGuest(guest("d2", "pB", "Bob", "notes"));
    st.addGuest(guest("d2", "pB", "Bob", "quiz"));  // already here: not another device
  });
  auto r = mintInviteWith(*d_, base::Context::background(), c_, fresh("Bob", "pB"), target_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->invite.Devices, ElementsAre("d1"));
  EXPECT_THAT(r->Devices, ElementsAre("d1-phone"));
  EXPECT_THAT(r->TagErrors, IsEmpty());
  // The tag list holds the existing app's tag and then the new one.
  EXPECT_THAT(c_.callList(), ElementsAre("key", "tags d1 tag:zantrobel-guest-blog,tag:zantrobel-guest-quiz"));
}

TEST_F(Invites, CancelDeletesTheKeyOnceAndRefusesTheSecondTime) {
  LogLines log;
  ASSERT_TRUE(mintInviteWith(*d_, base::Context::background(), c_, fresh("Bob", "pB"), target_));
  // The empty deleter keeps the shared_ptr from freeing the fixture's c_, which the fixture owns.
  apiSource src = [this]() -> base::Result<std::shared_ptr<controlAPI>> {
    return std::shared_ptr<controlAPI>(&c_, [](controlAPI*) {});
  };
  // Cancel deletes the key once and clears the key ID both in the answer and in the stored record.
  auto first = cancelInviteWith(*d_, base::Context::background(), "inv1", src);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, inviteState::canceled);
  EXPECT_EQ(first->KeyID, "");
  EXPECT_EQ(stateOf(*d_->sh).Invites[0].KeyID, "");
  EXPECT_THAT(c_.callList(), ElementsAre("key", "deletekey k7"));
  // A canceled invite is no longer "sent", so cancelling again fails with errNoInvite (checked by
  // identity), and the key is not deleted a second time.
  auto second = cancelInviteWith(*d_, base::Context::background(), "inv1", src);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "no unused invite \"inv1\"");
  EXPECT_TRUE(base::is(second.error(), errNoInvite()));
  EXPECT_THAT(log.lines().back(), "invite inv1 for \"Bob\" canceled\n");
}

// Two invites are minted. The first is cancelled while key deletion answers 404, the second with
// no control API at all.
TEST_F(Invites, CancelWithAGoneKeyOrWithoutAnAPI) {
  LogLines log;
  ASSERT_TRUE(mintInviteWith(*d_, base::Context::background(), c_, fresh("Bob", "pB"), target_));
  ASSERT_TRUE(mintInviteWith(
      *d_, base::Context::background(), c_,
      [&] {
        auto i = fresh("Ann", "pA");
        i.ID = "inv2";
        return i;
      }(),
      target_));
  c_.deleteKeyFails = true;
  c_.deleteKeyError = fakeControl::refusal(404);
  apiSource src = [this]() -> base::Result<std::shared_ptr<controlAPI>> {
    return std::shared_ptr<controlAPI>(&c_, [](controlAPI*) {});
  };
  auto r = cancelInviteWith(*d_, base::Context::background(), "inv1", src);
  ASSERT_TRUE(r);
  // Outside the sync a 404 is a failed deletion. The invite is still canceled, but its key ID
  // stays for the guest sync to delete.
  EXPECT_EQ(r->KeyID, "k7");  // left for the guest sync
  EXPECT_EQ(stateOf(*d_->sh).Invites[0].KeyID, "k7");

  // An API source that fails is not an error for cancelling: the invite is canceled and keeps its
  // key ID.
  auto none = cancelInviteWith(*d_, base::Context::background(), "inv2",
                               [] { return base::Result<std::shared_ptr<controlAPI>>(base::fail("no credential")); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->State, inviteState::canceled);
  EXPECT_EQ(none->KeyID, "k7");
  auto lines = log.lines();
  // Two mint lines and two cancel lines: the 404 deletion adds no line of its own.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "invite inv1 for \"Bob\" canceled\n");
  EXPECT_EQ(lines[3], "invite inv2 for \"Ann\" canceled\n");
}

TEST_F(Invites, AFailedCancelSaveLeavesTheInviteOpen) {
  ASSERT_TRUE(mintInviteWith(*d_, base::Context::background(), c_, fresh("Bob", "pB"), target_));
  breakSaves();
  apiSource src = [this]() -> base::Result<std::shared_ptr<controlAPI>> {
    return std::shared_ptr<controlAPI>(&c_, [](controlAPI*) {});
  };
  // The save comes before the key deletion, so a failed save leaves the invite "sent" and its key
  // untouched.
  ASSERT_FALSE(cancelInviteWith(*d_, base::Context::background(), "inv1", src));
  EXPECT_EQ(stateOf(*d_->sh).Invites[0].State, inviteState::sent);
  EXPECT_THAT(c_.callList(), ElementsAre("key"));  // no key deleted for an invite still open
  mendSaves();
  auto retry = cancelInviteWith(*d_, base::Context::background(), "inv1", src);
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(retry->State, inviteState::canceled);
}

// A 500 fails and logs a line; a 404 outside the sync fails silently and keeps the key ID. In the
// sync the same 404 counts as gone, clearing the key ID while keeping the hash.
TEST_F(Invites, DeleteInviteKeyFailures) {
  LogLines log;
  ASSERT_TRUE(mintInviteWith(*d_, base::Context::background(), c_, fresh("Bob", "pB"), target_));
  Invite inv = stateOf(*d_->sh).Invites[0];
  c_.deleteKeyFails = true;
  c_.deleteKeyError = fakeControl::refusal(500);
  EXPECT_FALSE(deleteInviteKey(*d_, base::Context::background(), c_, inv, false));
  c_.deleteKeyError = fakeControl::refusal(404);
  EXPECT_FALSE(deleteInviteKey(*d_, base::Context::background(), c_, inv, false));
  EXPECT_EQ(stateOf(*d_->sh).Invites[0].KeyID, "k7");
  EXPECT_TRUE(deleteInviteKey(*d_, base::Context::background(), c_, inv, true));  // the sync counts it gone
  EXPECT_EQ(stateOf(*d_->sh).Invites[0].KeyID, "");
  EXPECT_EQ(stateOf(*d_->sh).Invites[0].KeyHash, hashKey("tskey-auth-SECRET"));
  auto lines = log.lines();
  // The mint line and the 500 line: the 404 calls added none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("invite inv1 is sent, but deleting its key k7 failed (retried every few minutes): "
                                  "tailscale api: POST /api/v2/x: 500 Internal Server Error: refused"));
}

}  // namespace
}  // namespace connector
