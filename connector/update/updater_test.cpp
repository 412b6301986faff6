/*
 * Runs the updater against a local HTTP server that serves a signed index and a release archive.
 * Each test sets a clock the test controls, a swap hook that only records, and stubbed daemon
 * hooks. The fixture sets every setting and hook before loadInto starts the updater. Tests then
 * drive poll minute by minute and read the guarded state through snapshotForTests. They cover the
 * first check, download and swap; a failed check and a clock set back; the order of update now's
 * refusals; and when selfUpdating holds.
 */
#include "connector/update/updater.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "connector/update/download.hpp"
#include "connector/update/schedule.hpp"
#include "connector/update/signing_testing.hpp"
#include "connector/update/swap.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/client_testing.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Builds a time on the given day of a fixed month at a +01:00 offset from "DDTHH:MM:SS", so
// "14T10:00:00" is the 14th at 10:00 local; a text that doesn't parse is reported as a failure
// naming it.
base::Time at(const std::string& dayTimeText) {
  auto t = base::parseRFC3339("2026-12-" + dayTimeText + "+01:00");
  EXPECT_TRUE(t) << dayTimeText;
  return *t;
}

// One-shot OpenSSL digest; for SHA-256 n comes back as 32, giving 64 lowercase hex characters, the
// form the index lists per archive.
std::string sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

// Files by path; anything else is a 404.
class filesServer {
 public:
  // The handler runs on the server's threads while the test calls set, so both take mu_ around
  // files_.
  filesServer()
      : serving_([this](httpx::ResponseWriter& w, httpx::Request& r) {
          std::lock_guard lock(mu_);
          auto it = files_.find(r.path);
          if (it == files_.end()) {
            w.writeHeader(404);
            return;
          }
          (void)w.write(it->second);
        }) {}
  // The updater's download base, so "/latest.json" and "/1.0.1/<archive>" resolve against this
  // server.
  std::string base() const { return "http://" + serving_.address(); }
  void set(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[path] = body;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  // Declared last: mu_ and files_ are built before the server can call the handler, and the server
  // is destroyed before them.
  httpx::Serving serving_;
};

class UpdaterPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every index below is signed by the testing signer, so the release keys must load first.
    ASSERT_TRUE(loadReleaseKeys());
    // The updater writes the downloaded executable into state/bin, so both directories must exist
    // before any poll.
    ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "state/bin").c_str(), 0700), 0);
    u.stateDir = dir / "state";
    u.base = srv.base();
    u.v = "1.0.0";
    // Every time the updater reads comes from clock, so a test moves time only by assigning it.
    u.now = [this] { return clock; };
    // Records each pending swap and reports success, so no executable is replaced; tests check the
    // swaps list instead.
    u.swap = [this](const pendingSwap& p) {
      swaps.push_back(p);
      return base::Status{};
    };
    u.exiting = [] { return false; };
    u.trialRunning = [] { return false; };
    u.lastRequest = [this](base::Time) { return lastRequest; };
    // The daemon's stored time, as the daemon pulls it back.
    u.pullBackLastRequest = [this](base::Time now) { lastRequest = std::min(lastRequest, now); };
    // 1440 is the draw for the installation's minute of the day, which this stub always makes 45;
    // the first test's next check at 00:45 follows from it.
    u.randomBelow = [](std::int64_t n) { return n == 1440 ? std::int64_t(45) : std::int64_t(0); };
  }

  // Polls once a minute from the clock's time to `until`, as the updater's task does.
  void pollUntil(const base::Time& until) {
    // Polls at clock, clock+1m, and so on through until inclusive; from 10:05 to 10:14 that is ten
    // polls. The loop leaves clock one minute past until, so it is set back to until.
    for (; clock <= until; clock = clock.add(1min)) u.poll(base::Context::background());
    clock = until;
  }

  // What the updater holds now.
  updater::snapshot held() { return u.snapshotForTests(); }

  base::TestDir dir{"zupd"};
  filesServer srv;
  updater u;
  // The test starts at 10:00 on the 14th; the last request is on the 1st, so the daemon counts as
  // idle from the start.
  base::Time clock = at("14T10:00:00");
  base::Time lastRequest = at("01T00:00:00");
  std::vector<pendingSwap> swaps;
};

TEST_F(UpdaterPoll, ChecksAtOnceThenDownloadsAndSwapsASecurityFixWhenAwakeAndIdle) {
  // The archive, made by Python's tarfile.
  const std::string archive = dir / "release.tar.gz";
  // Builds a gzip tar holding one executable script that prints 1.0.1, under a versioned
  // directory.
  ASSERT_EQ(
      std::system((std::string(PYTHON3) +
                   " -c \"import io,tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz'); d=b'#!/bin/sh\\necho 1.0.1\\n';"
                   " i=tarfile.TarInfo('zantrobel-connector-1.0.1/zantrobel'); i.size=len(d); i.mode=0o755;"
                   " t.addfile(i, io.BytesIO(d)); t.close()\" " +
                   archive)
                      .c_str()),
      0);
  auto bytes = jsonfile::ReadFile(archive);
  ASSERT_TRUE(bytes);
  // latest and secure are both 1.0.1, so the release is a security fix. reinstallBelow 1.0.0
  // doesn't exceed the running 1.0.0, so the binary alone may replace it. The archive's hash is
  // taken from the very bytes served.
  const std::string index = R"({"latest":"1.0.1","secure":"1.0.1","reinstallBelow":"1.0.0","serial":1,"archives":{")" +
                            std::string(archiveName) + R"(":")" + sha256Hex(*bytes) + R"("}})";
  // Signed in the latest namespace, which the swap is expected to carry through.
  const std::string sig = testing::sign(index, "zantrobel-latest");
  srv.set("/latest.json", index);
  srv.set("/latest.json.sig", sig);
  srv.set("/1.0.1/" + std::string(archiveName), *bytes);

  loadInto(u);  // a first start: its minute drawn once, a check due at once
  // Since is the start time, and Minute is the stub's 45.
  EXPECT_EQ(held().st.Since, clock);
  EXPECT_EQ(held().st.Minute, 45);
  // The first poll checks at once. It holds the index's exact bytes and marks it seen now. The
  // next check comes at the drawn minute of the next day, 00:45.
  u.poll(base::Context::background());
  EXPECT_EQ(held().st.Index, index);
  EXPECT_EQ(held().st.Seen, clock);
  EXPECT_EQ(held().st.CheckedBy, "1.0.0");
  EXPECT_EQ(held().st.NextCheck, at("15T00:45:00"));
  EXPECT_TRUE(held().ready.empty());  // not awake for 10 minutes yet

  // A gap of five minutes (the computer slept) starts the awake time again.
  clock = at("14T10:05:00");
  // The last poll was at 10:00, so this five-minute gap restarts the awake period at 10:05.
  u.poll(base::Context::background());
  EXPECT_EQ(held().awake, clock);
  // By 10:14 the updater has been awake only 9 minutes, so nothing has been downloaded.
  pollUntil(at("14T10:14:00"));
  EXPECT_TRUE(held().ready.empty());
  pollUntil(at("14T10:15:00"));  // awake 10 minutes: checked again, downloaded
  EXPECT_EQ(held().ready, "1.0.1");
  EXPECT_EQ(held().next, dir / "state/bin/zantrobel.next");
  // Nothing is left at the temporary download path once the release is ready.
  EXPECT_EQ(::access((dir / "state/bin/zantrobel.download").c_str(), F_OK), -1);
  EXPECT_TRUE(swaps.empty());

  clock = at("14T10:16:00");
  // The last request was on the 1st, far more than 10 minutes before, so the security fix is
  // swapped.
  u.poll(base::Context::background());  // idle 10 minutes and a security fix: in it goes
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].Version, "1.0.1");
  EXPECT_EQ(swaps[0].Next, held().next);
  EXPECT_EQ(swaps[0].Index, index);
  EXPECT_EQ(swaps[0].Sig, sig);
  EXPECT_EQ(swaps[0].Namespace, "zantrobel-latest");
  EXPECT_TRUE(held().ready.empty());
  // The held index was written to "update.json" as well, not only kept in memory.
  auto saved = loadUpdateState(u.stateDir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Index, index);
}

TEST_F(UpdaterPoll, AFailedCheckIsRetriedWithinTheHourAndAClockSetBackIsPulledIn) {
  loadInto(u);
  // The server has no "/latest.json", so the check fails with a 404. It is retried one minute
  // later, and no index is held.
  u.poll(base::Context::background());
  EXPECT_EQ(held().st.CheckError, srv.base() + "/latest.json: 404 Not Found");
  EXPECT_EQ(held().st.NextCheck, clock.add(1min));
  EXPECT_TRUE(held().st.Index.empty());

  // Puts the next check 72 hours ahead and Since a day ahead, as a clock set back would leave
  // them.
  u.record([&](updateState& st) {
    st.NextCheck = clock.add(72h);
    st.Since = clock.add(24h);
  });
  lastRequest = clock.add(5h);  // a request came before the clock went back five hours
  // Since lies ahead of the new clock and is pulled back to now. The stored last request is pulled
  // back through the hook.
  clock = clock.add(30s);
  u.poll(base::Context::background());
  EXPECT_EQ(held().st.Since, clock);
  EXPECT_EQ(lastRequest, clock) << "the idle time counts from now, not five hours on";
  EXPECT_EQ(held().st.NextCheck, clock.add(1min));  // checked again at once, and failed again
  // Each of the two poll calls counts once.
  EXPECT_EQ(u.polls.load(), 2);
}

TEST_F(UpdaterPoll, UpdateNowRefusesInItsOrderThenDownloadsOnceAwake) {
  loadInto(u);  // awake since 10:00
  // canary offers 1.0.1 with no archives. same names the running version. script needs at least
  // 1.1.0 to be replaced by binary alone.
  const std::string canary = R"({"latest":"1.0.1","secure":"1.0.0","reinstallBelow":"1.0.0","serial":1,"archives":{}})";
  const std::string same = R"({"latest":"1.0.0","secure":"1.0.0","reinstallBelow":"1.0.0","serial":9,"archives":{}})";
  const std::string script = R"({"latest":"1.2.0","secure":"1.0.0","reinstallBelow":"1.1.0","serial":9,"archives":{}})";
  // Signatures come back in the order asked: sigs[0] is canary in its own namespace, sigs[1]
  // canary under the latest namespace, then same and script.
  auto sigs = testing::signAll({{canary, "zantrobel-canary"},
                                {canary, "zantrobel-latest"},
                                {same, "zantrobel-canary"},
                                {script, "zantrobel-canary"}});
  // Success becomes "taken: " plus the message, so one string comparison covers both outcomes.
  auto refusal = [&](const std::string& index, const std::string& sig) {
    auto r = u.updateNow(base::Context::background(), index, sig);
    return r ? "taken: " + *r : r.error().message();
  };
  // Each index passes the checks before its own refusal. The namespace is checked first, then the
  // version, then whether an install script is needed.
  EXPECT_EQ(refusal(canary, sigs[1]),
            "the connector doesn't take this index: the signature is for zantrobel-latest, not zantrobel-canary");
  EXPECT_EQ(refusal(same, sigs[2]),
            "the index names 1.0.0, and the connector runs 1.0.0: it never installs the same or an older release");
  EXPECT_EQ(refusal(script, sigs[3]),
            "1.2.0 needs its install script: the connector, 1.0.0, is below 1.1.0, the oldest an update can replace by "
            "binary alone. Install 1.2.0 by hand from " +
                srv.base() + "/1.2.0/ with the steps in " + std::string(installByHandLink));
  pollUntil(at("14T10:03:00"));
  // Awake since 10:00, this call at 10:03:20 leaves 6m40s of the 10 minutes, which the message
  // gives as 7 minutes.
  clock = at("14T10:03:20");  // counts as a poll too
  EXPECT_EQ(refusal(canary, sigs[0]),
            "the connector swaps only once it has been up and awake for 10 minutes, so its apps are serving: try "
            "again in 7 minutes");
  pollUntil(at("14T10:09:20"));
  // At 10:10:00 the updater has been awake 10 minutes, so the refusal moves on to the download:
  // canary lists no archive.
  clock = at("14T10:10:00");
  EXPECT_EQ(refusal(canary, sigs[0]), "downloading 1.0.1: the index lists no zantrobel-connector-linux-amd64.tar.gz");
  EXPECT_TRUE(swaps.empty());
  // With updates off, the same call stops before the download. This shows the off switch is
  // checked ahead of it.
  ASSERT_TRUE(jsonfile::WriteAtomic(dir / "state/updates-off", "off\n"));
  EXPECT_EQ(refusal(canary, sigs[0]), "updates are off: zantrobel update on turns them back on");
  EXPECT_TRUE(held().st.Index.empty());  // update now holds no index of its own
}

TEST(SelfUpdating, OnlyAReleaseRunAsTheServiceFromTheInstalledFile) {
  base::TestDir dir("zself");
  const std::string installed = dir / "zantrobel";
  ASSERT_TRUE(jsonfile::WriteAtomic(installed, "x"));
  // A hard link shares device and inode with the installed file. The copy has the same content in
  // a different inode, so only the link counts.
  ASSERT_EQ(::link(installed.c_str(), (dir / "same").c_str()), 0);
  ASSERT_TRUE(jsonfile::WriteAtomic(dir / "copy", "x"));
  EXPECT_TRUE(selfUpdating("1.0.0", true, dir / "same", installed));
  EXPECT_FALSE(selfUpdating("1.0.0", false, dir / "same", installed));
  // "devel-abc" isn't a release version, so it never self-updates even from the installed file.
  EXPECT_FALSE(selfUpdating("devel-abc", true, dir / "same", installed));
  EXPECT_FALSE(selfUpdating("1.0.0", true, dir / "copy", installed));
  // The installed file must exist too; a missing one makes the answer false.
  EXPECT_FALSE(selfUpdating("1.0.0", true, dir / "same", dir / "absent"));
}

}  // namespace
}  // namespace connector
