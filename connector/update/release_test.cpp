/*
 * Exercises version parsing, the index decoder and the signed-index readers against their exact
 * messages, with table-driven cases that each carry their input and expected outcome. The signed
 * tests first load the release keys in SetUp. They then sign every input in one signAll call and
 * pick each signature by its position in the request list. The index helper writes the JSON by
 * concatenation, so a test can put malformed or mistyped values straight into the serial or append
 * extra members.
 */
#include "connector/update/release.hpp"

#include <gtest/gtest.h>

#include "connector/update/signing_testing.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

TEST(Semver, OnlyThreeCanonicalNumbersAreAReleaseVersion) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t major, minor, patch;
  };
  // The int64 maximum is still a version and one more overflows; "-0.1.2" is refused by the round
  // trip, and " 1.2.3" because from_chars skips no blanks.
  std::vector<Case> cases = {
      {"1.2.3", true, 1, 2, 3},
      {"0.10.0", true, 0, 10, 0},
      {"9223372036854775807.0.0", true, 9223372036854775807, 0, 0},
      {"9223372036854775808.0.0", false},
      {"1.02.3", false},
      {"+1.2.3", false},
      {"-0.1.2", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"1.2.3-rc1", false},
      {"1..3", false},
      {"1.2.", false},
      {"", false},
      {" 1.2.3", false},
      {"devel-0123456789ab", false},
  };
  for (const auto& c : cases) {
    semver v(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ((std::vector<std::int64_t>{v.major, v.minor, v.patch}),
                (std::vector<std::int64_t>{c.major, c.minor, c.patch}))
          << c.text;
    }
  }
}

TEST(Semver, LessComparesPartByPartMajorFirst) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // "0.10.0" against "0.9.0" and "1.2.10" against "1.2.9" show that parts compare as numbers, not
  // as text.
  std::vector<Case> cases = {
      {"1.2.3", "1.2.4", true},   {"1.2.4", "1.2.3", false},  {"1.2.3", "1.2.3", false},  {"1.9.9", "2.0.0", true},
      {"0.10.0", "0.9.0", false}, {"1.2.10", "1.2.9", false}, {"1.3.0", "1.2.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(less(semver(c.a), semver(c.b)), c.less) << c.a << " < " << c.b;
}

// The serial goes in unquoted and extra lands just before the closing brace, so extra must start
// with a comma.
std::string index(const std::string& latest, const std::string& secure, const std::string& below,
                  const std::string& serial, const std::string& extra = "") {
  return R"({"latest":")" + latest + R"(","secure":")" + secure + R"(","reinstallBelow":")" + below + R"(","serial":)" +
         serial + extra + "}";
}

TEST(ParseIndex, DecodesChecksAndRefuses) {
  // The unknown notes member must be ignored.
  auto idx = parseIndex(index("1.3.0", "1.2.0", "1.0.0", "42",
                              R"(,"archives":{"zantrobel-connector-linux-amd64.tar.gz":"ab"},"notes":[1])"));
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->Latest, "1.3.0");
  EXPECT_EQ(idx->Serial, 42);
  EXPECT_EQ(idx->Archives.at("zantrobel-connector-linux-amd64.tar.gz"), "ab");
  EXPECT_EQ(idx->secure.minor, 2);
  EXPECT_EQ(idx->below.major, 1);
  EXPECT_TRUE(parseIndex(index("1.2.3", "1.2.3", "1.2.3", "1")));  // all three equal is complete

  const std::string unreadable = "the index can't be read", incomplete = "the index isn't complete";
  struct Case {
    std::string text, want;
  };
  // A serial past int64 is unreadable, while 0 and -1 decode and then fail as incomplete. null is
  // expected to decode with nothing set and so be incomplete. A wrong type inside archives is
  // unreadable.
  std::vector<Case> cases = {
      {"{", unreadable},
      {"[]", unreadable},
      {index("1.3.0", "1.2.0", "1.0.0", "42") + " {}", unreadable},
      {index("1.3.0", "1.2.0", "1.0.0", "1.5"), unreadable},
      {index("1.3.0", "1.2.0", "1.0.0", "\"7\""), unreadable},
      {index("1.3.0", "1.2.0", "1.0.0", "9223372036854775808"), unreadable},
      {index("1.3.0", "1.2.0", "1.0.0", "-9223372036854775809"), unreadable},
      {index("1.3.0", "1.2.0", "1.0.0", "1", R"(,"archives":{"a":1})"), unreadable},
      {R"({"latest":5})", unreadable},
      {index("1.3.0", "1.2.0", "1.0.0", "0"), incomplete},
      {index("1.3.0", "1.2.0", "1.0.0", "-1"), incomplete},
      {R"({"latest":"1.3.0","secure":"1.2.0","reinstallBelow":"1.0.0"})", incomplete},
      {index("1.2.0", "1.3.0", "1.0.0", "1"), incomplete},
      {index("1.2.0", "1.2.0", "1.3.0", "1"), incomplete},
      {index("1.2", "1.2.0", "1.0.0", "1"), incomplete},
      {"null", incomplete},
  };
  for (const auto& c : cases) {
    auto r = parseIndex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
    EXPECT_EQ(r.error().cause(), nullptr) << c.text;  // never a decoder's words behind it
  }
}

class SignedIndex : public ::testing::Test {
 protected:
  // Signature checks need the keys; an ASSERT here stops each test when they don't parse.
  void SetUp() override { ASSERT_TRUE(loadReleaseKeys()); }
};

TEST_F(SignedIndex, ReadIndexCapsTheSizeBeforeTheSignature) {
  std::string base = index("1.3.0", "1.2.0", "1.0.0", "5");
  // Dropping base's closing brace and adding the 8 characters that open the pad member and the 2
  // that close it gives base.size() - 1 + 8 + n + 2 = 4096, so n = 4096 - base.size() - 9.
  std::string exact =
      base.substr(0, base.size() - 1) + ",\"pad\":\"" + std::string(4096 - base.size() - 9, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 4096u);
  std::string bad = index("1.3.0", "1.4.0", "1.0.0", "5");
  auto sigs = testing::signAll({{exact, "zantrobel-latest"}, {bad, "zantrobel-latest"}});
  auto r = readIndex(exact, sigs[0], "zantrobel-latest");
  ASSERT_TRUE(r) << r.error().message();
  // Swapping the final two characters for three makes 4097 bytes; the signature is not one at all,
  // so the size error shows the cap runs before verification.
  std::string over = exact.substr(0, exact.size() - 2) + "x\"}";
  auto o = readIndex(over, "no signature at all", "zantrobel-latest");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "the index is over 4 KB");
  // Signed but incomplete: the signature is checked first, then the content.
  EXPECT_EQ(readIndex(bad, "x", "zantrobel-latest").error().message(), "the signature isn't an SSH signature");
  // bad has secure above latest, so with its valid signature only the content check can fail.
  EXPECT_EQ(readIndex(bad, sigs[1], "zantrobel-latest").error().message(), "the index isn't complete");
}

TEST_F(SignedIndex, ReadAgainstAndCheckIndex) {
  const std::string held = index("1.3.0", "1.2.0", "1.0.0", "10");
  struct Case {
    std::string name, held, bytes, ns;
    std::string want;  // empty: taken
    bool fresh;
  };
  std::vector<Case> cases = {
      {"nothing held", "", held, "zantrobel-latest", "", true},
      {"the held bytes again", held, held, "zantrobel-latest", "", false},
      {"a higher serial", held, index("1.4.0", "1.2.0", "1.0.0", "11"), "zantrobel-latest", "", true},
      {"higher floors", held, index("1.4.0", "1.3.0", "1.1.0", "11"), "zantrobel-latest", "", true},
      {"the held serial, other bytes", held, index("1.4.0", "1.2.0", "1.0.0", "10"), "zantrobel-latest",
       "the index is older than the one held", false},
      {"a lower serial", held, index("1.4.0", "1.2.0", "1.0.0", "9"), "zantrobel-latest",
       "the index is older than the one held", false},
      {"a lower secure", held, index("1.4.0", "1.1.0", "1.0.0", "11"), "zantrobel-latest",
       "the index lowers secure or reinstallBelow", false},
      {"a lower reinstallBelow", held, index("1.4.0", "1.2.0", "0.9.0", "11"), "zantrobel-latest",
       "the index lowers secure or reinstallBelow", false},
      {"a held index that can't be parsed", "{", index("1.4.0", "1.2.0", "1.0.0", "11"), "zantrobel-latest",
       "the index can't be read", false},
      {"signed as a canary", held, index("1.4.0", "1.2.0", "1.0.0", "11"), "zantrobel-canary",
       "the signature is for zantrobel-canary, not zantrobel-latest", false},
  };
  std::string lowerSerial = index("1.3.0", "1.2.0", "1.0.0", "3");
  // These two canary-signed requests serve the readAgainst checks below at signature positions 0
  // and 1; case i's signature sits at i + 2.
  std::vector<testing::signRequest> reqs = {{lowerSerial, "zantrobel-canary"}, {held, "zantrobel-canary"}};
  // A new signature for each, by either key: the same bytes signed again are still the held index.
  for (const auto& c : cases) reqs.push_back({c.bytes, c.ns, c.name.size() % 2 ? testing::skKey() : testing::edKey()});
  auto sigs = testing::signAll(reqs);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // checkIndex always verifies in the latest namespace, so a case's namespace only decides what
    // was signed, and the canary case fails at the signature.
    auto r = checkIndex(c.held, c.bytes, sigs[i + 2]);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->fresh, c.fresh) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }

  // readAgainst compares floors only, in any namespace, and hands back the held index parsed.
  auto a = readAgainst(held, lowerSerial, sigs[0], "zantrobel-canary");
  // lowerSerial carries serial 3 against the held 10 with equal floors and still passes, since
  // readAgainst has no serial rule.
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->held);
  EXPECT_EQ(a->held->Serial, 10);
  // With nothing held, held is none and no floor is compared.
  auto none = readAgainst("", held, sigs[1], "zantrobel-canary");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held);
}

TEST(UpdateTarget, FollowsTheRunningVersion) {
  // 48 hours after this seen is Unix second 1,700,172,800.
  const base::Time seen = base::Time::fromUnix(1'700'000'000);
  struct Case {
    std::string v, latest, secure, below;
    std::string target;
    bool dueAtSeen, script;
  };
  // Order matters in the fourth and fifth cases: 1.0.0 is below reinstallBelow 1.1.0, so only the
  // script helps even where secure is 1.0.0. The last case sits at secure itself and so waits 48
  // hours.
  std::vector<Case> cases = {
      {"1.2.3", "1.2.3", "1.2.0", "1.0.0", "", false, false},
      {"1.2.4", "1.2.3", "1.2.0", "1.0.0", "", false, false},
      {"devel-abc", "1.2.3", "1.2.0", "1.0.0", "", false, false},
      {"1.0.0", "1.3.0", "1.2.0", "1.1.0", "", false, true},
      {"1.0.0", "1.3.0", "1.0.0", "1.1.0", "", false, true},
      {"1.1.0", "1.3.0", "1.2.0", "1.0.0", "1.3.0", true, false},
      {"1.1.0", "1.3.0", "1.1.0", "1.0.0", "1.3.0", false, false},
  };
  for (const auto& c : cases) {
    // Serial 1 is the smallest that parses, and each case keeps latest at or above both floors, as
    // parseIndex requires.
    auto idx = parseIndex(index(c.latest, c.secure, c.below, "1"));
    ASSERT_TRUE(idx);
    auto t = updateTarget(c.v, *idx, seen);
    EXPECT_EQ(t.version, c.target) << c.v << " " << c.latest;
    EXPECT_EQ(t.script, c.script) << c.v;
    if (!c.target.empty()) {
      // Due is only checked when there is a target.
      EXPECT_EQ(t.due, c.dueAtSeen ? seen : seen.add(48h)) << c.v;
    }
  }
}

}  // namespace
}  // namespace connector
