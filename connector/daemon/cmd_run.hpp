#pragma once
// The run command: the connector daemon.

#include <string>
#include <vector>

#include "connector/core/cli.hpp"

namespace connector {

base::Status cmdRun(const Args& args);

// Removes the embedded node's variables from the environment unless in development; the names
// removed, in their order. Called only before any thread starts.
std::vector<std::string> clearTSNetEnv();

}  // namespace connector
