#include "internal/base/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPrefix = std::string_view("2006/01/02 15:04:05 ").size();

// Checks lines of the form "t<thread> <n> <padding>": each whole, each thread's in order from 0,
// and all of them. Returns how many there were.
size_t checkLines(const std::vector<std::string>& lines, int threads, int perThread) {
  std::map<int, int> next;
  for (const auto& l : lines) {
    EXPECT_GT(l.size(), kPrefix) << l;
    EXPECT_EQ(l.back(), '\n') << l;
    int t = -1, n = -1;
    size_t pad = 0;
    EXPECT_EQ(std::sscanf(l.c_str() + kPrefix, "t%d %d %zu", &t, &n, &pad), 3) << l;
    EXPECT_EQ(l.size(), l.find('|') + 1 + pad + 1) << "cut or joined: " << l;
    EXPECT_EQ(n, next[t]++) << "out of order: " << l;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(threads));
  for (auto [t, n] : next) EXPECT_EQ(n, perThread) << "thread " << t;
  return lines.size();
}

// Some lines are long: longer than a pipe keeps whole in one write.
void logFrom(int t, int perThread) {
  for (int n = 0; n < perThread; ++n) {
    const size_t pad = n % 97 == 0 ? 10000 : static_cast<size_t>(n % 50);
    logf("t{} {} {} |{}", t, n, pad, std::string(pad, 'x'));
  }
}

TEST(Log, LinesFromManyThreadsArriveWholeAndInTheirOrder) {
  std::mutex mu;
  std::vector<std::string> got;
  setLogOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    got.emplace_back(l);
  });
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(logFrom, t, kEach);
  for (auto& t : threads) t.join();
  flushLog();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(checkLines(got, kThreads, kEach), size_t{kThreads * kEach});
  }
  setLogOutput(nullptr);
}

TEST(Log, ACallerNeverWaitsForTheOutput) {
  Event release;
  std::atomic<int> written{0};
  setLogOutput([&](std::string_view) {
    (void)release.waitFor(5s);
    ++written;
  });
  logLine("the first line holds the writer");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) logLine("more");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  release.set();
  flushLog();
  EXPECT_EQ(written, 1001);

  // A new output takes the lines logged after it; the old one got all that came before.
  std::vector<std::string> first, second;
  setLogOutput([&](std::string_view l) { first.emplace_back(l.substr(kPrefix)); });
  logLine("one");
  logLine("two\n");
  setLogOutput([&](std::string_view l) { second.emplace_back(l.substr(kPrefix)); });
  logLine("three");
  setLogOutput(nullptr);
  EXPECT_EQ(first, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_EQ(second, (std::vector<std::string>{"three\n"}));
}

// A line made of parts is their concatenation, with the line break added only when the last
// byte of them all is not one; the prefix is the line's own.
TEST(Log, PartsMakeOneLineEndedOnce) {
  std::vector<std::string> got;
  setLogOutput([&](std::string_view l) {
    EXPECT_EQ(l.substr(4, 1), "/") << l;
    EXPECT_EQ(l.substr(kPrefix - 1, 1), " ") << l;
    got.emplace_back(l.substr(kPrefix));
  });
  logParts({"[", "app", "] ", "GET / 200"});
  logParts({"ends\n"});
  logParts({"ends\n", ""});  // empty parts after the break leave it the last byte
  logParts({"in the\nmiddle", ""});
  logParts({});
  logParts({"", ""});
  logLine("");
  logParts({std::string(70000, 'x')});
  flushLog();
  setLogOutput(nullptr);
  const std::vector<std::string> want = {
      "[app] GET / 200\n", "ends\n", "ends\n", "in the\nmiddle\n", "\n", "\n", "\n", std::string(70000, 'x') + "\n"};
  EXPECT_EQ(got, want);
}

TEST(Log, ExitProcessWritesEveryLineLoggedBefore) {
  // A child logs to standard error, a pipe here, from several threads and ends at once. The
  // parent's writer has just started, but the child has none until it logs. (The fork waits for
  // that writer to reach its loop: a thread inside malloc then would leave the allocator locked.)
  setLogOutput([](std::string_view) {});
  logLine("the parent's");
  flushLog();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  constexpr int kThreads = 4, kEach = 3000;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[0]);
    ::close(p[1]);
    setLogOutput(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(logFrom, t, kEach);
    for (auto& t : threads) t.join();
    exitProcess(7);
  }
  ::close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t eol = out.find('\n', at);
    if (eol == std::string::npos) eol = out.size() - 1;
    lines.push_back(out.substr(at, eol + 1 - at));
    at = eol + 1;
  }
  EXPECT_EQ(checkLines(lines, kThreads, kEach), size_t{kThreads * kEach});
  setLogOutput(nullptr);
}

}  // namespace
}  // namespace base
