#pragma once
// The process's one logger: each line begins with the local date and time
// ("2006/01/02 15:04:05 "), and goes to standard error unless an output is set.

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Where log lines go from now on; an empty function sends them back to standard error. The
// sink receives whole lines, prefix and line break included, one call each, never concurrently.
void setLogOutput(std::function<void(std::string_view)> sink);

// Writes one line; a final line break is added when the text lacks one.
void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Flushes standard output, standard error and the log, then ends the process at once: detached
// loops are never waited for.
[[noreturn]] void exitProcess(int status);

}  // namespace base
