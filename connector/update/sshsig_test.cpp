/*
 * Tests verifySig with signatures made by the batch signer: both kinds of test key must pass, and
 * each refusal must carry its own message. split decodes a real signature into its fields, and
 * join frames them again, so edited can change one field and re-armour it. The WireReader test
 * shows a failed read sticking.
 */
#include "connector/update/sshsig.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "connector/update/signing_testing.hpp"
#include "internal/base/base64.hpp"

namespace connector {
namespace {

// The fields of an SSHSIG blob, to be changed one at a time and framed again.
struct sigFields {
  std::string magic;
  std::uint32_t version = 0;
  std::string key, ns, reserved, hash, sig;
  std::string extra;  // bytes after the last field
};

sigFields split(const std::string& armoured) {
  auto blob = decodeSignaturePEM(armoured);
  EXPECT_TRUE(blob);
  if (!blob) return {};  // a failure of the test, not a crash of every test after it
  wireReader r(*blob);
  sigFields f;
  // Read with the same reader the code uses, so done() proves no bytes were left.
  f.magic = r.bytes(6);
  f.version = r.u32();
  f.key = r.string();
  f.ns = r.string();
  f.reserved = r.string();
  f.hash = r.string();
  f.sig = r.string();
  EXPECT_TRUE(r.done());
  return f;
}

std::string armour(const std::string& blob) {
  std::string b64 = base::base64Encode(blob), out = "-----BEGIN SSH SIGNATURE-----\n";
  // The base64 is split into 70-character lines, which decodeSignaturePEM joins again.
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

std::string join(const sigFields& f) {
  std::string v;
  // The version is written big-endian by hand, because the blob carries it without a length.
  for (int shift = 24; shift >= 0; shift -= 8) v += char(f.version >> shift);
  return armour(f.magic + v + wireString(f.key) + wireString(f.ns) + wireString(f.reserved) + wireString(f.hash) +
                wireString(f.sig) + f.extra);
}

// The signature field's parts: format, blob and, for a security key, flags and counter.
std::string signatureField(const std::string& format, const std::string& blob, const std::string& tail = "") {
  // For a security key, the tail holds the flags byte and the 4-byte counter.
  return wireString(format) + wireString(blob) + tail;
}

const std::string kData = R"({"latest":"1.2.3","secure":"1.2.0","reinstallBelow":"1.0.0","serial":7})";

TEST(VerifySig, BothKindsOfReleaseKeyVerify) {
  auto keys = testing::testKeys();
  // The authorized_keys file must hold exactly the Ed25519 key and the security key.
  ASSERT_EQ(keys.size(), 2u);
  // One batch call signs both, so the signer starts once.
  auto sigs =
      testing::signAll({{kData, "zantrobel-latest", testing::edKey()}, {kData, "zantrobel-latest", testing::skKey()}});
  for (const auto& sig : sigs) {
    EXPECT_TRUE(verifySig(kData, sig, "zantrobel-latest", keys)) << sig;
    // Text before the block is skipped, white space after it is fine.
    EXPECT_TRUE(verifySig(kData, "signed by the publisher\n" + sig + "\n\n  ", "zantrobel-latest", keys)) << sig;
  }
}

TEST(VerifySig, EachStepRefusesWithItsOwnText) {
  auto keys = testing::testKeys();
  base::TestDir other("zkeys");
  // A fresh Ed25519 key outside the release keys, for the stranger's signature.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (other / "ed25519")).c_str()), 0);
  // The cases below pick these signatures by index, so the order is fixed: 4 is canary, 5 is file,
  // and 6 is an unknown namespace.
  auto sigs = testing::signAll({
      {kData, "zantrobel-latest"},
      {kData, "zantrobel-latest", testing::skKey()},
      {kData, "zantrobel-latest", testing::skKey(), 0},
      {kData, "zantrobel-latest", other / "ed25519"},
      {kData, "zantrobel-canary"},
      {kData, "file"},
      {kData, "git"},
  });
  // Index 2 is a security-key signature with flags 0, so it lacks user presence.
  const std::string &ed = sigs[0], &sk = sigs[1], &skNoPresence = sigs[2], &stranger = sigs[3];

  // Each edit decodes the original, changes one field and frames the result again.
  auto edited = [&](const std::string& armoured, const std::function<void(sigFields&)>& change) {
    sigFields f = split(armoured);
    change(f);
    return join(f);
  };
  std::string flipped = kData;
  // Flips one bit of a letter in the first key name, so the text changes but keeps its length.
  flipped[5] ^= 1;

  struct Case {
    std::string name, data, sig, ns, want;
  };
  const std::string notSSH = "the signature isn't an SSH signature", notV1 = "the signature isn't SSHSIG version 1",
                    noVerify = "the signature doesn't verify";
  // The cases follow the order of verifySig's checks: armour, framing, namespace, hash, key,
  // signature fields, then the cryptographic check. Each case must stop at its own step.
  std::vector<Case> cases = {
      {"no block", kData, "just text", "zantrobel-latest", notSSH},
      {"another block type", kData, "-----BEGIN PGP SIGNATURE-----\nAAAA\n-----END PGP SIGNATURE-----\n",
       "zantrobel-latest", notSSH},
      {"text after the block", kData, ed + "trailer\n", "zantrobel-latest", notSSH},
      {"unfinished block", kData, ed.substr(0, ed.size() - 10), "zantrobel-latest", notSSH},
      {"bad base64", kData, "-----BEGIN SSH SIGNATURE-----\n!!!!\n-----END SSH SIGNATURE-----\n", "zantrobel-latest",
       notSSH},
      {"too short", kData, armour("SSHSIG\0\0"), "zantrobel-latest", notV1},
      {"magic", kData, edited(ed, [](sigFields& f) { f.magic = "SSHSIH"; }), "zantrobel-latest", notV1},
      {"version 2", kData, edited(ed, [](sigFields& f) { f.version = 2; }), "zantrobel-latest", notV1},
      {"bytes left over", kData, edited(ed, [](sigFields& f) { f.extra = "x"; }), "zantrobel-latest", notV1},
      {"length past the end", kData,
       edited(ed,
              [](sigFields& f) {
                // The empty sig leaves three bytes after the last field, so done() fails.
                f.sig.clear();
                f.extra = "\xff\xff\xff";
              }),
       "zantrobel-latest", notV1},
      {"canary for latest", kData, sigs[4], "zantrobel-latest",
       "the signature is for zantrobel-canary, not zantrobel-latest"},
      {"latest for canary", kData, ed, "zantrobel-canary",
       "the signature is for zantrobel-latest, not zantrobel-canary"},
      {"file", kData, sigs[5], "zantrobel-latest", "the signature is for file, not zantrobel-latest"},
      {"unknown namespace", kData, sigs[6], "zantrobel-latest", "the signature isn't for zantrobel-latest"},
      {"sha256", kData, edited(ed, [](sigFields& f) { f.hash = "sha256"; }), "zantrobel-latest",
       "the signature doesn't use sha512"},
      {"stranger's key", kData, stranger, "zantrobel-latest", "the signature isn't from a release key"},
      {"signature cut short", kData, edited(ed, [](sigFields& f) { f.sig.resize(f.sig.size() - 1); }),
       "zantrobel-latest", "the signature can't be read"},
      {"security key without counter", kData, edited(sk, [](sigFields& f) { f.sig.resize(f.sig.size() - 4); }),
       "zantrobel-latest", "the signature can't be read"},
      {"flipped data byte (ed25519)", flipped, ed, "zantrobel-latest", noVerify},
      {"flipped data byte (security key)", flipped, sk, "zantrobel-latest", noVerify},
      {"flipped signature byte", kData, edited(ed, [](sigFields& f) { f.sig[f.sig.size() - 3] ^= 1; }),
       "zantrobel-latest", noVerify},
      {"reserved field changed", kData, edited(ed, [](sigFields& f) { f.reserved = "x"; }), "zantrobel-latest",
       noVerify},
      {"no user presence", kData, skNoPresence, "zantrobel-latest", noVerify},
      {"presence bit set afterwards", kData, edited(skNoPresence, [](sigFields& f) { f.sig[f.sig.size() - 5] = 1; }),
       "zantrobel-latest", noVerify},
      {"ed25519 format for the security key", kData, edited(sk, [&](sigFields& f) { f.sig = split(ed).sig; }),
       "zantrobel-latest", noVerify},
      {"security key's blob not two mpints", kData,
       edited(sk,
              [](sigFields& f) {
                // A four-byte blob is no pair of mpints, so ecdsaDER gives nothing. Flags 1 and
                // counter 7 follow, so the reading step passes.
                f.sig = signatureField(std::string(skECDSAType), "junk", std::string("\x01\0\0\0\x07", 5));
              }),
       "zantrobel-latest", noVerify},
  };
  for (const auto& c : cases) {
    auto s = verifySig(c.data, c.sig, c.ns, keys);
    ASSERT_FALSE(s) << c.name;
    // The message must match exactly, so a step that refuses too early or too late shows here.
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
}

TEST(WireReader, ReadsWithinBoundsOnly) {
  // Two bytes framed by their length, then a length of 9 with only one byte after it: 11 bytes in
  // all.
  const std::string data("\0\0\0\x02"
                         "ab"
                         "\0\0\0\x09"
                         "c",
                         11);
  wireReader r(data);
  EXPECT_EQ(r.string(), "ab");
  EXPECT_TRUE(r.ok());
  // The second length runs past the end, so the read is empty and the reader fails.
  EXPECT_EQ(r.string(), "");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.byte(), 0);  // stays failed
  // Both the leftover "c" and the failure make done() false.
  EXPECT_FALSE(r.done());
}

}  // namespace
}  // namespace connector
