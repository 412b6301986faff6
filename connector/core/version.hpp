#pragma once
// The program's version: the release version of a release build, else "devel" with the source
// revision the build was made from.

#include <string>
#include <string_view>

namespace connector {

// What the build recorded about its sources (generated at build time).
struct BuildInfo {
  bool present;               // false when the executable carries no build information
  std::string_view revision;  // empty when it wasn't recorded
  bool modified;              // the tree had uncommitted changes
};
extern const BuildInfo buildInfo;

// The release version given to a release build (three numbers such as 1.1.3); empty otherwise.
// Each executable links its own (connector/update/release_settings.cpp.in).
std::string_view releaseVersion();

// Computed on the first call; later and concurrent calls share the stored text.
const std::string& version();

// The rule behind version(), apart from where its inputs come from.
std::string versionFrom(std::string_view release, const BuildInfo& info);

}  // namespace connector
