#pragma once
// What the rest of the connector uses of the self-updater.

namespace connector {

// Runs before `run --service` starts: looks for the trial of a freshly installed release.
void startTrial();

}  // namespace connector
