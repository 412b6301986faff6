#include "connector/update/keys.hpp"

#include <gtest/gtest.h>

#include "connector/update/signing_testing.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

std::vector<std::string> testLines() {
  auto text = jsonfile::ReadFile(std::string(RELEASE_TEST_KEYS) + "/authorized_keys");
  EXPECT_TRUE(text);
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = text->find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text->substr(pos, nl - pos));
  return lines;
}

TEST(ParseKeys, TakesOneKeyALineWithCommentsAndBlankLines) {
  auto lines = testLines();
  ASSERT_EQ(lines.size(), 2u);
  auto keys = parseKeys(lines[0] + "\n\n   \t\n" + lines[1] + "\r\n");
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].type, skECDSAType);
  EXPECT_EQ((*keys)[0].application, "ssh:");
  EXPECT_EQ((*keys)[0].point.size(), 65u);
  EXPECT_EQ((*keys)[1].type, ed25519Type);
  EXPECT_EQ((*keys)[1].point.size(), 32u);
  // Without a comment, and with the key type alone as a different text: the same key.
  auto bare = parseKeys(lines[1].substr(0, lines[1].rfind(' ')));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[0].wire, (*keys)[1].wire);
}

TEST(ParseKeys, EveryOtherLineIsTheLineError) {
  auto lines = testLines();
  const std::string& sk = lines[0];
  const std::string& ed = lines[1];
  std::string edFields = ed.substr(0, ed.rfind(' '));
  std::string skB64 = sk.substr(sk.find(' ') + 1, sk.rfind(' ') - sk.find(' ') - 1);
  struct Case {
    std::string text;
    int line;
  };
  std::vector<Case> cases = {
      {ed + "\n\ncommand=\"true\" " + edFields, 3},     // an authorized_keys option
      {"# the release keys\n" + ed, 1},                 // a comment line
      {ed + "\n" + edFields + " " + edFields, 2},       // two keys on a line
      {"ssh-ed25519\n", 1},                             // no key data
      {"ssh-ed25519 AAAA!!!!\n", 1},                    // not base64
      {"ssh-ed25519 " + skB64 + "\n", 1},               // the type doesn't match the data
      {"ssh-rsa " + skB64 + "\n", 1},                   // a kind that doesn't sign releases
  };
  for (const auto& c : cases) {
    auto keys = parseKeys(c.text);
    ASSERT_FALSE(keys) << c.text;
    EXPECT_EQ(keys.error().message(), "release key on line " + std::to_string(c.line) + " isn't one OpenSSH public key")
        << c.text;
  }
}

TEST(ParseKeys, APointOffTheCurveIsNoKey) {
  auto lines = testLines();
  auto key = parseKeys(lines[0]);
  ASSERT_TRUE(key);
  std::string wire = (*key)[0].wire;
  // The point sits after the type and the curve name, behind its length and the 0x04 prefix.
  size_t at = 4 + skECDSAType.size() + 4 + 8 + 4 + 1;
  wire[at + 10] ^= 1;
  EXPECT_FALSE(parseWireKey(wire));
}

TEST(ReleaseKeys, TheBuildsDefaultKeysParseAndTheTestBuildLoadsItsOwn) {
  auto text = jsonfile::ReadFile(std::string(RELEASE_DEFAULT_KEYS));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 376u);
  auto keys = parseKeys(*text);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].type, skECDSAType);
  EXPECT_EQ((*keys)[1].type, ed25519Type);

  ASSERT_TRUE(loadReleaseKeys());
  ASSERT_EQ(releaseKeys().size(), 2u);
  EXPECT_EQ(releaseKeys()[1].wire, testing::testKeys()[1].wire);
}

}  // namespace
}  // namespace connector
