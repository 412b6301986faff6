#include "connector/checks/logs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/checks/check_testing.hpp"
#include "connector/core/fake_daemon.hpp"
#include "connector/serving/logfile.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
void appendFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// n lines "<prefix>1\n" .. "<prefix>n\n".
std::string lines(const std::string& prefix, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(TailLog, LastLinesAcrossTheLogAndItsPredecessor) {
  const std::string big(maxTail - 10, 'x');  // with "\n", leaves 9 bytes of room for ".1"
  struct Case {
    const char* name;
    std::optional<std::string> log, prev;  // none: no such file
    std::int64_t n;
    std::string want;
  } cases[] = {
      {"the last n of the log", lines("a", 5), std::nullopt, 3, "a3\na4\na5\n"},
      {"fewer lines than asked", lines("a", 2), std::nullopt, 100, "a1\na2\n"},
      {"completed from the predecessor", "new1\n", lines("old", 3), 3, "old2\nold3\nnew1\n"},
      {"the predecessor only when needed", lines("a", 3), lines("old", 3), 3, "a1\na2\na3\n"},
      {"a predecessor that can't be read is passed over", "new1\n", std::nullopt, 3, "new1\n"},
      {"a last line without a break gets one", "a1\na2", std::nullopt, 1, "a2\n"},
      {"empty lines count", "a\n\n\nb\n", std::nullopt, 3, "\n\nb\n"},
      {"n of 0", lines("a", 3), lines("old", 3), 0, ""},
      {"n below 0", lines("a", 3), std::nullopt, -5, ""},
      {"an empty log", "", std::nullopt, 10, ""},
      {"an empty log and its predecessor", "", lines("old", 2), 10, "old1\nold2\n"},
      // 256 KiB in all: the predecessor gets what the log leaves, cut to start at a line.
      {"the 256 KiB cut", big + "\n", "pp1\np2\np3\n", 10, "p2\np3\n" + big + "\n"},
      {"a full log leaves no room for the predecessor", big + "\n" + std::string(9, 'z'), lines("old", 3), 10,
       big + "\n" + std::string(9, 'z') + "\n"},
      // The last 256 KiB of one line without a break: nothing starts a line.
      {"one long line", std::string(maxTail + 100, 'y'), std::nullopt, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TestDir dir;
    const std::string path = dir / "app.log";
    if (c.log) writeFile(path, *c.log);
    if (c.prev) writeFile(path + ".1", *c.prev);
    auto got = tailLog(path, c.n);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TailLog, OnlyTheLogsOwnErrorsComeBack) {
  base::TestDir dir;
  auto missing = tailLog(dir / "none.log", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::isNotExist(missing.error()));
  // A folder where the log should be can't be read.
  ::mkdir((dir / "dir.log").c_str(), 0700);
  auto folder = tailLog(dir / "dir.log", 10);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(base::isNotExist(folder.error()));
}

TEST(ReadEnd, StartsAtALineWithinTheLimit) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"shorter than the limit: whole", "a\nbb\nccc", 100, "a\nbb\nccc"},
      {"exactly the limit: whole", "a\nbb\n", 5, "a\nbb\n"},
      {"cut inside a line", "aaaa\nbb\ncc\n", 8, "bb\ncc\n"},
      {"cut on a break", "aaaa\nbb\ncc\n", 7, "bb\ncc\n"},
      {"cut just after a break still drops the first line", "aaaa\nbb\ncc\n", 6, "cc\n"},
      {"no break in the last bytes", "a\nbbbbbbbbbb", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TestDir dir;
    writeFile(dir / "f", c.data);
    auto got = readEnd(dir / "f", c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A follow on its own thread, collecting what it copies.
class Follower {
 public:
  Follower(const std::string& path, logWriter inner = nullptr) : inner_(std::move(inner)) {
    EXPECT_TRUE(tasks_.start("follow", [this, path] {
      result_ = followLog(
          path,
          [this](std::string_view s) -> base::Status {
            {
              base::MutexLock lock(mu_);
              got_ += s;
            }
            return inner_ ? inner_(s) : base::Status{};
          },
          5ms, stop_);
      done_.set();
    }));
  }
  ~Follower() {
    stop_.set();
    tasks_.wait();
  }
  std::string got() {
    base::MutexLock lock(mu_);
    return got_;
  }
  // Waits up to 5 s for the copy to hold want.
  bool waitFor(const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      if (got() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool waitDone() { return done_.waitFor(5s); }
  base::Status result() { return result_; }
  void stop() { stop_.set(); }

 private:
  logWriter inner_;
  base::Event stop_, done_;
  base::Mutex mu_;
  std::string got_ GUARDED_BY(mu_);
  base::Status result_;                // written before done_ is set
  base::TaskGroup tasks_{"follower"};  // last: it ends before what its task uses
};

TEST(FollowLog, NewOutputAcrossARotationAndATruncation) {
  base::TestDir dir;
  const std::string path = dir / "app.log";
  writeFile(path, "old line\n");
  Follower f(path);
  // Nothing from before the follow began; give it time to open and reach the end.
  std::this_thread::sleep_for(30ms);
  appendFile(path, "one\n");
  ASSERT_TRUE(f.waitFor("one\n")) << f.got();

  // A rotation: the rest of the old file comes first, then the new one from its start.
  appendFile(path, "last of the old\n");
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  writeFile(path, "first of the new\n");
  ASSERT_TRUE(f.waitFor("one\nlast of the old\nfirst of the new\n")) << f.got();

  // Started anew in place, as a rotation whose rename failed does: the same file, shorter.
  std::this_thread::sleep_for(30ms);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "after\n"; }
  ASSERT_TRUE(f.waitFor("one\nlast of the old\nfirst of the new\nafter\n")) << f.got();
  appendFile(path, "more\n");
  ASSERT_TRUE(f.waitFor("one\nlast of the old\nfirst of the new\nafter\nmore\n")) << f.got();

  f.stop();
  ASSERT_TRUE(f.waitDone());
  EXPECT_TRUE(f.result());
}

TEST(FollowLog, AFailedCopyEndsTheFollow) {
  base::TestDir dir;
  const std::string path = dir / "app.log";
  writeFile(path, "");
  Follower f(path, [](std::string_view) -> base::Status { return base::fail("write /dev/stdout: broken pipe"); });
  std::this_thread::sleep_for(30ms);
  appendFile(path, "x\n");
  ASSERT_TRUE(f.waitDone());
  ASSERT_FALSE(f.result());
  EXPECT_EQ(f.result().error().message(), "write /dev/stdout: broken pipe");
}

TEST(FollowLog, ALogThatDoesNotExistFails) {
  base::TestDir dir;
  base::Event stop;
  auto s = followLog(
      dir / "none.log", [](std::string_view) { return base::Status{}; }, 5ms, stop);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::isNotExist(s.error()));
}

// A logFollow's follow on its own thread, collecting what it copies and its notices. With a gate,
// the first copy waits at the gate until it opens: the follow stands still while the test acts.
class Following {
 public:
  Following(logFollow& f, bool gated = false) : gated_(gated) {
    EXPECT_TRUE(tasks_.start("follow", [this, &f] {
      result_ = f.follow(
          [this](std::string_view s) -> base::Status {
            if (gated_ && !atGate_.isSet()) {
              atGate_.set();
              gate_.wait();
            }
            base::MutexLock lock(mu_);
            got_ += s;
            return {};
          },
          [this](std::string_view s) -> base::Status {
            base::MutexLock lock(mu_);
            notes_.emplace_back(s);
            return {};
          },
          5ms, stop_);
    }));
  }
  ~Following() {
    gate_.set();
    stop_.set();
    tasks_.wait();
  }
  std::string got() {
    base::MutexLock lock(mu_);
    return got_;
  }
  std::vector<std::string> notes() {
    base::MutexLock lock(mu_);
    return notes_;
  }
  // Waits up to 10 s for the copy to end with want.
  bool waitFor(const std::string& want) {
    for (int i = 0; i < 2000; ++i) {
      if (got().ends_with(want)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool waitAtGate() { return atGate_.waitFor(5s); }
  void open() { gate_.set(); }
  base::Status stop() {
    stop_.set();
    tasks_.wait();
    return result_;
  }

 private:
  const bool gated_;
  base::Event stop_, gate_, atGate_;
  base::Mutex mu_;
  std::string got_ GUARDED_BY(mu_);
  std::vector<std::string> notes_ GUARDED_BY(mu_);
  base::Status result_;                 // written by the task before it ends
  base::TaskGroup tasks_{"following"};  // last: it ends before what its task uses
};

// The numbers of lines "line N", in order; a line of any other form is -1.
std::vector<int> numbered(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line.starts_with("line ") ? std::atoi(line.c_str() + 5) : -1);
  return out;
}

// An app writing a numbered line every `every` through the log file the supervisor keeps,
// turning it over at max bytes.
class fastWriter {
 public:
  fastWriter(const std::string& path, std::int64_t max, std::chrono::microseconds every) : log_(path, max) {
    EXPECT_TRUE(log_.open());
    EXPECT_TRUE(tasks_.start("writer", [this, every](const base::Context& ctx) {
      while (!ctx.done()) {
        EXPECT_TRUE(log_.write(fmt::format("line {}\n", ++n_)));
        std::this_thread::sleep_for(every);
      }
    }));
  }
  ~fastWriter() { stop(); }
  // Waits until at least n lines are written.
  void waitLines(int n) {
    while (n_ < n) std::this_thread::sleep_for(1ms);
  }
  // Stops writing; the number of the last line.
  int stop() {
    if (!stopped_) {
      stopped_ = true;
      tasks_.end(base::TaskGroup::defaultStopWait);
      (void)log_.close();  // written whole before the close; nothing more to say
    }
    return n_;
  }

 private:
  restartingFile log_;
  std::atomic<int> n_{0};
  bool stopped_ = false;                  // the test's thread alone
  base::TaskGroup tasks_{"fast writer"};  // last: it ends before the log its task writes
};

// The tail and the follow share the open file: what the app writes between the two is followed,
// never skipped, and rotations are followed through, line by line.
TEST(LogFollow, AFastWriterLosesNoLineAtTheSeamOrAcrossRotations) {
  struct Case {
    const char* name;
    std::int64_t max;  // the log's size limit
  };
  for (const Case& c : {Case{"no rotation", 1 << 20}, Case{"rotations", 16 * 1024}}) {
    SCOPED_TRACE(c.name);
    base::TestDir dir;
    const std::string path = dir / "app.log";
    fastWriter app(path, c.max, 200us);
    app.waitLines(50);
    logFollow f;
    auto tail = f.tail(path, 1);
    ASSERT_TRUE(tail) << tail.error().message();
    const std::vector<int> first = numbered(*tail);
    ASSERT_EQ(first.size(), 1u) << *tail;
    Following follow(f);
    app.waitLines(first[0] + 4000);
    const int last = app.stop();
    ASSERT_TRUE(follow.waitFor(fmt::format("line {}\n", last))) << follow.got().substr(0, 400);
    ASSERT_TRUE(follow.stop());
    const std::vector<int> all = numbered(*tail + follow.got());
    ASSERT_EQ(all.size(), static_cast<size_t>(last - first[0] + 1));
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], first[0] + static_cast<int>(i)) << "at " << i;
    EXPECT_EQ(follow.notes(), std::vector<std::string>{});
  }
}

TEST(LogFollow, ALineStillBeingWrittenIsLeftToTheFollow) {
  base::TestDir dir;
  const std::string path = dir / "app.log";
  writeFile(path, "one\ntw");
  logFollow f;
  auto tail = f.tail(path, 5);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(*tail, "one\n");
  Following follow(f);
  appendFile(path, "o\n");
  EXPECT_TRUE(follow.waitFor("two\n")) << follow.got();
  EXPECT_EQ(follow.got(), "two\n");
}

// The log turns over while the follow stands still: once, twice (the ".1" file is the one in
// between) or more often (files in between are gone, and the notice says how many). Polling
// can't count, so it says only that output may be missing.
TEST(LogFollow, TurnoversWhileTheFollowStandsStill) {
  struct Case {
    bool watch;
    int turns;
    std::string want;
    std::vector<std::string> notes;
  };
  const std::string maybe =
      "the log turned over more than once between two looks, so output between them may be missing";
  const std::vector<Case> cases = {
      {true, 1, "gen 1\n", {}},
      {true, 2, "gen 1\ngen 2\n", {}},
      {true,
       3,
       "gen 2\ngen 3\n",
       {"the log turned over 3 times between two looks, so the output of 1 file in between, up to 1 MiB, couldn't be "
        "shown"}},
      {true,
       4,
       "gen 3\ngen 4\n",
       {"the log turned over 4 times between two looks, so the output of 2 files in between, up to 2 MiB, couldn't "
        "be shown"}},
      {false, 1, "gen 1\n", {}},
      {false, 2, "gen 1\ngen 2\n", {maybe}},
      {false, 3, "gen 2\ngen 3\n", {maybe}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("watch {} turns {}", c.watch, c.turns));
    base::TestDir dir;
    const std::string path = dir / "app.log";
    writeFile(path, "old\n");
    logFollow f(logFollow::options{.watch = c.watch, .fileMax = 1 << 20});
    ASSERT_TRUE(f.tail(path, 10));
    Following follow(f, true);
    appendFile(path, "new\n");
    ASSERT_TRUE(follow.waitAtGate());
    appendFile(path, "rest of the old file\n");
    for (int i = 1; i <= c.turns; ++i) {
      ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
      writeFile(path, fmt::format("gen {}\n", i));
    }
    follow.open();
    const std::string want = "new\nrest of the old file\n" + c.want;
    ASSERT_TRUE(follow.waitFor(want)) << follow.got();
    std::this_thread::sleep_for(30ms);  // nothing more comes
    ASSERT_TRUE(follow.stop());
    EXPECT_EQ(follow.got(), want);
    EXPECT_EQ(follow.notes(), c.notes);
  }
}

TEST(ProcessLine, EachState) {
  const char* was = std::getenv("TZ");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const base::Time exitAt = base::Time::fromUnix(1'746'281'100);  // 3 May 2025 14:05 UTC
  ProcessStatus twice{.running = true, .pid = 4242, .restarts = 2, .lastExit = "exit status 1", .lastExitAt = exitAt};
  ProcessStatus waiting{.running = false, .restarts = 1, .lastExit = "signal: killed", .lastExitAt = exitAt};
  ProcessStatus fresh{.running = true, .pid = 7};
  EXPECT_EQ(processLine(twice, 0), "running, pid 4242, restarted 2 times, last exit (exit status 1) at 3 May 14:05");
  EXPECT_EQ(processLine(waiting, 0),
            "not running, starting again shortly, restarted 1 times, last exit (signal: killed) at 3 May 14:05");
  EXPECT_EQ(processLine(fresh, 0), "running, pid 7");
  EXPECT_EQ(processLine(std::nullopt, 321), "still running from the last connector (pid 321), unsupervised");
  EXPECT_EQ(processLine(std::nullopt, 0), "not running");
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = paths{tmp_ / "conf/config.json", tmp_ / "state"};
    ::mkdir((tmp_ / "conf").c_str(), 0700);
    ::mkdir(p_.state.c_str(), 0700);
    writeFile(p_.config, R"({"apps":[{"name":"Notes","slug":"notes","port":3000},)"
                         R"({"name":"Static","slug":"static","port":3001}]})");
    writeFile(tmp_ / "conf/commands.json", R"({"notes":{"run":"npm start","dir":"/srv/notes"}})");
    opts_.listen.limit = 20ms;
    opts_.listen.every = 5ms;
    opts_.listen.ports.listeners = [](int) -> base::Result<std::vector<listener>> { return std::vector<listener>{}; };
    opts_.listen.ports.accepts = [](const std::string&, int) { return true; };
    opts_.checks = [this](const App& app) {
      checked_ = app.Slug;
      return checks_;
    };
  }

  base::TestDir tmp_;
  paths p_;
  restartOptions opts_;
  std::vector<Check> checks_;
  std::string checked_;
};

TEST_F(Restart, ErrorsBeforeAndAtTheDaemon) {
  // An app the connector doesn't run: nothing is sent.
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<Json> { return Json{{"ok", true}}; });
  auto none = restartProcess(p_, "static", opts_);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(),
              StartsWith("the connector doesn't run Static, so it has nothing to restart. To have the connector "
                         "start the app and keep it running, "));
  EXPECT_THAT(none.error().message(), HasSubstr(" publish --config \"" + p_.config + "\" --state \"" + p_.state +
                                                "\" --slug static --dir '<folder>' --run '<command>'"));
  EXPECT_TRUE(d.requests().empty());

  auto unknown = restartProcess(p_, "nope", opts_);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("nope"));
}

TEST_F(Restart, NoDaemon) {
  auto r = restartProcess(p_, "notes", opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Zantrobel connector isn't running, so it runs no apps. " + startFix(p_));
}

TEST_F(Restart, TheDaemonsRefusalComesBackUnchanged) {
  fakeDaemon d(p_.state, [](const controlRequest& req) -> std::optional<Json> {
    if (req.Cmd == "restart") return Json{{"ok", false}, {"error", "no such app"}};
    return Json{{"ok", true}};
  });
  auto r = restartProcess(p_, "notes", opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such app");
}

TEST_F(Restart, OnlyTheProblemsOnceTheAppIsBack) {
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<Json> {
    return Json{{"ok", true}, {"processes", {{"notes", {{"running", true}, {"pid", 99}, {"restarts", 0}}}}}};
  });
  Check ok{"port-listening", "notes", checkStatus::ok, "fine"};
  Check warn{"bind-address", "notes", checkStatus::warn, "can't tell"};
  checks_ = {ok, warn};
  auto r = restartProcess(p_, "notes", opts_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(checked_, "notes");
  EXPECT_EQ(r->Restarted, "notes");
  EXPECT_EQ(r->Problems, std::vector<Check>{warn});
  EXPECT_EQ(
      base::encodeCompact(r->toJSON()),
      R"({"restarted":"notes","problems":[{"id":"bind-address","app":"notes","status":"warn","message":"can't tell"}]})");
  const auto reqs = d.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().Cmd, "restart");
  EXPECT_EQ(reqs.front().as<restartRequest>()->Slug, "notes");
  EXPECT_EQ(base::encodeCompact(restartResult{.Restarted = "notes"}.toJSON()), R"({"restarted":"notes"})");
}

TEST_F(Restart, AnAppStillStartingIsAWarning) {
  // The run began with the restart, so a port that doesn't answer yet is the start still going.
  const base::Time began = base::Time::fromUnix(1'700'000'000);
  opts_.now = [began] { return began; };
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<Json> {
    return Json{
        {"ok", true},
        {"processes",
         {{"notes", {{"running", true}, {"pid", 99}, {"restarts", 0}, {"startedAt", "2023-11-14T22:13:21Z"}}}}}};
  });
  checks_ = {Check{"port-listening", "notes", checkStatus::fail, "nothing is listening"}};
  auto r = restartProcess(p_, "notes", opts_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Problems.size(), 1u);
  EXPECT_EQ(r->Problems[0].Status, checkStatus::warn);
  EXPECT_EQ(r->Problems[0].Message, "Notes is still starting (pid 99): nothing is listening");
}

// The real checks against an app on a loopback port: the page checks follow the port checks
// only once the port answers and "/" got an answer.
TEST(RestartChecks, ThePageChecksFollowAnAnsweringPort) {
  base::TestDir dir;
  writeFile(dir / ".env", "SECRET_KEY=hunter2\n");
  writeFile(dir / "index.html", "<!doctype html><p>Notes</p>");
  // As `python3 -m http.server` in the app's folder, with every origin let in.
  const std::string root = dir.path();
  TestApp open([root](httpx::ResponseWriter& w, httpx::Request& r) {
    w.header().set("Access-Control-Allow-Origin", "*");
    std::ifstream f(root + (r.path == "/" ? "/index.html" : r.path), std::ios::binary);
    if (r.path.find("..") != std::string::npos || !f) return answer(w, 404);
    w.header().set("Content-Type", r.path == "/" ? "text/html" : "application/octet-stream");
    answer(w, 200, std::string(std::istreambuf_iterator<char>(f), {}));
  });
  TestApp tidy(routeTable({{"/", Route{200, "text/html", "<!doctype html><p>Notes</p>"}}}));
  int closedPort = 0;
  {
    TestApp gone(routeTable({}));
    ASSERT_TRUE(gone.ok());
    closedPort = gone.port();
  }
  ASSERT_TRUE(open.ok() && tidy.ok());

  auto ids = [](const std::vector<Check>& cs, checkStatus status) {
    std::vector<std::string> out;
    for (const Check& c : cs)
      if (c.Status == status) out.push_back(c.ID);
    return out;
  };
  App leaky = open.app();
  leaky.Dir = root;
  App clean = tidy.app();
  clean.Dir = root;
  App closed = tidy.app();
  closed.Port = closedPort;
  closed.Dir = root;

  const auto leaks = restartChecks(leaky, portProbe{}, quickClient());
  EXPECT_EQ(ids(leaks, checkStatus::fail), (std::vector<std::string>{"served-files", "cors"}));
  for (const Check& c : leaks) {
    EXPECT_EQ(c.App, "notes") << show(c);
    if (c.ID == "served-files") {
      EXPECT_THAT(c.Message, StartsWith("GET /.env returns .env, from the app's folder")) << show(c);
    }
  }
  ASSERT_GE(leaks.size(), 2u);
  EXPECT_EQ(leaks[leaks.size() - 2].ID, "served-files") << "the page checks come after the port checks";

  const auto fine = restartChecks(clean, portProbe{}, quickClient());
  EXPECT_TRUE(ids(fine, checkStatus::fail).empty()) << show(fine.front());
  EXPECT_EQ(ids(fine, checkStatus::ok).back(), "cors");

  // Nothing listens: no page to judge, so neither page check is made.
  const auto down = restartChecks(closed, portProbe{}, quickClient());
  EXPECT_EQ(ids(down, checkStatus::fail), std::vector<std::string>{"port-listening"});
  for (const Check& c : down) EXPECT_TRUE(c.ID != "served-files" && c.ID != "cors") << show(c);
}

class AppOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = paths{tmp_ / "conf/config.json", tmp_ / "state"};
    ::mkdir((tmp_ / "conf").c_str(), 0700);
    ::mkdir(p_.state.c_str(), 0700);
    ::mkdir((tmp_ / "state/logs").c_str(), 0700);
    writeFile(p_.config, R"({"apps":[{"name":"Notes","slug":"notes","port":3000},)"
                         R"({"name":"Static","slug":"static","port":3001}]})");
    writeFile(tmp_ / "conf/commands.json", R"({"notes":{"run":"npm start","dir":"/srv/notes"}})");
  }
  base::TestDir tmp_;
  paths p_;
};

TEST_F(AppOutput, WhyThereIsNone) {
  auto noDaemon = appOutput(p_, "notes", 10, false);
  ASSERT_FALSE(noDaemon);
  EXPECT_EQ(noDaemon.error().message(),
            "no output from Notes yet: the connector, which runs it, isn't running. " + startFix(p_));

  auto noCommand = appOutput(p_, "static", 10, false);
  ASSERT_FALSE(noCommand);
  EXPECT_THAT(noCommand.error().message(),
              StartsWith("the connector doesn't run Static, so it keeps no output for it. To have the connector"));

  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<Json> { return Json{{"ok", true}}; });
  auto waiting = appOutput(p_, "notes", 10, false);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(),
            "no output from Notes yet; `zantrobel status` shows whether the connector has started it");
  auto agent = appOutput(p_, "notes", 10, true);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(),
            "no output from Notes yet; the status tool shows whether the connector has started it");
}

TEST_F(AppOutput, TheLogOfAPublishedSlugOnly) {
  writeFile(tmp_ / "state/logs/notes.log", "a\nb\n");
  auto out = appOutput(p_, "notes", 1, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "b\n");

  // A name that isn't a slug names no file, even one that exists.
  writeFile(tmp_ / "state/etc.log", "secret\n");
  auto outside = appOutput(p_, "../etc", 10, false);
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message(), HasSubstr("no published app has the slug \"../etc\""));
  EXPECT_THAT(outside.error().message(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace connector
