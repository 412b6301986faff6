/*
 * Tests checkNext with small shell scripts as the downloaded executable, its busy-file retry by
 * holding a write descriptor open, and swapIn and restorePrev in a temporary state folder. The
 * fixture supplies a fixed clock, the serving apps and an exit that only records its reason.
 */
#include "connector/update/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "connector/update/updatestate.hpp"
#include "internal/base/json.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

void writeScript(const std::string& path, const std::string& body) {
  // The shebang line lets the file be executed directly; mode 0755 sets the execute bits.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::string readFile(const std::string& path) {
  // A missing file reads as "<missing>", so a failed comparison shows why.
  auto r = jsonfile::ReadFile(path);
  return r ? *r : "<missing>";
}

TEST(CheckNext, TheNewExecutableMustPrintItsVersionAndANewline) {
  base::TestDir dir("zswap");
  const std::string next = dir / "zantrobel.next";
  struct Case {
    std::string script, want;  // want empty: taken
  };
  // Refused cases: no newline, a CR LF ending, the wrong version, a long output trimmed and
  // clipped to 40 characters with "...", and failing runs whose exit status is followed by their
  // error output.
  std::vector<Case> cases = {
      {"echo 1.0.1\n", ""},
      {"printf 1.0.1\n", "the downloaded 1.0.1 says it's \"1.0.1\""},
      {"printf '1.0.1\\r\\n'\n", "the downloaded 1.0.1 says it's \"1.0.1\""},
      {"echo 1.0.2\n", "the downloaded 1.0.1 says it's \"1.0.2\""},
      {"echo '  a very long text that goes on and on past forty characters'\n",
       "the downloaded 1.0.1 says it's \"a very long text that goes on and on pas...\""},
      {"echo 1.0.1\necho 'no such function:\tstart' >&2\nexit 1\n",
       "the downloaded 1.0.1 doesn't run here: exit status 1: no such function: start"},
      {"echo 1.0.1\nexit 3\n", "the downloaded 1.0.1 doesn't run here: exit status 3"},
  };
  for (const auto& c : cases) {
    writeScript(next, c.script);
    auto s = checkNext(next, "1.0.1");
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.script << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.script;
      EXPECT_EQ(s.error().message(), c.want) << c.script;
    }
  }
  // A missing file fails to start at all, so only the prefix of the message is fixed.
  auto missing = checkNext(dir / "absent", "1.0.1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("the downloaded 1.0.1 doesn't run here: "))
      << missing.error().message();
}

TEST(CheckNext, AFileStillOpenForWritingIsRunAgain) {
  base::TestDir dir("zswap");
  const std::string next = dir / "zantrobel.next";
  writeScript(next, "echo 1.0.1\n");
  // The open write descriptor makes running the file fail with ETXTBSY; the closer releases it
  // after 300 ms, within the 20 × 100 ms retries, so a later run succeeds.
  int fd = ::open(next.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread closer([fd] {
    std::this_thread::sleep_for(300ms);
    ::close(fd);
  });
  auto s = checkNext(next, "1.0.1");
  closer.join();
  EXPECT_TRUE(s) << s.error().message();

  // Held open throughout, every run fails, and the last busy error is the one reported.
  fd = ::open(next.c_str(), O_WRONLY | O_CLOEXEC);
  auto busy = checkNext(next, "1.0.1");  // busy through all 21 runs
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("text file busy"), std::string::npos) << busy.error().message();
}

class SwapIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0700), 0);
    writeScript(installed(), "echo 1.0.0\n");
    writeScript(next(), "echo 1.0.1\n");
    site.stateDir = dir.path();
    site.version = "1.0.0";
    // A fixed clock lets the record's time be compared exactly.
    site.now = [] { return base::Time::fromUnix(1'700'000'000); };
    site.servingApps = [this](base::Time) { return apps; };
    site.exit = [this](const std::string& why) { exits.push_back(why); };
  }
  std::string installed() const { return dir / "bin/zantrobel"; }
  std::string next() const { return dir / "bin/zantrobel.next"; }
  pendingSwap swap() const { return {"1.0.1", next(), "the index", "the signature", "zantrobel-latest"}; }

  base::TestDir dir{"zswap"};
  swapSite site;
  std::vector<std::string> apps;
  std::vector<std::string> exits;
};

TEST_F(SwapIn, PutsTheReleaseInPlaceKeepsThePreviousAndAsksToExit) {
  // An existing ".prev" must give way to a link to the current executable.
  writeScript(installed() + ".prev", "echo 0.9.0\n");  // from an earlier swap
  ASSERT_TRUE(swapIn(site, swap()));
  EXPECT_EQ(readFile(installed()), "#!/bin/sh\necho 1.0.1\n");
  EXPECT_EQ(readFile(installed() + ".prev"), "#!/bin/sh\necho 1.0.0\n");
  // next was renamed into place, so its own name is gone.
  EXPECT_EQ(::access(next().c_str(), F_OK), -1);
  EXPECT_EQ(exits, std::vector<std::string>{"updated to 1.0.1"});
  auto record = jsonfile::ReadFile(dir / "update-trial.json");
  ASSERT_TRUE(record);
  auto t = updateTrial::fromJSON(base::Json::parse(*record));
  ASSERT_TRUE(t);
  // Apps is empty because servingApps returned the empty apps vector; Starts is 0.
  EXPECT_EQ(*t, (updateTrial{"1.0.0",
                             "1.0.1",
                             base::Time::fromUnix(1'700'000'000),
                             {},
                             "the index",
                             "the signature",
                             "zantrobel-latest",
                             0,
                             {}}));
  // An empty app list is stored as JSON null.
  EXPECT_NE(record->find("\"apps\": null"), std::string::npos) << *record;

  // restorePrev renames ".prev" back over installed, so no ".prev" remains.
  ASSERT_TRUE(restorePrev(installed()));
  EXPECT_EQ(readFile(installed()), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_EQ(::access((installed() + ".prev").c_str(), F_OK), -1);
}

TEST_F(SwapIn, ARefusedExecutableChangesNothing) {
  apps = {"blog"};
  writeScript(next(), "echo 1.0.2\n");
  auto s = swapIn(site, swap());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the downloaded 1.0.1 says it's \"1.0.2\"");
  EXPECT_EQ(readFile(installed()), "#!/bin/sh\necho 1.0.0\n");
  // checkNext fails before anything is written, so there is neither a ".prev" link nor a record.
  EXPECT_EQ(::access((installed() + ".prev").c_str(), F_OK), -1);
  EXPECT_EQ(::access((dir / "update-trial.json").c_str(), F_OK), -1);
  EXPECT_TRUE(exits.empty());

  // The previous executable can't be kept (a folder holds its name): the record goes again.
  writeScript(next(), "echo 1.0.1\n");
  // With a folder under the ".prev" name, the unlink fails with an error other than ENOENT after
  // the record was saved, so the record must be removed again.
  ASSERT_EQ(::mkdir((installed() + ".prev").c_str(), 0700), 0);
  s = swapIn(site, swap());
  ASSERT_FALSE(s);
  EXPECT_EQ(readFile(installed()), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_EQ(::access((dir / "update-trial.json").c_str(), F_OK), -1);
  EXPECT_TRUE(exits.empty());
}

}  // namespace
}  // namespace connector
