/*
 * Tests the jsonfile functions, each in a fresh temporary folder. They cover the written form and
 * modes of Save, the cleanup after a failed save, which leftover temporary names are removed, how
 * a missing file is told from other failures, the tightening of folder modes, what ReadRegularFile
 * refuses, and CheckPrivate's messages. Most tests loop over a table of cases and tag each failure
 * with the case's octal mode or its name.
 */
#include "internal/jsonfile/jsonfile.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"

namespace jsonfile {
namespace {

class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // An empty path stops the test before any case runs against it.
    ASSERT_FALSE(dir_.empty());
  }

  // Names come in readdir order, so a caller comparing more than one name sorts them first.
  std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    DIR* dp = ::opendir(d.c_str());
    while (dirent* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(dp);
    return out;
  }
  unsigned mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Only the permission, set-id and sticky bits are kept, so results compare with octal literals
    // like 0600.
    return st.st_mode & 07777;
  }
  base::TestDir tmp_;
  std::string dir_;
};

TEST_F(JsonFile, SaveWritesThePrivateFileFormAndLeavesNothingBehind) {
  const std::string path = dir_ + "/a/b/state.json";
  base::Json v = {{"apps", base::Json::array()}, {"owner", "me@x"}};
  ASSERT_TRUE(Save(path, v));
  EXPECT_EQ(*ReadFile(path), "{\n  \"apps\": [],\n  \"owner\": \"me@x\"\n}\n");
  EXPECT_EQ(mode(path), 0600u);
  // Both missing parents, a and a/b, are created 0700.
  EXPECT_EQ(mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(mode(dir_ + "/a/b"), 0700u);

  // Saving again replaces the content and still leaves only the target.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(Save(path, base::Json{{"x", 1}}));
  EXPECT_EQ(*ReadFile(path), "{\n  \"x\": 1\n}\n");
  EXPECT_EQ(mode(path), 0600u);
  // A single name left means no temporary survived the rename.
  EXPECT_EQ(entries(dir_ + "/a/b"), std::vector<std::string>{"state.json"});
}

TEST_F(JsonFile, AFailedSaveKeepsTheTargetAndRemovesItsTemporaryFile) {
  // A folder where the file should go: the rename fails.
  const std::string path = dir_ + "/target";
  // Renaming a file onto a folder fails, so the error comes from the last step, after the
  // temporary was written.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  std::ofstream(path + "/inside") << "kept";
  auto s = Save(path, base::Json{{"x", 1}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("rename ")) << s.error().message();
  // The temporary was unlinked, and the folder's content is untouched.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(*ReadFile(path + "/inside"), "kept");

  // A file where a folder should be: nothing is created.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_FALSE(Save(dir_ + "/file/state.json", base::Json::object()));
  // MkdirPrivate finds a file at dir_/file and fails with ENOTDIR, so nothing is created under it.
  EXPECT_FALSE(MkdirPrivate(dir_ + "/file/sub"));
}

// A process ended during a write leaves its temporary file; only names the writer makes go.
TEST_F(JsonFile, StaleTemporariesOfTheTargetAloneAreRemoved) {
  const std::string path = dir_ + "/tailscaled.state";
  ASSERT_TRUE(Save(path, base::Json{{"_machinekey", "k"}}));
  // 4294967295 is UINT32_MAX, the largest number a temporary name can carry.
  const std::vector<std::string> stale = {".tailscaled.state-1", ".tailscaled.state-4294967295",
                                          ".tailscaled.state-302"};
  // Each kept name breaks one rule: no digits, more than 32 bits, leading zeros, a non-digit, text
  // after the digits, no leading dot, or a different target. In "-1-2" the last dash leaves a
  // target ending in "-1".
  const std::vector<std::string> kept = {
      "tailscaled.state",       ".tailscaled.state-",    ".tailscaled.state-4294967296",  // beyond 32 bits
      ".tailscaled.state-0012", ".tailscaled.state-12a", ".tailscaled.state-12.bak",     "tailscaled.state-12",
      ".other.json-12",         ".tailscaled.state-1-2", ".tailscaled.state.old-5",      "notes.txt",
  };
  for (const auto& n : stale) std::ofstream(dir_ + "/" + n) << "machine key";
  for (const auto& n : kept)
    if (n != "tailscaled.state") std::ofstream(dir_ + "/" + n) << "someone else's";
  // A folder and a link of that pattern aren't files the writer made.
  ASSERT_EQ(::mkdir((dir_ + "/.tailscaled.state-7").c_str(), 0700), 0);
  // Neither the folder nor the link is a regular file, so both must survive.
  ASSERT_EQ(::symlink(path.c_str(), (dir_ + "/.tailscaled.state-8").c_str()), 0);

  ASSERT_TRUE(RemoveStaleTemporaries(path));
  std::vector<std::string> want = kept;
  want.push_back(".tailscaled.state-7");
  want.push_back(".tailscaled.state-8");
  std::vector<std::string> got = entries(dir_);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The target's content survives the cleanup unchanged.
  EXPECT_EQ(*ReadFile(path), "{\n  \"_machinekey\": \"k\"\n}\n");

  // Several targets in one folder, chosen by name; a missing folder is no error.
  std::ofstream(dir_ + "/.a.crt-9") << "x";
  std::ofstream(dir_ + "/.a.key-10") << "x";
  // The predicate sees the targets "a.crt" and "a.key", and only the second is accepted.
  ASSERT_TRUE(RemoveStaleTemporaries(dir_, [](std::string_view t) { return t.ends_with(".key"); }));
  EXPECT_TRUE(ReadFile(dir_ + "/.a.crt-9"));
  EXPECT_FALSE(ReadFile(dir_ + "/.a.key-10"));
  // The path's folder dir_/none doesn't exist, which is no error.
  EXPECT_TRUE(RemoveStaleTemporaries(dir_ + "/none/state.json"));
}

TEST_F(JsonFile, ReadRemoveAndMkdirTellMissingFromFailing) {
  auto r = ReadFile(dir_ + "/missing.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isNotExist(r.error()));
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/missing.json: no such file or directory");
  // Opening a folder read-only succeeds and the read then fails, so the error isn't "not found".
  EXPECT_FALSE(base::isNotExist(ReadFile(dir_).error()));  // a folder isn't missing

  EXPECT_TRUE(Remove(dir_ + "/missing.json"));
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_TRUE(Remove(dir_ + "/f"));
  // After Remove, reading the file reports it as missing.
  EXPECT_TRUE(base::isNotExist(ReadFile(dir_ + "/f").error()));

  ASSERT_EQ(::mkdir((dir_ + "/open").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirPrivate(dir_ + "/open/new"));
  EXPECT_EQ(mode(dir_ + "/open"), 0755u);  // an existing folder keeps its mode
  EXPECT_EQ(mode(dir_ + "/open/new"), 0700u);
}

// A folder that group or others may enter becomes the owner's alone; a private one is left be.
TEST_F(JsonFile, TightenPrivateClosesAFolderToOthers) {
  const std::string d = dir_ + "/state";
  struct Case {
    unsigned mode;
    std::optional<unsigned> was;  // none: left as it was
    unsigned after;
  } cases[] = {{0755, 0755, 0700},   {0750, 0750, 0700},         {0701, 0701, 0700},
               {02775, 02775, 0700}, {0700, std::nullopt, 0700}, {0500, std::nullopt, 0500}};
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    auto r = TightenPrivate(d);
    ASSERT_TRUE(r) << std::oct << c.mode << ": " << r.error().message();
    EXPECT_EQ(*r, c.was) << std::oct << c.mode;
    EXPECT_EQ(mode(d), c.after) << std::oct << c.mode;
  }
  // Through a link, the folder it names changes.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(d.c_str(), (dir_ + "/link").c_str()), 0);
  // open follows the link, so the fchmod changes the folder the link names.
  ASSERT_TRUE(TightenPrivate(dir_ + "/link"));
  EXPECT_EQ(mode(d), 0700u);
  std::ofstream(dir_ + "/file") << "x";
  // O_DIRECTORY on a regular file fails with ENOTDIR, which becomes this message.
  EXPECT_EQ(TightenPrivate(dir_ + "/file").error().message(), dir_ + "/file isn't a folder");
  EXPECT_TRUE(base::isNotExist(TightenPrivate(dir_ + "/none").error()));
}

// What someone else may have put in a folder in place of a file: none of it is followed, waited
// on or read.
TEST_F(JsonFile, ReadRegularFileReadsNothingButAPlainFileOfItsSize) {
  std::ofstream(dir_ + "/shot.png") << "12345";
  std::ofstream(dir_ + "/secret.json") << "token";
  ASSERT_EQ(::symlink((dir_ + "/secret.json").c_str(), (dir_ + "/link.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir.png").c_str(), 0700), 0);
  struct Case {
    std::string name;
    size_t limit;
    std::string err;  // empty: read
  } cases[] = {
      {"shot.png", 5, ""},
      {"shot.png", 4, dir_ + "/shot.png is larger than 4 bytes"},
      {"link.png", 100, "open " + dir_ + "/link.png: too many levels of symbolic links"},
      {"fifo.png", 100, dir_ + "/fifo.png isn't a regular file"},
      {"dir.png", 100, dir_ + "/dir.png isn't a regular file"},
      {"gone.png", 100, "open " + dir_ + "/gone.png: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(dir_ + "/" + c.name, c.limit);
    // lstat doesn't follow the link, so only shot.png counts as a regular file.
    EXPECT_EQ(IsRegularFile(dir_ + "/" + c.name), c.name == "shot.png") << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, "12345");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
  EXPECT_TRUE(base::isNotExist(ReadRegularFile(dir_ + "/gone.png", 1).error()));
}

TEST_F(JsonFile, CheckPrivateRefusesGroupAndOtherBits) {
  const std::string path = dir_ + "/credentials.json";
  std::ofstream(path) << "{}";
  struct Case {
    unsigned mode;
    bool ok;
    const char* shown;
  } cases[] = {{0600, true, ""},
               {0400, true, ""},
               {0640, false, "-rw-r-----"},
               {0604, false, "-rw----r--"},
               {0644, false, "-rw-r--r--"}};
  for (const auto& c : cases) {
    ::chmod(path.c_str(), c.mode);
    auto s = CheckPrivate(path);
    EXPECT_EQ(bool(s), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_EQ(s.error().message(), path + " is readable by other users (mode " + c.shown + ")");
    }
  }
  // A link is judged by the file it points to.
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(::symlink(path.c_str(), (dir_ + "/link").c_str()), 0);
  // stat follows the link, so the 0600 target decides.
  EXPECT_TRUE(CheckPrivate(dir_ + "/link"));
  EXPECT_TRUE(base::isNotExist(CheckPrivate(dir_ + "/none").error()));
}

}  // namespace
}  // namespace jsonfile
