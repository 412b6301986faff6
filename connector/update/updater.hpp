#pragma once
// The daemon's self-updater: made only for a release build that the service runs from the
// installed executable; it polls every minute, checks the index daily and installs by the plan.

#include <memory>
#include <string>
#include <string_view>

#include "connector/update/updatestate.hpp"

namespace connector {

class daemon;

// True only for a release version run with --service from the installed executable itself
// (the same device and inode; both must exist).
bool selfUpdating(std::string_view version, bool service, const std::string& executable, const std::string& installed);

// The documentation's section on installing a release by hand, which update now names when
// only the install script can bring a release.
inline constexpr std::string_view installByHandLink = "https://zantrobel.com/docs/install#by-hand";

// STATE/bin/zantrobel.
std::string installedBinary(const std::string& stateDir);

// The daemon's updater, started (its state loaded; a damaged "update.json" is moved aside as
// "update.json.bad" and the updater starts afresh).
std::unique_ptr<updater> newUpdater(daemon& d);
// The same for a state directory and the hooks already set in u, for tests and newUpdater.
void loadInto(updater& u);

}  // namespace connector
