#include "connector/update/stackdump.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.hpp"

namespace connector {

namespace {

constexpr int maxFrames = 64;

// The thread asked for its frames, and what it left. Only the thread named in wanted writes,
// from its handler; the dumper reads once answered is set.
std::atomic<pid_t> wanted{0};
std::atomic<int> answered{-1};
void* frames[maxFrames];

pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void onDumpSignal(int) {
  if (threadID() != wanted.load(std::memory_order_acquire)) return;
  int saved = errno;
  int n = ::backtrace(frames, maxFrames);
  answered.store(n, std::memory_order_release);
  errno = saved;
}

std::vector<pid_t> threads() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) out.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::string threadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::string describe(void* const* at, int n) {
  std::string out;
  char** names = ::backtrace_symbols(at, n);
  for (int i = 0; i < n; ++i) out += fmt::format("  {}\n", names != nullptr ? names[i] : fmt::format("{}", at[i]));
  std::free(names);
  return out;
}

}  // namespace

// A few above SIGRTMIN, which already starts above the ones the C library keeps for itself.
int dumpSignal() { return SIGRTMIN + 4; }

std::string dumpStacks(std::size_t limit) {
  // One at a time: it guards no field, only the handler's slots, which every dump shares.
  static base::Mutex one;
  base::MutexLock lock(one);
  // backtrace loads its unwinder on first use, which a signal handler must not be the one to do.
  void* warm[2];
  (void)::backtrace(warm, 2);
  struct sigaction sa {};
  sa.sa_handler = onDumpSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(dumpSignal(), &sa, nullptr);

  std::string out;
  const pid_t self = threadID();
  for (pid_t tid : threads()) {
    std::string part = fmt::format("thread {} ({}):\n", tid, threadName(tid));
    if (tid == self) {
      void* mine[maxFrames];
      part += describe(mine, ::backtrace(mine, maxFrames));
    } else {
      answered.store(-1, std::memory_order_relaxed);
      wanted.store(tid, std::memory_order_release);
      int n = -1;
      if (::syscall(SYS_tgkill, ::getpid(), tid, dumpSignal()) == 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while ((n = answered.load(std::memory_order_acquire)) < 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      wanted.store(0, std::memory_order_release);
      part += n < 0 ? "  (no answer)\n" : describe(frames, n);
    }
    if (out.size() + part.size() > limit) {
      out.append(part, 0, limit - out.size());
      break;
    }
    out += part;
  }
  // The handler stays: a thread that had the signal blocked gets it later, and the default
  // action would end the process.
  return out;
}

}  // namespace connector
