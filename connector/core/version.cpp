#include "connector/core/version.hpp"

namespace connector {

std::string versionFrom(std::string_view release, const BuildInfo& info) {
  if (!release.empty()) return std::string(release);
  if (!info.present) return "unknown";
  // Builds carry no module version of their own, so the development form follows.
  std::string v = "devel";
  if (!info.revision.empty()) {
    v += "-";
    v += info.revision.substr(0, 12);
    if (info.modified) v += "-modified";
  }
  return v;
}

const std::string& version() {
  static const std::string v = versionFrom(releaseVersion(), buildInfo);
  return v;
}

}  // namespace connector
