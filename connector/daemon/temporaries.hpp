#pragma once
// The daemon's leftovers from a run ended mid-write: jsonfile::WriteAtomic's temporaries
// beside the files the daemon itself writes in the state directory.

#include <string>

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

}  // namespace connector
