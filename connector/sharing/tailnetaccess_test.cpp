/*
 * Tests the control-plane access functions against a fakeSharingHost in a temporary directory.
 * store writes a credential next to config.json. useFake stores the credential and also seeds the
 * host's client cache with fake_ under it, so later api calls reuse the fake instead of building
 * an adminControl. The fake records every key request and a call list. The tests compare that list
 * with the expected order of key, login and delete calls.
 */
#include "connector/sharing/tailnetaccess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "connector/sharing/fake_host.hpp"
#include "connector/tailnetadmin/fake_control.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

tsapi::Credentials token(std::string secret, std::string baseURL = "") {
  return tsapi::Credentials{.Type = "token", .Token = std::move(secret), .BaseURL = std::move(baseURL)};
}

class TailnetAccess : public ::testing::Test {
 protected:
  // Every host made in one test uses the same dir_, so they share config.json and the credential
  // file.
  std::shared_ptr<sharingHost> make(devOptions dev = {}) {
    auto sh = openSharing(dir_.path());
    EXPECT_TRUE(sh);
    return std::make_shared<fakeSharingHost>(dir_ / "config.json", dir_.path(), std::move(dev), *sh);
  }
  void store(const tsapi::Credentials& c) {
    ASSERT_TRUE(tsapi::SaveCredentials(credentialsPath(dir_ / "config.json"), c));
  }
  // The daemon uses the fake as the client cached for this credential.
  void useFake(sharingHost& d, const tsapi::Credentials& c) {
    store(c);
    // The factory hands back whichever fakeControl fake_ holds at this moment, so a case that
    // swaps fake_ must do it before useFake.
    ASSERT_TRUE(d.clientFor(c, [&]() -> base::Result<std::shared_ptr<controlAPI>> { return fake_; }));
  }

  base::TestDir dir_;
  std::shared_ptr<fakeControl> fake_ = std::make_shared<fakeControl>();
};

TEST_F(TailnetAccess, APIReadsTheCredentialAtEveryCall) {
  auto d = make();
  auto none = api(*d);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), tsapi::ErrNoCredentials()));
  // mintAppKey passes the credential error up unchanged as well.
  EXPECT_TRUE(base::is(mintAppKey(*d, base::Context::background(), "notes").error(), tsapi::ErrNoCredentials()));

  store(token("secret-one"));
  auto one = api(*d).value();
  // The same stored credential returns the same cached client; a new secret changes the cache key
  // and so the client.
  EXPECT_EQ(api(*d)->get(), one.get());
  store(token("secret-two"));
  EXPECT_NE(api(*d)->get(), one.get());

  // With Headscale no credential is read: an unreadable one doesn't matter.
  ASSERT_TRUE(jsonfile::WriteAtomic(credentialsPath(dir_ / "config.json"), "not json"));
  // A fresh host with the Headscale option reads no credential, so the "not json" file written
  // above does no harm.
  auto hs = make({.Headscale = "/bin/false"});
  auto c = api(*hs);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(dynamic_cast<headscaleAPI*>(c->get()), nullptr);
  auto owner = mintOwnerKey(*hs, base::Context::background(), "notes", "amelie@example.com");
  ASSERT_TRUE(owner);
  // Under Headscale the owner key comes back empty, with no error.
  EXPECT_EQ(owner->Secret, "");
}

TEST_F(TailnetAccess, AppKeysAreSingleUseTaggedAndShortLived) {
  auto d = make();
  useFake(*d, token("secret"));
  auto key = mintAppKey(*d, base::Context::background(), "notes");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Secret, "tskey-auth-k1");
  ASSERT_EQ(fake_->keyRequests.size(), 1u);
  const auto& req = fake_->keyRequests[0];
  EXPECT_THAT(req.Tags, ElementsAre("tag:zantrobel-app-notes"));
  EXPECT_FALSE(req.Reusable);
  EXPECT_TRUE(req.Preauthorized);
  // Ten minutes is the appKeyTTL this test expects.
  EXPECT_EQ(req.Expiry, std::chrono::minutes(10));
  EXPECT_EQ(req.Description, "zantrobel app notes");
}

TEST_F(TailnetAccess, OwnerKeys) {
  struct Case {
    std::string name;
    std::string userID;  // of the minted key
    std::string login;   // what UserLogin answers; empty: it fails
    std::string err;     // empty: the key is the result
    std::vector<std::string> calls;
  } cases[] = {
      {"a login differing only in ASCII case", "u1", "AMéLIE@Example.COM", "", {"key", "login u1"}},
      {"a non-ASCII letter in another case",
       "u1",
       "AMÉLIE@example.com",
       "the API token belongs to AMÉLIE@example.com, not the owner amélie@example.com",
       {"key", "login u1", "deletekey k1"}},
      {"a key that names no user isn't asked about",
       "",
       "",
       "the API token belongs to no user, not the owner amélie@example.com",
       {"key", "deletekey k1"}},
      {"a user that can't be asked",
       "u2",
       "",
       "couldn't tell whose key it is: tailscale api: POST /api/v2/users/u2",
       {"key", "login u2", "deletekey k1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make();
    // A new host and a new fake for each case, so the cache, call list and key requests start
    // empty.
    fake_ = std::make_shared<fakeControl>();
    fake_->key.UserID = c.userID;
    // With no login set, UserLogin fails for that user, which gives the case of a user that can't
    // be asked.
    if (!c.login.empty()) fake_->logins[c.userID] = c.login;
    useFake(*d, token("secret"));
    auto key = mintOwnerKey(*d, base::Context::background(), "notes", "amélie@example.com");
    if (c.err.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->ID, "k1");
    } else {
      ASSERT_FALSE(key);
      // StartsWith, because the fake's error message goes on past the part checked here.
      EXPECT_THAT(key.error().message(), ::testing::StartsWith(c.err));
    }
    EXPECT_EQ(fake_->callList(), c.calls);
    // Owner keys carry no tags in every case, refused ones included.
    EXPECT_THAT(fake_->keyRequests.at(0).Tags, IsEmpty());
  }

  // No key and no error where none can be minted; no call at all.
  auto d = make();
  fake_ = std::make_shared<fakeControl>();
  // Removing the credential that the last case stored leads down the no-credential path.
  ASSERT_TRUE(jsonfile::Remove(credentialsPath(dir_ / "config.json")));
  auto none = mintOwnerKey(*d, base::Context::background(), "notes", "amelie@example.com");  // no credential
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, "");
  const tsapi::Credentials oauth{.Type = "oauth", .ClientID = "id", .ClientSecret = "cs"};
  // The OAuth credential is in the cache, but mintOwnerKey returns at the type check before it
  // asks for a client.
  useFake(*d, oauth);
  auto viaOAuth = mintOwnerKey(*d, base::Context::background(), "notes", "amelie@example.com");
  ASSERT_TRUE(viaOAuth);
  EXPECT_EQ(viaOAuth->ID, "");
  useFake(*d, token("secret"));
  // Of the three calls, only an empty owner under a token is an error.
  auto noOwner = mintOwnerKey(*d, base::Context::background(), "notes", "");
  ASSERT_FALSE(noOwner);
  EXPECT_EQ(noOwner.error().message(), "no owner is recorded or known yet");
  // None of the three calls reached the fake, since each returns before newAppKey.
  EXPECT_THAT(fake_->callList(), IsEmpty());
}

TEST(AuthHint, OnlyA401GetsIt) {
  // The hint is added to the outermost message, and the 401 stays detectable through the wrapping.
  auto hinted = withAuthHint(base::wrap("listing devices failed", fakeControl::refusal(401)));
  EXPECT_EQ(hinted.message(),
            "listing devices failed: tailscale api: POST /api/v2/x: 401 Unauthorized: refused; run `zantrobel auth "
            "set` with a new token");
  EXPECT_TRUE(tsapi::IsUnauthorized(hinted));
  // A 403 and a plain error pass through unchanged.
  EXPECT_EQ(withAuthHint(fakeControl::refusal(403)).message(), "tailscale api: POST /api/v2/x: 403 Forbidden: refused");
  EXPECT_EQ(withAuthHint(base::Error("offline")).message(), "offline");
}

TEST(DropKey, AKeyAlreadyGoneIsSilent) {
  std::vector<std::string> lines;
  std::mutex mu;
  // lines is guarded by a mutex, and flushLog runs before the count so that no line is still
  // pending.
  base::setLogOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  fakeControl c;
  c.deleteKeyFails = true;
  c.deleteKeyError = fakeControl::refusal(404);
  dropKey(c, "notes", "k1", base::Context::background());
  c.deleteKeyError = fakeControl::refusal(500);
  dropKey(c, "notes", "k2", base::Context::background());
  base::flushLog();
  // Undoes the capture so that later tests don't write into lines.
  base::setLogOutput(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("[notes] couldn't delete the unused auth key k2: tailscale api: POST /api/v2/x: 500"));
  // Both deletes are attempted; only the 500 is logged.
  EXPECT_THAT(c.callList(), ElementsAre("deletekey k1", "deletekey k2"));
}

}  // namespace
}  // namespace connector
