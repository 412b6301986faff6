#pragma once
// The release keys: the public keys that may sign a release index, parsed once from
// the authorized_keys text built into the executable.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace connector {

// One OpenSSH public key of a kind that can sign a release index.
struct sshKey {
  std::string type;         // "ssh-ed25519" or "sk-ecdsa-sha2-nistp256@openssh.com"
  std::string wire;         // the whole key in SSH wire form, as a signature names its signer
  std::string point;        // the 32-byte Ed25519 key, or the 65-byte uncompressed P-256 point
  std::string application;  // a security key's application ("ssh:"); empty for Ed25519
};

inline constexpr std::string_view ed25519Type = "ssh-ed25519";
inline constexpr std::string_view skECDSAType = "sk-ecdsa-sha2-nistp256@openssh.com";

// The key of an SSH wire blob of one of the two kinds; an error when the blob is anything else,
// has bytes left over, or holds a point that isn't on the curve.
base::Result<sshKey> parseWireKey(std::string_view wire);

// The keys of an authorized_keys text in line order. Blank lines are skipped; every other line
// must hold exactly one key of the two kinds, with no options before it and nothing but a
// comment after it, else "release key on line %d isn't one OpenSSH public key". A comment line
// counts as a line without a key.
base::Result<std::vector<sshKey>> parseKeys(std::string_view text);

// The authorized_keys text this build trusts (set by the build, see release_settings.cpp.in).
std::string_view releaseKeysFile();

// Whether releaseKeysFile() parses; main calls it before any command runs, and an error there
// ends the program (only a broken build can fail here).
base::Status loadReleaseKeys();
// The keys of releaseKeysFile(), parsed once at the first call of either (thread-safe); empty
// when they don't parse. A trial's check of its index may come before loadReleaseKeys.
const std::vector<sshKey>& releaseKeys();

}  // namespace connector
