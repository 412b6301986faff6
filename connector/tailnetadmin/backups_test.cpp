/*
 * Tests the backup files and the setupRun paths that use them: name format and modes, claims of
 * distinct milliseconds under concurrent saves, keepBackup never replacing a file, latestBackup
 * ignoring pending names, and afterFailedWrite, rollbackTo and openKeyTags run against
 * runFixture's fake API. The tests script that API through its fields: body is what reads return,
 * getFaults and setFaults queue failures, getAnswers overrides reads, and sets and setETags record
 * the writes made.
 */
#include "connector/tailnetadmin/backups.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "connector/tailnetadmin/policy_testing.hpp"
#include "internal/base/path.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using testing::apiError;
using testing::runFixture;

const base::Time at = base::Time::fromUnix(1765726212, 42'123'456);  // 2025-12-14T15:30:12.042Z

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Sorted so comparisons don't depend on readdir's order.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Permission bits only; a failed stat leaves st zeroed, so a missing path reads as mode 0.
int mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Backups, SavedPendingThenKept) {
  base::TestDir dir;
  auto pending = saveBackup(dir.path(), "{\"acls\": []}\n", at);
  ASSERT_TRUE(pending) << pending.error().message();
  // The nanoseconds are cut to milliseconds in the name, and the pending suffix follows ".hujson".
  EXPECT_EQ(*pending, dir / "policy-backups/20251214T153012.042Z.hujson.pending");
  EXPECT_EQ(mode(dir / "policy-backups"), 0700);
  EXPECT_EQ(mode(*pending), 0600);
  EXPECT_EQ(slurp(*pending), "{\"acls\": []}\n");

  std::string warned;
  auto kept = keepBackup(*pending, [&](std::string_view s) { warned += s; });
  EXPECT_EQ(kept, dir / "policy-backups/20251214T153012.042Z.hujson");
  EXPECT_EQ(warned, "");
  EXPECT_EQ(listing(dir / "policy-backups"), std::vector<std::string>{"20251214T153012.042Z.hujson"});
  // A kept path comes back unchanged, and the empty warn function is never called.
  EXPECT_EQ(keepBackup(kept, {}), kept);

  // A first change may come before any daemon made the state directory.
  ASSERT_TRUE(saveBackup(dir / "fresh/state", "{}", at));
  // MkdirPrivate created the missing parents with mode 0700 as well.
  EXPECT_EQ(mode(dir / "fresh/state"), 0700);
}

// Two runs at one millisecond: each gets its own file, neither the other's, in name order.
TEST(Backups, SavesAtOneMomentTakeTheNextFreeMillisecond) {
  base::TestDir dir;
  ASSERT_TRUE(saveBackup(dir.path(), "first", at));
  auto second = saveBackup(dir.path(), "second", at);
  ASSERT_TRUE(second);
  // The first save holds .042, so the second moves on to .043.
  EXPECT_EQ(*second, dir / "policy-backups/20251214T153012.043Z.hujson.pending");
  // A kept backup holds its name too.
  auto kept = keepBackup(*second, {});
  // Starting at .043, the save finds that name kept and moves on to .044 without touching it.
  auto third = saveBackup(dir.path(), "third", at.add(std::chrono::milliseconds(1)));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, dir / "policy-backups/20251214T153012.044Z.hujson.pending");
  EXPECT_EQ(slurp(kept), "second");

  // Eight threads save at the same moment; each must claim its own millisecond, keep its own body
  // and end up kept.
  base::TestDir racing;
  constexpr int runs = 8;
  std::vector<std::string> paths(runs);
  {
    // jthreads join when this block ends, so every save is done before the listing.
    std::vector<std::jthread> threads;
    for (int i = 0; i < runs; i++) {
      threads.emplace_back([&, i] {
        auto p = saveBackup(racing.path(), "body " + std::to_string(i), at);
        if (p) paths[i] = keepBackup(*p, {});
      });
    }
  }
  auto names = listing(racing / "policy-backups");
  ASSERT_EQ(names.size(), size_t(runs));
  for (int i = 0; i < runs; i++) {
    EXPECT_EQ(slurp(paths[i]), "body " + std::to_string(i));
    EXPECT_FALSE(paths[i].ends_with(".pending"));
  }
}

TEST(Backups, FailedKeepWarnsAndStaysPending) {
  base::TestDir dir;
  auto pending = saveBackup(dir.path(), "old", at);
  ASSERT_TRUE(pending);
  // A kept file of that name appearing meanwhile is never replaced.
  const std::string kept = pending->substr(0, pending->size() - 8);
  // A file already holding the kept name makes the rename fail instead of replacing it.
  std::ofstream(kept) << "someone's";
  std::string warned;
  EXPECT_EQ(keepBackup(*pending, [&](std::string_view s) { warned += s; }), *pending);
  EXPECT_EQ(slurp(kept), "someone's");
  EXPECT_EQ(slurp(*pending), "old");
  EXPECT_NE(warned.find(*pending), std::string::npos) << warned;
  EXPECT_NE(warned.find("`zantrobel setup-sharing --rollback` won't use it until \".pending\" is removed"),
            std::string::npos)
      << warned;
}

TEST(Backups, LatestIsTheGreatestKeptName) {
  base::TestDir dir;
  const char* none = "no policy backup yet; Zantrobel saves one before it changes the policy";
  EXPECT_EQ(latestBackup(dir.path()).error().message(), none);
  auto p1 = saveBackup(dir.path(), "one", at);
  // A pending backup alone doesn't count.
  EXPECT_EQ(latestBackup(dir.path()).error().message(), none);  // only pending
  keepBackup(*p1, {});
  auto p2 = saveBackup(dir.path(), "two", at);  // same moment: the next millisecond
  keepBackup(*p2, {});
  (void)saveBackup(dir.path(), "three", at.add(std::chrono::seconds(5)));  // pending: left out
  auto latest = latestBackup(dir.path());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->path, dir / "policy-backups/20251214T153012.043Z.hujson");
  EXPECT_EQ(latest->text, "two");
}

struct failedWriteRow {
  const char* name;
  base::Error writeErr;
  std::optional<std::string> live;  // what the read answers; nullopt: every read fails
  bool written;                     // the live policy is the change
  bool kept;
  const char* result;  // the error's start, or "" when the run goes on
  const char* printed;
};

TEST(Backups, FailedWriteJudgedByWhatIsLive) {
  const std::string old = "old policy\n", proposed = "new policy\n";
  const std::vector<failedWriteRow> rows = {
      {"412", apiError(412), std::nullopt, false, false,
       "the policy changed since it was read (someone edited it), so nothing changed; run it again to see the new diff",
       ""},
      {"validation", tsapi::ValidationError{"bad", {}}.error(), std::nullopt, false, false,
       "writing the policy failed, nothing changed: tailscale rejected the policy: bad", ""},
      {"still the old", apiError(502), old, false, false, "writing the policy failed, nothing changed: tailscale api",
       ""},
      {"answer lost", base::Error("connection reset"), std::nullopt, true, true, "",
       "The answer to the write was lost (connection reset), but the policy reads back as written.\n"},
      {"someone else", apiError(500), "third policy\n", false, true,
       "writing the policy failed (tailscale api: POST /api/v2/tailnet/-/acl: 500 Internal Server Error), and the "
       "live policy is now neither the old one nor Zantrobel's change (the diff above), so someone else changed it; "
       "Zantrobel left it alone. The old policy is saved in ",
       "The live policy differs from the one read before like this:\n\n--- current policy\n+++ proposed policy\n"},
      {"unreadable", base::Error("timeout"), std::nullopt, false, true,
       "writing the policy failed (timeout), and reading it back failed too (tailscale api: POST "
       "/api/v2/tailnet/-/acl: 503 Service Unavailable), so Zantrobel can't tell whether it changed: check it in the "
       "admin console (Access controls); the old policy is saved in ",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::TestDir dir;
    runFixture f(dir.path());
    // Reads return the change when the write landed, otherwise the row's live body or the old
    // policy.
    f.api->body = row.written ? proposed : row.live.value_or(old);
    if (!row.live && !row.written) {
      // Queued 503s make the reads fail; the 412 and validation rows get them too but never read.
      for (int i = 0; i < 4; i++) f.api->getFaults.push_back(apiError(503));
    }
    auto pending = saveBackup(dir.path(), old, at);
    ASSERT_TRUE(pending);
    auto got = f.run.afterFailedWrite(base::Context::background(), tsapi::Policy{old, "\"v1\""}, proposed, *pending,
                                      row.writeErr);
    const std::string kept = pending->substr(0, pending->size() - 8);
    // An empty result string marks the rows where the run goes on.
    if (*row.result == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Body, proposed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(row.result)) << got.error().message();
      if (row.kept) {
        EXPECT_TRUE(got.error().message().ends_with(kept)) << got.error().message();
      }
    }
    EXPECT_TRUE(f.printed.starts_with(row.printed)) << f.printed;
    // A backup left exactly when the live policy may not be the old one: kept on an error,
    // still pending when the run goes on to keep it after the write.
    const std::string left = *row.result == 0 ? *pending : kept;
    EXPECT_EQ(listing(dir / "policy-backups"),
              row.kept ? std::vector<std::string>{base::baseName(left)} : std::vector<std::string>{});
    if (row.kept) {
      EXPECT_EQ(slurp(left), old);
    }
    // Judging a failed write never writes.
    EXPECT_EQ(f.api->sets, 0);
  }
}

TEST(Backups, RollbackPutsTheBackupBack) {
  const std::string old = "old\n", proposed = "new\n", reason = "Tailscale returned a different policy";
  base::TestDir dir;
  {
    SCOPED_TRACE("with the write's ETag");
    runFixture f(dir.path());
    f.api->body = proposed;
    // The fake's current ETag stands for the one the run's own write returned.
    auto err = f.run.rollbackTo(base::Context::background(), old, proposed, f.api->etag(), "B", reason);
    EXPECT_EQ(err.message(), "the change was rolled back: " + reason);
    EXPECT_EQ(f.api->body, old);
    EXPECT_EQ(f.printed, "Problem: " + reason + "\nRolling back to the saved policy...\n");
  }
  {
    SCOPED_TRACE("without an ETag, the live change's is taken");
    runFixture f(dir.path());
    f.api->body = proposed;
    // Version 7 gives ETag "v7", showing the live change's ETag is the one used.
    f.api->version = 7;
    auto err = f.run.rollbackTo(base::Context::background(), old, proposed, "", "B", reason);
    EXPECT_EQ(err.message(), "the change was rolled back: " + reason);
    EXPECT_EQ(f.api->setETags, std::vector<std::string>{"\"v7\""});
  }
  {
    SCOPED_TRACE("a cancelled caller doesn't stop it");
    runFixture f(dir.path());
    f.api->body = proposed;
    // The context is cancelled already, yet rollbackTo runs on its own background context with
    // rollbackLimit.
    auto ctx = base::Context::background().withCancel();
    ctx.cancel();
    EXPECT_EQ(f.run.rollbackTo(ctx, old, proposed, f.api->etag(), "B", reason).message(),
              "the change was rolled back: " + reason);
  }
}

TEST(Backups, RollbackLeavesOthersEditsAlone) {
  const std::string old = "old\n", proposed = "new\n", reason = "the app node notes no longer sees any of your devices";
  const std::string someoneElse = reason +
                                  ", and someone else changed the policy after Zantrobel did, so Zantrobel didn't "
                                  "roll back over their edit: compare it with the backup B and restore by hand in "
                                  "the admin console (Access controls) if needed";
  base::TestDir dir;
  {
    SCOPED_TRACE("412");
    runFixture f(dir.path());
    f.api->body = proposed;
    // Taken before the edit, so the rollback's write carries a stale ETag and gets a 412.
    const std::string written = f.api->etag();
    f.api->edit("theirs\n");
    EXPECT_EQ(f.run.rollbackTo(base::Context::background(), old, proposed, written, "B", reason).message(),
              someoneElse);
    EXPECT_EQ(f.api->body, "theirs\n");
    EXPECT_EQ(f.api->sets, 1);  // a 412 is never retried
  }
  {
    SCOPED_TRACE("no ETag and the live policy isn't the change");
    runFixture f(dir.path());
    f.api->body = "theirs\n";
    EXPECT_EQ(f.run.rollbackTo(base::Context::background(), old, proposed, "", "B", reason).message(), someoneElse);
    // The live policy isn't the change, so no write is tried.
    EXPECT_EQ(f.api->sets, 0);
  }
}

TEST(Backups, RollbackThatFailsSaysWhy) {
  const std::string old = "old\n", proposed = "new\n", reason = "r";
  base::TestDir dir;
  {
    SCOPED_TRACE("four failed tries");
    runFixture f(dir.path());
    f.api->body = proposed;
    // Five faults are queued, but the retry stops after four tries; the message names the fourth,
    // 503.
    for (int i = 0; i < 5; i++) f.api->setFaults.push_back(apiError(500 + i));
    EXPECT_EQ(f.run.rollbackTo(base::Context::background(), old, proposed, f.api->etag(), "B", reason).message(),
              "r, and the rollback failed (tailscale api: POST /api/v2/tailnet/-/acl: 503 Service Unavailable): "
              "restore B by hand in the admin console (Access controls)");
    EXPECT_EQ(f.api->sets, 4);
  }
  {
    SCOPED_TRACE("read back differs");
    runFixture f(dir.path());
    f.api->body = proposed;
    // The read-back answers "{}" instead of the backup, so the write's success doesn't count.
    f.api->getAnswers = {"{}"};
    EXPECT_EQ(f.run.rollbackTo(base::Context::background(), old, proposed, f.api->etag(), "B", reason).message(),
              "r, and the rollback failed (the policy read back isn't the backup): restore B by hand in the admin "
              "console (Access controls)");
  }
  {
    SCOPED_TRACE("no ETag and the policy can't be read");
    runFixture f(dir.path());
    // Enough faults for both of rollbackTo's reads to fail; with no ETag no write is tried, and
    // the read's error is the cause.
    for (int i = 0; i < 8; i++) f.api->getFaults.push_back(base::Error("unreachable"));
    EXPECT_EQ(f.run.rollbackTo(base::Context::background(), old, proposed, "", "B", reason).message(),
              "r, and the rollback failed (unreachable): restore B by hand in the admin console (Access controls)");
    EXPECT_EQ(f.api->sets, 0);
  }
}

TEST(Backups, OpenKeyTagsLeaveOutSpentKeys) {
  base::TestDir dir;
  runFixture f(dir.path());
  const base::Time now = base::Time::fromUnix(1765726212);
  f.run.now = [&] { return now; };
  auto key = [](std::vector<std::string> tags) {
    tsapi::Key k;
    k.Tags = std::move(tags);
    return k;
  };
  f.api->keys = {key({"tag:zantrobel-guest-a"}), key({"tag:x"}), key({"tag:y"}), key({"tag:z"}),
                 key({"tag:zantrobel-guest-a", "tag:w"})};
  f.api->keys[1].Invalid = true;
  f.api->keys[2].Revoked = now;
  // Expiring exactly now counts as expired; a second later, on the next key, still counts as open.
  f.api->keys[3].Expires = now;
  f.api->keys[4].Expires = now.add(std::chrono::seconds(1));
  auto tags = f.run.openKeyTags(base::Context::background());
  ASSERT_TRUE(tags);
  // Tags keep the keys' order, duplicates included.
  EXPECT_EQ(*tags, (std::vector<std::string>{"tag:zantrobel-guest-a", "tag:zantrobel-guest-a", "tag:w"}));
}

}  // namespace
}  // namespace connector
