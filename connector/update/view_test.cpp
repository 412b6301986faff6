/*
 * Tests the update view against update.json files written into a temporary state directory, with
 * the time zone fixed to UTC. A shared held state describes a release first seen Monday 14
 * December with minute 45; each case derives its expected install window from it. The table-driven
 * tests compare dumped JSON and status lines word for word. Other tests cover an unreadable file,
 * a marker that is a symbolic link, the install sentence, the hand-install steps, error wrapping
 * and use of the daemon's version.
 */
#include "connector/update/view.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/base/testtz.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using base::Json;

// Monday 14 December 2026 is day 14; the tests run in UTC.
base::Time at(const std::string& dayTimeText) {
  // Only the day and time vary; the month, year and UTC zone are fixed, so 14T10:00:00 becomes
  // 2026-12-14T10:00:00Z.
  auto t = base::parseRFC3339("2026-12-" + dayTimeText + "Z");
  EXPECT_TRUE(t) << dayTimeText;
  return *t;
}

std::string indexText(const std::string& secure, const std::string& below, std::int64_t serial) {
  // Builds the index text by hand: latest is always 1.0.1, with the secure version, reinstallBelow
  // and serial chosen by the caller.
  return R"({"latest":"1.0.1","secure":")" + secure + R"(","reinstallBelow":")" + below + R"(","serial":)" +
         std::to_string(serial) + "}";
}

// A release first seen Monday 10:00 with minute 45: night 02:45, after Wednesday 10:00, by
// Friday 02:45; as a security fix, after Monday 10:00 and by Tuesday 02:45.
updateState held(const std::string& secure = "1.0.0", const std::string& below = "1.0.0") {
  // Checked on Thursday 17 at 00:45, so lastCheck shows in every case that has state. Since
  // differs from Seen, which shows it is passed through unchanged.
  updateState st;
  st.Index = indexText(secure, below, 7);
  st.Seen = at("14T10:00:00");
  st.Since = at("01T09:00:00");
  st.Minute = 45;
  st.Checked = at("17T00:45:00");
  st.CheckedBy = "1.0.0";
  return st;
}

class UpdateView : public ::testing::Test {
 protected:
  // Saves through the same JSON form that loadUpdateState reads back.
  void write(const updateState& st) { ASSERT_TRUE(jsonfile::Save(dir / "update.json", st.toJSON())); }
  // Writes text as given, for files the loader must refuse.
  void writeRaw(const std::string& text) { std::ofstream(dir / "update.json", std::ios::binary) << text; }
  // The marker's content is never read; only its presence counts.
  void off() { std::ofstream(dir / "updates-off") << "off\n"; }

  base::TestDir dir{"zview"};
  // Fixes the zone so when() prints times such as 17 Dec 02:45 on any machine.
  base::TestTZ tz_{"UTC"};
};

TEST_F(UpdateView, ReadFromTheState) {
  updateState failed = held();
  // The failure names the pending 1.0.1, so it appears in the view, with its count of 2 copied
  // through.
  failed.Failed = updateFailure{"1.0.1", at("16T02:50:00"), "the downloaded 1.0.1 doesn't run here: exit status 1", 2};
  updateState otherFailed = held();
  // Names 1.0.2, which isn't pending, so the view must leave it out.
  otherFailed.Failed = updateFailure{"1.0.2", at("16T02:50:00"), "no", 1};
  updateState updated = held();
  updated.Updated = updateEvent{"0.9.0", "1.0.0", at("10T03:00:00")};
  updated.CheckError = "fetching the index: connection refused";

  const Json pendingBase = {{"latest", "1.0.1"}, {"secure", "1.0.0"}, {"serial", 7}, {"pending", "1.0.1"}};
  // Merges into a copy, so pendingBase stays the same for every case.
  auto with = [](Json j, const Json& more) {
    j.update(more);
    return j;
  };
  // Traces from held(): seen Monday 10:00 gives after Wednesday 10:00 and by Friday 18 at 02:45.
  // Looked at Wednesday 14:00, after becomes 14:00 and then moves to Thursday 02:45. At 02:50 on
  // Thursday, now is inside the window and is kept. As a security fix, after is now, Monday 14:00,
  // and by is Tuesday 02:45. A failure's retry makes both Thursday 02:45.
  struct Case {
    const char* name;
    std::optional<updateState> st;  // none: no update.json
    bool self, markerOff;
    base::Time now;
    Json want;  // without "selfUpdating" and "off"
  } cases[] = {
      {"no state at all", std::nullopt, true, false, at("16T14:00:00"), Json::object()},
      {"after passed, looked at at 14:00: the next night start", held(), true, false, at("16T14:00:00"),
       with(pendingBase, {{"installAfter", "2026-12-17T02:45:00Z"}, {"installBy", "2026-12-18T02:45:00Z"}})},
      {"inside the window at 02:50: now", held(), true, false, at("17T02:50:00"),
       with(pendingBase, {{"installAfter", "2026-12-17T02:50:00Z"}, {"installBy", "2026-12-18T02:45:00Z"}})},
      {"before after: after, moved on to the night", held(), true, false, at("15T09:00:00"),
       with(pendingBase, {{"installAfter", "2026-12-17T02:45:00Z"}, {"installBy", "2026-12-18T02:45:00Z"}})},
      {"a security fix at 14:00 isn't moved into the night",
       held("1.0.1"),
       true,
       false,
       at("14T14:00:00"),
       {{"latest", "1.0.1"},
        {"secure", "1.0.1"},
        {"serial", 7},
        {"pending", "1.0.1"},
        {"installAfter", "2026-12-14T14:00:00Z"},
        {"installBy", "2026-12-15T02:45:00Z"},
        {"belowSecure", true}}},
      {"updates off: no install times", held(), true, true, at("16T14:00:00"), pendingBase},
      {"not self-updating: no install times", held(), false, false, at("16T14:00:00"), pendingBase},
      {"a failure of the pending release, with its retry", failed, true, false, at("16T14:00:00"),
       with(pendingBase, {{"installAfter", "2026-12-17T02:45:00Z"},
                          {"installBy", "2026-12-17T02:45:00Z"},
                          {"failure", failed.Failed->toJSON()}})},
      {"a failure of another release is left out", otherFailed, true, false, at("16T14:00:00"),
       with(pendingBase, {{"installAfter", "2026-12-17T02:45:00Z"}, {"installBy", "2026-12-18T02:45:00Z"}})},
      {"below reinstallBelow: no pending, the script",
       held("1.0.0", "1.0.1"),
       true,
       false,
       at("16T14:00:00"),
       {{"latest", "1.0.1"}, {"secure", "1.0.0"}, {"serial", 7}, {"needsInstallScript", true}}},
      {"the last update and the check error", updated, true, false, at("16T14:00:00"),
       with(pendingBase, {{"checkError", "fetching the index: connection refused"},
                          {"installAfter", "2026-12-17T02:45:00Z"},
                          {"installBy", "2026-12-18T02:45:00Z"},
                          {"lastUpdate", updated.Updated->toJSON()}})},
  };
  // Files from the previous case are removed first, so each case sees only its own state and
  // marker.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "update.json").c_str());
    ::unlink((dir / "updates-off").c_str());
    if (c.st) write(*c.st);
    if (c.markerOff) off();
    // The running version is always 1.0.0, below latest 1.0.1, so a release is pending unless
    // reinstallBelow is above 1.0.0.
    updateView u = readUpdateView(dir.path(), "1.0.0", c.self, c.now);
    Json want = {{"selfUpdating", c.self}, {"off", c.markerOff}};
    // Every held state has the same check time, so lastCheck is added here rather than in each
    // case.
    if (c.st) want["lastCheck"] = "2026-12-17T00:45:00Z";
    want.update(c.want);
    // Members in the order the JSON form gives them.
    Json ordered = Json::object();
    for (const char* key : {"selfUpdating", "off", "lastCheck", "checkError", "latest", "secure", "serial", "pending",
                            "installAfter", "installBy", "needsInstallScript", "lastUpdate", "failure", "belowSecure"})
      if (want.contains(key)) ordered[key] = want[key];
    EXPECT_EQ(u.toJSON().dump(), ordered.dump());
    // since is compared separately because toJSON leaves it out; with no file it stays the zero
    // time.
    EXPECT_EQ(u.since, c.st ? c.st->Since : base::Time());
  }
}

TEST_F(UpdateView, AnUnreadableStateGivesOnlyItsError) {
  // Truncated JSON, so loading fails.
  writeRaw("{\"index\": 5");
  // The marker is still read when the state can't be, so off stays true.
  off();
  updateView u = readUpdateView(dir.path(), "1.0.0", true, at("16T14:00:00"));
  EXPECT_EQ(u.toJSON()["selfUpdating"], true);
  EXPECT_EQ(u.toJSON()["off"], true);
  // Only selfUpdating, off and checkError remain.
  EXPECT_EQ(u.toJSON().size(), 3u);
  // rfind at position 0 checks that the message begins with the path prefix.
  EXPECT_EQ(u.CheckError.rfind("can't read " + (dir / "update.json") + ": ", 0), 0u) << u.CheckError;
}

TEST_F(UpdateView, AMarkerThatIsALinkCountsAsOff) {
  // The link points at nothing, yet lstat finds the link itself.
  ASSERT_EQ(::symlink("missing", (dir / "updates-off").c_str()), 0);
  EXPECT_TRUE(updatesOff(dir.path()));
  // A missing directory gives ENOENT, so updates count as on there.
  EXPECT_FALSE(updatesOff(dir / "elsewhere"));
}

TEST_F(UpdateView, Installs) {
  updateView u;
  u.InstallAfter = at("17T02:45:00");
  u.InstallBy = at("18T02:45:00");
  updateView failing = u;
  failing.CheckError = "no network";
  updateView retry = u;
  // Both instants equal, as after a failed install's retry.
  retry.InstallAfter = retry.InstallBy = at("17T02:45:00");
  // installs compares with >=, so now exactly at InstallAfter counts as due and now exactly at
  // InstallBy as past the deadline.
  struct Case {
    const char* name;
    updateView u;
    base::Time now;
    std::string want;
  } cases[] = {
      {"quiet moment", u, at("16T14:00:00"),
       "installs on its own at a quiet moment from 17 Dec 02:45, and by 18 Dec 02:45 even if busy"},
      {"a check error before it is due changes nothing", failing, at("16T14:00:00"),
       "installs on its own at a quiet moment from 17 Dec 02:45, and by 18 Dec 02:45 even if busy"},
      {"a check error once due", failing, at("17T02:45:00"), "installs on its own once a check works"},
      {"a check error past the deadline", failing, at("19T00:00:00"), "installs on its own once a check works"},
      {"past the deadline", u, at("18T02:45:00"), "installs on its own as soon as it can"},
      {"after a failure: one moment", retry, at("16T14:00:00"), "installs on its own at 17 Dec 02:45, busy or not"},
  };
  for (const auto& c : cases) EXPECT_EQ(installs(c.u, c.now), c.want) << c.name;
}

TEST_F(UpdateView, UpdateLines) {
  // Secure 1.0.1 puts the running 1.0.0 below secure, so after becomes now. Together with the
  // check error, this turns the install sentence into once a check works.
  updateState trouble = held("1.0.1");
  trouble.CheckError = "fetching the index: connection refused";
  trouble.Updated = updateEvent{"0.9.0", "1.0.0", at("10T03:00:00")};
  trouble.Failed = updateFailure{"1.0.1", at("15T02:50:00"), "1.0.1 started again within its trial: it crashed", 1};
  updateState never = held();
  // A zero check time gives the wording for no check yet.
  never.Checked = base::Time();
  const std::string link(checkFirstLink);
  struct Case {
    const char* name;
    updateState st;
    bool self, markerOff;
    std::string v;
    base::Time now;
    std::vector<std::string> want;
  } cases[] = {
      {"a development build has none", held(), true, false, "", at("16T14:00:00"), {}},
      {"on, looked at at 14:00",
       held(),
       true,
       false,
       "1.0.0",
       at("16T14:00:00"),
       {"Updates: on; last checked 17 Dec 00:45.", "Update index held: serial 7.",
        "1.0.1 installs on its own at a quiet moment from 17 Dec 02:45, and by 18 Dec 02:45 even if busy."}},
      {"on, looked at at 02:45 inside the window",
       held(),
       true,
       false,
       "1.0.0",
       at("17T02:45:00"),
       {"Updates: on; last checked 17 Dec 00:45.", "Update index held: serial 7.",
        "1.0.1 installs on its own at a quiet moment from 17 Dec 02:45, and by 18 Dec 02:45 even if busy."}},
      {"no check has worked yet",
       never,
       true,
       false,
       "1.0.0",
       at("16T14:00:00"),
       {"Updates: on; no check has worked yet.", "Update index held: serial 7.",
        "1.0.1 installs on its own at a quiet moment from 17 Dec 02:45, and by 18 Dec 02:45 even if busy."}},
      {"off",
       held(),
       true,
       true,
       "1.0.0",
       at("16T14:00:00"),
       {"Updates: off (zantrobel update on turns them back on); last checked 17 Dec 00:45.",
        "Update index held: serial 7.", "1.0.1 is out."}},
      {"not the installed service",
       held(),
       false,
       false,
       "1.0.0",
       at("16T14:00:00"),
       {"Updates: none, since this connector isn't the installed service.", "Update index held: serial 7.",
        "1.0.1 is out."}},
      {"a security problem, a failed check, the last update and a failure",
       trouble,
       true,
       false,
       "1.0.0",
       at("16T14:00:00"),
       {"Updates: on; last checked 17 Dec 00:45.", "Update index held: serial 7.",
        "The last check failed: fetching the index: connection refused",
        "SECURITY PROBLEM: 1.0.0 has one, fixed in 1.0.1.", "1.0.1 installs on its own once a check works.",
        "Last update: 0.9.0 to 1.0.0, on 10 Dec 03:00.",
        "UPDATE FAILED: 1.0.1, on 15 Dec 02:50 (1 in a row): 1.0.1 started again within its trial: it crashed"}},
      {"below reinstallBelow: the install script",
       held("1.0.0", "1.0.1"),
       true,
       false,
       "1.0.0",
       at("16T14:00:00"),
       {"Updates: on; last checked 17 Dec 00:45.", "Update index held: serial 7.",
        "1.0.1 needs its install script, since an update replaces only the binary: install it with the verified "
        "steps in " +
            link + ", checking that the index's serial is at least 7"}},
  };
  // Only the marker is removed here; write replaces update.json in every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "updates-off").c_str());
    write(c.st);
    if (c.markerOff) off();
    // The same version goes to both calls, as in the status text.
    EXPECT_EQ(updateLines(readUpdateView(dir.path(), c.v, c.self, c.now), c.v, c.now), c.want);
  }
}

TEST_F(UpdateView, StepsWithoutASerial) {
  // A default view has serial 0: the steps leave out the serial check, and the held line is empty.
  EXPECT_EQ(steps(updateView{}), "the verified steps in " + std::string(checkFirstLink));
  EXPECT_EQ(heldLine(updateView{}), "");
}

TEST_F(UpdateView, WithHeld) {
  // No update.json exists yet, so the first call returns the error unchanged.
  const base::Error cause("can't read the config");
  base::Error same = withHeld(dir.path(), cause);
  EXPECT_EQ(same.message(), "can't read the config");
  EXPECT_TRUE(base::is(same, cause));

  write(held());
  base::Error more = withHeld(dir.path(), cause);
  EXPECT_EQ(more.message(), "can't read the config. Update index held: serial 7.");
  // base::is still finds the cause inside the wrapped error.
  EXPECT_TRUE(base::is(more, cause));
}

TEST_F(UpdateView, DaemonUpdateUsesTheDaemonsVersion) {
  write(held());
  controlReply reply;
  // The reply's version, not this executable's, is what the view and the returned string use.
  reply.Version = "1.0.0";
  reply.SelfUpdating = true;
  auto [u, v] = daemonUpdate(dir.path(), reply, at("16T14:00:00"));
  EXPECT_EQ(v, "1.0.0");
  EXPECT_TRUE(u.SelfUpdating);
  EXPECT_EQ(u.Pending, "1.0.1");
  // Self-updating with the marker absent, so install times are filled in.
  EXPECT_FALSE(u.InstallBy.isZero());
}

}  // namespace
}  // namespace connector
