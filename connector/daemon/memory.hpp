#pragma once
// The daemon's heap over months of running.
//
// glibc gives a thread that finds the arenas it knows busy a new arena, up to eight per CPU, and
// keeps each arena's free pages unless asked. Every task of the daemon starts a thread of its
// own, so over time the live data spreads over more and more arenas and the resident size climbs
// although no activity grows on its own. The daemon bounds the arenas before its first thread
// and gives free pages back after any burst, whatever it was.

#include <chrono>
#include <cstddef>

#include "internal/base/context.hpp"

namespace connector {

// The arenas the daemon's heap may use, for a machine with `cpus` CPUs: the front door's
// workers (one for every two CPUs) share them with the tasks, which spend most of their time
// waiting.
int arenasFor(unsigned cpus);

// Sets glibc's arena bound (M_ARENA_MAX) to arenasFor(this machine) unless MALLOC_ARENA_MAX in
// the environment says otherwise. Call it before any thread starts: an arena once made stays.
// Returns the bound set, 0 when none was.
int boundArenas();

// How much may lie free in the heap before a trim gives it back, and how often it is looked at.
struct trimPolicy {
  size_t above = size_t{4} << 20;
  std::chrono::milliseconds every{30000};
};

// The free bytes the heap holds now (mallinfo2's fordblks): what a trim could give back.
size_t heapFree();

// Until stop ends: every `every`, gives free heap pages back to the system (malloc_trim) when
// more than `above` bytes lie free. A task of the daemon's.
void trimLoop(const base::Context& stop, trimPolicy policy = {});

}  // namespace connector
