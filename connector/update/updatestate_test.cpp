/*
 * Checks the JSON form of the update state and trial record against golden texts, and that each
 * text decodes back to an equal value. Also covers how loadUpdateState treats a missing or damaged
 * file, how failures are counted and clipped, and that updater::record saves with mode 0600 and
 * only logs a failed save.
 */
#include "connector/update/updatestate.hpp"
#include "connector/update/updater.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

// 3600 seconds puts every time at +01:00, so formatted text ends "+01:00"; nsec becomes the
// fractional seconds.
base::Time at(std::int64_t unix, std::int64_t nsec = 0) { return base::Time::fromUnix(unix, nsec, 3600); }

TEST(UpdateState, WritesItsKeysInOrderLeavingOutTheEmptyOnes) {
  updateState empty;
  // Even the empty state writes since, as the zero time in UTC, and minute.
  EXPECT_EQ(base::encodeIndent(empty.toJSON()), "{\n  \"since\": \"0001-01-01T00:00:00Z\",\n  \"minute\": 0\n}");

  updateState st;
  st.Index = "{\"latest\":\"1.0.1\"}";
  st.Seen = at(1'700'000'000, 500'000'000);
  st.Since = at(1'690'000'000);
  st.Minute = 750;
  st.Checked = at(1'700'000'060, 123'456'789);
  st.CheckedBy = "1.0.0";
  st.NextCheck = at(1'700'086'400);
  st.CheckError = "x <y> & z";
  st.Updated = updateEvent{"0.9.0", "1.0.0", at(1'695'000'000)};
  st.Failed = updateFailure{"1.0.1", at(1'700'000'100), "it broke", 2};
  const std::string golden = R"({
  "index": "eyJsYXRlc3QiOiIxLjAuMSJ9",
  "seen": "2023-11-14T23:13:20.5+01:00",
  "since": "2023-07-22T05:26:40+01:00",
  "minute": 750,
  "checked": "2023-11-14T23:14:20.123456789+01:00",
  "checkedBy": "1.0.0",
  "nextCheck": "2023-11-15T23:13:20+01:00",
  "checkError": "x \u003cy\u003e \u0026 z",
  "updated": {
    "from": "0.9.0",
    "to": "1.0.0",
    "at": "2023-09-18T02:20:00+01:00"
  },
  "failed": {
    "version": "1.0.1",
    "at": "2023-11-14T23:15:00+01:00",
    "error": "it broke",
    "count": 2
  }
})";
  EXPECT_EQ(base::encodeIndent(st.toJSON()), golden);
  // Decoding the golden text must give back an equal state, nanosecond times and nested objects
  // included.
  auto back = updateState::fromJSON(base::Json::parse(golden));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, st);
}

TEST(UpdateTrial, WritesStartedOnlyWhenSetAndAppsAsNullWhenNone) {
  // No apps and a zero Started: apps comes out null and started is left out.
  updateTrial t{"1.0.0", "1.0.1", at(1'700'000'000), {}, "idx", "sig", "zantrobel-latest", 0, {}};
  EXPECT_EQ(base::encodeIndent(t.toJSON()), R"({
  "from": "1.0.0",
  "to": "1.0.1",
  "at": "2023-11-14T23:13:20+01:00",
  "apps": null,
  "index": "aWR4",
  "sig": "c2ln",
  "namespace": "zantrobel-latest",
  "starts": 0
})");
  t.Apps = {"blog", "notes"};
  t.Starts = 1;
  // 250,000,000 nanoseconds is written as ".25" after the seconds.
  t.Started = at(1'700'000'005, 250'000'000);
  const std::string golden = R"({
  "from": "1.0.0",
  "to": "1.0.1",
  "at": "2023-11-14T23:13:20+01:00",
  "apps": [
    "blog",
    "notes"
  ],
  "index": "aWR4",
  "sig": "c2ln",
  "namespace": "zantrobel-latest",
  "starts": 1,
  "started": "2023-11-14T23:13:25.25+01:00"
})";
  EXPECT_EQ(base::encodeIndent(t.toJSON()), golden);
  auto back = updateTrial::fromJSON(base::Json::parse(golden));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
}

TEST(LoadUpdateState, MissingIsEmptyAndDamagedSaysWhich) {
  base::TestDir dir;
  auto none = loadUpdateState(dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, updateState{});

  const std::string path = dir / "update.json";
  struct Case {
    std::string text, want;
  };
  // Each case is matched on its start only; the rest of the message comes from the parser. "not
  // json" checks the prefix alone.
  std::vector<Case> cases = {
      {"{\"minute\": \"x\"}", "can't read " + path + ": json: cannot unmarshal string into field minute of type int"},
      {"{\"index\": \"***\"}", "can't read " + path + ": illegal base64 data at input byte 0"},
      {"{\"since\": \"yesterday\"}", "can't read " + path + ": parsing time"},
      {"not json", "can't read " + path + ": "},
  };
  for (const auto& c : cases) {
    // Overwrites the same file each round, so each case is read on its own.
    std::ofstream(path) << c.text;
    auto st = loadUpdateState(dir.path());
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_NE(st.error().cause(), nullptr);
  }
}

TEST(NoteFailure, CountsFailuresOfOneVersionInARow) {
  updateState st;
  noteFailure(st, "1.0.1", at(100), base::Error("first"));
  EXPECT_EQ(*st.Failed, (updateFailure{"1.0.1", at(100), "first", 1}));
  noteFailure(st, "1.0.1", at(200), base::Error("second"));
  EXPECT_EQ(*st.Failed, (updateFailure{"1.0.1", at(200), "second", 2}));
  // A new version restarts the count at 1, and 301 characters are clipped to 300 plus "...".
  noteFailure(st, "1.0.2", at(300), base::Error(std::string(301, 'e')));
  EXPECT_EQ(st.Failed->Count, 1);
  EXPECT_EQ(st.Failed->Error, std::string(300, 'e') + "...");
  EXPECT_EQ(errorText(base::Error(std::string(300, 'e'))), std::string(300, 'e'));
}

TEST(Updater, SavesPrivatelyAndOnlyLogsAFailure) {
  base::TestDir dir;
  updater u;
  u.stateDir = dir / "state";
  // The state directory isn't made first, yet the saved state loads back, so the save makes it.
  u.record([](updateState& st) { st.Minute = 5; });
  auto back = loadUpdateState(u.stateDir);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Minute, 5);
  struct stat sb {};
  ASSERT_EQ(::stat((u.stateDir + "/update.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A path below a regular file can't be created, so this save fails. record still returns, and
  // Minute stays 5 in memory.
  u.stateDir = dir / "state/update.json/below-a-file";
  u.record([](updateState&) {});  // the save is logged, not thrown; the state in memory stays
  EXPECT_EQ(u.snapshotForTests().st.Minute, 5);
}

}  // namespace
}  // namespace connector
