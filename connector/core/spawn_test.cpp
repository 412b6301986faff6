#include "connector/core/spawn.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

runResult sh(const std::string& script, spawnOptions opts = {}, std::chrono::milliseconds limit = 10s) {
  opts.argv = {"/bin/sh", "-c", script};
  auto r = runProgram(base::Context::background(), opts, limit);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : runResult{};
}

TEST(Spawn, ChildrenStartCleanInTheirOwnGroup) {
  // Its own group, no blocked or ignored signals, no descriptor of ours but the three.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGINT, SIG_IGN);
  auto r = sh("echo pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$; grep -E 'SigBlk|SigIgn' /proc/$$/status");
  spawnOptions ls;
  ls.argv = {"ls", "/proc/self/fd"};
  auto fds = runProgram(base::Context::background(), ls, 10s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGINT, SIG_DFL);
  ASSERT_TRUE(r.ok()) << r.err;
  auto pgid = r.out.substr(r.out.find("pgid=") + 5, r.out.find(' ') - 5);
  auto pid = r.out.substr(r.out.find("pid=") + 4, r.out.find('\n') - r.out.find("pid=") - 4);
  EXPECT_EQ(pgid, pid);
  // The standard signals; the C library keeps a few real-time ones for itself.
  auto mask = [&](const char* name) {
    auto at = r.out.find(name);
    return at == std::string::npos ? ~0ull : std::stoull(r.out.substr(at + 8, 16), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(mask("SigBlk:"), 0u) << r.out;
  EXPECT_EQ(mask("SigIgn:"), 0u) << r.out;
  // 0, 1, 2 and the one ls opens for the listing.
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
}

TEST(Spawn, FolderEnvironmentAndInput) {
  base::TestDir dir;
  spawnOptions opts;
  opts.dir = dir.path();
  opts.env = std::vector<std::string>{"A=1", "B=2", "A=3", "PATH=/usr/bin:/bin"};
  opts.stdinData = "from stdin";
  auto r = sh("pwd; echo A=$A B=$B; cat; echo oops >&2; exit 3", opts);
  EXPECT_EQ(r.out, dir.path() + "\nA=3 B=2\nfrom stdin");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.describe(), "exit status 3");
  EXPECT_EQ(dedupEnv({"A=1", "B=2", "A=3", "C"}), (std::vector<std::string>{"B=2", "A=3", "C"}));
  // Without input the child reads the end at once.
  EXPECT_EQ(sh("cat; echo done").out, "done\n");
}

TEST(Spawn, TheLimitEndsTheWholeGroup) {
  base::TestDir dir;
  auto start = base::Clock::now();
  // A grandchild that holds the output open would keep a careless reader waiting forever.
  auto r = sh("sleep 30 & echo $! > " + dir.path() + "/grandchild; sleep 30", {}, 300ms);
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_EQ(r.describe(), "signal: killed");
  auto pid = std::stoi(sh("cat " + dir.path() + "/grandchild").out);
  // Gone with its group (a zombie waiting for its new parent counts as gone).
  std::this_thread::sleep_for(100ms);
  auto stat = sh("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null").out;
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;

  base::Context ctx = base::Context::background().withCancel();
  std::thread([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  }).detach();
  spawnOptions opts;
  opts.argv = {"sleep", "30"};
  auto c = runProgram(ctx, opts, 30s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->describe(), "signal: killed");
}

TEST(Spawn, StartFailuresAndSignals) {
  spawnOptions opts;
  opts.argv = {"/nonexistent/prog"};
  auto r = runProgram(base::Context::background(), opts, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start /nonexistent/prog: no such file or directory");
  EXPECT_EQ(sh("kill -TERM $$").describe(), "signal: terminated");
  EXPECT_FALSE(signalGroup(1, 0));
  EXPECT_FALSE(signalGroup(0, 0));
  EXPECT_FALSE(signalGroup(-5, 0));
}

// PATH set for one test and put back after it: the failures below name what a search along
// the PATH finds, and an inherited one may hold folders this user can't search.
class scopedPath {
 public:
  explicit scopedPath(const std::string& path) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~scopedPath() {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  scopedPath(const scopedPath&) = delete;
  scopedPath& operator=(const scopedPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The daemon raises its own descriptor limit; its children start through the executable's
// helper with the limit put back, and otherwise exactly as they would without it.
TEST(Spawn, ChildrenGetTheDescriptorLimitBackAndStartAsWithout) {
  scopedPath path("/usr/bin:/bin");
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GT(ours.rlim_cur, 256u);
  base::TestDir dir;
  const std::string garbage = dir.path() + "/garbage";
  {
    std::FILE* f = std::fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("\x7f\x01not a program", f);
    std::fclose(f);
    ::chmod(garbage.c_str(), 0755);
  }
  struct Failure {
    std::vector<std::string> argv;
    std::string dir, error;
  };
  const Failure failures[] = {
      {{"/nonexistent/prog"}, "", "start /nonexistent/prog: no such file or directory"},
      {{"no-such-program-anywhere"}, "", "start no-such-program-anywhere: no such file or directory"},
      {{garbage}, "", "start " + garbage + ": exec format error"},
      {{"/bin/true"}, "/nonexistent/dir", "chdir /nonexistent/dir: no such file or directory"},
  };
  for (bool helped : {false, true}) {
    SCOPED_TRACE(helped ? "through the helper" : "directly");
    restoreChildDescriptorLimit(helped ? 256 : ours.rlim_cur, ZANTROBEL_EXE);
    auto limits = sh("ulimit -Sn; ulimit -Hn");
    EXPECT_EQ(limits.out, fmt::format("{}\n{}\n", helped ? 256 : ours.rlim_cur, ours.rlim_max));
    // The helper's marker never reaches the program, with an environment given or ours.
    spawnOptions withEnv;
    withEnv.env = std::vector<std::string>{"PATH=/bin:/usr/bin"};
    EXPECT_EQ(sh("echo ${ZANTROBEL_DESCRIPTOR_HELPER-none}; ulimit -Sn", withEnv).out,
              fmt::format("none\n{}\n", helped ? 256 : ours.rlim_cur));
    EXPECT_EQ(sh("echo ${ZANTROBEL_DESCRIPTOR_HELPER-none}").out, "none\n");
    // The program is found on our PATH and gets its arguments as given.
    spawnOptions args;
    args.argv = {"sh", "-c", "echo $0 $1; echo pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$", "zero", "one"};
    auto r = runProgram(base::Context::background(), args, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->out, ::testing::StartsWith("zero one\npgid="));
    auto pgid = r->out.substr(r->out.find("pgid=") + 5, r->out.find(" pid=") - r->out.find("pgid=") - 5);
    EXPECT_EQ(r->out.substr(r->out.find(" pid=") + 5), pgid + "\n");
    // No descriptor but the three (and the one ls opens for the listing).
    spawnOptions ls;
    ls.argv = {"ls", "/proc/self/fd"};
    auto fds = runProgram(base::Context::background(), ls, 10s);
    ASSERT_TRUE(fds);
    EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
    for (const auto& f : failures) {
      spawnOptions o;
      o.argv = f.argv;
      o.dir = f.dir;
      auto failed = runProgram(base::Context::background(), o, 5s);
      ASSERT_FALSE(failed) << f.argv[0];
      EXPECT_EQ(failed.error().message(), f.error);
    }
  }
  restoreChildDescriptorLimit(ours.rlim_cur, ZANTROBEL_EXE);
}

// A program missing from every folder of PATH fails the same through the helper as without it,
// also when PATH holds a folder this user may not search (as for root's folders on a PATH that
// another user inherited) or a folder named like the program.
TEST(Spawn, APathSearchFailsAlikeWithTheHelperAndWithout) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GT(ours.rlim_cur, 256u);
  base::TestDir dir;
  const std::string closed = dir.path() + "/closed", named = dir.path() + "/named";
  ASSERT_EQ(::mkdir(closed.c_str(), 0), 0);
  ASSERT_EQ(::mkdir(named.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((named + "/no-such-program-anywhere").c_str(), 0755), 0);
  const std::string paths[] = {closed + ":/usr/bin:/bin", "/usr/bin:" + named + ":/bin", "/usr/bin:/bin"};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    scopedPath path(p);
    std::string errors[2];
    for (bool helped : {false, true}) {
      restoreChildDescriptorLimit(helped ? 256 : ours.rlim_cur, ZANTROBEL_EXE);
      spawnOptions o;
      o.argv = {"no-such-program-anywhere"};
      auto failed = runProgram(base::Context::background(), o, 5s);
      ASSERT_FALSE(failed);
      errors[helped] = failed.error().message();
      // The program is still found past the folders that refuse.
      o.argv = {"true"};
      EXPECT_TRUE(runProgram(base::Context::background(), o, 5s)) << (helped ? "helped" : "direct");
    }
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_THAT(errors[0], ::testing::AnyOf("start no-such-program-anywhere: no such file or directory",
                                            "start no-such-program-anywhere: permission denied"));
  }
  restoreChildDescriptorLimit(ours.rlim_cur, ZANTROBEL_EXE);
  ::chmod((dir.path() + "/closed").c_str(), 0700);  // for the folder's removal
}

}  // namespace
}  // namespace connector
