#include "connector/daemon/temporaries.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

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
    std::filesystem::create_directories(std::filesystem::path(dir / e.path).parent_path());
    std::ofstream(dir / e.path) << "bytes";
  }
  // A folder and a link of a temporary's name are no files the writer made.
  ASSERT_EQ(::mkdir((dir / ".update.json-8").c_str(), 0700), 0);
  std::filesystem::create_symlink(dir / "sharing.json", dir / ".sharing.json-9");

  ASSERT_TRUE(removeStaleTemporaries(dir.path()));
  for (const auto& e : entries)
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir / e.path)), e.removed) << e.path;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".update.json-8"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".sharing.json-9"));
  EXPECT_EQ(*jsonfile::ReadFile(dir / "sharing.json"), "bytes");
}

TEST(RemoveStaleTemporaries, AFreshStateFolderIsNoError) {
  base::TestDir dir("staletemps");
  EXPECT_TRUE(removeStaleTemporaries(dir.path())) << "no feedback folder yet";
  EXPECT_TRUE(removeStaleTemporaries(dir / "not-made-yet"));
}

}  // namespace
}  // namespace connector
