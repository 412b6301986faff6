#pragma once
// What the program's entry point uses of the self-updater.

namespace connector {

// Run before `run --service` starts (the first argument "run", a later one exactly
// "--service"): looks for the trial of a freshly installed release in the folder above the
// executable's bin folder, and either returns for the daemon to start or ends the process
// (trial.cpp).
void startTrial();

}  // namespace connector
