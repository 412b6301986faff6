#pragma once
// The stack traces of every thread of the process, for the log entry of a trial that hung.

#include <cstddef>
#include <string>

namespace connector {

inline constexpr std::size_t stackBuffer = 1 << 20;

// Each thread of /proc/self/task in turn, signalled with a real-time signal reserved for this,
// appends its frames; a thread that doesn't answer within a moment (its signals blocked, or
// itself stuck in the kernel) is named without them. The text is cut at limit bytes.
std::string dumpStacks(std::size_t limit = stackBuffer);

// The real-time signal the dump asks each thread with; a thread that blocks every other
// signal leaves this one open to show its frames.
int dumpSignal();

}  // namespace connector
