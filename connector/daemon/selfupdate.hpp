#pragma once
// The daemon's wiring of its self-updater, of a fresh release's trial and of the executable
// swap: the update folder's hooks filled in from the daemon, which that folder never includes.

#include <memory>

#include "connector/update/swap.hpp"
#include "connector/update/trial.hpp"
#include "connector/update/updater.hpp"
#include "internal/base/error.hpp"

namespace connector {

class daemon;

// The daemon's updater, started (loadInto): it reads the daemon's state directory, the release
// download base and version of this build, and the daemon's exit, trial and last request time,
// and swaps with swapIn below. The daemon must outlive it (it owns it).
std::unique_ptr<updater> newUpdater(daemon& d);

// swapIn for the daemon: the running version, the wall clock, the daemon's serving apps and
// its exit request.
base::Status swapIn(daemon& d, const pendingSwap& p);

// Attaches the daemon to the trial, which then sees its updater (none when it has none), the
// status of its nodes and its exit request. The trial keeps d: its watcher outlives runDaemon.
void attachTrial(trial& t, const std::shared_ptr<daemon>& d);

}  // namespace connector
