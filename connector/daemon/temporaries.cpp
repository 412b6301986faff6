#include "connector/daemon/temporaries.hpp"

#include <algorithm>
#include <string_view>

#include "connector/sharing/feedback.hpp"
#include "internal/base/path.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

// A screenshot's file name: a fresh item ID (base::newID) and ".png".
bool screenshotName(std::string_view name) {
  constexpr std::string_view ext = ".png";
  if (name.size() != 10 + ext.size() || !name.ends_with(ext)) return false;
  return std::all_of(name.begin(), name.end() - ext.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

base::Status removeStaleTemporaries(const std::string& stateDir) {
  // The daemon's own records only: "updates-off" is written by the `update` command, which
  // takes no state lock and may be writing right now, and the configuration lives elsewhere.
  base::Status first = jsonfile::RemoveStaleTemporaries(stateDir, [](std::string_view target) {
    return target == "sharing.json" || target == "update.json" || target == "update-trial.json";
  });
  base::Status shots =
      jsonfile::RemoveStaleTemporaries(base::joinPath({stateDir, std::string(feedbackDir)}), screenshotName);
  if (first && !shots) first = shots;
  return first;
}

}  // namespace connector
