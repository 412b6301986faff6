/*
 * Runs dumpStacks against this process's own threads: three sleeping threads named "dumped" must
 * each show frames rather than "(no answer)", the number of thread headers must equal the entries
 * of /proc/self/task, and a limit of 100 must give exactly 100 bytes that begin with a thread
 * header.
 */
#include "connector/update/stackdump.hpp"

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace connector {
namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by the needle's length counts occurrences that don't overlap: "aa" in "aaa" counts
  // once.
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

size_t tasks() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  // Skips "." and "..", so each remaining entry is one thread.
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

TEST(DumpStacks, EveryThreadAnswersWithItsFramesAndTheTextIsCut) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i)
    busy.emplace_back([&] {
      ::pthread_setname_np(::pthread_self(), "dumped");
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  const size_t threads = tasks();
  const std::string all = dumpStacks();
  EXPECT_EQ(count(all, "thread "), threads) << all;
  // A thread that blocks every signal (the log's writer does) is named without its frames;
  // the others answer with theirs.
  EXPECT_EQ(count(all, "(dumped):\n  "), 3u) << all;
  EXPECT_EQ(count(all, "(dumped):\n  (no answer)"), 0u) << all;
  EXPECT_GE(count(all, "\n  "), threads) << all;

  const std::string cut = dumpStacks(100);
  EXPECT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut.rfind("thread ", 0), 0u);
  stop = true;
  for (auto& t : busy) t.join();
}

}  // namespace
}  // namespace connector
