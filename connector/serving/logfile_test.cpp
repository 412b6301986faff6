#include "connector/serving/logfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <re2/re2.h>
#include "internal/base/testdir.hpp"

#include "internal/base/time.hpp"

namespace connector {
namespace {

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/app.log";
  }

  // The file's content, or nullopt when it doesn't exist.
  static std::optional<std::string> slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    if (DIR* dp = ::opendir(d.c_str())) {
      while (dirent* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(dp);
    }
    return out;
  }
  // The descriptor flags of this process's open descriptor for p, or -1 when none is open.
  static int descriptorFlags(const std::string& p) {
    int flags = -1;
    if (DIR* dp = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(dp)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && std::string_view(target, n) == p) flags = ::fcntl(std::atoi(e->d_name), F_GETFD);
      }
      ::closedir(dp);
    }
    return flags;
  }

  base::TestDir tmp_;
  std::string dir_, path_;
};

TEST_F(LogFile, RotatesOnlyWhenAWriteWouldExceedTheLimit) {
  struct Case {
    const char* name;
    std::int64_t max;
    std::vector<std::string> writes;
    std::string wantCurrent;
    std::optional<std::string> wantOld;  // nullopt: no ".1" file
  } cases[] = {
      {"reaching the limit exactly stays",
       100,
       {std::string(60, 'a'), std::string(40, 'b')},
       std::string(60, 'a') + std::string(40, 'b'),
       std::nullopt},
      {"one byte past the limit rotates",
       100,
       {std::string(60, 'a'), std::string(40, 'b'), "c"},
       "c",
       std::string(60, 'a') + std::string(40, 'b')},
      {"an empty write at the limit stays", 10, {std::string(10, 'a'), ""}, std::string(10, 'a'), std::nullopt},
      {"a second rotation replaces the old file", 10, {"11111111", "22222222", "33333333"}, "33333333", "22222222"},
      {"an oversized write rotates even an empty file and goes whole",
       10,
       {std::string(15, 'x')},
       std::string(15, 'x'),
       ""},
      {"the next write rotates an oversized file away", 10, {std::string(15, 'x'), "y"}, "y", std::string(15, 'x')},
      {"an oversized write after others rotates first", 10, {"abc", std::string(12, 'x')}, std::string(12, 'x'), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + path_ + " " + path_ + ".1").c_str());
    {
      restartingFile f(path_, c.max);
      ASSERT_TRUE(f.open(0));
      for (const std::string& w : c.writes) {
        auto n = f.write(w);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, w.size());
      }
      ASSERT_TRUE(f.close());
    }
    EXPECT_EQ(slurp(path_), c.wantCurrent);
    EXPECT_EQ(slurp(path_ + ".1"), c.wantOld);
  }
}

TEST_F(LogFile, BothFilesArePrivateAndNotInherited) {
  // With no umask, a file created with anything but 0600 would show it.
  struct NoUmask {
    mode_t old = ::umask(0);
    ~NoUmask() { ::umask(old); }
  } noUmask;
  restartingFile f(path_, 10);
  ASSERT_TRUE(f.open(0));
  EXPECT_EQ(descriptorFlags(path_) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(f.write("0123456789"));
  ASSERT_TRUE(f.write("rotated"));
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(mode(path_ + ".1"), 0600u);
  // The descriptor of the new file was opened by the rotation, not by the first open.
  EXPECT_EQ(descriptorFlags(path_) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(f.close());
  EXPECT_EQ(descriptorFlags(path_), -1);
}

TEST_F(LogFile, TheLimitHoldsAcrossRestarts) {
  {
    restartingFile first(path_, 100);
    ASSERT_TRUE(first.open(0));
    ASSERT_TRUE(first.write(std::string(70, 'a')));
    ASSERT_TRUE(first.close());
  }
  restartingFile again(path_, 100);
  ASSERT_TRUE(again.open(0));
  ASSERT_TRUE(again.write(std::string(30, 'b')));
  EXPECT_EQ(slurp(path_), std::string(70, 'a') + std::string(30, 'b'));
  EXPECT_EQ(slurp(path_ + ".1"), std::nullopt);
  ASSERT_TRUE(again.write("c"));
  EXPECT_EQ(slurp(path_), "c");
  EXPECT_EQ(slurp(path_ + ".1"), std::string(70, 'a') + std::string(30, 'b'));

  // Opening with truncation starts from nothing: a full limit's worth fits again.
  restartingFile fresh(path_, 100);
  ASSERT_TRUE(fresh.open(O_TRUNC));
  ASSERT_TRUE(fresh.write(std::string(100, 'd')));
  EXPECT_EQ(slurp(path_), std::string(100, 'd'));
  EXPECT_EQ(slurp(path_ + ".1"), std::string(70, 'a') + std::string(30, 'b'));
}

TEST_F(LogFile, OpenFailsWithTheSystemsReasonAndChangesNothing) {
  restartingFile f(dir_ + "/missing/app.log", 100);
  auto s = f.open(0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::isNotExist(s.error())) << s.error().message();
  EXPECT_EQ(s.error().message(), "open " + dir_ + "/missing/app.log: no such file or directory");
  // Nothing was ever opened, so close has nothing to close.
  auto c = f.close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::is(c.error(), errInvalidArgument()));
}

TEST_F(LogFile, CloseIsFinal) {
  restartingFile f(path_, 100);
  ASSERT_TRUE(f.open(0));
  ASSERT_TRUE(f.write("kept\n"));
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(f.close()) << "a second close reports nothing";

  auto w = f.write("late\n");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::is(w.error(), errFileClosed()));
  auto o = f.open(0);
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::is(o.error(), errFileClosed()));
  EXPECT_EQ(slurp(path_), "kept\n");
}

TEST_F(LogFile, CloseWithoutOpenRefusesEveryWriteWithoutTouchingTheDisk) {
  restartingFile f(path_, 100);
  auto c = f.close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::is(c.error(), errInvalidArgument()));
  EXPECT_TRUE(f.close());
  auto w = f.write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::is(w.error(), errFileClosed()));
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(LogFile, AFailedRotationLeavesNoFileAndTheNextWriteStartsOne) {
  const std::string logs = dir_ + "/logs";
  const std::string path = logs + "/app.log";
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  restartingFile f(path, 10);
  ASSERT_TRUE(f.open(0));
  ASSERT_TRUE(f.write("12345678"));

  // The folder goes away: the rename and the reopen both fail, and that write is lost.
  std::system(("rm -rf " + logs).c_str());
  auto lost = f.write("abcde");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::isNotExist(lost.error())) << lost.error().message();

  // The old descriptor's number is free now and the next open takes it. A write that fits under
  // the old size must not go to that number: the record has no file until it opens one.
  const std::string decoy = dir_ + "/decoy";
  int fd = ::open(decoy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto stillLost = f.write("z");
  ASSERT_FALSE(stillLost);
  EXPECT_TRUE(base::isNotExist(stillLost.error())) << stillLost.error().message();

  // Once the folder is back, the next write opens a new file and lands there.
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  auto n = f.write("fresh");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(slurp(path), "fresh");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(slurp(path + ".1"), std::nullopt);
  EXPECT_EQ(slurp(decoy), "");
  ::close(fd);

  // The new file's size counts from zero: five more bytes fit, the next one rotates.
  ASSERT_TRUE(f.write("12345"));
  ASSERT_TRUE(f.write("!"));
  EXPECT_EQ(slurp(path + ".1"), "fresh12345");
  EXPECT_EQ(slurp(path), "!");
  EXPECT_TRUE(f.close());
}

TEST_F(LogFile, ANoFileRecordReopensTheOldFileWithItsRealSize) {
  // The rename fails (".1" is a folder that isn't empty) and so does the reopen (the file
  // can't be opened for writing: a directory now sits at the path).
  restartingFile f(path_, 10);
  ASSERT_TRUE(f.open(0));
  ASSERT_TRUE(f.write("1234567"));
  ASSERT_EQ(::mkdir((path_ + ".1").c_str(), 0700), 0);
  std::ofstream(path_ + ".1/keep") << "x";
  ASSERT_EQ(::rename(path_.c_str(), (dir_ + "/aside").c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  ASSERT_FALSE(f.write("abcd"));

  // The old file comes back at the path: the next write reopens it and sees its 7 bytes, so
  // three more fit and a fourth rotates (into ".1", once that is free again).
  ASSERT_EQ(::rmdir(path_.c_str()), 0);
  ASSERT_EQ(::rename((dir_ + "/aside").c_str(), path_.c_str()), 0);
  std::system(("rm -rf " + path_ + ".1").c_str());
  ASSERT_TRUE(f.write("890"));
  EXPECT_EQ(slurp(path_), "1234567890");
  ASSERT_TRUE(f.write("x"));
  EXPECT_EQ(slurp(path_ + ".1"), "1234567890");
  EXPECT_EQ(slurp(path_), "x");
}

TEST_F(LogFile, ConcurrentWritesAreNeverSplit) {
  // Each record says its own length, so a torn or interleaved record fails to parse. The limit
  // forces many rotations while the writers run.
  constexpr int kWriters = 8, kRecords = 400;
  restartingFile f(path_, 1000);
  ASSERT_TRUE(f.open(0));
  std::vector<std::string> failures(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&f, &failures, w] {
        for (int i = 0; i < kRecords; ++i) {
          std::string body(static_cast<std::size_t>((w * 37 + i * 11) % 90), static_cast<char>('a' + w));
          std::string rec = fmt::format("<{} {} {}:{}>\n", w, i, body.size(), body);
          auto n = f.write(rec);
          if (!n || *n != rec.size()) failures[w] = n ? "short write" : n.error().message();
        }
      });
    }
  }
  for (const std::string& e : failures) EXPECT_EQ(e, "");
  ASSERT_TRUE(f.close());

  const RE2 record(R"(<(\d) (\d+) (\d+):([a-h]*)>)");
  for (const std::string& p : {path_, path_ + ".1"}) {
    SCOPED_TRACE(p);
    std::optional<std::string> text = slurp(p);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), 1000u);
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n') << "the file ends inside a record";
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      int w = 0, i = 0;
      std::size_t len = 0;
      std::string body;
      ASSERT_TRUE(RE2::FullMatch(line, record, &w, &i, &len, &body)) << "torn record: " << line;
      EXPECT_EQ(body, std::string(len, static_cast<char>('a' + w))) << line;
    }
  }
}

TEST_F(LogFile, BackendLoggerLeadsEachLineWithTheLocalTime) {
  auto stampOf = [](const base::Time& t) {
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                       t.second(), t.nanosecond() / 1000);
  };
  auto [file, logf] = backendLogger(path_);
  EXPECT_EQ(file->max(), 10 * 1024 * 1024);
  const std::string before = stampOf(base::Time::now());
  logf("node starting");
  logf("already ended\n");
  logf("");
  const std::string after = stampOf(base::Time::now());
  ASSERT_TRUE(file->close());

  std::optional<std::string> text = slurp(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(mode(path_), 0600u);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
  EXPECT_TRUE(RE2::FullMatch(*text, stamp + "node starting\n" + stamp + "already ended\n" + stamp + "\n")) << *text;

  // The stamp is the local time of the write, to the microsecond: fixed-width fields compare as
  // text in time order.
  const std::string first = text->substr(0, before.size());
  EXPECT_LE(before, first);
  EXPECT_LE(first, after);
}

TEST_F(LogFile, BackendLoggerWithoutAFileDropsEveryLine) {
  const std::string path = dir_ + "/node/backend.log";
  auto [file, logf] = backendLogger(path);
  // The folder appears later: still nothing is written, since the record is closed for good.
  ASSERT_EQ(::mkdir((dir_ + "/node").c_str(), 0700), 0);
  logf("lost");
  auto w = file->write("lost too\n");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::is(w.error(), errFileClosed()));
  EXPECT_TRUE(file->close());
  EXPECT_TRUE(entries(dir_ + "/node").empty());
}

}  // namespace
}  // namespace connector
