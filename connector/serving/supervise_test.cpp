/*
 * Exercises a supervisors set built from opts_, with short timings, a fake login environment and a
 * log sink that keeps every daemon log line in lines_. Tests act through apply, restart and close,
 * and then observe the result in three places: status(), the app's own log file under the state
 * directory, and the logs/<slug>.pid record. Process state is checked through /proc. Waits are
 * polled with eventually rather than fixed sleeps, so a slow machine only makes a test slower. A
 * test that changes opts_ after the set exists must reset sup_ first, because the set copies its
 * options when it is made.
 */
#include "connector/serving/supervise.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "connector/serving/loginenv.hpp"
#include "connector/serving/procgroup.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A path that can't be opened reads as an empty string, so a missing log or record compares
// unequal rather than failing.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Alive and not merely waiting to be collected.
bool running(int pid) {
  // A pid whose fields can't be read counts as not running, and so does a zombie ("Z"): an
  // unreaped child therefore reads as ended.
  auto f = statFields(pid);
  return f && (*f)[0] != "Z";
}

// A loopback socket; listening when asked, else only holding its port for a moment.
struct socketOn {
  int fd = -1;
  int port = 0;
  explicit socketOn(bool listen) {
    // The address is left zeroed apart from family and address, so port 0 is bound and the kernel
    // picks a free port; getsockname reads back which one.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    if (listen) ::listen(fd, 8);
  }
  ~socketOn() { ::close(fd); }
};

// The socket closes when this returns, so the port is only free at that moment, not reserved.
int freePort() { return socketOn(false).port; }

class Supervise : public testing::Test {
 protected:
  void SetUp() override {
    appDir_ = dir_ / "app";
    std::filesystem::create_directory(appDir_);
    // Each captured line loses its first 20 characters (the time) and its newline, so tests
    // compare plain "[slug] message" text.
    base::setLogOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      std::string line(l.substr(20));  // without the time
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines_.push_back(std::move(line));
    });
    // The back-off runs 50, 100, 200 ms and then stays at 200. A 200 ms grace makes the SIGKILL
    // path (at least 200 ms) and the 2×grace abandonment (400 ms) measurable inside a test.
    opts_.timings = {.minBackoff = 50ms,
                     .maxBackoff = 200ms,
                     .stableAfter = 60s,
                     .dialEvery = 50ms,
                     .grace = 200ms,
                     .outputDrain = 200ms};
  }
  void TearDown() override {
    // Destroying the set closes it, so every group is ended before the log sink is unhooked.
    sup_.reset();  // stops everything it runs
    base::setLogOutput(nullptr);
  }

  // The login environment the commands get, or the reason it can't be read.
  void loginEnvIs(base::Result<std::vector<std::string>> env) {
    // findEnv stands for the login shell and ownEnv for the connector's own environment. Because
    // FROMLOGIN and OWN differ between them, a command's output shows which one it got.
    opts_.env = std::make_shared<loginEnvCache>(loginEnvCache::deps{
        .findEnv = [env] { return env; },
        .ownEnv =
            [] {
              return std::vector<std::string>{"PATH=/usr/bin:/bin", "OWN=1"};
            },
        .logLine = base::logLine,
        .now = base::Clock::now,
    });
  }

  supervisors& sup() {
    // The default login environment is set only if a test set none, and only before the set is
    // first made.
    if (!opts_.env) loginEnvIs(std::vector<std::string>{"PATH=/usr/bin:/bin", "FROMLOGIN=1"});
    if (!sup_) sup_ = std::make_unique<supervisors>(dir_.path(), opts_);
    return *sup_;
  }

  App app(const std::string& slug, const std::string& run, int port = 4000) {
    App a;
    a.Name = "App " + slug;
    a.Slug = slug;
    a.Port = port;
    a.Run = run;
    a.Dir = appDir_;
    return a;
  }

  std::vector<std::string> lines() {
    base::flushLog();
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> linesWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
  bool logged(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // After the limit one last check runs, so a condition that turns true right at the deadline
  // still passes.
  static bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 3s) {
    for (auto until = base::Clock::now() + limit; base::Clock::now() < until;) {
      if (ok()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return ok();
  }

  base::Json status(const std::string& slug) {
    auto all = sup().status();
    auto it = all.find(slug);
    return it == all.end() ? base::Json() : it->second;
  }
  // The pid of the app's current run, once it runs.
  int runningPID(const std::string& slug) {
    int pid = 0;
    eventually([&] {
      pid = status(slug).value("pid", 0);
      return pid > 0;
    });
    return pid;
  }
  std::string appLog(const std::string& slug) { return readText(appLogPath(dir_.path(), slug)); }
  std::string record(const std::string& slug) { return dir_ / ("logs/" + slug + ".pid"); }

  base::TestDir dir_;
  std::string appDir_;
  supervisorsOptions opts_;
  std::unique_ptr<supervisors> sup_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// "exit 0" never serves, so the wait never resets. It goes 50, then 2×50=100, then 200, then
// min(200, 400)=200 twice.
TEST_F(Supervise, ACommandThatEndsIsStartedAgainAfterADoublingWait) {
  ASSERT_TRUE(sup().apply({app("a", "exit 0")}));
  ASSERT_TRUE(
      eventually([&] { return linesWith("[a] the app exited (exit status 0); starting it again in ").size() >= 5; }));
  auto waits = linesWith("[a] the app exited (exit status 0); starting it again in ");
  waits.resize(5);
  EXPECT_EQ(waits, (std::vector<std::string>{"50ms", "100ms", "200ms", "200ms", "200ms"}));

  auto st = status("a");
  EXPECT_GE(st["restarts"].get<int>(), 4);
  EXPECT_EQ(st["lastExit"], "exit status 0");
  // While no run is active, pid is 0 and envError is empty, so neither key is written.
  if (!st["running"].get<bool>()) {
    std::vector<std::string> keys;
    for (auto& [k, v] : st.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "startedAt", "restarts", "lastExit", "lastExitAt"}));
  }
  EXPECT_TRUE(base::parseRFC3339(st["startedAt"].get<std::string>()));
  EXPECT_TRUE(base::parseRFC3339(st["lastExitAt"].get<std::string>()));

  // The notes in the app's own log, each with the local time.
  const std::string log = appLog("a");
  const std::string stamp = R"(\[zantrobel \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  EXPECT_TRUE(RE2::PartialMatch(log, stamp + R"(starting "exit 0" in )" + RE2::QuoteMeta(appDir_) +
                                         R"( \(PORT=4000\)\n)" + stamp +
                                         R"(exited \(exit status 0\); starting it again in 50ms\n)"))
      << log;
  // The record is removed once each run ends, so between runs there is none.
  EXPECT_FALSE(std::filesystem::exists(record("a")));
}

// Following loop(): a run that served longer than stableAfter resets wait to 50 ms before it is
// noted, so both notes read 50ms. Otherwise the second note shows the doubled 100ms.
TEST_F(Supervise, OnlyALongRunThatServedBringsTheWaitBackDown) {
  // Listens on its port for a second, then ends: long enough for a probe on a busy machine.
  const std::string server = "exec python3 -c \"import os,socket,time; s=socket.socket(); "
                             "s.bind(('127.0.0.1', int(os.environ['PORT']))); s.listen(); time.sleep(1)\"";
  struct {
    const char* name;
    std::string run;
    bool otherListens;  // the port is held by a process that isn't the copy
    std::chrono::milliseconds stableAfter;
    std::vector<std::string> waits;
  } cases[] = {
      {"served long enough", server, false, 100ms, {"50ms", "50ms"}},
      {"served, but not for long", server, false, 10s, {"50ms", "100ms"}},
      {"someone else answers the port", "sleep 0.25", true, 100ms, {"50ms", "100ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<socketOn> other;
    int port = freePort();
    if (c.otherListens) {
      other.emplace(true);
      port = other->port;
    }
    opts_.timings.stableAfter = c.stableAfter;
    ASSERT_TRUE(sup().apply({app("a", c.run, port)}));
    const std::string prefix = "[a] the app exited (exit status 0); starting it again in ";
    ASSERT_TRUE(eventually([&] { return linesWith(prefix).size() >= 2; }, 10s)) << testing::PrintToString(lines());
    auto waits = linesWith(prefix);
    waits.resize(2);
    EXPECT_EQ(waits, c.waits);
    // Resetting stops the set, so the next case's stableAfter takes effect on a fresh one.
    sup_.reset();
    base::flushLog();
    std::lock_guard lock(mu_);
    lines_.clear();
  }
}

TEST_F(Supervise, AStopEndsTheGroupWithSIGKILLAfterTheGrace) {
  struct {
    const char* name;
    const char* run;
    const char* how;
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      {"takes SIGTERM", "echo up; sleep 30", "signal: terminated", 0ms, 150ms},
      {"ignores SIGTERM", "trap '' TERM; echo up; while :; do sleep 0.05; done", "signal: killed", 200ms, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sup().apply({app("a", c.run)}));
    const int pid = runningPID("a");
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(eventually([&] { return appLog("a").find("up\n") != std::string::npos; }));
    // Recorded while it runs: the group it leads and its start time.
    EXPECT_EQ(readText(record("a")), encodeGroupRecord({pid, *processStart(pid)}));

    const auto began = base::Clock::now();
    sup().close();
    const auto took = base::Clock::now() - began;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atMost);
    EXPECT_FALSE(running(pid));
    EXPECT_FALSE(std::filesystem::exists(record("a")));
    EXPECT_TRUE(sup().status().empty());
    // The stop came before the run exited by itself, so runOnce notes "stopped (...)" in the app's
    // log.
    EXPECT_NE(appLog("a").find(std::string("] stopped (") + c.how + ")\n"), std::string::npos) << appLog("a");

    // Closed for good: nothing starts again.
    ASSERT_TRUE(sup().apply({app("a", c.run)}));
    EXPECT_TRUE(sup().status().empty());
    sup_.reset();
    std::filesystem::remove(appLogPath(dir_.path(), "a"));
  }
}

// Only the first apply runs endOrphans (call_once). A record written after that call, here for
// "b", is never acted on, so its group survives.
TEST_F(Supervise, TheFirstApplyEndsGroupsAnEarlierDaemonLeft) {
  // A group that a killed daemon recorded, and one recorded later that the first apply can't
  // have seen.
  spawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30"};
  auto orphan = spawnChild(o, -1, -1, -1);
  auto later = spawnChild(o, -1, -1, -1);
  ASSERT_TRUE(orphan && later);
  std::filesystem::create_directories(dir_ / "logs");
  ASSERT_TRUE(writeGroupRecord(record("a"), orphan->pid));

  ASSERT_TRUE(sup().apply({app("a", "echo started; sleep 30")}));
  // Ended before apply returned, so before the app's own command could start.
  EXPECT_FALSE(running(orphan->pid));
  EXPECT_TRUE(logged("[a] ending process group " + std::to_string(orphan->pid) +
                     ", which a connector that didn't stop cleanly left running"));
  const int pid = runningPID("a");
  ASSERT_TRUE(eventually([&] { return readText(record("a")) == encodeGroupRecord({pid, *processStart(pid)}); }));

  ASSERT_TRUE(writeGroupRecord(record("b"), later->pid));
  ASSERT_TRUE(sup().apply({app("a", "echo started; sleep 30"), app("b", "sleep 30")}));
  EXPECT_TRUE(running(later->pid));
  EXPECT_EQ(status("a")["pid"], pid);

  for (int p : {orphan->pid, later->pid}) {
    // Both sleeps are this test's own children, so it ends their groups and reaps them itself.
    signalGroup(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST_F(Supervise, AChildHoldingTheOutputDoesntHoldUpTheRunsEnd) {
  // A 10 s first wait means only one run happens before teardown.
  opts_.timings.minBackoff = 10s;  // one run is enough
  // The background sleep stays in the shell's group and keeps the pipe open. Only the 200 ms
  // outputDrain and endGroup let the run end without waiting for it.
  ASSERT_TRUE(sup().apply({app("a", "sleep 30 & echo bg=$!; exit 3")}));
  const auto began = base::Clock::now();
  ASSERT_TRUE(
      eventually([&] { return !linesWith("[a] the app exited (exit status 3); starting it again in").empty(); }));
  // The shell's end, the output's grace (200 ms) and the group's ending, not the sleep's 30 s.
  EXPECT_LT(base::Clock::now() - began, 1500ms);
  int bg = 0;
  const std::string log = appLog("a");
  ASSERT_TRUE(RE2::PartialMatch(log, R"(bg=(\d+))", &bg)) << log;
  EXPECT_FALSE(running(bg));
}

TEST_F(Supervise, CommandsInheritNoDescriptorOfTheDaemon) {
  // A descriptor of ours without close-on-exec, and a listener: neither reaches an app, and
  // neither does another app's output pipe.
  int stray = ::open("/dev/null", O_RDONLY);
  socketOn listening(true);
  ASSERT_TRUE(sup().apply({app("a", "sleep 30")}));
  ASSERT_GT(runningPID("a"), 1);
  ASSERT_TRUE(
      sup().apply({app("a", "sleep 30"), app("b", "ls /proc/$$/fd | tr '\\n' ' '; echo listed; sleep 30", 4001)}));
  ASSERT_TRUE(eventually([&] { return appLog("b").find("listed\n") != std::string::npos; }));
  EXPECT_NE(appLog("b").find("\n0 1 2 listed\n"), std::string::npos) << appLog("b");
  ::close(stray);
}

TEST_F(Supervise, TheCommandsEnvironment) {
  const std::string run =
      "echo \"PORT=$PORT HOST=$HOST PWD=$PWD N=$NPM_CONFIG_UPDATE_NOTIFIER L=$FROMLOGIN O=$OWN\"; pwd; sleep 30";
  struct {
    const char* name;
    base::Result<std::vector<std::string>> login;
    std::string values;
    std::string envError;
  } cases[] = {
      // Ours come after the login shell's and win.
      {"the login shell's",
       std::vector<std::string>{"PATH=/usr/bin:/bin", "FROMLOGIN=1", "PORT=999", "HOST=x", "PWD=/"}, "L=1 O=", ""},
      {"the connector's own", base::fail("/bin/zsh: exit status 1"), "L= O=1", "/bin/zsh: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loginEnvIs(c.login);
    ASSERT_TRUE(sup().apply({app("a", run, 4321)}));
    ASSERT_GT(runningPID("a"), 1);
    ASSERT_TRUE(eventually([&] { return appLog("a").find(appDir_ + "\n") != std::string::npos; }));
    const std::string log = appLog("a");
    EXPECT_NE(log.find("PORT=4321 HOST=127.0.0.1 PWD=" + appDir_ + " N=false " + c.values + "\n" + appDir_ + "\n"),
              std::string::npos)
        << log;
    auto st = status("a");
    EXPECT_EQ(st.value("envError", ""), c.envError);
    EXPECT_EQ(log.find("this runs with the connector's own environment") != std::string::npos, !c.envError.empty());
    if (!c.envError.empty()) {
      EXPECT_NE(log.find("] this runs with the connector's own environment, with PATH " +
                         std::string(std::getenv("PATH") ? std::getenv("PATH") : "") +
                         ", since the login shell's can't be read: " + c.envError +
                         ". For the person to fix: " + envFix({"a"}) + "\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(sup().envError(), c.envError);
      // No app with a command left: the error is dropped with it.
      ASSERT_TRUE(sup().apply({}));
      EXPECT_EQ(sup().envError(), "");
    }
    sup_.reset();
    std::filesystem::remove(appLogPath(dir_.path(), "a"));
  }
}

TEST_F(Supervise, ApplyReplacesOnlyAppsWhoseCommandFolderOrPortChanged) {
  App a = app("a", "sleep 30");
  ASSERT_TRUE(sup().apply({a}));
  const int first = runningPID("a");
  const auto startedAt = status("a")["startedAt"];

  // Neither the name nor Shareable is compared in apply, so the same process must keep running.
  // The 100 ms sleep gives a wrongly started replacement time to show up.
  a.Name = "Renamed";
  a.Shareable = true;
  ASSERT_TRUE(sup().apply({a}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status("a")["pid"], first);
  EXPECT_EQ(status("a")["startedAt"], startedAt);
  EXPECT_TRUE(running(first));

  struct {
    const char* name;
    std::function<void(App&)> change;
  } changes[] = {
      {"port", [](App& x) { x.Port = 4001; }},
      {"command", [](App& x) { x.Run = "sleep 31"; }},
      {"folder", [&](App& x) { x.Dir = dir_.path(); }},
  };
  int before = first;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(a);
    // Each change replaces the supervisor. The fresh one starts with a restart count of 0, and
    // stopEach has already ended the old group by the time apply returns.
    ASSERT_TRUE(sup().apply({a}));
    // The old process has ended before the new one starts.
    EXPECT_FALSE(running(before));
    const int now = runningPID("a");
    EXPECT_NE(now, before);
    EXPECT_EQ(status("a")["restarts"], 0);
    before = now;
  }

  ASSERT_TRUE(sup().restart(a));
  EXPECT_FALSE(running(before));
  const int restarted = runningPID("a");
  EXPECT_NE(restarted, before);
  EXPECT_EQ(status("a")["restarts"], 0);

  // An empty Run drops the app from wanted, so its supervisor is stopped and its status entry
  // disappears.
  a.Run = "";
  ASSERT_TRUE(sup().apply({a}));
  EXPECT_FALSE(running(restarted));
  EXPECT_TRUE(sup().status().empty());
}

TEST_F(Supervise, AStartThatFailsIsRetriedLikeAnEnd) {
  App a = app("a", "true");
  // The missing folder makes the start itself fail. ended() records "couldn't start: ..." with pid
  // 0 and no record, and the loop backs off just as it does after an exit.
  a.Dir = dir_ / "missing";
  ASSERT_TRUE(sup().apply({a}));
  const std::string why = "chdir " + a.Dir + ": no such file or directory";
  ASSERT_TRUE(
      eventually([&] { return logged("[a] the app couldn't start (" + why + "); starting it again in 50ms"); }));
  EXPECT_EQ(status("a")["lastExit"], "couldn't start: " + why);
  EXPECT_FALSE(status("a").contains("pid"));
  EXPECT_FALSE(std::filesystem::exists(record("a")));
}

TEST_F(Supervise, AStopDuringAHangingPreparationAbandonsTheStart) {
  // The folder probe or the process start itself may hang (a permission prompt): the stop
  // gives up after twice the grace; a start that still happens is ended at once, unrecorded.
  for (bool startHangs : {false, true}) {
    SCOPED_TRACE(startHangs ? "the start hangs" : "the folder probe hangs");
    auto release = std::make_shared<base::Event>();
    auto hanging = std::make_shared<base::Event>();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto hang = [release, hanging] {
      hanging->set();
      release->wait();
    };
    opts_.probe = [hang, startHangs](const std::string&) {
      if (!startHangs) hang();
    };
    opts_.start = [hang, startHangs, started](const spawnOptions& o) -> base::Result<int> {
      if (startHangs) hang();
      auto c = spawnChild(o, o.stdoutFD, o.stderrFD, -1);
      if (!c) return base::fail(c.error());
      *started = c->pid;
      return c->pid;
    };
    ASSERT_TRUE(sup().apply({app("a", "sleep 30")}));
    ASSERT_TRUE(hanging->waitFor(2s));

    const auto began = base::Clock::now();
    sup().close();
    const auto took = base::Clock::now() - began;
    // A 400 ms floor is 2×grace, which stop waits on done_ before it gives up and checks
    // starting_.
    EXPECT_GE(took, 400ms);  // twice the grace
    EXPECT_LT(took, 700ms);
    EXPECT_TRUE(logged("[a] stopped without waiting for the app's command, which hasn't started yet: macOS may be "
                       "asking on this Mac's screen to let the connector use " +
                       appDir_ + ". Once it answers, this copy doesn't start"));

    // The supervisor's loop task still holds it, so releasing the hang lets runOnce continue
    // against an intact object.
    release->set();
    if (!startHangs) {
      // The probe's return finds the supervisor stopped: nothing starts.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(*started, 0);
    } else {
      // When the start returns late, abandoned_ is already set. runOnce logs the late start,
      // writes no record and ends the group through endGroup.
      ASSERT_TRUE(eventually([&] { return *started > 0; }));
      const int pid = *started;
      EXPECT_TRUE(eventually([&] {
        return logged("[a] the app's command started after the connector stopped it (pid " + std::to_string(pid) +
                      "); ending it");
      }));
      EXPECT_TRUE(eventually([&] { return !running(pid); }));
    }
    EXPECT_FALSE(std::filesystem::exists(record("a")));
    sup_.reset();
  }
}

}  // namespace
}  // namespace connector
