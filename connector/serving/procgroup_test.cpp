#include "connector/serving/procgroup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "connector/core/spawn.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A /bin/sh child of the test in its own group, reaped when the test is done with it.
struct child {
  int pid = -1;
  // With `announces`, the script writes a line once its set-up (a trap, say) is done, and the
  // constructor waits for it: a fixed sleep would race with a busy machine.
  explicit child(const std::string& script, bool announces = false) {
    spawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    int p[2] = {-1, -1};
    if (announces) {
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    }
    auto c = spawnChild(o, p[1], -1, -1);
    EXPECT_TRUE(c) << c.error().message();
    if (c) pid = c->pid;
    if (!announces) return;
    ::close(p[1]);
    pollfd pfd{p[0], POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 10000), 1) << "the script didn't announce itself";
    ::close(p[0]);
  }
  // The wait status once it has ended; -1 when it doesn't end within the limit.
  int reap(std::chrono::milliseconds limit = 2s) {
    auto until = base::Clock::now() + limit;
    while (base::Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  ~child() {
    if (pid > 1) {
      signalGroup(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a file the shell writes (a pid, once it is set up) and returns its first line.
int waitForPid(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    std::string t = readText(path);
    if (!t.empty() && t.back() == '\n') return std::stoi(t);
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no pid in " << path;
  return -1;
}

// Alive and not merely waiting to be collected.
bool running(int pid) {
  auto f = statFields(pid);
  return f && (*f)[0] != "Z";
}

void captureLog(std::mutex& mu, std::vector<std::string>& lines) {
  base::setLogOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l.substr(20));  // without the time
  });
}

TEST(ProcGroup, StatFieldsAreReadBehindTheLastParenthesis) {
  base::TestDir dir;
  // A command name with blanks and parentheses, as the kernel shows it between parentheses.
  const std::string odd = dir / "x) (y z";
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  spawnOptions o;
  o.argv = {odd, "30"};
  auto c = spawnChild(o, -1, -1, -1);
  ASSERT_TRUE(c) << c.error().message();
  const int pid = c->pid;
  std::this_thread::sleep_for(50ms);  // until the exec has renamed it
  ASSERT_NE(readText("/proc/" + std::to_string(pid) + "/stat").find("(x) (y z)"), std::string::npos);

  auto f = statFields(pid);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)[0], "S");
  EXPECT_EQ(parentPID(pid), ::getpid());
  EXPECT_EQ(processGroup(pid), pid);  // spawned children lead their own group
  auto start = processStart(pid);
  ASSERT_TRUE(start);
  EXPECT_GE(*start, *processStart(::getpid()));  // started after us, in ticks after boot

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto gone = statFields(pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "open /proc/" + std::to_string(pid) + "/stat: no such file or directory");
  EXPECT_EQ(statFields(0).error().message(), "can't read /proc/0/stat");
  EXPECT_EQ(parentPID(pid), -1);
  EXPECT_EQ(processGroup(pid), -1);
  EXPECT_EQ(processGroup(0), -1);
  EXPECT_EQ(processGroup(-3), -1);
}

TEST(ProcGroup, DescentIsFollowedUpToThirtyTwoGenerations) {
  base::TestDir dir;
  // 34 shells, each the parent of the next; every one writes its pid, the last one stays.
  const std::string script = dir / "chain.sh";
  std::ofstream(script) << "echo $$ >> " << dir / "pids"
                        << "\n"
                        << "if [ $1 -gt 0 ]; then /bin/sh " << script << " $(($1 - 1)); else sleep 30; fi\n";
  child top("/bin/sh " + script + " 33");
  std::vector<int> pids;
  for (int i = 0; i < 400 && pids.size() < 34; ++i) {
    std::this_thread::sleep_for(10ms);
    pids.clear();
    std::istringstream in(readText(dir / "pids"));
    for (int p; in >> p;) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 34u);
  for (size_t i = 1; i < pids.size(); ++i) ASSERT_EQ(parentPID(pids[i]), pids[i - 1]) << "generation " << i;
  const int deepest = pids.back();

  EXPECT_TRUE(descends(deepest, pids[33 - 1]));  // the parent
  EXPECT_TRUE(descends(deepest, pids[1]));       // 32 generations up
  EXPECT_FALSE(descends(deepest, pids[0]));      // 33 generations up
  EXPECT_FALSE(descends(deepest, ::getpid()));   // further still
  EXPECT_FALSE(descends(pids[0], deepest));
  EXPECT_FALSE(descends(deepest, 1));

  // All of them are in the top shell's group, which makes them part of its copy whatever the
  // distance.
  EXPECT_TRUE(inCopy(deepest, top.pid));
  EXPECT_FALSE(inCopy(::getpid(), pids[0]));
}

TEST(ProcGroup, ACopyIsItsGroupAndTheLeadersDescendants) {
  base::TestDir dir;
  // A child that left the group (a session of its own) but still descends from the leader.
  child leader("setsid sleep 30 & echo $! > " + dir / "left" + "; sleep 30");
  child other("sleep 30");
  const int left = waitForPid(dir / "left");
  for (int i = 0; i < 100 && processGroup(left) != left; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(processGroup(left), left);

  EXPECT_TRUE(inCopy(leader.pid, leader.pid));
  EXPECT_TRUE(inCopy(left, leader.pid));
  EXPECT_FALSE(inCopy(other.pid, leader.pid));
  EXPECT_FALSE(inCopy(::getpid(), leader.pid));
  // Without a real leader nothing belongs, not even a process whose group can't be read,
  // which reads as -1.
  for (int bogus : {-1, 0, 1}) {
    EXPECT_FALSE(inCopy(999999999, bogus)) << bogus;
    EXPECT_FALSE(inCopy(leader.pid, bogus)) << bogus;
  }
  ::kill(left, SIGKILL);
}

TEST(ProcGroup, GroupAliveNeverAsksAboutGroupOneOrBelow) {
  // kill(-1, 0) and kill(0, 0) would succeed: every process, our own group.
  for (int g : {-1, 0, 1}) EXPECT_FALSE(groupAlive(g)) << g;
  child c("sleep 30");
  EXPECT_TRUE(groupAlive(c.pid));
  signalGroup(c.pid, SIGKILL);
  // A finished process that nobody has collected yet is no longer part of the group's life.
  for (int i = 0; i < 100 && running(c.pid); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(groupAlive(c.pid));
  c.reap();
  EXPECT_FALSE(groupAlive(999999999));
}

TEST(ProcGroup, EndGroupEndsWhatTheRunLeftBehind) {
  // The grace is long beside a busy machine's delays, so that ending before it and after it
  // can be told apart.
  constexpr auto kGrace = 1s;
  struct {
    const char* name;
    const char* trap;  // set in what the shell leaves in its group before it ends
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      {"takes SIGTERM", "", 0ms, 900ms},
      {"ignores SIGTERM, so SIGKILL after the grace", "trap '' TERM; ", 1000ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TestDir dir;
    // The background process says when its trap is set, then waits.
    child sh(std::string("(") + c.trap + "echo $$ > " + dir / "ready" + "; sleep 30) & echo $! > " + dir / "bg");
    const int bg = waitForPid(dir / "bg");
    (void)waitForPid(dir / "ready");
    const int leader = sh.pid;
    base::Event exited;
    std::thread waiter([&] {
      sh.reap();
      exited.set();
    });
    const auto began = base::Clock::now();
    endGroup(leader, kGrace, exited);
    const auto took = base::Clock::now() - began;
    waiter.join();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atMost);
    EXPECT_FALSE(running(bg));
  }
}

TEST(ProcGroup, EndStrayGroupKillsAfterGrace) {
  child polite("sleep 30");
  child stubborn("trap '' TERM; echo ready; sleep 30", true);
  auto began = base::Clock::now();
  endStrayGroup(polite.pid, 1s);
  EXPECT_LT(base::Clock::now() - began, 1s);
  int st = polite.reap();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;

  began = base::Clock::now();
  endStrayGroup(stubborn.pid, 1s);
  auto took = base::Clock::now() - began;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  st = stubborn.reap();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

TEST(ProcGroup, RecordsAreWrittenWholeAndExactly) {
  base::TestDir dir;
  EXPECT_EQ(encodeGroupRecord({1234, 5678}), R"({"pgid":1234,"start":5678})");
  child c("sleep 30");
  const std::string path = dir / "app.pid";
  std::ofstream(path) << "an older record that is longer than the new one";
  ASSERT_TRUE(writeGroupRecord(path, c.pid));
  EXPECT_EQ(readText(path), encodeGroupRecord({c.pid, *processStart(c.pid)}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing beside it: the temporary file was renamed over the record.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1);

  auto r = parseGroupRecord(readText(path));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pgid, c.pid);
  EXPECT_TRUE(leads(*r));
  EXPECT_EQ(strayGroup(dir.path(), "app"), c.pid);
  EXPECT_FALSE(leads({r->pgid, r->start + 1}));  // the same pid, another process
  EXPECT_EQ(strayGroup(dir.path(), "missing"), 0);

  // No record for what isn't a child's group; the file stays as it was.
  for (int bad : {-1, 0, 1}) EXPECT_FALSE(writeGroupRecord(path, bad)) << bad;
  EXPECT_FALSE(writeGroupRecord(path, 999999999));
  EXPECT_EQ(readText(path), encodeGroupRecord({c.pid, *processStart(c.pid)}));
  EXPECT_FALSE(writeGroupRecord(dir / "no-such-folder/app.pid", c.pid));

  for (const char* text : {"", "not json", "[1]", R"({"pgid":"12","start":1})", R"({"pgid":1.5})"})
    EXPECT_FALSE(parseGroupRecord(text)) << text;
}

TEST(ProcGroup, EndOrphansEndsOnlyGroupsStillLedByTheRecordedProcess) {
  base::TestDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  captureLog(mu, lines);

  child orphan("sleep 30");
  child stubborn("trap '' TERM; echo ready; sleep 30", true);
  child reused("sleep 30");  // its pid is recorded with another start time
  const int orphanPID = orphan.pid;
  ASSERT_TRUE(writeGroupRecord(dir / "orphan.pid", orphan.pid));
  ASSERT_TRUE(writeGroupRecord(dir / "stubborn.pid", stubborn.pid));
  std::ofstream(dir / "reused.pid") << encodeGroupRecord({reused.pid, *processStart(reused.pid) - 7});
  std::ofstream(dir / "zero.pid") << R"({"pgid":0,"start":1})";
  std::ofstream(dir / "one.pid") << R"({"pgid":1,"start":1})";
  std::ofstream(dir / "junk.pid") << "not a record";
  std::ofstream(dir / "huge.pid") << R"({"pgid":4294967297,"start":1})";  // 2^32 + 1
  std::ofstream(dir / "gone.pid") << encodeGroupRecord({999999999, 1});
  std::ofstream(dir / "notes.log") << "stays";

  const auto began = base::Clock::now();
  endOrphans(dir.path(), 200ms);
  const auto took = base::Clock::now() - began;
  base::setLogOutput(nullptr);

  // In parallel: the stubborn one's grace, not the sum of all.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  int st = orphan.reap();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  st = stubborn.reap();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  EXPECT_TRUE(running(reused.pid));

  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l + "\n") != lines.end(); };
  EXPECT_TRUE(has("[orphan] ending process group " + std::to_string(orphanPID) +
                  ", which a connector that didn't stop cleanly left running"));
  for (const char* slug : {"zero", "one", "junk", "huge"})
    EXPECT_TRUE(has(std::string("[") + slug + "] ignoring " + dir / (std::string(slug) + ".pid") +
                    ", which doesn't name a process group"))
        << slug;
  EXPECT_EQ(lines.size(), 6u);  // the reused pid and the gone one pass without a word

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.log"});
}

}  // namespace
}  // namespace connector
