/*
 * Tests the guarded policy change and the restore from backup against the fake API that runFixture
 * supplies. applyFixture feeds the typed answers to the run through an in-memory FILE, shares one
 * app, seeds the fake with a hand-kept policy and one user device, and plans that same input
 * itself, so each test can compare the run's output and the written text with the expected plan.
 * The tests check what is printed up to and after the question, how many reads, validations and
 * writes reach the fake, which ETag each write carried, and whether a backup is left behind. Other
 * tests cover ignoring signals around the write, the rollbacks after the write, and restoring,
 * refusing or declining a kept backup.
 */
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/tailnetadmin/backups.hpp"
#include "connector/tailnetadmin/policy_testing.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/path.hpp"
#include "internal/base/testdir.hpp"
#include "internal/policy/diff.hpp"
#include "internal/policy/plan.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using testing::apiError;
using ::testing::HasSubstr;
using testing::runFixture;

// The owner in lower case; the fake device's user below differs from it only in letter case, which
// the new-owner check has to accept.
constexpr std::string_view owner = "amelie@example.com";
// A starting policy that opens with a comment line, so the backup tests show that the saved text
// is the body exactly as read, comment included, and not a re-encoding of it.
const std::string before =
    "// Kept by hand.\n{\n\t\"acls\": [\n\t\t{\"action\": \"accept\", \"src\": [\"autogroup:member\"], \"dst\": "
    "[\"autogroup:self:*\"]},\n\t],\n}\n";

// True when stat succeeds, which is enough to tell whether the backup directory was ever created.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A run sharing notes over the fake, with the person's answers on its input.
struct applyFixture : runFixture {
  // The fixture owns the answer text, because fmemopen reads straight from its buffer; the string
  // has to outlive the FILE that reads it.
  std::string answers;
  FILE* in = nullptr;
  policy::Planned plan;

  // The run reads its answers from in, shares only notes, and gets short settle bounds so the
  // health-check waits stay within milliseconds.
  applyFixture(std::string stateDir, std::string typed) : runFixture(std::move(stateDir)), answers(std::move(typed)) {
    in = ::fmemopen(answers.data(), answers.size() + 1, "r");  // never a zero-length buffer
    run.in = in;
    run.owner = owner;
    run.apps = {"notes"};
    run.settleMin = 2ms;
    run.settleMax = 20ms;
    api->body = before;
    api->devices = {tsapi::Device{
        .NodeID = "nPhone", .Name = "pixel.example.ts.net", .Hostname = "pixel", .User = "Amelie@Example.com"}};
    // The expected plan, built from the same body, devices and config that apply will use, so its
    // diff, report and text can be compared with what the run prints and writes.
    plan = policy::Plan(before, policyDevices(api->devices), {.Owner = std::string(owner), .Apps = {"notes"}});
  }
  // Closes the FILE; answers is destroyed after the destructor body runs, so the buffer outlives
  // the stream.
  ~applyFixture() { ::fclose(in); }

  std::string dir() const { return backupDir(run.stateDir); }
};

// Everything the run prints up to the question, for the change that shares notes.
std::string shownPlan(const policy::Planned& plan) {
  // Rebuilds the output that apply prints up to the question when the report has no exposed
  // devices and no notes, which is the case for the notes plan over the fixture's one device.
  std::string s = fmt::format("Owner: {}\n\nProposed change to your tailnet policy:\n", owner);
  for (const auto& c : plan.report.Changes) s += "  - " + c + "\n";
  s += "\n" + plan.diff + "\n";
  s += "Safety report:\n"
       "  - Each shareable app has its own tags: guests invited to an app (tag:zantrobel-guest-<app>) reach only that "
       "app's node (tag:zantrobel-app-<app>),\n"
       "    on port 443: not your devices, not your other apps, not the admin port 8443.\n"
       "  - Guests see only the app nodes they may reach, never your devices.\n"
       "  - The connector still checks each guest's invite for each app, as a second lock.\n"
       "  - Nothing else in the policy changes. The old policy is kept as a backup, and the change is rolled back "
       "automatically if Tailscale\n"
       "    doesn't return it as written or your app nodes stop seeing your devices. `zantrobel setup-sharing "
       "--rollback` restores the backup later.\n"
       "\nType yes to apply this change: ";
  return s;
}

TEST(Apply, ShowsConfirmsWritesOverTheVersionReadAndKeepsTheBackup) {
  base::TestDir tmp;
  // The answer has spaces around it and is in capitals, and the run still succeeds, so the
  // confirmation accepts that form of yes.
  applyFixture f(tmp.path(), " YES \n");
  ASSERT_FALSE(f.plan.error);
  ASSERT_TRUE(f.plan.report.Changed());
  f.run.newOwner = true;  // the device's user differs only in letter case
  auto s = f.run.apply(base::Context::background());
  ASSERT_TRUE(s) << s.error().message() << f.printed;
  // The newest backup must be kept, not pending, and must hold the policy exactly as it was before
  // the write.
  auto latest = latestBackup(tmp.path());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->text, before);
  EXPECT_EQ(shownPlan(f.plan) + "Applied; the old policy is saved in " + latest->path +
                ". Checking...\nDone: the policy reads back as written; the connector isn't running, so that is the "
                "only check.\n",
            f.printed);
  EXPECT_EQ(f.api->body, f.plan.text);
  // One write, carrying the version read in phase one, so a policy edited in between would not
  // have been overwritten.
  EXPECT_EQ(f.api->setETags, std::vector<std::string>{"\"v1\""});
  EXPECT_EQ(f.api->validates, 1);
  // The device list is read once for the shown plan and once more after the answer, for the second
  // plan that must match the first.
  EXPECT_EQ(f.api->deviceReads, 2);  // planned twice

  // Run again: nothing to do, no question.
  applyFixture again(tmp.path(), "");
  again.api->body = f.api->body;
  ASSERT_TRUE(again.run.apply(base::Context::background()));
  EXPECT_EQ(again.printed, fmt::format("Owner: {}\n\nYour tailnet policy already has what sharing needs (shareable: "
                                       "notes); nothing to change.\n",
                                       owner));
  EXPECT_EQ(again.api->sets, 0);

  // A changed owner with nothing to plan is confirmed on its own; no ends with nothing more.
  applyFixture change(tmp.path(), "no\n");
  change.api->body = f.api->body;
  change.run.apps = {};
  change.run.confirmOwnerChange = true;
  auto declined = change.run.apply(base::Context::background());
  ASSERT_FALSE(declined);
  EXPECT_TRUE(base::is(declined.error(), errNotConfirmed()));
  EXPECT_TRUE(change.printed.ends_with("nothing to change.\n\nType yes to record amelie@example.com as the owner: "))
      << change.printed;
}

TEST(Apply, AnythingButYesChangesNothing) {
  base::TestDir tmp;
  // A bare y is not yes: the run prints that nothing changed and fails with errNotConfirmed.
  applyFixture f(tmp.path(), "y\n");
  auto s = f.run.apply(base::Context::background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), errNotConfirmed()));
  EXPECT_EQ(f.printed, shownPlan(f.plan) + "Nothing changed.\n");
  EXPECT_EQ(f.api->sets, 0);
  // A declined run never calls saveBackup, so even the backup directory is absent.
  EXPECT_FALSE(exists(f.dir()));
}

TEST(Apply, RefusalsAndFailuresBeforeTheWrite) {
  // Each row changes the fixture before the run and names how the error must start and whether the
  // question was reached before the failure.
  struct row {
    std::string name;
    std::function<void(applyFixture&)> setUp;
    std::string err;  // the start of the error
    bool asked;       // the plan was shown and confirmed
  } rows[] = {
      {"the new owner has no device",
       [](applyFixture& f) {
         // The only device now belongs to another login, so the new-owner check fails before any
         // plan is shown.
         f.run.newOwner = true;
         f.api->devices[0].User = "bo@example.com";
       },
       "no device in this tailnet belongs to amelie@example.com, so nothing changed. Check the spelling", false},
      {"a tagged device is no owner's",
       [](applyFixture& f) {
         // A tagged device does not count as anyone's, even when its user matches the owner.
         f.run.newOwner = true;
         f.api->devices[0].Tags = {"tag:server"};
       },
       "no device in this tailnet belongs to", false},
      {"another connector's app node",
       [](applyFixture& f) {
         // With a known app list, a node tagged for another app makes oneConnector refuse before
         // planning.
         f.run.known = std::vector<std::string>{"notes"};
         f.api->devices.push_back(
             {.NodeID = "nOther", .Name = "wiki.example.ts.net", .Tags = {"tag:zantrobel-app-wiki"}});
       },
       "wiki.example.ts.net in your tailnet is a node for wiki (tagged tag:zantrobel-app-wiki), and not this "
       "connector's",
       false},
      {"the first read fails", [](applyFixture& f) { f.api->getFaults = {apiError(503, "GET")}; },
       apiError(503, "GET").message(), false},
      {"a device joins while the plan is read",
       [](applyFixture& f) {
         // The hook adds a tagged server while the second device read is in progress, after the
         // plan was shown and confirmed, so the second plan is built from a different device list
         // than the first.
         f.api->hook = [&f](std::string_view call) {
           if (call == "Devices" && f.api->deviceReads == 1)
             f.api->devices.push_back({.NodeID = "nDb", .Name = "db", .Hostname = "db", .Tags = {"tag:server"}});
         };
         f.api->body = "{\"acls\": [{\"action\": \"accept\", \"src\": [\"*\"], \"dst\": [\"*:*\"]}]}\n";
       },
       "your tailnet's devices changed while you read the plan, so nothing changed; run this again to see the new one",
       true},
      {"the API rejects the text",
       [](applyFixture& f) {
         // The fake's validation rejects the text; the run must remove the pending backup it saved
         // just before.
         f.api->validateFaults = {tsapi::ValidationError{"bad tag", {}}.error()};
       },
       "nothing changed: ", true},
      {"no backup can be saved",
       [](applyFixture& f) { std::ofstream(f.run.stateDir + "/policy-backups") << "a file in the way"; },
       "couldn't save a backup, so nothing changed: ", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::TestDir tmp;
    applyFixture f(tmp.path(), "yes\n");
    r.setUp(f);
    // The live body is captured after setUp, because some rows replace it; each run must leave it
    // as it was.
    const std::string live = f.api->body;
    auto s = f.run.apply(base::Context::background());
    ASSERT_FALSE(s) << f.printed;
    EXPECT_TRUE(s.error().message().starts_with(r.err)) << s.error().message();
    EXPECT_EQ(f.printed.find("Type yes") != std::string::npos, r.asked) << f.printed;
    EXPECT_EQ(f.api->sets, 0);
    EXPECT_EQ(f.api->body, live);
    // No row leaves a backup, including the rows that fail after saveBackup has already run.
    EXPECT_FALSE(latestBackup(tmp.path())) << "a backup left behind";
  }
}

// An allow-all policy with a tagged server and a device that advertises a default route makes the
// plan refuse; the refusal text is printed and no write is sent.
TEST(Apply, APlanThatRefusesPrintsItsText) {
  base::TestDir tmp;
  applyFixture f(tmp.path(), "yes\n");
  f.api->body = "{\"acls\": [{\"action\": \"accept\", \"src\": [\"*\"], \"dst\": [\"*:*\"]}]}\n";
  f.api->devices.push_back({.NodeID = "nDb", .Name = "db", .Hostname = "db", .Tags = {"tag:server"}});
  f.api->devices.push_back({.NodeID = "nExit", .Name = "exit", .Hostname = "exit", .AdvertisedRoutes = {"0.0.0.0/0"}});
  auto s = f.run.apply(base::Context::background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), errRefused()));
  EXPECT_TRUE(f.printed.starts_with("Zantrobel won't change this policy on its own:\n")) << f.printed;
  EXPECT_TRUE(f.printed.ends_with("Then run the same zantrobel command again.\n")) << f.printed;
  EXPECT_EQ(f.api->sets, 0);
}

TEST(Apply, AFailedWriteIsJudged) {
  // 412: someone edited the policy since it was read; nothing changed and no backup is left.
  {
    base::TestDir tmp;
    applyFixture f(tmp.path(), "yes\n");
    // The hook replaces the policy during SetPolicy, so the version the write carries is no longer
    // the live one.
    f.api->hook = [&f](std::string_view call) {
      if (call == "SetPolicy") f.api->edit("// by hand\n{}\n");
    };
    auto s = f.run.apply(base::Context::background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "the policy changed since it was read (someone edited it), so nothing changed; run it again to see the "
              "new diff");
    EXPECT_EQ(f.api->body, "// by hand\n{}\n");
    EXPECT_FALSE(latestBackup(tmp.path()));
    EXPECT_EQ(f.printed.find("Applied"), std::string::npos);
  }
  // The answer lost after the write landed: the checks go on, the backup is kept.
  {
    base::TestDir tmp;
    applyFixture f(tmp.path(), "yes\n");
    // setLost makes the write land while its answer becomes an error; the run reads the policy
    // back, finds it as written, says so and goes on as if the write had answered.
    f.api->setLost = {base::Error("connection reset by peer")};
    auto s = f.run.apply(base::Context::background());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_THAT(f.printed, HasSubstr("Type yes to apply this change: The answer to the write was lost (connection "
                                     "reset by peer), but the policy "
                                     "reads back as written.\nApplied; the old policy is saved in "));
    EXPECT_TRUE(f.printed.ends_with("Done: the policy reads back as written; the connector isn't running, so that is "
                                    "the only check.\n"));
    EXPECT_EQ(latestBackup(tmp.path())->text, before);
  }
}

// Checks that SIGINT and SIGHUP are set to ignore only while SetPolicy runs, and are back to their
// default actions once the run ends.
TEST(Apply, SignalsAreIgnoredOnlyAroundTheWrite) {
  base::TestDir tmp;
  applyFixture f(tmp.path(), "yes\n");
  // Reads the current handler of a signal without changing it, by passing a null new action.
  auto action = [](int sig) {
    struct sigaction sa = {};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
  };
  std::vector<std::string> seen;
  // Records each API call in order, marked when both signals were being ignored at the time of the
  // call.
  f.api->hook = [&](std::string_view call) {
    const bool ignored = action(SIGINT) == SIG_IGN && action(SIGHUP) == SIG_IGN;
    seen.push_back(std::string(call) + (ignored ? " ignored" : ""));
  };
  ASSERT_TRUE(f.run.apply(base::Context::background()));
  // Only the write runs under the guard; the read-back GET after it already runs with the earlier
  // actions restored.
  EXPECT_EQ(seen, (std::vector<std::string>{"GetPolicy", "Devices", "Devices", "ValidatePolicy", "SetPolicy ignored",
                                            "GetPolicy"}));
  EXPECT_EQ(action(SIGINT), SIG_DFL);
  EXPECT_EQ(action(SIGHUP), SIG_DFL);
}

TEST(Apply, ChecksAfterTheWriteRollBack) {
  // The read-back differs: rolled back over the written version; the command still fails.
  {
    base::TestDir tmp;
    applyFixture f(tmp.path(), "yes\n");
    f.api->hook = [&f](std::string_view call) {
      // Queues an empty policy as the answer to the next GET, for the first write only, so the
      // read-back differs and the second write is the rollback.
      if (call == "SetPolicy" && f.api->sets == 0) f.api->getAnswers.push_back("{}");
    };
    auto s = f.run.apply(base::Context::background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "the change was rolled back: Tailscale returned a different policy than the one written");
    EXPECT_THAT(f.printed, HasSubstr(". Checking...\nProblem: Tailscale returned a different policy than the one "
                                     "written\nRolling back to the saved policy...\n"));
    EXPECT_EQ(f.api->body, before);
    // The rollback writes over the version that the first write produced, not the version
    // originally read.
    EXPECT_EQ(f.api->setETags, (std::vector<std::string>{"\"v1\"", "\"v2\""}));
    EXPECT_EQ(latestBackup(tmp.path())->text, before);
  }
  // The read-back fails four times.
  {
    base::TestDir tmp;
    applyFixture f(tmp.path(), "yes\n");
    f.api->hook = [&f](std::string_view call) {
      // Four failing GETs queued after the first write make the read-back fail, which still rolls
      // back to the saved policy.
      if (call == "SetPolicy" && f.api->sets == 0)
        for (int i = 0; i < 4; i++) f.api->getFaults.push_back(apiError(502, "GET"));
    };
    auto s = f.run.apply(base::Context::background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "the change was rolled back: couldn't read the policy back: " + apiError(502, "GET").message());
    EXPECT_EQ(f.api->body, before);
  }
}

TEST(Apply, AppNodesThatSawTheOwnerAreWatched) {
  // The owner's login in capitals still counts as one of the owner's peers; in lost, the notes
  // node sees only another login, and wiki sees no one in either report.
  const peerReport seen = {{"notes", {peerInfo{.login = "AMELIE@example.com"}}}, {"wiki", {}}};
  const peerReport lost = {{"notes", {peerInfo{.login = "bo@example.com"}}}, {"wiki", {}}};
  struct row {
    std::string name;
    // The answers go out in order, and the last one is repeated for every later call.
    std::vector<base::Result<peerReport>> answers;  // the last one repeats
    std::string end;                                // how the output ends, or the error
    bool ok;
  } rows[] = {
      {"still seen",
       {seen, lost, seen},
       "Done: the policy reads back as written, and your app nodes still see your devices.\n",
       true},
      {"seen by none before",
       {lost},
       "Done: the policy reads back as written; no app node saw your devices before the change, so that is the only "
       "check.\n",
       true},
      {"no answer before",
       {base::fail("connection refused")},
       "Done: the policy reads back as written; the connector didn't say what its app nodes see (connection refused), "
       "so that is the only check.\n",
       true},
      {"lost for good",
       {seen, lost},
       "the change was rolled back: the app node notes no longer sees any of your devices",
       false},
      {"no answer after",
       {seen, base::fail("timed out")},
       "the change was rolled back: couldn't ask the connector what its nodes see: timed out",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::TestDir tmp;
    applyFixture f(tmp.path(), "yes\n");
    size_t asked = 0;
    // Stands in for the connector's report of what its app nodes see, answering from the row.
    f.run.health = [&]() {
      auto a = r.answers[std::min(asked, r.answers.size() - 1)];
      asked++;
      return a;
    };
    auto s = f.run.apply(base::Context::background());
    if (r.ok) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_TRUE(f.printed.ends_with(r.end)) << f.printed;
      EXPECT_EQ(f.api->body, f.plan.text);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), r.end);
      // The printed problem line is the error message without its rollback prefix.
      EXPECT_THAT(f.printed, HasSubstr("Problem: " + r.end.substr(std::string("the change was rolled back: ").size())));
      EXPECT_EQ(f.api->body, before);
    }
  }
}

// Checks the owner step: with no recorded owner the run asks before recording, a development run
// records without touching the policy, and an owner already recorded is kept without a question.
TEST(Apply, TheOwnerStepAsksBeforeRecording) {
  controlReply reply;
  reply.OK = true;
  reply.Apps.push_back(base::Json{{"nodeUser", std::string(owner)}, {"ownerName", "Amélie"}});
  const std::string question = "Owner: amelie@example.com, guests see you as \"Amélie\". Type yes to record: ";
  struct row {
    std::string name, recorded, typed;
    bool dev;
    std::string want;  // the owner saved afterwards
    int sets;
    bool ok;
  } rows[] = {
      {"declined", "", "no\n", false, "", 0, false},
      {"development run", "", "yes\n", true, std::string(owner), 0, true},
      {"first owner", "", "yes\nyes\n", false, std::string(owner), 1, true},
      {"owner recorded", "sam@example.com", "yes\n", false, "sam@example.com", 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::TestDir tmp;
    const paths p{tmp / "config.json", tmp / "state"};
    // Writes a config with an empty app list when no owner is recorded, or with only the recorded
    // owner otherwise.
    std::ofstream(p.config) << (r.recorded.empty() ? R"({"apps":[]})" : R"({"owner":")" + r.recorded + R"("})");
    auto cfg = LoadConfig(p.config);
    ASSERT_TRUE(cfg);
    applyFixture f(p.state, r.typed);
    f.run.owner = cfg->Owner;
    // The recorded owner gets the fake's device, so the owner check in the policy step can find
    // it.
    if (!r.recorded.empty()) f.api->devices[0].User = r.recorded;
    auto s = f.run.applyRecordingOwner(base::Context::background(), p, *cfg, "", "", reply, r.dev);
    EXPECT_EQ(bool(s), r.ok) << (s ? "" : s.error().message()) << f.printed;
    if (!r.ok) {
      EXPECT_TRUE(base::is(s.error(), errNotConfirmed()));
      EXPECT_EQ(f.printed, question + "Nothing changed.\n");
    }
    EXPECT_EQ(f.printed.starts_with(question), r.recorded.empty()) << f.printed;
    // A declined question or a development run reads no policy; otherwise the policy is read once
    // and read back once after the write.
    EXPECT_EQ(f.api->gets, r.dev || !r.ok ? 0 : 2);  // read, then read back
    EXPECT_EQ(f.api->sets, r.sets);
    EXPECT_EQ(LoadConfig(p.config)->Owner, r.want);
    if (r.ok && r.recorded.empty())
      EXPECT_TRUE(f.printed.ends_with("Recorded amelie@example.com as the owner; guests see you as \"Amélie\".\n"))
          << f.printed;
  }
}

// --- restore -----------------------------------------------------------------------------------

const base::Time at = base::Time::fromUnix(1765726212, 42'000'000);

// Saves a backup and keeps it at once, with no printer, and returns the kept path.
std::string keep(const std::string& stateDir, const std::string& body, const base::Time& t) {
  return keepBackup(*saveBackup(stateDir, body, t), nullptr);
}

TEST(Restore, PutsTheNewestBackBack) {
  base::TestDir tmp;
  keep(tmp.path(), "{\"acls\": []}\n", at);
  const std::string newest = keep(tmp.path(), before, at);  // the same moment: the next millisecond
  applyFixture f(tmp.path(), "yes\n");
  f.api->body = f.plan.text;
  // The restore must write over the live version, which the fake reports as v7 here.
  f.api->version = 7;
  auto s = f.run.restore(base::Context::background());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(f.printed, "Restoring " + newest + " would change the live policy like this:\n\n" +
                           policy::Diff(f.plan.text, before) +
                           "\nShareable app nodes and guests stop working without the Zantrobel rules.\nType yes to "
                           "restore the backup: Restored " +
                           newest + ".\n");
  EXPECT_EQ(f.api->body, before);
  EXPECT_EQ(f.api->setETags, std::vector<std::string>{"\"v7\""});
  EXPECT_EQ(f.api->validates, 1);

  // Now it matches: no question.
  applyFixture again(tmp.path(), "");
  // The live policy now equals the newest kept backup, so restore asks nothing and sends no write.
  again.api->body = before;
  ASSERT_TRUE(again.run.restore(base::Context::background()));
  EXPECT_EQ(again.printed, "The live policy already matches the last backup (" + newest + "). Nothing to do.\n");
  EXPECT_EQ(again.api->sets, 0);
}

TEST(Restore, RefusalsAndFailures) {
  // An allow-all policy, used below as a backup that restore must refuse while guests or guest
  // keys exist.
  const std::string allowAll = "{\"acls\": [{\"action\": \"accept\", \"src\": [\"*\"], \"dst\": [\"*:*\"]}]}\n";
  struct row {
    std::string name;
    std::function<void(applyFixture&)> setUp;
    std::string typed, err, printedEnd;
    bool written;  // a write was sent
  } rows[] = {
      {"declined", [](applyFixture&) {}, "no\n", "nothing changed",
       "Type yes to restore the backup: Nothing changed.\n", false},
      {"a guest device and an allow-all backup",
       [&](applyFixture& f) {
         // Kept one second later than the fixture's backup, so this allow-all text is the newest
         // and the one restore would put back.
         keep(f.run.stateDir, allowAll, at.add(1s));
         f.api->devices.push_back(
             {.NodeID = "nBob", .Name = "bob", .Hostname = "bob", .Tags = {"tag:zantrobel-guest-notes"}});
       },
       "yes\n", "the policy needs a manual edit first", "", false},
      {"an open guest key and an allow-all backup",
       [&](applyFixture& f) {
         keep(f.run.stateDir, allowAll, at.add(1s));
         // An open key tagged for guests counts like a guest device, and restore refuses in the
         // same way.
         f.api->keys.push_back({.ID = "k1", .Tags = {"tag:zantrobel-guest-notes"}});
       },
       "yes\n", "the policy needs a manual edit first", "", false},
      {"edited while deciding",
       [](applyFixture& f) {
         f.api->hook = [&f](std::string_view call) {
           // The hook edits the live policy during validation, so the restore's write, sent with
           // the version read earlier, no longer matches it.
           if (call == "ValidatePolicy") f.api->edit("// by hand\n{}\n");
         };
       },
       "yes\n", "the policy changed while you were deciding, so nothing changed; run it again", "backup: ", true},
      {"rejected",
       [](applyFixture& f) {
         f.api->validateFaults = {tsapi::ValidationError{"bad", {}}.error()};
       },
       "yes\n", "nothing changed: ", "backup: ", false},
      {"read back differs",
       [](applyFixture& f) {
         f.api->hook = [&f](std::string_view call) {
           // Each write is followed by a GET answering an empty policy, so the restored text does
           // not read back as the backup.
           if (call == "SetPolicy") f.api->getAnswers.push_back("{}");
         };
       },
       "yes\n", "restored, but the policy read back differs from the backup; check it in the admin console",
       "backup: ", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::TestDir tmp;
    keep(tmp.path(), before, at);
    applyFixture f(tmp.path(), r.typed);
    f.api->body = f.plan.text;
    r.setUp(f);
    auto s = f.run.restore(base::Context::background());
    ASSERT_FALSE(s) << f.printed;
    EXPECT_TRUE(s.error().message().starts_with(r.err)) << s.error().message();
    EXPECT_TRUE(f.printed.ends_with(r.printedEnd)) << f.printed;
    EXPECT_EQ(f.api->sets, r.written ? 1 : 0);
  }
  // The refusal names the backup it won't restore.
  base::TestDir tmp;
  // A single allow-all backup with a guest device: the refusal starts by naming that backup's
  // path.
  const std::string path = keep(tmp.path(), allowAll, at);
  applyFixture f(tmp.path(), "yes\n");
  f.api->devices.push_back({.NodeID = "nBob", .Name = "bob", .Hostname = "bob", .Tags = {"tag:zantrobel-guest-notes"}});
  ASSERT_FALSE(f.run.restore(base::Context::background()));
  EXPECT_TRUE(
      f.printed.starts_with("Not restoring " + path +
                            ": guests or open invites are on your tailnet, and it would let guest devices reach "
                            "more than their apps.\nZantrobel won't change this policy on its own:\n"))
      << f.printed;
}

TEST(Restore, NeedsAKeptBackup) {
  base::TestDir tmp;
  applyFixture none(tmp.path(), "yes\n");
  EXPECT_EQ(none.run.restore(base::Context::background()).error().message(),
            "no policy backup yet; Zantrobel saves one before it changes the policy");
  // A pending backup that was never kept does not count, and restore fails before any policy is
  // read.
  ASSERT_TRUE(saveBackup(tmp.path(), before, at));  // pending only
  applyFixture pending(tmp.path(), "yes\n");
  EXPECT_EQ(pending.run.restore(base::Context::background()).error().message(),
            "no policy backup yet; Zantrobel saves one before it changes the policy");
  EXPECT_EQ(pending.api->gets, 0);
}

}  // namespace
}  // namespace connector
