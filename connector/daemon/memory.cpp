#include "connector/daemon/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace connector {

int arenasFor(unsigned cpus) {
  // On 8 CPUs, bench/soak's resident size rose 1.9 MiB from the first minute to the end of a
  // 420 s run with two arenas, and 20.9 MiB with glibc's default of 64; one for every four CPUs
  // keeps a busy front door on a large machine from queueing on a few arenas' locks.
  return static_cast<int>(std::clamp(cpus / 4, 2u, 8u));
}

int boundArenas() {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != '\0') return 0;
  const int n = arenasFor(std::max(1u, std::thread::hardware_concurrency()));
  return ::mallopt(M_ARENA_MAX, n) == 1 ? n : 0;
}

size_t heapFree() { return ::mallinfo2().fordblks; }

void trimLoop(const base::Context& stop, trimPolicy policy) {
  while (stop.sleep(policy.every))
    if (heapFree() > policy.above) ::malloc_trim(0);
}

}  // namespace connector
