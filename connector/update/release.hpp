#pragma once
// Release versions and the signed release index: which index is taken (its size, signature,
// completeness, no lowering of its floors, a rising serial) and which release it makes the
// target for a running version. Pure functions of their arguments and the release keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace connector {

// A release version: exactly three canonical non-negative decimal numbers ("1.2.3",
// "0.10.0"); "1.02.3", "v1.2.3", "1.2", "1.2.3-rc1" or a development version are not.
struct semver {
  std::int64_t major = 0, minor = 0, patch = 0;
  bool ok = false;  // the text was a release version

  semver() = default;
  explicit semver(std::string_view text);
};

// a is below b at the first part where they differ, major first.
bool less(const semver& a, const semver& b);

inline constexpr size_t maxIndexBytes = 4096;
inline constexpr std::string_view latestNamespace = "zantrobel-latest";
inline constexpr std::string_view canaryNamespace = "zantrobel-canary";

// "latest.json": {"latest", "secure", "reinstallBelow", "serial", "archives"}; other members
// are ignored. The three versions are kept parsed beside their texts.
struct updateIndex {
  std::string Latest;                           // the newest release
  std::string Secure;                           // the oldest release without a known security problem
  std::string ReinstallBelow;                   // the oldest release an update can replace by its binary alone
  std::int64_t Serial = 0;                      // this edition's number, rising; also read as Unix seconds
  std::map<std::string, std::string> Archives;  // archive file name to lowercase hex SHA-256
  semver latest, secure, below;
};

// The index in bytes, decoded and checked: "the index can't be read" for malformed JSON, a
// value of the wrong type (a serial outside signed 64 bits, 1.5 or "7") or text after the
// object; "the index isn't complete" unless all three versions are release versions, the
// serial is above 0 and latest is below neither secure nor reinstallBelow.
base::Result<updateIndex> parseIndex(std::string_view bytes);

// "the index is over 4 KB" beyond maxIndexBytes, then verifySig in ns, then parseIndex.
base::Result<updateIndex> readIndex(std::string_view bytes, std::string_view sig, std::string_view ns);

struct indexAgainst {
  updateIndex index;
  std::optional<updateIndex> held;  // none when nothing was held
};
// readIndex, then against the held index (empty: none): "the index lowers secure or
// reinstallBelow" when either floor is below the held one's.
base::Result<indexAgainst> readAgainst(std::string_view held, std::string_view bytes, std::string_view sig,
                                       std::string_view ns);

struct checkedIndex {
  updateIndex index;
  bool fresh = false;  // the bytes differ from the held ones and are to be kept
};
// readAgainst in "zantrobel-latest", then the serial rule: the held bytes again are taken, not
// fresh; otherwise the serial must rise above the held one, else "the index is older than the
// one held".
base::Result<checkedIndex> checkIndex(std::string_view held, std::string_view bytes, std::string_view sig);

struct updateTargetResult {
  std::string version;  // empty when there is no target
  base::Time due;       // from when it installs
  bool script = false;  // the running version is below reinstallBelow: only the install script helps
};
// The release the running version v moves to: "latest" when v is a release version below it and
// not below "reinstallBelow"; due at seen for a version below "secure", 48 hours later otherwise.
updateTargetResult updateTarget(std::string_view v, const updateIndex& index, const base::Time& seen);

}  // namespace connector
