#include "connector/update/keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include <memory>

#include "connector/update/signing_testing.hpp"
#include "connector/update/sshsig.hpp"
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
      {ed + "\n\ncommand=\"true\" " + edFields, 3},  // an authorized_keys option
      {"# the release keys\n" + ed, 1},              // a comment line
      {ed + "\n" + edFields + " " + edFields, 2},    // two keys on a line
      {"ssh-ed25519\n", 1},                          // no key data
      {"ssh-ed25519 AAAA!!!!\n", 1},                 // not base64
      {"ssh-ed25519 " + skB64 + "\n", 1},            // the type doesn't match the data
      {"ssh-rsa " + skB64 + "\n", 1},                // a kind that doesn't sign releases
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

// OpenSSL's own verdict on a P-256 point: decoded, and passing the public-key check.
bool opensslTakes(const std::string& point) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  return EVP_PKEY_public_check(check.get()) == 1;
}

std::string freshPoint() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  unsigned char out[65];
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, out, sizeof out, &n), 1);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The point with the smallest x on P-256 in uncompressed form, and the same bytes with p
// added to x, which still fits 32 bytes.
std::pair<std::string, std::string> smallPointAndAlias() {
  using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto fromHex = [](const char* h) {
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, h);
    return BigNum(n, BN_free);
  };
  BigNum p = fromHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  BigNum b = fromHex("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BigNum x(BN_new(), BN_free), rhs(BN_new(), BN_free), t(BN_new(), BN_free), y(BN_new(), BN_free);
  auto bytes = [](const BIGNUM* n) {
    unsigned char out[32];
    BN_bn2binpad(n, out, 32);
    return std::string(reinterpret_cast<char*>(out), 32);
  };
  for (unsigned long i = 0;; ++i) {
    BN_set_word(x.get(), i);
    BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
    BN_mod_mul(rhs.get(), t.get(), x.get(), p.get(), ctx.get());
    BN_set_word(t.get(), 3 * i);
    BN_mod_sub(rhs.get(), rhs.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(rhs.get(), rhs.get(), b.get(), p.get(), ctx.get());
    if (BN_mod_sqrt(y.get(), rhs.get(), p.get(), ctx.get()) == nullptr) {
      ERR_clear_error();  // no square root: no point with this x
      continue;
    }
    std::string point = "\x04" + bytes(x.get()) + bytes(y.get());
    BN_add(t.get(), x.get(), p.get());
    return {point, "\x04" + bytes(t.get()) + bytes(y.get())};
  }
}

TEST(UsableKey, AgreesWithOpenSSLOnP256Points) {
  std::string released = parseKeys(testLines()[0]).value()[0].point;
  std::vector<std::pair<std::string, std::string>> points = {{"the release key", released}};
  for (int i = 0; i < 8; ++i) points.push_back({"a fresh key", freshPoint()});
  std::string compressed = released;
  compressed[0] = 0x02;
  points.push_back({"a compressed prefix", compressed});
  // A point on the curve with a small x, then the same point with x + p: the same residue
  // modulo p, but no field element.
  auto [small, smallPlusP] = smallPointAndAlias();
  points.push_back({"a small x", small});
  points.push_back({"x + p for that x", smallPlusP});
  for (size_t bit = 0; bit < 512; bit += 37) {
    std::string flipped = released;
    flipped[1 + bit / 8] ^= char(1 << (bit % 8));
    points.push_back({"bit " + std::to_string(bit) + " flipped", flipped});
  }
  int good = 0;
  for (const auto& [what, point] : points) {
    sshKey k{.type = std::string(skECDSAType), .point = point};
    bool ours = usableKey(k);
    EXPECT_EQ(ours, opensslTakes(point)) << what;
    good += ours;
  }
  EXPECT_EQ(good, 10);  // the release key, the fresh ones and the small one
  EXPECT_TRUE(usableKey({.type = std::string(ed25519Type), .point = std::string(32, '\x07')}));
  EXPECT_FALSE(usableKey({.type = std::string(ed25519Type), .point = std::string(31, '\x07')}));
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

TEST(ReleaseKeys, AreThereBeforeMainLoadsThem) {
  // A release on trial checks the index that brought it first of all, before main has come to
  // loadReleaseKeys: the keys can't depend on that call.
  ASSERT_EQ(releaseKeys().size(), 2u);
  EXPECT_EQ(releaseKeys()[0].wire, testing::testKeys()[0].wire);
  EXPECT_TRUE(loadReleaseKeys());
}

}  // namespace
}  // namespace connector
