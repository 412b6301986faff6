#pragma once
// The check of an OpenSSH SSHSIG signature (the armoured "SSH SIGNATURE" block that
// `ssh-keygen -Y sign` writes) against the release keys, on top of OpenSSL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/update/keys.hpp"
#include "internal/base/error.hpp"

namespace connector {

// Reads SSH wire data front to back; every read checks the bounds, and a failed read leaves
// the reader failed for good, so a decoder may read all its fields and test once at the end.
class wireReader {
 public:
  explicit wireReader(std::string_view data) : rest_(data) {}

  // The next n bytes, without a length.
  std::string_view bytes(size_t n);
  std::uint32_t u32();
  std::uint8_t byte();
  // A 32-bit big-endian length, then that many bytes.
  std::string_view string();

  bool ok() const { return ok_; }
  // Whether every byte was read and none was missing.
  bool done() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// The SSH wire string: a 32-bit big-endian length, then the bytes.
std::string wireString(std::string_view s);

// Whether the key can verify: an Ed25519 key has 32 bytes, and a P-256 point is uncompressed
// and lies on the curve. Cheap enough for every start: it loads no OpenSSL provider.
bool usableKey(const sshKey& k);

// The content of the first PEM block of armoured text when its type is "SSH SIGNATURE" and
// only white space follows it; text before the block is skipped. None otherwise.
std::optional<std::string> decodeSignaturePEM(std::string_view armoured);

// No error when `armoured` is a valid SSHSIG signature of `data` in `ns` by one of the keys.
// Each step reports only its own text, never a decoder's or the library's:
//   "the signature isn't an SSH signature", "the signature isn't SSHSIG version 1",
//   "the signature is for <theirs>, not <ns>" (theirs one of "file", "zantrobel-latest" and
//   "zantrobel-canary") or "the signature isn't for <ns>", "the signature doesn't use sha512",
//   "the signature isn't from a release key", "the signature can't be read",
//   "the signature doesn't verify".
base::Status verifySig(std::string_view data, std::string_view armoured, std::string_view ns,
                       const std::vector<sshKey>& keys);
// The same against releaseKeys().
base::Status verifySig(std::string_view data, std::string_view armoured, std::string_view ns);

}  // namespace connector
