/*
 * Runs the three sweeps against real folders built in a base::TestDir. Each test lays out a table
 * of paths with the outcome it expects, runs the sweep and then checks every row, so a new case is
 * a new row. The tables set the writer's exact temporary form against near misses, the daemon's
 * own targets against others' files, and for screenshots the age and naming rules.
 */
#include "connector/daemon/temporaries.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

// The rows pin the counter's form: "-4294967295" is removed but "-4294967296", "-0012" and "-12a"
// stay. ".updates-off-77" stays because that file's writer takes no state lock.
TEST(RemoveStaleTemporaries, OnlyTheDaemonsOwnWritersLeftovers) {
  base::TestDir dir("staletemps");
  struct Entry {
    std::string path;
    bool removed;
  } entries[] = {
      {".sharing.json-2911043027", true},
      {".update.json-7", true},
      {".update-trial.json-4294967295", true},
      {"feedback/.0123456789.png-815", true},
      {"feedback/.abcdef0123.png-0", true},
      // The files they were to become.
      {"sharing.json", false},
      {"feedback/0123456789.png", false},
      // Names that aren't the writer's form exactly.
      {".sharing.json-0012", false},
      {".sharing.json-4294967296", false},
      {".sharing.json-12a", false},
      {"sharing.json-5", false},
      {".sharing.json.bak-5", false},
      // The writer's form, but not of a file the daemon writes there.
      {".notes-1", false},
      {".updates-off-77", false},
      {".config.json-3", false},
      {"feedback/.ABCDEF0123.png-1", false},
      {"feedback/.f3.png-5", false},
      {"feedback/.0123456789.jpg-5", false},
      {"feedback/.sharing.json-5", false},
      // Other folders belong to others: the nodes tidy theirs, the rest aren't the daemon's.
      {"nodes/quiz/.tailscaled.state-9", false},
      {"logs/.quiz.pid-42", false},
      {"policy-backups/.sharing.json-3", false},
  };
  for (const auto& e : entries) {
    // Parent folders are made first for the nested rows such as "feedback/…" and "nodes/quiz/…".
    std::filesystem::create_directories(std::filesystem::path(dir / e.path).parent_path());
    std::ofstream(dir / e.path) << "bytes";
  }
  // A folder and a link of a temporary's name are no files the writer made.
  ASSERT_EQ(::mkdir((dir / ".update.json-8").c_str(), 0700), 0);
  // A link named like a temporary that points at the real sharing.json; it must survive, and so
  // must its target.
  std::filesystem::create_symlink(dir / "sharing.json", dir / ".sharing.json-9");

  // ASSERT, so a failed sweep stops the test before the rows are checked.
  ASSERT_TRUE(removeStaleTemporaries(dir.path()));
  for (const auto& e : entries)
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir / e.path)), e.removed) << e.path;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".update.json-8"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".sharing.json-9"));
  // The target read through its own name still holds "bytes", so the sweep didn't touch it through
  // the link.
  EXPECT_EQ(*jsonfile::ReadFile(dir / "sharing.json"), "bytes");
}

TEST(RemoveStaleTemporaries, AFreshStateFolderIsNoError) {
  base::TestDir dir("staletemps");
  // A state folder without a feedback folder, then one that doesn't exist at all: both succeed.
  EXPECT_TRUE(removeStaleTemporaries(dir.path())) << "no feedback folder yet";
  EXPECT_TRUE(removeStaleTemporaries(dir / "not-made-yet"));
}

// Two configurations in separate folders, one of them not named config.json, show that each sweep
// removes only the temporaries of the names its own configPath gives.
TEST(RemoveStaleConfigTemporaries, OnlyTheConfigurationsOwnFiles) {
  base::TestDir dir("configtemps");
  struct Entry {
    std::string path;
    bool removed;
  } entries[] = {
      {"zantrobel/.config.json-2911043027", true},
      {"zantrobel/.commands.json-7", true},
      {"zantrobel/.credentials.json-0", true},
      {"zantrobel/config.json", false},
      {"zantrobel/credentials.json", false},
      {"zantrobel/.config.json-12a", false},
      {"zantrobel/.notes.json-5", false},
      {"zantrobel/.sharing.json-5", false},
      // Another configuration's files beside it are its own.
      {"zantrobel/.other.json-3", false},
      {"zantrobel/.other.commands.json-3", false},
      {"zantrobel/keep/.config.json-1", false},
      // A configuration of another name: its own temporaries go.
      {"custom/.work.json-11", true},
      {"custom/.work.commands.json-12", true},
      {"custom/.credentials.json-13", true},
      {"custom/.config.json-14", false},
  };
  for (const auto& e : entries) {
    std::filesystem::create_directories(std::filesystem::path(dir / e.path).parent_path());
    std::ofstream(dir / e.path) << "bytes";
  }
  // Each call removes only its own configuration's temporaries; "custom/.config.json-14" stays
  // because that folder's configuration is work.json.
  ASSERT_TRUE(removeStaleConfigTemporaries(dir / "zantrobel/config.json"));
  ASSERT_TRUE(removeStaleConfigTemporaries(dir / "custom/work.json"));
  for (const auto& e : entries) EXPECT_EQ(!std::filesystem::exists(dir / e.path), e.removed) << e.path;
  EXPECT_TRUE(removeStaleConfigTemporaries(dir / "never/config.json")) << "a missing folder is no error";
  // A missing configuration folder isn't created by the sweep.
  EXPECT_FALSE(std::filesystem::exists(dir / "never")) << "nor is it made";
}

TEST(RemoveOrphanScreenshots, OnlyOldScreenshotsThatNoItemNames) {
  base::TestDir dir("orphanshots");
  const auto now = std::chrono::system_clock::now();
  // One second past the limit, so the "old" rows are strictly older than orphanScreenshotAge.
  const auto old = now - orphanScreenshotAge - std::chrono::seconds(1);
  struct Entry {
    std::string name;
    std::chrono::system_clock::time_point changed;
    bool removed;
    const char* why;
  } entries[] = {
      {"0123456789.png", old, false, "an item names it"},
      {"abcdef0123.png", old, true, "no item names it"},
      {"fedcba9876.png", now - std::chrono::seconds(30), false, "written less than a minute ago"},
      {"notes.txt", old, false, "not a screenshot's name"},
      {"ABCDEF0123.png", old, false, "not an item ID"},
      {".abcdef0124.png-5", old, false, "a temporary, the other sweep's"},
  };
  std::filesystem::create_directories(dir / "feedback");
  for (const auto& e : entries) {
    std::ofstream(dir / ("feedback/" + e.name)) << "png";
    // file_time_type's clock converts the system time, so the modification time matches what the
    // sweep compares against now.
    std::filesystem::last_write_time(dir / ("feedback/" + e.name),
                                     std::filesystem::file_time_type::clock::from_sys(e.changed));
  }
  // An old folder with a screenshot's name, which must not be removed.
  ASSERT_EQ(::mkdir((dir / "feedback/1111111111.png").c_str(), 0700), 0);
  std::filesystem::last_write_time(dir / "feedback/1111111111.png",
                                   std::filesystem::file_time_type::clock::from_sys(old));
  sharingState st;
  st.addFeedback(Feedback{.ID = "0123456789", .Screenshot = "0123456789.png"});
  // An item with only a note has an empty Screenshot, which never reaches the named set.
  st.addFeedback(Feedback{.ID = "2222222222", .Note = "a note alone"});

  EXPECT_EQ(removeOrphanScreenshots(dir.path(), st, now), std::vector<std::string>{"abcdef0123.png"});
  for (const auto& e : entries) EXPECT_EQ(!std::filesystem::exists(dir / ("feedback/" + e.name)), e.removed) << e.why;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "feedback/1111111111.png")) << "a folder isn't a file";
  // A second pass finds nothing, so each file is reported only once.
  EXPECT_TRUE(removeOrphanScreenshots(dir.path(), st, now).empty()) << "each is logged once";
  // A state folder that doesn't exist yields an empty list, not a failure.
  EXPECT_TRUE(removeOrphanScreenshots(dir / "fresh", st, now).empty());
}

}  // namespace
}  // namespace connector
