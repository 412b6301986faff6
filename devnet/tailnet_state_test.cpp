/*
 * Tests for TailnetState and validTag. Each fixture test opens a state in its own test folder,
 * with a clock that reads an atomic counter, so a test can move time forward and see it at once in
 * expiry checks. Refusals are told apart by the Refusal payload that kindOf pulls out of an error.
 * Persistence is checked by opening the same folder again, which reads the saved file. Some tests
 * write the file directly with jsonfile::SaveEncoded to load malformed or older forms.
 */
#include "devnet/tailnet_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace devnet {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Gives -1 cast to a Kind when the error carries no Refusal payload (a failure of the state
// folder), so a comparison with any real kind fails instead of dereferencing null.
Refusal::Kind kindOf(const base::Error& e) {
  const Refusal* r = base::as<Refusal>(e);
  return r ? r->kind : static_cast<Refusal::Kind>(-1);
}

class TailnetStateTest : public ::testing::Test {
 protected:
  // Without a test folder, every path built from dir_ would be meaningless.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::unique_ptr<TailnetState> open(std::string name = "") {
    // The clock lambda reads now_ on every call, so advancing now_ moves the state's time at once.
    // An empty name keeps the saved tailnet name.
    auto st = TailnetState::open(dir_.path(), StateOptions{name, [this] { return base::Time::fromUnix(now_.load()); }});
    // A failed open is recorded here and turned into nullptr, so callers only need ASSERT_TRUE on
    // the result.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return st ? std::move(*st) : nullptr;
  }

  base::TestDir dir_{"loopctl"};
  // A whole-second start, so expected times are plain sums such as now_ + 600.
  std::atomic<int64_t> now_{1'700'000'000};
};

TEST_F(TailnetStateTest, ANewTailnetStartsWithTheDefaultsAndIsSavedPrivately) {
  auto st = open();
  ASSERT_TRUE(st);
  TailnetData d = st->snapshot();
  EXPECT_EQ(d.name, "example.ts.net");
  EXPECT_EQ(d.policy.text, defaultPolicy);
  EXPECT_THAT(d.policy.etag, MatchesRegex("\"[0-9a-f]{16}\""));
  EXPECT_TRUE(d.users.empty());

  // Only the permission bits are compared: owner read and write, nothing for group or others.
  struct stat sb {};
  ASSERT_EQ(::stat(st->path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(st->path(), dir_ / "tailnet.json");
}

// Makes at least one record of each kind, then compares the saved form of a second state opened on
// the same folder with the first one's snapshot.
TEST_F(TailnetStateTest, EverythingSurvivesARestartWithTheSameIDs) {
  std::string nodeId, keyId, keySecret, tokenSecret, accessToken, etag;
  Device phone;
  {
    auto st = open("dev.ts.net");
    ASSERT_TRUE(st);
    // The first user with an empty role becomes the owner.
    auto owner = st->addUser("amelie@example.com", "Amélie", "");
    ASSERT_TRUE(owner);
    auto token = st->addAPIToken("amelie@example.com", "");
    ASSERT_TRUE(token);
    tokenSecret = token->secret;
    auto client = st->addOAuthClient("", "");
    ASSERT_TRUE(client);
    auto access = st->exchangeOAuth(client->id, client->secret);
    ASSERT_TRUE(access);
    accessToken = access->secret;
    auto dev = st->addDevice({.hostname = "pixel", .userLogin = "amelie@example.com", .tags = {"tag:guest"}});
    ASSERT_TRUE(dev);
    phone = *dev;
    // No userLogin is needed because the device is tagged, and the node kind numbers it in the
    // nodes' half.
    auto node = st->addDevice({.hostname = "notes", .tags = {"tag:app"}, .app = "zantrobel", .kind = Device::Node});
    ASSERT_TRUE(node);
    nodeId = node->nodeId;
    ASSERT_TRUE(st->setKeyExpiryDisabled(nodeId, true));
    auto key = st->createAuthKey(
        {.reusable = true, .tags = {"tag:app"}, .expirySeconds = 600, .description = "notes", .userId = owner->id});
    ASSERT_TRUE(key);
    keyId = key->id;
    keySecret = key->secret;
    // Redeeming sets the key's used flag, which must come back after the restart.
    ASSERT_TRUE(st->redeemAuthKey(keySecret));
    auto p = st->setPolicy("{\"acls\": []}", st->policy().etag);
    ASSERT_TRUE(p);
    etag = p->etag;

    auto before = st->snapshot();
    // Opened while the first state is still alive, so this reads only what the first one saved.
    auto again = open();
    ASSERT_TRUE(again);
    // Every field, since the file form holds them all.
    EXPECT_EQ(base::encodeIndent(toJson(again->snapshot())), base::encodeIndent(toJson(before)));
  }

  auto st = open();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name(), "dev.ts.net");
  auto dev = st->device(phone.nodeId);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->id, phone.id);
  EXPECT_EQ(dev->label, "pixel");
  // The first phone of the block gets this loopback address; nodes count separately.
  EXPECT_EQ(dev->loopback, "127.77.1.1");
  EXPECT_EQ(dev->created, phone.created);
  EXPECT_TRUE(st->device(nodeId)->keyExpiryDisabled);
  EXPECT_EQ(st->device(nodeId)->app, "zantrobel");
  EXPECT_EQ(dev->app, "");
  auto key = st->key(keyId);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->secret, keySecret);
  EXPECT_TRUE(key->used);
  // The clock has not moved since creation, so the expiry is the start time plus the 600 seconds
  // asked for.
  EXPECT_EQ(key->expires, base::Time::fromUnix(now_ + 600));
  EXPECT_EQ(st->policy().etag, etag);
  EXPECT_EQ(st->policy().text, "{\"acls\": []}");
  EXPECT_TRUE(st->authenticate(tokenSecret));
  EXPECT_TRUE(st->authenticate(accessToken));

  // The counters came back too: the next phone gets the next address, not the first one again.
  auto next = st->addDevice({.hostname = "pixel", .userLogin = "amelie@example.com"});
  // The phone counter was reloaded, so this takes the second phone address. "pixel" is already
  // taken, so the label gets the suffix "-1".
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loopback, "127.77.1.2");
  EXPECT_EQ(next->label, "pixel-1");
  EXPECT_NE(next->addresses, phone.addresses);
}

// A non-empty name at open replaces the saved one, and an empty name keeps whatever is on file.
TEST_F(TailnetStateTest, ANameGivenAtOpenRenamesTheTailnet) {
  ASSERT_TRUE(open("one.ts.net"));
  ASSERT_TRUE(open());
  EXPECT_EQ(open()->name(), "one.ts.net");
  ASSERT_TRUE(open("two.ts.net"));
  EXPECT_EQ(open()->name(), "two.ts.net");
}

// Each case overwrites the file, and open must fail with a message naming the file and a hint at
// the bad part.
TEST_F(TailnetStateTest, AnUnreadableFileIsAnErrorThatNamesIt) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{", "invalid JSON"},
      {"[]", "cannot unmarshal array"},
      {"null", "not a JSON object"},
      {"{\"name\": \"x.ts.net\", \"users\": 5}", "users"},
      {"{\"name\": \"x.ts.net\", \"devices\": [{\"kind\": \"toaster\"}]}", "unknown device kind"},
      {"{\"name\": \"x.ts.net\", \"devices\": [{\"app\": 7}]}", "devices.app"},
      {"{\"name\": \"x.ts.net\", \"keys\": [{\"created\": \"yesterday\"}]}", "keys.created"},
      {"{\"users\": []}", "no name"},
      {"{\"name\": \"x.ts.net\", \"addresses\": \"127.77.1.0/23\"}", "addresses"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(jsonfile::SaveEncoded(dir_ / "tailnet.json", c.text));
    auto st = TailnetState::open(dir_.path());
    ASSERT_FALSE(st) << c.text;
    EXPECT_THAT(st.error().message(), HasSubstr(dir_ / "tailnet.json")) << c.text;
    EXPECT_THAT(st.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST_F(TailnetStateTest, AStateSavedBeforeBlocksKeepsTheBlockItsDevicesAreIn) {
  ASSERT_TRUE(jsonfile::SaveEncoded(
      dir_ / "tailnet.json", R"({"name": "x.ts.net", "devices": [{"kind": "node", "loopback": "127.77.0.4"}]})"));
  EXPECT_EQ(open()->savedAddresses(), AddressBlock{0});
  ASSERT_TRUE(jsonfile::SaveEncoded(dir_ / "tailnet.json", R"({"name": "x.ts.net"})"));
  EXPECT_EQ(open()->savedAddresses(), std::nullopt);
}

// Devices and pending logins saved without an app field load with an empty app, and their other
// fields stay as written.
TEST_F(TailnetStateTest, AStateSavedBeforeAppTypesLoadsWithNone) {
  ASSERT_TRUE(jsonfile::SaveEncoded(dir_ / "tailnet.json", R"({"name": "x.ts.net",
      "devices": [{"id": "1", "nodeId": "nOLD", "label": "notes", "hostname": "notes", "kind": "node",
                   "loopback": "127.77.0.1", "machineKey": "machine-aaaaaaaaaaaaaaaa"}],
      "logins": [{"id": "abc", "machineKey": "machine-bbbbbbbbbbbbbbbb", "hostname": "wiki"}]})"));
  auto st = open();
  ASSERT_TRUE(st);
  TailnetData d = st->snapshot();
  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].nodeId, "nOLD");
  EXPECT_EQ(d.devices[0].app, "");
  ASSERT_EQ(d.logins.size(), 1u);
  EXPECT_EQ(d.logins[0].app, "");
}

// Saves that fail leave memory unchanged, since changeLocked makes a copy current only after it is
// written.
TEST_F(TailnetStateTest, AChangeThatCantBeSavedDoesntHappen) {
  auto st = open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->addUser("amelie@example.com", "", ""));
  // A folder in the file's place makes the rename of every save fail.
  ASSERT_EQ(::unlink(st->path().c_str()), 0);
  ASSERT_EQ(::mkdir(st->path().c_str(), 0700), 0);
  std::ofstream(st->path() + "/keep") << "x";

  auto u = st->addUser("bob@example.com", "", "");
  ASSERT_FALSE(u);
  // A save failure is not a refusal, so the error has no Refusal payload.
  EXPECT_EQ(base::as<Refusal>(u.error()), nullptr);
  EXPECT_FALSE(st->userByLogin("bob@example.com"));
  const std::string etag = st->policy().etag;
  EXPECT_FALSE(st->setPolicy("{}", etag));
  EXPECT_EQ(st->policy().etag, etag);
  EXPECT_FALSE(st->addDevice({.hostname = "pixel", .userLogin = "amelie@example.com"}));
  EXPECT_TRUE(st->snapshot().devices.empty());
}

// Logins compare without regard to case. An empty display name becomes the part of the login
// before the "@".
TEST_F(TailnetStateTest, UsersAreUniqueByLoginAndTheFirstOneOwnsTheTailnet) {
  auto st = open();
  ASSERT_TRUE(st);
  auto a = st->addUser("amelie@example.com", "", "");
  ASSERT_TRUE(a);
  EXPECT_THAT(a->id, MatchesRegex("u[0-9A-Za-z]{10}CNTRL"));
  EXPECT_EQ(a->displayName, "amelie");
  EXPECT_EQ(a->role, "owner");
  auto b = st->addUser("bob@example.com", "Bob B", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->role, "member");
  EXPECT_EQ(b->displayName, "Bob B");

  auto dup = st->addUser("AMELIE@example.com", "", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(kindOf(dup.error()), Refusal::Conflict);
  EXPECT_EQ(kindOf(st->addUser("", "", "").error()), Refusal::Invalid);
  EXPECT_EQ(st->userByLogin("Bob@Example.com")->id, b->id);
  EXPECT_EQ(st->user(a->id)->loginName, "amelie@example.com");
}

// Covers label cleaning, label suffixes, dropping of duplicate tags, and the separate loopback
// counters of phones and nodes.
TEST_F(TailnetStateTest, DevicesGetDistinctIDsUniqueLabelsAndAddressesByKind) {
  auto st = open("dev.ts.net");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->addUser("amelie@example.com", "", ""));
  auto a = st->addDevice({.hostname = "Amélie's iPhone", .userLogin = "amelie@example.com", .os = "iOS"});
  auto b =
      st->addDevice({.hostname = "Amélie's iPhone", .userLogin = "amelie@example.com", .tags = {"tag:x", "tag:x"}});
  auto n = st->addDevice({.hostname = "notes", .tags = {"tag:app"}, .kind = Device::Node});
  ASSERT_TRUE(a && b && n);

  EXPECT_THAT(a->id, MatchesRegex("[1-9][0-9]{15}"));
  EXPECT_THAT(a->nodeId, MatchesRegex("n[0-9A-Za-z]{10}CNTRL"));
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->nodeId, b->nodeId);
  // Lowercased, and each run of other characters becomes one dash: "Amélie's iPhone" turns into
  // "am-lie-s-iphone".
  EXPECT_EQ(a->label, "am-lie-s-iphone");
  EXPECT_EQ(b->label, "am-lie-s-iphone-1");
  EXPECT_EQ(a->hostname, "Amélie's iPhone");
  EXPECT_EQ(a->os, "iOS");
  EXPECT_EQ(b->tags, std::vector<std::string>{"tag:x"});
  EXPECT_EQ(a->loopback, "127.77.1.1");
  EXPECT_EQ(b->loopback, "127.77.1.2");
  // The node's loopback is counted apart from the phones', so it is the first node address even
  // though it was added third.
  EXPECT_EQ(n->loopback, "127.77.0.1");
  EXPECT_EQ(a->addresses, (std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::1"}));
  // Tailnet addresses share one ordinal across both kinds, so the third device gets ordinal 3 in
  // both families.
  EXPECT_EQ(n->addresses, (std::vector<std::string>{"100.64.0.3", "fd7a:115c:a1e0::3"}));
  EXPECT_EQ(n->userId, "");
  // A new device's key lapses deviceKeyLifetimeSeconds after its creation time.
  EXPECT_EQ(a->keyExpiry, base::Time::fromUnix(now_ + deviceKeyLifetimeSeconds));

  // Lookup by either ID.
  EXPECT_EQ(st->device(a->id)->nodeId, a->nodeId);
  EXPECT_EQ(st->device(a->nodeId)->id, a->id);

  // Each case is refused with its own kind: an unknown user is NotFound, while no user and no
  // tags, an empty host name, or a tag without "tag:" is Invalid.
  struct Bad {
    NewDevice want;
    Refusal::Kind kind;
  } bad[] = {
      {{.hostname = "x", .userLogin = "nobody@example.com"}, Refusal::NotFound},
      {{.hostname = "x"}, Refusal::Invalid},
      {{.hostname = "", .userLogin = "amelie@example.com"}, Refusal::Invalid},
      {{.hostname = "x", .userLogin = "amelie@example.com", .tags = {"app"}}, Refusal::Invalid},
  };
  for (const auto& c : bad) {
    auto d = st->addDevice(c.want);
    ASSERT_FALSE(d) << c.want.hostname;
    EXPECT_EQ(kindOf(d.error()), c.kind) << d.error().message();
  }
  // Refused additions leave no partial device behind.
  EXPECT_EQ(st->snapshot().devices.size(), 3u);
}

// Tag changes drop duplicates and keep first-seen order. One invalid tag refuses the whole list
// and leaves the old tags.
TEST_F(TailnetStateTest, DeviceChangesFindTheDeviceOrSayItIsGone) {
  auto st = open();
  ASSERT_TRUE(st);
  auto d = st->addDevice({.hostname = "notes", .tags = {"tag:app"}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(st->setDeviceTags(d->id, {"tag:b", "tag:a", "tag:b"}));
  EXPECT_EQ(st->device(d->nodeId)->tags, (std::vector<std::string>{"tag:b", "tag:a"}));
  EXPECT_EQ(kindOf(st->setDeviceTags(d->nodeId, {"tag:ok", "tag:not ok"}).error()), Refusal::Invalid);
  EXPECT_EQ(st->device(d->nodeId)->tags, (std::vector<std::string>{"tag:b", "tag:a"}));
  ASSERT_TRUE(st->setKeyExpiryDisabled(d->nodeId, true));
  EXPECT_TRUE(st->device(d->id)->keyExpiryDisabled);

  ASSERT_TRUE(st->deleteDevice(d->nodeId));
  EXPECT_FALSE(st->device(d->nodeId));
  // After deletion, every device operation on that ID is refused as NotFound.
  EXPECT_EQ(kindOf(st->deleteDevice(d->nodeId).error()), Refusal::NotFound);
  EXPECT_EQ(kindOf(st->setDeviceTags(d->nodeId, {"tag:a"}).error()), Refusal::NotFound);
  EXPECT_EQ(kindOf(st->setKeyExpiryDisabled(d->nodeId, true).error()), Refusal::NotFound);
}

TEST_F(TailnetStateTest, AuthKeysAreMadeAsAskedAndRefuseWhatTheServiceRefuses) {
  auto st = open();
  ASSERT_TRUE(st);
  auto k = st->createAuthKey({.preauthorized = true, .tags = {"tag:app"}, .description = "app notes_1"});
  ASSERT_TRUE(k);
  EXPECT_THAT(k->id, MatchesRegex("k[0-9A-Za-z]{10}CNTRL"));
  // The secret begins with "tskey-auth-", the key's ID and a dash.
  EXPECT_EQ(k->secret.rfind("tskey-auth-" + k->id + "-", 0), 0u);
  EXPECT_EQ(k->expires, base::Time::fromUnix(now_ + maxKeyExpirySeconds));  // the default lifetime
  EXPECT_TRUE(k->preauthorized);
  EXPECT_FALSE(k->reusable);

  // Each limit is refused as Invalid: negative expiry, over the 90-day maximum, a description over
  // 50 bytes or with a quote, and a bad tag.
  struct Bad {
    NewKey want;
    const char* why;
  } bad[] = {
      {{.expirySeconds = -1}, "negative expiry"},
      {{.expirySeconds = maxKeyExpirySeconds + 1}, "over 90 days"},
      {{.description = std::string(51, 'a')}, "description over 50 bytes"},
      {{.description = "Ann's phone"}, "description with a quote"},
      {{.tags = {"tag:"}}, "empty tag name"},
      {{.tags = {"group:x"}}, "not a tag"},
  };
  for (const auto& c : bad) {
    auto r = st->createAuthKey(c.want);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(kindOf(r.error()), Refusal::Invalid) << c.why;
  }
  // Both limits are inclusive: exactly the maximum expiry and a 50-byte description are accepted.
  EXPECT_TRUE(st->createAuthKey({.expirySeconds = maxKeyExpirySeconds, .description = std::string(50, 'a')}));
}

// A key with no userId and no tags can still be created here.
TEST_F(TailnetStateTest, RedeemingSpendsSingleUseKeysAndRefusesDeadOnes) {
  auto st = open();
  ASSERT_TRUE(st);
  auto once = st->createAuthKey({});
  auto many = st->createAuthKey({.reusable = true});
  auto gone = st->createAuthKey({});
  auto brief = st->createAuthKey({.reusable = true, .expirySeconds = 60});
  ASSERT_TRUE(once && many && gone && brief);
  ASSERT_TRUE(st->revokeKey(gone->id));

  ASSERT_TRUE(st->redeemAuthKey(once->secret));
  EXPECT_THAT(st->redeemAuthKey(once->secret).error().message(), HasSubstr("already used"));
  // A spent single-use key stays on file but reports itself invalid.
  EXPECT_TRUE(st->key(once->id)->invalidAt(st->now()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st->redeemAuthKey(many->secret));
  EXPECT_FALSE(st->key(many->id)->invalidAt(st->now()));
  EXPECT_THAT(st->redeemAuthKey(gone->secret).error().message(), HasSubstr("revoked"));
  EXPECT_THAT(st->redeemAuthKey("tskey-auth-nope").error().message(), HasSubstr("unknown"));
  // An empty secret is refused as Unauthorized, like any secret that cannot be matched.
  EXPECT_EQ(kindOf(st->redeemAuthKey("").error()), Refusal::Unauthorized);

  ASSERT_TRUE(st->redeemAuthKey(brief->secret));
  // The brief key expires at start plus 60, and the clock now reads exactly that, so it already
  // counts as expired.
  now_ += 60;
  EXPECT_THAT(st->redeemAuthKey(brief->secret).error().message(), HasSubstr("expired"));
  EXPECT_TRUE(st->key(brief->id)->invalidAt(st->now()));
}

TEST_F(TailnetStateTest, RevokingTakesKeysAndTokensAwayOnce) {
  auto st = open();
  ASSERT_TRUE(st);
  auto k = st->createAuthKey({});
  // A seeded token secret must start with "tskey-api-"; the missing user is made for it.
  auto t = st->addAPIToken("amelie@example.com", "tskey-api-seeded");
  ASSERT_TRUE(k && t);
  EXPECT_EQ(st->userByLogin("amelie@example.com")->id, t->userId);  // made for the token

  ASSERT_TRUE(st->revokeKey(k->id));
  // A revoked key is hidden from key(), and revoking it again is NotFound, though the record stays
  // in the snapshot.
  EXPECT_FALSE(st->key(k->id));
  EXPECT_EQ(kindOf(st->revokeKey(k->id).error()), Refusal::NotFound);
  // The revoked key stays on file, so a device that presents it later hears why it is refused.
  EXPECT_FALSE(st->snapshot().keys.at(0).revoked.isZero());

  ASSERT_TRUE(st->authenticate("tskey-api-seeded"));
  // revokeKey also takes an API token's ID, after which its secret no longer authenticates.
  ASSERT_TRUE(st->revokeKey(t->id));
  EXPECT_FALSE(st->authenticate("tskey-api-seeded"));
  EXPECT_EQ(kindOf(st->revokeKey("kNOSUCHKEY0CNTRL").error()), Refusal::NotFound);
}

TEST_F(TailnetStateTest, APITokensAndOAuthClientsAuthenticateAsTheirPrincipal) {
  auto st = open();
  ASSERT_TRUE(st);
  auto t = st->addAPIToken("amelie@example.com", "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->secret.rfind("tskey-api-", 0), 0u);
  auto who = st->authenticate(t->secret);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->kind, Principal::Token);
  EXPECT_EQ(who->userId, t->userId);

  // A seeded secret without the "tskey-api-" prefix or with a space is Invalid, and one already in
  // use is a Conflict.
  EXPECT_EQ(kindOf(st->addAPIToken("amelie@example.com", "secret").error()), Refusal::Invalid);
  EXPECT_EQ(kindOf(st->addAPIToken("amelie@example.com", "tskey-api-with space").error()), Refusal::Invalid);
  EXPECT_EQ(kindOf(st->addAPIToken("amelie@example.com", t->secret).error()), Refusal::Conflict);

  auto c = st->addOAuthClient("client1", "s3cret");
  ASSERT_TRUE(c);
  EXPECT_EQ(kindOf(st->addOAuthClient("client1", "").error()), Refusal::Conflict);
  EXPECT_EQ(kindOf(st->exchangeOAuth("client1", "wrong").error()), Refusal::Unauthorized);
  EXPECT_EQ(kindOf(st->exchangeOAuth("client2", "s3cret").error()), Refusal::Unauthorized);
  // An OAuth client's secret is never a bearer token by itself.
  EXPECT_FALSE(st->authenticate("s3cret"));

  auto a = st->exchangeOAuth("client1", "s3cret");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->expires, base::Time::fromUnix(now_ + accessTokenSeconds));
  who = st->authenticate(a->secret);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->kind, Principal::OAuthClient);
  EXPECT_EQ(who->clientId, "client1");

  // The access token lives accessTokenSeconds: still valid one second before, refused at exactly
  // its expiry.
  now_ += accessTokenSeconds - 1;
  EXPECT_TRUE(st->authenticate(a->secret));
  now_ += 1;
  EXPECT_FALSE(st->authenticate(a->secret));
  // Expired access tokens are dropped from the file at the next exchange.
  ASSERT_TRUE(st->exchangeOAuth("client1", "s3cret"));
  // The exchange dropped the expired token and added the new one, leaving a single access token.
  EXPECT_EQ(st->snapshot().accessTokens.size(), 1u);
}

TEST_F(TailnetStateTest, ThePolicyIsReplacedOnlyOverTheCurrentETag) {
  auto st = open();
  ASSERT_TRUE(st);
  const Policy first = st->policy();
  auto second = st->setPolicy("// two\n{}", first.etag);
  ASSERT_TRUE(second);
  EXPECT_NE(second->etag, first.etag);
  EXPECT_EQ(second->text, "// two\n{}");

  auto stale = st->setPolicy("{\"x\": 1}", first.etag);
  ASSERT_FALSE(stale);
  EXPECT_EQ(kindOf(stale.error()), Refusal::Conflict);
  // An empty If-Match never matches, so it is a Conflict too.
  EXPECT_EQ(kindOf(st->setPolicy("{}", "").error()), Refusal::Conflict);
  EXPECT_EQ(st->policy().text, "// two\n{}");

  // The same text written again still gets a new ETag.
  auto third = st->setPolicy("// two\n{}", second->etag);
  ASSERT_TRUE(third);
  EXPECT_NE(third->etag, second->etag);
}

TEST(ValidTag, AcceptsOnlyTagsOfLettersDigitsAndDashes) {
  // validTag accepts a lowercase "tag:" prefix and a name that starts with a letter and then has
  // only letters, digits and dashes; it refuses spaces, underscores, dots, other prefixes and an
  // empty name.
  for (const char* t : {"tag:a", "tag:zantrobel-app-notes", "tag:A1-b2"}) EXPECT_TRUE(validTag(t)) << t;
  for (const char* t : {"", "tag:", "tag:1a", "tag:a b", "tag:a_b", "tag:a.b", "Tag:a", "autogroup:member", "a"})
    EXPECT_FALSE(validTag(t)) << t;
}

}  // namespace
}  // namespace devnet
