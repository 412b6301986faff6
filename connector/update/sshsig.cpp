/*
 * Verifies an armoured SSHSIG signature in stages. decodeSignaturePEM strips the armour, a
 * wireReader walks the fixed fields, and the key is matched by its wire form among the given keys.
 * verifies then rebuilds the signed message and checks it with OpenSSL's EVP layer, for Ed25519 or
 * a security-key P-256 key. wireString frames the rebuilt message the same way the reader reads.
 * usableKey checks a point with plain bignum arithmetic instead, keeping the EVP layer out of
 * start-up.
 */
#include "connector/update/sshsig.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "internal/base/base64.hpp"

namespace connector {

std::string_view wireReader::bytes(size_t n) {
  // Once failed, every later read returns empty, so a single test at the end catches any short
  // read.
  if (!ok_ || rest_.size() < n) {
    ok_ = false;
    return {};
  }
  std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

std::uint32_t wireReader::u32() {
  std::string_view b = bytes(4);
  // A short read yields 0 and leaves the reader failed.
  if (b.size() != 4) return 0;
  return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
         (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3]));
}

std::uint8_t wireReader::byte() {
  std::string_view b = bytes(1);
  return b.empty() ? 0 : std::uint8_t(b[0]);
}

std::string_view wireReader::string() {
  std::uint32_t n = u32();
  // The length comes from the data, and bytes() checks it against what is left.
  return bytes(n);
}

std::string wireString(std::string_view s) {
  std::string out;
  // Written big-endian, so a length of 258 gives the bytes 0, 0, 1, 2.
  std::uint32_t n = static_cast<std::uint32_t>(s.size());
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += s;
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// The rest of the line after pos, and where the next line begins.
std::string_view lineAt(std::string_view s, size_t pos, size_t& next) {
  size_t end = s.find('\n', pos);
  // Without a final newline, next is the end of the text, so the caller sees no further line.
  next = end == std::string_view::npos ? s.size() : end + 1;
  std::string_view line = s.substr(pos, (end == std::string_view::npos ? s.size() : end) - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey openKey(const sshKey& k) {
  if (k.type == ed25519Type) {
    // A raw Ed25519 public key is 32 bytes; any other size is refused before OpenSSL sees it.
    if (k.point.size() != 32) return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(k.point.data()), k.point.size()));
  }
  // Only the security-key P-256 type is left, and it needs a 65-byte point.
  if (k.type != skECDSAType || k.point.size() != 65) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The key is built from parameters: the named curve and the point as an octet string.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), k.point.size()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // fromdata writes the new key into raw, which is owned only once it is wrapped below.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  Pkey key(raw);
  // fromdata decodes the point; the public check also proves it lies on the curve.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

bool verifyWith(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A null md is what Ed25519 needs: it signs the message itself, with no separate digest step.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// A non-negative SSH mpint of at most 32 significant bytes, as a P-256 signature's r or s.
// Leading zero bytes are skipped, as OpenSSH does.
BIGNUM* mpint(std::string_view b) {
  // A set top bit marks a negative mpint, which an ECDSA r or s can't be.
  if (!b.empty() && (std::uint8_t(b[0]) & 0x80) != 0) return nullptr;  // negative
  while (!b.empty() && b[0] == 0) b.remove_prefix(1);
  // For example, a 33-byte mpint made of a zero byte and then 32 bytes with a high top bit is the
  // usual encoding, and it passes as 32 bytes.
  if (b.size() > 32) return nullptr;
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr);
}

// The DER form of the ECDSA signature in an SSH blob of two mpints; empty when it isn't one.
std::string ecdsaDER(std::string_view blob) {
  wireReader r(blob);
  std::string_view rb = r.string(), sb = r.string();
  // done() demands exactly two strings with nothing after them.
  if (!r.done()) return {};
  BIGNUM* rn = mpint(rb);
  BIGNUM* sn = mpint(sb);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // set0 takes ownership of both numbers only when it succeeds. On any failure here they are freed
  // by hand; on success the ECDSA_SIG frees them.
  if (rn == nullptr || sn == nullptr || !sig || ECDSA_SIG_set0(sig.get(), rn, sn) != 1) {
    BN_free(rn);
    BN_free(sn);
    return {};
  }
  unsigned char* der = nullptr;
  // Given a pointer to null, i2d allocates the DER buffer, which is freed with OPENSSL_free after
  // the copy.
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

struct sshSignature {
  std::string_view format, blob;
  // flags and counter are read only for sk- formats and stay 0 otherwise.
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
};

// The signed data that the signer's key signed for these index bytes.
std::string signedData(std::string_view ns, std::string_view reserved, std::string_view data) {
  // The message the key signs is the magic, then the namespace, the reserved field, the hash name
  // and the SHA-512 of the data. Each field after the magic is framed as a wire string.
  return "SSHSIG" + wireString(ns) + wireString(reserved) + wireString("sha512") +
         wireString(digest(EVP_sha512(), data));
}

bool verifies(const sshKey& key, const sshSignature& sig, const std::string& message) {
  Pkey pkey = openKey(key);
  if (!pkey) return false;
  if (key.type == ed25519Type)
    return sig.format == ed25519Type && sig.blob.size() == 64 && verifyWith(pkey.get(), nullptr, sig.blob, message);
  if (sig.format != key.type || (sig.flags & 0x01) == 0) return false;  // user presence is required
  std::string der = ecdsaDER(sig.blob);
  if (der.empty()) return false;
  std::string counter;
  for (int shift = 24; shift >= 0; shift -= 8) counter += char(sig.counter >> shift);
  // A security key signs the SHA-256 of the key's application, the flags byte, the big-endian
  // counter and the SHA-256 of the message. Editing the flags or the counter therefore breaks the
  // check.
  std::string signedByKey =
      digest(EVP_sha256(), key.application) + char(sig.flags) + counter + digest(EVP_sha256(), message);
  return verifyWith(pkey.get(), EVP_sha256(), der, signedByKey);
}

}  // namespace

std::optional<std::string> decodeSignaturePEM(std::string_view armoured) {
  constexpr std::string_view begin = "-----BEGIN ";
  size_t pos = 0;
  for (;;) {
    pos = armoured.find(begin, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    // Only a BEGIN at the start of a line counts; one in mid-line is passed over and the search
    // goes on.
    if (pos == 0 || armoured[pos - 1] == '\n') break;
    pos += begin.size();
  }
  size_t next = 0;
  std::string_view first = lineAt(armoured, pos, next);
  // The first block found must be an SSH signature; a later block is never looked for.
  if (first != "-----BEGIN SSH SIGNATURE-----") return std::nullopt;
  std::string b64;
  for (;;) {
    if (next >= armoured.size()) return std::nullopt;  // no end line
    std::string_view line = lineAt(armoured, next, next);
    if (line == "-----END SSH SIGNATURE-----") break;
    // Headers ("Key: value") have no place in this block.
    if (line.find(':') != std::string_view::npos || line.starts_with("-----")) return std::nullopt;
    // Blanks inside and around the base64 lines are dropped before decoding.
    for (char c : line)
      if (!isSpace(c)) b64 += c;
  }
  if (!trimLeft(armoured.substr(next)).empty()) return std::nullopt;
  auto content = base::base64Decode(b64);
  if (!content) return std::nullopt;
  return std::move(*content);
}

base::Status verifySig(std::string_view data, std::string_view armoured, std::string_view ns,
                       const std::vector<sshKey>& keys) {
  auto content = decodeSignaturePEM(armoured);
  if (!content) return base::fail("the signature isn't an SSH signature");

  wireReader r(*content);
  std::string_view magic = r.bytes(6);
  std::uint32_t version = r.u32();
  std::string_view publicKey = r.string();
  std::string_view theirNS = r.string();
  std::string_view reserved = r.string();
  std::string_view hash = r.string();
  std::string_view signature = r.string();
  // Every field is read before this one check, so a short blob also lands here through the failed
  // reader.
  if (!r.done() || magic != "SSHSIG" || version != 1) return base::fail("the signature isn't SSHSIG version 1");

  if (theirNS != ns) {
    // These three namespaces get a message naming the one the signature was made for.
    if (theirNS == "file" || theirNS == "zantrobel-latest" || theirNS == "zantrobel-canary")
      return base::fail(std::string("the signature is for ") + std::string(theirNS) + ", not " + std::string(ns));
    return base::fail("the signature isn't for " + std::string(ns));
  }
  if (hash != "sha512") return base::fail("the signature doesn't use sha512");

  const sshKey* key = nullptr;
  for (const sshKey& k : keys)
    if (k.wire == publicKey) {
      key = &k;
      break;
    }
  if (key == nullptr) return base::fail("the signature isn't from a release key");

  wireReader sr(signature);
  sshSignature sig;
  sig.format = sr.string();
  sig.blob = sr.string();
  // Only sk- formats carry the flags byte and counter after the blob, so a missing byte or counter
  // fails the reader.
  if (sig.format.starts_with("sk-")) {
    sig.flags = sr.byte();
    sig.counter = sr.u32();
  }
  if (!sr.done()) return base::fail("the signature can't be read");

  // The caller's namespace, equal to the signature's by now, and the signature's reserved field
  // both go into the rebuilt message.
  if (!verifies(*key, sig, signedData(ns, reserved, data))) return base::fail("the signature doesn't verify");
  return {};
}

base::Status verifySig(std::string_view data, std::string_view armoured, std::string_view ns) {
  return verifySig(data, armoured, ns, releaseKeys());
}

// Every command checks the built-in keys at start, so this stays clear of the EVP layer: its
// first use loads the provider machinery and the system's OpenSSL configuration, which would
// cost a short command more time than all else it does. The P-256 check is the curve equation
// over the point's coordinates, which is all the library's public-key check proves for a
// curve of cofactor 1; an Ed25519 key is any 32 bytes, as EVP_PKEY_new_raw_public_key takes.
bool usableKey(const sshKey& k) {
  if (k.type == ed25519Type) return k.point.size() == 32;
  // Only the uncompressed form is taken: the first byte 0x04, then x and y of 32 bytes each.
  if (k.type != skECDSAType || k.point.size() != 65 || k.point[0] != 0x04) return false;
  using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto hex = [](const char* h) {
    BIGNUM* n = nullptr;
    // A failed parse leaves n null, which the check below catches.
    BN_hex2bn(&n, h);
    return BigNum(n, BN_free);
  };
  auto bytes = [&](size_t at) {
    // Reads 32 bytes from offset at: 1 for x, 33 for y.
    return BigNum(BN_bin2bn(reinterpret_cast<const unsigned char*>(k.point.data()) + at, 32, nullptr), BN_free);
  };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BigNum p = hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  BigNum b = hex("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
  BigNum x = bytes(1), y = bytes(33);
  BigNum lhs(BN_new(), BN_free), rhs(BN_new(), BN_free), t(BN_new(), BN_free);
  // Any allocation or parse failure refuses the key.
  if (!ctx || !p || !b || !x || !y || !lhs || !rhs || !t) return false;
  // Coordinates are field elements: below p.
  if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0) return false;
  // y^2 = x^3 - 3x + b (mod p)
  return BN_mod_sqr(lhs.get(), y.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_mul(rhs.get(), t.get(), x.get(), p.get(), ctx.get()) == 1 && BN_mul_word(x.get(), 3) == 1 &&
         BN_mod_sub(rhs.get(), rhs.get(), x.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_add(rhs.get(), rhs.get(), b.get(), p.get(), ctx.get()) == 1 && BN_cmp(lhs.get(), rhs.get()) == 0;
}

}  // namespace connector
