#pragma once
// The process's one logger: each line begins with the local date and time
// ("2006/01/02 15:04:05 "), and goes to standard error unless an output is set.
//
// Lines are formatted on the calling thread and handed to one writer thread, which writes them
// in the order they were logged; a caller never waits for a write (see log.cpp).

#include <functional>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Where log lines go from now on; an empty function sends them back to standard error. Lines
// logged before the call go to the output that was set when they were logged; once it returns
// the old output is no longer called. The sink receives whole lines, prefix and line break
// included, one call each, never concurrently, on the writer's thread. It must not log.
void setLogOutput(std::function<void(std::string_view)> sink);

// Logs one line; a final line break is added when the text lacks one.
void logLine(std::string_view text);
// Logs one line made of the parts one after another, as logLine of their concatenation does,
// without making that concatenation first.
void logParts(std::initializer_list<std::string_view> parts);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Returns once every line logged before the call has reached its output.
void flushLog();

// Flushes standard output, standard error and the log, then ends the process at once: detached
// loops are never waited for.
[[noreturn]] void exitProcess(int status);

}  // namespace base
