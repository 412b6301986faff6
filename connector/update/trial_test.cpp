/*
 * Tests the trial of a freshly swapped release against a real state folder and a real updater.
 * Each test builds the folder as a swap from 1.0.0 to 1.0.1 leaves it and starts the trial through
 * beginTrial. It then drives the watcher by moving one fake clock and calling tick, or drives the
 * backstop through an injected sleep. The exit hooks of the trial and the daemon are replaced, so
 * exits are noted in a list instead of ending the process. Results are read back from the files
 * the trial leaves (the installed executable's contents, .prev, update-trial.json, update.json)
 * and from the updater's in-memory state.
 */
#include "connector/update/trial.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>

#include "connector/update/keys.hpp"
#include "connector/update/signing_testing.hpp"
#include "connector/update/updater.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/tailnet/status.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Times in the tests are written as day and time only; the month and the +01:00 offset are fixed
// here, and a text that doesn't parse is reported with the text itself.
base::Time at(const std::string& dayTimeText) {
  auto t = base::parseRFC3339("2026-12-" + dayTimeText + "+01:00");
  EXPECT_TRUE(t) << dayTimeText;
  return *t;
}

// "<missing>" marks an unreadable file, so a comparison with "new" or "old" fails instead of the
// test stopping.
std::string readFile(const std::string& path) {
  auto r = jsonfile::ReadFile(path);
  return r ? *r : "<missing>";
}

// The index the record carries: it names 1.0.1, the release under trial, as latest, which
// verifyIndex requires.
const std::string kIndex = R"({"latest":"1.0.1","secure":"1.0.0","reinstallBelow":"1.0.0","serial":3})";

// A node status with only the fields the decision reads: the app's slug, its node state and its
// tailnet backend state.
appNodeStatus nodeIn(const std::string& slug, nodeState state, std::string_view backend) {
  appNodeStatus st;
  st.App.Slug = slug;
  st.State = state;
  st.Backend = backend;
  return st;
}
// Serving with the backend running, which the decision counts; serving while the backend needs a
// login does not (see FailuresAtTheDecision).
appNodeStatus serving(const std::string& slug) { return nodeIn(slug, nodeState::serving, tailnet::stateRunning); }

// A state folder after a swap from 1.0.0 to 1.0.1: bin/zantrobel is the new executable,
// bin/zantrobel.prev the old one, update-trial.json the record with "starts" 0.
class Trial : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release keys must load for verifyIndex to check signatures; the contents "new" and "old"
    // let rolledBack tell which executable is installed.
    ASSERT_TRUE(loadReleaseKeys());
    ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0700), 0);
    std::ofstream(dir / "bin/zantrobel") << "new";
    std::ofstream(dir / "bin/zantrobel.prev") << "old";
    rec.From = "1.0.0";
    rec.To = "1.0.1";
    // The swap happened at 02:50, ten minutes before the fixture's clock; failed() compares
    // earlier failures against this time (see OneFailurePerTrial).
    rec.At = at("14T02:50:00");
    rec.Index = kIndex;
    rec.Namespace = "zantrobel-latest";
    u.stateDir = dir.path();
    u.v = "1.0.1";
    // The updater reads the same fake clock as the trial, so its polls and the trial's decision
    // see one time.
    u.now = [this] { return clock; };
  }

  // Written with "starts" 0 unless a test set it, as a fresh swap leaves it.
  void writeRecord() { ASSERT_TRUE(jsonfile::Save(dir / "update-trial.json", rec.toJSON())); }

  // The trial of a start at the clock's time, its exits noted.
  std::shared_ptr<trial> begin() {
    writeRecord();
    // A start that rolls back is tested with beginTrial directly; here every start must give a
    // trial.
    auto r = beginTrial(dir.path(), "1.0.1", [this] { return clock; });
    EXPECT_FALSE(r.exit);
    // The real exit ends the process; this one only notes the reason.
    if (r.t) r.t->exit = [this](const std::string& why) { exits.push_back(why); };
    return r.t;
  }

  // A daemon with the fixture's updater (or none), whose nodes are `nodes`.
  trialDaemon daemonWith(bool withUpdater = true) {
    trialDaemon d;
    // Without the updater the decision fails as "updater didn't start"; the "daemon: " prefix
    // tells the daemon's exit apart from the trial's own hook in exits.
    d.upd = withUpdater ? &u : nullptr;
    d.nodes = [this] { return nodes; };
    d.exit = [this](const std::string& why) { exits.push_back("daemon: " + why); };
    return d;
  }

  // Ticks every 10 s until the trial has been awake for `until`, the updater polling each
  // minute as it does; the last tick's answer.
  bool tickUntil(trial& t, std::chrono::nanoseconds until, bool polling = true) {
    bool done = false;
    // Each step moves the clock 10 s, one awakeTick and within gapLimit, so each tick adds 10 s
    // awake; from 03:00 a poll falls on every sixth tick, the first at 03:01:00.
    while (!done && t.awakeTime() < until) {
      clock = clock.add(10s);
      // Raises the updater's poll count as noteAwake would, once per whole minute of the clock.
      if (polling && (clock - at("14T00:00:00")) % 1min == 0s) ++u.polls;
      done = t.tick();
    }
    return done;
  }

  // The update state the updater holds.
  updateState updaterState() { return u.snapshotForTests().st; }

  std::optional<updateFailure> failure() {
    // The failure as written to update.json, for cases where the trial records to the file and not
    // through an updater.
    auto st = loadUpdateState(dir.path());
    return st ? st->Failed : std::nullopt;
  }

  bool rolledBack() {
    // A finished rollback: the old contents installed, .prev consumed by the rename, and the
    // record removed.
    return readFile(dir / "bin/zantrobel") == "old" && ::access((dir / "bin/zantrobel.prev").c_str(), F_OK) != 0 &&
           ::access((dir / "update-trial.json").c_str(), F_OK) != 0;
  }

  base::TestDir dir{"ztrial"};
  updateTrial rec;
  updater u;
  // Ten minutes after rec.At, the time of the swap.
  base::Time clock = at("14T03:00:00");
  std::vector<appNodeStatus> nodes;
  std::vector<std::string> exits;
};

TEST_F(Trial, RecordsThatAreNotDecidedOn) {
  // A record for 1.0.2 while 1.0.1 runs.
  updateTrial other = rec;
  other.To = "1.0.2";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    // Whether update-trial.json still exists after beginTrial: only the case where the record
    // can't be read at all leaves it; the others remove it.
    bool recordStays;
  } cases[] = {
      {"no record", [] {}, false},
      {"another version's record", [&] { ASSERT_TRUE(jsonfile::Save(dir / "update-trial.json", other.toJSON())); },
       false},
      {"a record that isn't JSON", [&] { std::ofstream(dir / "update-trial.json") << "{\"from\":"; }, false},
      {"a trial that passed already",
       [&] {
         writeRecord();
         updateState st;
         st.Updated = updateEvent{"1.0.0", "1.0.1", rec.At};
         ASSERT_TRUE(jsonfile::Save(dir / "update.json", st.toJSON()));
       },
       false},
      {"nothing to roll back to",
       [&] {
         writeRecord();
         ::unlink((dir / "bin/zantrobel.prev").c_str());
       },
       false},
      {"a record that can't be read", [&] { ::mkdir((dir / "update-trial.json").c_str(), 0700); }, true},
  };
  // Each case starts clean: update.json and the record go (rmdir for the directory case), and
  // .prev is written back since one case removes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "update.json").c_str());
    ::unlink((dir / "update-trial.json").c_str());
    ::rmdir((dir / "update-trial.json").c_str());
    std::ofstream(dir / "bin/zantrobel.prev") << "old";
    c.setUp();
    auto r = beginTrial(dir.path(), "1.0.1", [this] { return clock; });
    EXPECT_FALSE(r.t);
    EXPECT_FALSE(r.exit);
    // None of these starts rolls back or notes a failure, whatever becomes of the record.
    EXPECT_EQ(::access((dir / "update-trial.json").c_str(), F_OK) == 0, c.recordStays);
    EXPECT_EQ(readFile(dir / "bin/zantrobel"), "new");
    EXPECT_FALSE(failure());
  }
}

TEST_F(Trial, ADaemonAnsweringThereLeavesTheRecordAlone) {
  // Starts 1 would roll back if no daemon were answering.
  rec.Starts = 1;
  writeRecord();
  // A listener on the state folder's socket is what beginTrial takes as a daemon already answering
  // there.
  auto ln = httpx::Listener::listenUnix(dir / "zantrobel.sock");
  ASSERT_TRUE(ln);
  auto r = beginTrial(dir.path(), "1.0.1", [this] { return clock; });
  EXPECT_FALSE(r.t);
  EXPECT_FALSE(r.exit);
  // The record is compared field by field after parsing, so even its start count is untouched.
  auto kept = updateTrial::fromJSON(Json::parse(readFile(dir / "update-trial.json")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, rec);
  (*ln)->close();
}

TEST_F(Trial, TheFirstStartIsCountedAndASecondRollsBack) {
  auto t = begin();
  ASSERT_TRUE(t);
  auto written = updateTrial::fromJSON(Json::parse(readFile(dir / "update-trial.json")));
  ASSERT_TRUE(written);
  // The first start writes Starts 1 and Started as the current clock before the trial runs, so a
  // crash leaves the count behind.
  EXPECT_EQ(written->Starts, 1);
  EXPECT_EQ(written->Started, clock);
  EXPECT_TRUE(t->running());

  // The process is killed: the next start finds "starts" 1.
  clock = at("14T03:01:00");
  auto again = beginTrial(dir.path(), "1.0.1", [this] { return clock; });
  EXPECT_FALSE(again.t);
  EXPECT_TRUE(again.exit);
  EXPECT_TRUE(rolledBack());
  auto f = failure();
  ASSERT_TRUE(f);
  // The failure carries the version, the time of the second start, the reason and a count of 1.
  EXPECT_EQ(*f,
            (updateFailure{"1.0.1", clock, "1.0.1 started again within its trial: it crashed, hung or was killed", 1}));
}

TEST_F(Trial, AStopBySignalCountsTheNextStartAsTheFirst) {
  auto t = begin();
  ASSERT_TRUE(t);
  // stopped() writes the record at once, with Starts back to 0.
  t->stopped();
  auto written = updateTrial::fromJSON(Json::parse(readFile(dir / "update-trial.json")));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Starts, 0);
  // Same clock and no daemon answering: a normal first start again.
  auto next = beginTrial(dir.path(), "1.0.1", [this] { return clock; });
  EXPECT_TRUE(next.t);
  EXPECT_FALSE(next.exit);
}

TEST_F(Trial, VerifyIndex) {
  const std::string other = R"({"latest":"1.0.2","secure":"1.0.0","reinstallBelow":"1.0.0","serial":4})";
  // Three signatures, in this order: the daily index under the latest namespace, the same index
  // under the canary namespace, and the index naming 1.0.2 under latest.
  auto sigs =
      testing::signAll({{kIndex, "zantrobel-latest"}, {kIndex, "zantrobel-canary"}, {other, "zantrobel-latest"}});
  struct Case {
    const char* name;
    std::string ns, index, sig;
    std::string why;  // empty: it verifies
  } cases[] = {
      {"the daily index", "zantrobel-latest", kIndex, sigs[0], ""},
      {"a canary", "zantrobel-canary", kIndex, sigs[1], ""},
      {"another namespace", "file", kIndex, sigs[0],
       "1.0.1 doesn't verify the index that brought it: no index of the latest release or a canary"},
      {"an index that names another release", "zantrobel-latest", other, sigs[2],
       "1.0.1 doesn't verify the index that brought it: it names 1.0.2"},
      {"a signature of another namespace", "zantrobel-canary", kIndex, sigs[0],
       "1.0.1 doesn't verify the index that brought it: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "update.json").c_str());
    // Each case rewrites both executables because the case before may have rolled back.
    std::ofstream(dir / "bin/zantrobel") << "new";
    std::ofstream(dir / "bin/zantrobel.prev") << "old";
    rec.Namespace = c.ns;
    rec.Index = c.index;
    rec.Sig = c.sig;
    auto t = begin();
    ASSERT_TRUE(t);
    // verifyIndex answers true exactly when it rolled back.
    EXPECT_EQ(t->verifyIndex(), !c.why.empty());
    if (c.why.empty()) {
      EXPECT_TRUE(t->running());
      EXPECT_EQ(readFile(dir / "bin/zantrobel"), "new");
      // A trial that verified keeps running until ended; end() removes its record.
      t->end();
      continue;
    }
    EXPECT_TRUE(rolledBack());
    EXPECT_FALSE(t->running());
    auto f = failure();
    ASSERT_TRUE(f);
    // rfind at 0 is a prefix match; the text after the fixed part comes from the verifier, as in
    // the last case, where the signature was made for another namespace.
    EXPECT_EQ(f->Error.rfind(c.why, 0), 0u) << f->Error;
  }
}

TEST_F(Trial, AwakeTimeCountsOnlyShortGaps) {
  // The limit is inclusive: exactly 30 s, three ticks, counts; a second more counts nothing.
  EXPECT_EQ(awakeFor(30s), 30s);
  EXPECT_EQ(awakeFor(31s), 0s);
  EXPECT_EQ(awakeFor(-1s), 0s);
  auto t = begin();
  ASSERT_TRUE(t);
  t->attach(daemonWith());
  clock = clock.add(45s);  // the machine slept
  // 45 s is over gapLimit, so none of it counts, though this tick still becomes the reference for
  // the next.
  EXPECT_FALSE(t->tick());
  EXPECT_EQ(t->awakeTime(), 0s);
  clock = clock.add(30s);
  EXPECT_FALSE(t->tick());
  EXPECT_EQ(t->awakeTime(), 30s);
  clock = clock.add(-10min);  // a clock set back
  EXPECT_FALSE(t->tick());
  EXPECT_EQ(t->awakeTime(), 30s);
  // 10 s after the set-back time counts: each tick measures from the last tick's clock, whatever
  // it was.
  clock = clock.add(10s);
  EXPECT_FALSE(t->tick());
  EXPECT_EQ(t->awakeTime(), 40s);
}

TEST_F(Trial, PassesAtTenMinutesWithEveryAppSeenServing) {
  // Both apps served at the swap and must be seen serving again.
  rec.Apps = {"blog", "notes"};
  auto t = begin();
  ASSERT_TRUE(t);
  t->attach(daemonWith());
  nodes = {serving("notes"), serving("blog")};
  EXPECT_FALSE(tickUntil(*t, 1min));
  nodes = {serving("notes"), nodeIn("blog", nodeState::starting, "")};  // served once: it counts
  // tickUntil stops at the tick that passes, which is exactly at quietFor of awake time, long
  // before 20 minutes.
  EXPECT_TRUE(tickUntil(*t, 20min));
  EXPECT_EQ(t->awakeTime(), quietFor);
  EXPECT_FALSE(t->running());
  EXPECT_TRUE(exits.empty());
  // Passing writes "updated" with the record's From, To and At to the updater's memory and to
  // update.json, then removes the record.
  EXPECT_EQ(updaterState().Updated, (updateEvent{"1.0.0", "1.0.1", rec.At}));
  auto st = loadUpdateState(dir.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Updated, updaterState().Updated);
  EXPECT_EQ(::access((dir / "update-trial.json").c_str(), F_OK), -1);
  EXPECT_EQ(readFile(dir / "bin/zantrobel"), "new");
  EXPECT_TRUE(passed(dir.path(), rec));
}

TEST_F(Trial, FailuresAtTheDecision) {
  struct Case {
    const char* name;
    bool attach, withUpdater;
    std::vector<std::string> apps;
    std::string why, exit;
  } cases[] = {
      {"a daemon that never attached",
       false,
       true,
       {},
       "1.0.1 didn't finish starting within its trial",
       "rolled back to 1.0.0"},
      {"no updater", true, false, {}, "1.0.1's updater didn't start", "rolled back to 1.0.0"},
      {"apps never seen serving",
       true,
       true,
       {"blog", "chat", "notes"},
       "blog, notes didn't serve again with its node logged in within 1.0.1's trial",
       "rolled back to 1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The updater's state is reset so each case's failure count starts from nothing; record() also
    // saves it.
    u.record([](updateState& st) { st = updateState{}; });
    ::unlink((dir / "update.json").c_str());
    std::ofstream(dir / "bin/zantrobel") << "new";
    std::ofstream(dir / "bin/zantrobel.prev") << "old";
    exits.clear();
    rec.Apps = c.apps;
    // chat serves; notes serves but its node needs a login, which doesn't count; blog is absent.
    nodes = {serving("chat"), nodeIn("notes", nodeState::serving, tailnet::stateNeedsLogin)};
    auto t = begin();
    ASSERT_TRUE(t);
    if (c.attach) t->attach(daemonWith(c.withUpdater));
    // One tick short of quietFor nothing is decided; the decision comes on the tick that reaches
    // it.
    EXPECT_FALSE(tickUntil(*t, quietFor - 10s));
    EXPECT_TRUE(tickUntil(*t, quietFor));
    // The trial's own exit hook gets the reason, without the "daemon: " prefix.
    EXPECT_EQ(exits, std::vector<std::string>{c.exit});
    EXPECT_TRUE(rolledBack());
    // With an updater attached the failure is read from its state; otherwise from update.json,
    // where the trial writes it.
    auto f = c.attach && c.withUpdater ? updaterState().Failed : failure();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Error, c.why);
    // Each case noted its failure once.
    EXPECT_EQ(f->Count, 1);
  }
}

TEST_F(Trial, APassWaitsForAFreeUpdaterAndARecentPoll) {
  auto t = begin();
  ASSERT_TRUE(t);
  t->attach(daemonWith());
  // A poll runs (on another thread, holding the updater's lock) at the decision.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  base::TaskGroup poll("test");
  ASSERT_TRUE(poll.start("a poll", [&] {
    u.record([&](updateState&) {
      std::unique_lock lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }));
  {
    std::unique_lock lock(m);
    // Waits until the lock is surely held before ticking.
    cv.wait(lock, [&] { return held; });
  }
  // Past quietFor the decision waits instead of failing: a busy updater neither passes nor rolls
  // back the trial.
  EXPECT_FALSE(tickUntil(*t, quietFor + 30s));
  EXPECT_TRUE(t->running());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The poll finishes and frees the updater's lock.
  poll.wait();

  // Free again, with a poll seen within the last 3 minutes: it passes at the next tick.
  EXPECT_TRUE(tickUntil(*t, quietFor + 40s));
  EXPECT_TRUE(updaterState().Updated);
  EXPECT_TRUE(exits.empty());
}

TEST_F(Trial, AnUpdaterThatStoppedPollingPreventsAPass) {
  auto t = begin();
  ASSERT_TRUE(t);
  t->attach(daemonWith());
  // 30 minutes without a poll: the watcher keeps waiting, neither passing nor rolling back; no
  // backstop runs in this test.
  EXPECT_FALSE(tickUntil(*t, 30min, false));
  EXPECT_TRUE(t->running());
  EXPECT_FALSE(updaterState().Updated);
  ++u.polls;
  clock = clock.add(10s);
  // One poll is enough; the next tick passes.
  EXPECT_TRUE(t->tick());
  EXPECT_TRUE(updaterState().Updated);
  EXPECT_TRUE(exits.empty());
}

TEST_F(Trial, TheBackstopGivesUpAtFifteenMinutesAwake) {
  auto t = begin();
  ASSERT_TRUE(t);
  t->attach(daemonWith());
  int ticks = 0;
  t->sleep = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, awakeTick);
    // The backstop sleeps one awakeTick at a time; the fifth sleep jumps 2 minutes, over gapLimit,
    // so it adds nothing.
    clock = clock.add(++ticks == 5 ? 2min : d);  // one sleep of the machine counts nothing
    return true;
  };
  t->stacks = [] { return std::string("thread 1 (zantrobel):\n  frames\n"); };
  bool exited = false;
  t->backstop([&] { exited = true; });
  EXPECT_TRUE(exited);
  // quietFor + backstopAfter is 15 minutes: 90 counted ticks of 10 s, plus the one uncounted.
  EXPECT_EQ(ticks, 91);
  EXPECT_TRUE(rolledBack());
  // giveUp keeps the updater's lock until the process ends: no other thread gets it.
  base::TaskGroup other("test");
  // tryRecordLast fails on this thread because giveUp left the updater's lock held.
  ASSERT_TRUE(other.start("another thread", [&] { EXPECT_FALSE(u.tryRecordLast([](updateState&) {})); }));
  other.wait();
  // Unlocks it so the fixture can read and destroy the updater.
  u.releaseLastForTests();
  ASSERT_TRUE(updaterState().Failed);
  EXPECT_EQ(updaterState().Failed->Error, "1.0.1 didn't end its trial within 15 minutes: it hung");
  EXPECT_FALSE(t->running());
  EXPECT_TRUE(t->tick());  // the watcher stops without acting
  // The backstop ends the process through exitNow, not the exit hook.
  EXPECT_TRUE(exits.empty());
}

TEST_F(Trial, TheBackstopStopsOnceTheTrialEnded) {
  auto t = begin();
  ASSERT_TRUE(t);
  int ticks = 0;
  t->sleep = [&](std::chrono::nanoseconds) {
    // The trial ends during the third sleep; the backstop checks after each sleep and stops
    // without giving up.
    if (++ticks == 3) t->end();
    clock = clock.add(10s);
    // Caps the loop at 200 sleeps should the backstop not stop.
    return ticks < 200;
  };
  bool exited = false;
  t->backstop([&] { exited = true; });
  EXPECT_FALSE(exited);
  EXPECT_EQ(ticks, 3);
  // giveUp on an ended trial does nothing and says so.
  EXPECT_FALSE(t->giveUp());
  EXPECT_EQ(readFile(dir / "bin/zantrobel"), "new");
}

TEST_F(Trial, OneFailurePerTrial) {
  auto t = begin();
  ASSERT_TRUE(t);
  updateState st;
  // Noted at 01:00, before the swap at 02:50, so it belongs to an earlier attempt.
  st.Failed = updateFailure{"1.0.1", at("14T01:00:00"), "an earlier attempt", 1};  // before the swap
  t->failed("first")(st);
  // failed() returns a change to apply; the first one since the swap adds to the same version's
  // count and replaces its text.
  EXPECT_EQ(st.Failed->Count, 2);
  EXPECT_EQ(st.Failed->Error, "first");
  t->failed("second")(st);
  // A second failure since the swap changes nothing.
  EXPECT_EQ(st.Failed->Count, 2);
  EXPECT_EQ(st.Failed->Error, "first");
  st.Failed->Version = "1.0.2";
  t->failed("third")(st);
  // A failure of another version is replaced, its count starting again at 1.
  EXPECT_EQ(st.Failed->Count, 1);
  EXPECT_EQ(st.Failed->Version, "1.0.1");
}

TEST_F(Trial, ARestoreThatFailsKeepsTheRecord) {
  auto t = begin();
  ASSERT_TRUE(t);
  ::unlink((dir / "bin/zantrobel.prev").c_str());
  t->rollback("it broke");
  // The failure is noted but the trial isn't ended, so the record remains for the next start.
  EXPECT_TRUE(t->running());
  EXPECT_EQ(::access((dir / "update-trial.json").c_str(), F_OK), 0);
  EXPECT_EQ(readFile(dir / "bin/zantrobel"), "new");
  ASSERT_TRUE(failure());
  // The next start ends the trial, having nothing to roll back to.
  auto next = beginTrial(dir.path(), "1.0.1", [this] { return clock; });
  // With .prev gone, that start is one of the cases that give no trial, and it removes the record.
  EXPECT_FALSE(next.t);
  EXPECT_FALSE(next.exit);
  EXPECT_EQ(::access((dir / "update-trial.json").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace connector
