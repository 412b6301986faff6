#pragma once
// The daemon's leftovers from a run ended mid-write: jsonfile::WriteAtomic's temporaries
// beside the files the daemon itself writes in the state directory.

#include <chrono>
#include <string>
#include <vector>

#include "connector/core/sharingstate.hpp"
#include "internal/base/error.hpp"

namespace connector {

// Removes, in stateDir, the temporaries of "sharing.json", "update.json" and
// "update-trial.json", and in its "feedback" folder those of the screenshot files (an item ID
// of 10 lowercase hexadecimal digits followed by ".png"). A temporary is a regular file named
// exactly as WriteAtomic names it ("." + target + "-" + its number); nothing else is touched,
// and a missing folder is no error. The node folders are left to their nodes, which tidy their
// own at start. Call it with the state lock held and before anything of the daemon writes,
// or it could take a write under way. Every folder is tried; the first failure is returned.
base::Status removeStaleTemporaries(const std::string& stateDir);

// Removes, in the folder of configPath, the temporaries of the configuration's own files: the
// configuration, its commands file and the API credential (".config.json-NNN",
// ".commands.json-NNN", ".credentials.json-NNN", for the names configPath gives them). Nothing
// else there is touched; a missing folder is no error. It holds the configuration's lock while
// it looks, so no command's save under way loses its temporary.
base::Status removeStaleConfigTemporaries(const std::string& configPath);

// A screenshot file left by a run killed between its write and the save of its item.
inline constexpr std::chrono::minutes orphanScreenshotAge{1};

// Removes each screenshot file in stateDir's "feedback" folder (an item ID and ".png", a
// regular file) that no item of st names and that was last changed more than
// orphanScreenshotAge before now, and returns the names removed, for the log. Nothing else is
// touched; a missing folder is none. Call it with the state lock held, st as the file has it,
// before anything of the daemon writes.
std::vector<std::string> removeOrphanScreenshots(const std::string& stateDir, const sharingState& st,
                                                 std::chrono::system_clock::time_point now);

}  // namespace connector
