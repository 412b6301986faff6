#pragma once
// The `update` command: off, on, and now --index <file> (a canary install through the daemon).

#include <chrono>

#include "connector/core/cli.hpp"
#include "internal/base/error.hpp"

namespace connector {

// Covers a download of up to 30 minutes on both ends of the control socket.
inline constexpr auto updateNowWait = std::chrono::minutes(35);

inline constexpr std::string_view updatesOffText = "Updates are off: zantrobel update on turns them back on.\n";

base::Status cmdUpdate(const Args& args);

}  // namespace connector
