#include "connector/daemon/daemon.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/taskgroup.hpp"
#include "internal/base/testdir.hpp"
#include "internal/base/testthreads.hpp"
#include "internal/tailnet/fake_node.hpp"

#include "internal/base/log.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A tailnet node that starts (or refuses to) as told and records what it was given.
struct FakeNet {
  std::mutex mu;
  std::vector<tailnet::Options> started;
  std::vector<std::string> closed;
  std::set<std::string> failing;  // host names whose start fails
  std::atomic<int> startDelayMs{0};

  tailnet::Factory factory() {
    return [this]() -> std::unique_ptr<tailnet::Node> { return std::make_unique<Node>(*this); };
  }
  struct Node : tailnet::FakeNode {
    explicit Node(FakeNet& n) : net(n) {}
    base::Status start(const tailnet::Options& o) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(net.startDelayMs.load()));
      std::lock_guard lock(net.mu);
      if (net.failing.contains(o.hostname)) return base::fail("control server refused");
      net.started.push_back(o);
      host = o.hostname;
      return {};
    }
    void close() override {
      std::lock_guard lock(net.mu);
      net.closed.push_back(host);
    }
    FakeNet& net;
    std::string host;
  };
};

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    config_ = dir_ + "/conf/config.json";
    base::setLogOutput([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
    auto sh = openSharing(dir_ + "/state");
    ASSERT_TRUE(sh);
    d_ = std::make_shared<daemon>(config_, dir_ + "/state", devOptions{}, *sh,
                                  std::make_unique<supervisors>(dir_ + "/state"), net_.factory());
  }
  void TearDown() override {
    d_.reset();
    base::setLogOutput(nullptr);
  }
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ + "/conf"));
    std::ofstream(config_) << text;
  }
  std::string log() {
    base::flushLog();
    std::lock_guard lock(logMu_);
    return log_;
  }
  size_t count(const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) ++n;
    return n;
  }
  std::vector<std::string> slugs() {
    std::vector<std::string> out;
    for (const auto& n : d_->snapshot()) out.push_back(n->app().Slug);
    return out;
  }

  FakeNet net_;
  base::TestDir tmp_;
  std::string dir_, config_;
  std::mutex logMu_;
  std::string log_;
  std::shared_ptr<daemon> d_;
};

constexpr const char* kTwoApps =
    R"({"apps":[{"name":"Notes","slug":"notes","port":4000},{"name":"Blog","slug":"blog","port":4001}],"owner":"me@x"})";

TEST_F(Daemon, ReloadStartsKeepsAndRetiresNodes) {
  writeConfig(kTwoApps);
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(slugs(), (std::vector<std::string>{"blog", "notes"}));
  EXPECT_EQ(count("[notes] published \"Notes\" -> 127.0.0.1:4000"), 1u);
  ASSERT_EQ(net_.started.size(), 2u);
  EXPECT_EQ(net_.started[0].dir, dir_ + "/state/nodes/" + net_.started[0].hostname);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/state/nodes/notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(d_->node("notes")->ownerLogin(), "me@x");

  // A new port keeps the node; a new slug replaces it.
  writeConfig(R"({"apps":[{"name":"Notes","slug":"notes","port":4100},{"name":"Blog","slug":"journal","port":4001}]})");
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(slugs(), (std::vector<std::string>{"journal", "notes"}));
  EXPECT_EQ(net_.started.size(), 3u);
  EXPECT_EQ(net_.closed, std::vector<std::string>{"blog"});
  EXPECT_EQ(count("[blog] unpublished"), 1u);
  EXPECT_EQ(count("[notes] now proxying \"Notes\" to 127.0.0.1:4100"), 1u);
  EXPECT_EQ(d_->node("notes")->app().Port, 4100);
  EXPECT_EQ(d_->node("notes")->ownerLogin(), "");  // the owner left the configuration
  EXPECT_EQ(d_->config().Apps.size(), 2u);
}

TEST_F(Daemon, ABrokenConfigurationChangesNothing) {
  writeConfig(kTwoApps);
  ASSERT_TRUE(d_->reload());
  writeConfig(R"({"apps":[{"name":"Notes","slug":"notes","port":0}]})");
  auto s = d_->reload();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), config_ + ": port 0 is out of range");
  EXPECT_EQ(slugs(), (std::vector<std::string>{"blog", "notes"}));
  EXPECT_TRUE(net_.closed.empty());
  EXPECT_EQ(d_->config().Owner, "me@x");
}

TEST_F(Daemon, AMissingFileIsLoggedOncePerAbsence) {
  const std::string line =
      "no config at " + config_ + ": serving no apps, and keeping every app's guests until there is one";
  ASSERT_TRUE(d_->reload());
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(count(line), 1u);
  writeConfig(R"({"apps":[]})");  // a file without apps logs nothing
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(count(line), 1u);
  std::remove(config_.c_str());
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(count(line), 2u);
}

TEST_F(Daemon, ANodeThatFailsToStartStaysOutUntilALaterReload) {
  net_.failing.insert("blog");
  writeConfig(kTwoApps);
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(slugs(), std::vector<std::string>{"notes"});
  EXPECT_EQ(count("[blog] can't start its node: control server refused"), 1u);
  net_.failing.clear();
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(slugs(), (std::vector<std::string>{"blog", "notes"}));
}

TEST_F(Daemon, WithoutATailnetNodeEveryStartFailsAndSaysWhy) {
  auto sh = openSharing(dir_ + "/state");
  daemon bare(config_, dir_ + "/state", devOptions{}, *sh, std::make_unique<supervisors>(dir_ + "/state"), nullptr);
  writeConfig(kTwoApps);
  ASSERT_TRUE(bare.reload());
  EXPECT_TRUE(bare.snapshot().empty());
  EXPECT_EQ(count("[notes] can't start its node: this build has no tailnet node to publish apps with"), 1u);
}

TEST_F(Daemon, ShareableAppsAdvertiseTheirTagOnlyWithoutStateOrKey) {
  writeConfig(R"({"apps":[{"name":"Fam","slug":"fam","port":4000,"shareable":true}]})");
  ASSERT_TRUE(d_->reload());
  ASSERT_EQ(net_.started.size(), 1u);
  EXPECT_EQ(net_.started[0].tags, std::vector<std::string>{"tag:zantrobel-app-fam"});
  EXPECT_EQ(count("[fam] no tagged key for the first login ("), 1u);
}

TEST_F(Daemon, RestartAndStopping) {
  writeConfig(R"({"apps":[{"name":"My Notes","slug":"notes","port":4000}]})");
  ASSERT_TRUE(d_->reload());
  EXPECT_EQ(d_->restartApp("notes").error().message(),
            "the connector doesn't run My Notes, so it has nothing to restart");
  EXPECT_EQ(d_->restartApp("My Notes").error().message(),
            "no published app has the slug \"My Notes\"; \"My Notes\" is published as notes");

  d_->shutdown();
  EXPECT_TRUE(d_->isStopping());
  EXPECT_EQ(net_.closed, std::vector<std::string>{"notes"});
  EXPECT_EQ(slugs(), std::vector<std::string>{"notes"});  // the table is not emptied
  EXPECT_EQ(d_->restartApp("notes").error().message(), "the connector is shutting down");
  std::remove(config_.c_str());
  ASSERT_TRUE(d_->reload());  // does nothing once stopping
  EXPECT_EQ(slugs(), std::vector<std::string>{"notes"});
}

TEST_F(Daemon, AShutdownDuringAReloadStopsBeforeTheNextNode) {
  writeConfig(
      R"({"apps":[{"name":"A","slug":"a","port":1},{"name":"B","slug":"b","port":2},{"name":"C","slug":"c","port":3}]})");
  net_.startDelayMs = 100;
  std::thread r([&] { EXPECT_TRUE(d_->reload()); });
  while (d_->snapshot().empty()) std::this_thread::sleep_for(5ms);
  d_->shutdown();  // waits for the reload, which starts no further node
  r.join();
  EXPECT_LT(net_.started.size(), 3u);
  EXPECT_EQ(net_.closed.size(), net_.started.size());
}

// Every reload refreshes each kept node's manifest on a thread of the node's; a month of reloads
// must leave no thread's stack behind.
TEST_F(Daemon, ReloadsLeaveNoFinishedTaskBehind) {
  writeConfig(kTwoApps);
  ASSERT_TRUE(d_->reload());
  auto reloadAndSettle = [&] {
    ASSERT_TRUE(d_->reload());
    // The refreshes ask ports where nothing listens, so they end at once.
    std::this_thread::sleep_for(2ms);
  };
  for (int i = 0; i < 20; ++i) reloadAndSettle();
  std::this_thread::sleep_for(200ms);
  const size_t before = base::mappings();
  for (int i = 0; i < 300; ++i) reloadAndSettle();
  std::this_thread::sleep_for(200ms);
  // Kept, the 600 refreshes' stacks would be 1,200 mappings; the allowance is for the stacks the
  // C library caches for reuse and refreshes still ending on a busy machine.
  EXPECT_LE(base::mappings(), before + 100);
  EXPECT_EQ(net_.started.size(), 2u);
}

// A task holds the daemon by reference: the shutdown must wait for it before the daemon goes
// (AddressSanitizer sees a task that touches it afterwards), and no task starts after it.
TEST_F(Daemon, AShutdownWaitsForItsTasksAndStartsNoMore) {
  writeConfig(kTwoApps);
  ASSERT_TRUE(d_->reload());
  std::atomic<bool> touched = false;
  daemon& d = *d_;
  ASSERT_TRUE(d_->startTask("follow-up", [&d, &touched] {
    d.stopping().wait();
    std::this_thread::sleep_for(50ms);  // still working after the stop
    touched = !d.snapshot().empty();
  }));
  d_->shutdown();
  EXPECT_TRUE(touched);
  auto late = d_->startTask("late", [] {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), base::errTaskNotStarted()));
  d_.reset();
}

// A reload that can't start a task says so, and the nodes it had go on serving.
TEST_F(Daemon, AReloadThatGetsNoThreadFailsAndSaysWhy) {
  writeConfig(kTwoApps);
  ASSERT_TRUE(d_->reload());
  base::Status s;
  {
    base::NoThreads none;
    ASSERT_TRUE(none.ok());
    s = d_->reload();
  }
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("[blog] starting manifest refresh: "));
  EXPECT_EQ(slugs(), (std::vector<std::string>{"blog", "notes"}));
  EXPECT_TRUE(net_.closed.empty());
  EXPECT_TRUE(d_->reload());
}

TEST_F(Daemon, RequestCountersAndExitRequests) {
  base::Time before = base::Time::now();
  EXPECT_EQ(d_->lastRequestTime(before).unixNano(), 0);
  auto end = d_->noteRequest();
  base::Time later = before.add(1h);
  EXPECT_EQ(d_->lastRequestTime(later), later);  // open requests mean now
  end();
  EXPECT_LT(d_->lastRequestTime(later), later);
  EXPECT_GE(d_->lastRequestTime(later), before);
  // The clock set back three hours: the time yet to come is stored as now and moves no further,
  // neither forward with a later clock nor by a second pull.
  const base::Time back = before.add(-3h);
  d_->pullBackLastRequest(back);
  EXPECT_EQ(d_->lastRequestTime(back.add(10min)), back);
  d_->pullBackLastRequest(later);
  d_->pullBackLastRequest(back.add(1min));
  EXPECT_EQ(d_->lastRequestTime(later), back);
  d_->noteRequest()();  // a request that ends stores the real time again
  EXPECT_GE(d_->lastRequestTime(later), before);
  // Requests of other threads count alike: one open on another thread is an open request here,
  // and the latest end of any thread is the last request.
  // Each step runs as a task of its own group, on a thread of its own, and is waited for.
  auto elsewhereRun = [](std::function<void()> f) {
    base::TaskGroup other("test");
    ASSERT_TRUE(other.start("another thread's request", std::move(f)));
    other.wait();
  };
  std::function<void()> elsewhere;
  elsewhereRun([&] { elsewhere = d_->noteRequest(); });
  EXPECT_EQ(d_->lastRequestTime(later), later);
  const base::Time mine = d_->lastRequestTime(base::Time::now());
  elsewhereRun([&] { elsewhere(); });
  EXPECT_GE(d_->lastRequestTime(later), mine);
  EXPECT_LT(d_->lastRequestTime(later), later);

  EXPECT_FALSE(d_->takeExit());
  d_->exit("updated to 1.2.3");
  d_->exit("second");  // dropped: one slot
  EXPECT_TRUE(d_->exitBegun);
  EXPECT_EQ(d_->takeExit(), "updated to 1.2.3");
  EXPECT_FALSE(d_->takeExit());
}

TEST_F(Daemon, TheStateLockKeepsASecondDaemonOut) {
  ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ + "/state"));
  auto first = lockStateDir(dir_ + "/state");
  ASSERT_TRUE(first);
  auto second = lockStateDir(dir_ + "/state");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another Zantrobel connector is already running");
  first->reset();  // closing the descriptor lets go of the lock
  auto third = lockStateDir(dir_ + "/state");
  ASSERT_TRUE(third);
}

}  // namespace
}  // namespace connector

#include <fcntl.h>
#include <sys/wait.h>

#include "connector/core/control.hpp"
#include "internal/base/testfds.hpp"
#include "internal/httpx/conn.hpp"

namespace connector {
namespace {

// Runs a daemon in a child process (it takes the process's signals and may end it), with its
// log in a file; returns the child's exit status and the log.
struct ChildRun {
  int status = -1;
  std::string log;
};

ChildRun runChild(const std::string& dir, tailnet::Factory nodes, runOptions opts,
                  const std::function<void(const std::string& stateDir)>& fromParent) {
  const std::string logPath = dir + "/daemon.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::setLogOutput([fd](std::string_view line) { (void)!::write(fd, line.data(), line.size()); });
    auto s = runDaemon(dir + "/config.json", dir + "/state", false, devOptions{}, std::move(nodes), std::move(opts));
    base::exitProcess(s ? 0 : 3);
  }
  // Wait for the socket, then let the test act on the running daemon.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat((dir + "/state/zantrobel.sock").c_str(), &st) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  fromParent(dir + "/state");
  ChildRun r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto text = jsonfile::ReadFile(logPath);
  r.log = text ? *text : "";
  return r;
}

// A node whose close never returns: a shutdown that hangs.
struct HangingNode : tailnet::FakeNode {
  void close() override {
    for (;;) std::this_thread::sleep_for(1h);
  }
};

TEST_F(Daemon, AnExitRequestLetsItsCallerHaveTheReplyThenStops) {
  std::ofstream(dir_ + "/config.json") << R"({"apps":[{"name":"A","slug":"a","port":1}]})";
  runOptions opts;
  // The exit comes while a control call is open: its reply must get out first. (A bound on
  // the wait: a parent that never calls fails the test rather than hanging it.)
  opts.started = [](const std::shared_ptr<daemon>& d) {
    std::thread([d] {
      for (int i = 0; i < 10000 && d->calls == 0; ++i) std::this_thread::sleep_for(1ms);
      d->exit("updated to 9.9.9");
    }).detach();
  };
  const std::string logPath = dir_ + "/daemon.log";
  auto r = runChild(dir_, net_.factory(), opts, [&](const std::string& state) {
    // The call is open from the moment the daemon takes the connection; its request goes only
    // once the exit has been asked for, so that the exit always finds it open, however quickly
    // the daemon would answer.
    auto conn = httpx::dialUnix(socketPath(state), 1s);
    ASSERT_TRUE(conn) << conn.error().message();
    for (int i = 0; i < 1000 && jsonfile::ReadFile(logPath).value_or("").find("updated to 9.9.9") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(10ms);
    httpx::Conn& c = **conn;
    const auto deadline = httpx::Clock::now() + 5s;
    c.setDeadline(deadline);
    ASSERT_TRUE(c.writeAll(base::encodeCompact(requestJSON(statusRequest{})) + "\n"));
    auto parsed = readValue(c, 1 << 20, deadline);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto reply = controlReply::fromJSON(*parsed);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->OK) << reply->Error;
  });
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("updated to 9.9.9: shutting down, for the service to start the connector again"),
            std::string::npos)
      << r.log;
}

TEST_F(Daemon, AShutdownThatHangsAfterAnExitRequestEndsWithStatus1) {
  std::ofstream(dir_ + "/config.json") << R"({"apps":[{"name":"A","slug":"a","port":1}]})";
  runOptions opts;
  opts.exitBackstop = 300ms;
  opts.started = [](const std::shared_ptr<daemon>& d) {
    std::thread([d] {
      while (d->snapshot().empty()) std::this_thread::sleep_for(5ms);
      d->exit("updated to 9.9.9");
    }).detach();
  };
  auto r = runChild(
      dir_, [] { return std::make_unique<HangingNode>(); }, opts, [](const std::string&) {});
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_NE(r.log.find("the shutdown took over a minute: exiting"), std::string::npos) << r.log;
}

// A start that fails late (a damaged sharing.json, after the signals' descriptor, the state lock
// and the control socket are open) leaves none of them open, and the state lock free.
TEST_F(Daemon, AStartThatFailsLeavesNoDescriptorOpen) {
  std::ofstream(dir_ + "/config.json") << R"({"apps":[]})";
  ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ + "/state"));
  std::ofstream(dir_ + "/state/sharing.json") << "{";
  pid_t pid = ::fork();
  if (pid == 0) {
    base::setLogOutput([](std::string_view) {});
    const int before = base::openDescriptors();
    auto s = runDaemon(dir_ + "/config.json", dir_ + "/state", false, devOptions{}, net_.factory());
    const int after = base::openDescriptors();
    auto lock = lockStateDir(dir_ + "/state");
    base::exitProcess(s ? 3 : after != before ? 4 : !lock ? 5 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the start didn't fail, 4: a descriptor was left open, 5: the lock was kept";
}

TEST_F(Daemon, SignalsReloadAndStop) {
  auto r = runChild(dir_, net_.factory(), {}, [&](const std::string& state) {
    std::ofstream(dir_ + "/config.json") << R"({"apps":[{"name":"A","slug":"a","port":0}]})";
    auto reply = callDaemonWith(state, 5s, statusRequest{});
    ASSERT_TRUE(reply.reply);
    pid_t pid = static_cast<pid_t>(reply.reply->PID);
    ::kill(pid, SIGHUP);
    std::this_thread::sleep_for(200ms);
    // A pending reload never hides a stop.
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGTERM);
  });
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("reload: " + dir_ + "/config.json: port 0 is out of range"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("terminated: shutting down"), std::string::npos) << r.log;
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/state/zantrobel.sock").c_str(), &st), 0);
}

}  // namespace
}  // namespace connector
