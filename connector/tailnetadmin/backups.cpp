/*
 * Saves the policy as read into a private folder before a change, first under a ".pending" name.
 * keepBackup renames it to the kept name when the outcome leaves the live policy possibly
 * different; removePending deletes it otherwise. latestBackup picks the greatest kept name, which
 * is the latest save because names are padded UTC timestamps. The setupRun methods build on this:
 * afterFailedWrite reads the live policy back to judge a failed write, rollbackTo writes a backup
 * back over the run's own change, restore puts the newest kept backup back after checks and a
 * confirmation, and openKeyTags gathers the tags of usable auth keys for the restore check.
 */
#include "connector/tailnetadmin/backups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/fdio.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/policy/diff.hpp"
#include "internal/policy/plan.hpp"
#include "internal/policy/safety.hpp"

namespace connector {

namespace {

// The pending suffix goes after the kept one, so a pending name ends ".hujson.pending" and fails
// latestBackup's ends_with(".hujson") test.
constexpr std::string_view pendingSuffix = ".pending";
constexpr std::string_view keptSuffix = ".hujson";
// How many milliseconds past `now` a save looks for a free name.
constexpr int nameTries = 1000;

// Flushes the directory itself so that a name just created or renamed survives a crash; an fsync
// of the file alone doesn't make its name durable.
base::Status syncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return base::fail(base::sysError("fsync", dir, errno));
  return {};
}

// Any lstat failure other than ENOENT (EACCES, say) counts as existing, so saveBackup moves on
// rather than use a name it can't see; lstat doesn't follow links, so a dangling link counts too.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Renames without replacing; where the file system can't, a hard link and an unlink do the same.
int renameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of replacing; EINVAL or ENOSYS means the kernel or
  // file system lacks it. Returns 0 or an errno.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link also fails with EEXIST on a taken name, so the fallback never replaces either; the
  // unlink's result isn't checked, so 0 comes back once the link exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Reads the whole file with no size limit, retrying reads cut short by a signal.
base::Result<std::string> readFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open", path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::string backupDir(const std::string& stateDir) { return base::joinPath({stateDir, "policy-backups"}); }

// Every field is zero-padded in UTC, so names sort as text in time order; e.g. 15:30:12 and
// 42,123,456 ns give "...T153012.042Z.hujson", the nanoseconds cut to milliseconds by integer
// division.
std::string backupName(const base::Time& t) {
  const base::Time u = t.inOffset(0);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:03d}Z{}", u.year(), u.month(), u.day(), u.hour(),
                     u.minute(), u.second(), u.nanosecond() / 1000000, keptSuffix);
}

base::Result<std::string> saveBackup(const std::string& stateDir, std::string_view body, const base::Time& now) {
  const std::string dir = backupDir(stateDir);
  // The state directory too: a first change may come before any daemon made it.
  if (auto s = jsonfile::MkdirPrivate(dir); !s) return base::fail(s.error());
  // Start at the millisecond, so the names keep the order of the saves.
  base::Time t = base::Time::fromUnix(now.unix(), now.nanosecond() / 1000000 * 1000000);
  // Tries nameTries consecutive milliseconds: a save at .042 finding .042 taken gets .043, so the
  // later of two saves at one moment also sorts later.
  for (int i = 0; i < nameTries; i++, t = t.add(std::chrono::milliseconds(1))) {
    const std::string kept = base::joinPath({dir, backupName(t)});
    const std::string pending = kept + std::string(pendingSuffix);
    // O_EXCL makes creating the pending name the claim on this millisecond, which only one run can
    // win; O_NOFOLLOW refuses a symlink placed at that name.
    base::UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // EEXIST means another run holds this millisecond; any other open error ends the save.
    if (!fd && errno == EEXIST) continue;
    if (!fd) return base::fail(base::sysError("open", pending, errno));
    // Holding the pending name, a kept file of that name can only be an earlier run's.
    if (exists(kept)) {
      // Closes before unlinking and gives the slot up, so an existing kept backup is never written
      // over.
      fd.reset();
      ::unlink(pending.c_str());
      continue;
    }
    // Each step runs only while the ones before succeeded, yet the file is always closed; the
    // first error is the one reported. Data is synced, then the folder, so the name is durable
    // before the path is returned.
    auto written = base::writeAll(fd.get(), body, pending);
    if (written && ::fsync(fd.get()) != 0) written = base::fail(base::sysError("fsync", pending, errno));
    if (int e = fd.close(); e != 0 && written) written = base::fail(base::sysError("close", pending, e));
    if (written) written = syncDir(dir);
    // Any failure removes the half-written pending file, so no partial backup is left for a later
    // run.
    if (!written) {
      ::unlink(pending.c_str());
      return base::fail(written.error());
    }
    // The caller must later pass this to keepBackup or removePending.
    return pending;
  }
  // Reached only when all nameTries names are taken; the message names the save's own millisecond.
  return base::fail(fmt::format("no free backup name in {} after {}", dir, backupName(now)));
}

std::string keepBackup(const std::string& pending, const std::function<void(std::string_view)>& warn) {
  // A path without the pending suffix is treated as already kept and returned as is, so keeping
  // twice is harmless and warn isn't called.
  if (!pending.ends_with(pendingSuffix)) return pending;
  const std::string kept = pending.substr(0, pending.size() - pendingSuffix.size());
  // Fails with EEXIST when a file already has the kept name; the backup then stays pending rather
  // than replacing it.
  if (int e = renameNoReplace(pending, kept); e != 0) {
    if (warn) {
      warn(fmt::format("Warning: couldn't keep the backup {} ({}), so `zantrobel setup-sharing --rollback` won't "
                       "use it until \".pending\" is removed from its name.\n",
                       pending, base::errnoText(e)));
    }
    return pending;
  }
  // Kept all the same: only a crash before the folder reaches the disk brings the ".pending" name back.
  (void)syncDir(base::dirName(kept));
  return kept;
}

void removePending(const std::string& pending) {
  // Only a pending name is ever unlinked, so a kept path passed in survives; the result is
  // ignored, so a file already gone is fine.
  if (pending.ends_with(pendingSuffix)) ::unlink(pending.c_str());
}

base::Result<backupFile> latestBackup(const std::string& stateDir) {
  const std::string dir = backupDir(stateDir);
  std::string newest;
  // A missing folder (ENOENT) means no backups yet rather than an error.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // newest starts empty so any kept name beats it; "." and ".." never match the suffix, and
      // pending names are skipped.
      if (name.ends_with(keptSuffix) && name > newest) newest = name;
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    return base::fail(base::sysError("open", dir, errno));
  }
  if (newest.empty()) return base::fail("no policy backup yet; Zantrobel saves one before it changes the policy");
  backupFile f{base::joinPath({dir, newest}), ""};
  auto text = readFile(f.path);
  if (!text) return base::fail(text.error());
  f.text = std::move(*text);
  return f;
}

// --- the run's judgement of a failed write, its rollback, the key tags ----------------------------

bool setupRun::same(std::string_view a, std::string_view b) const {
  // A missing equivalence function, or one that fails, counts as "different", which sends every
  // caller to its more cautious branch.
  if (!equivalent) return false;
  auto r = equivalent(a, b);
  return r && *r;
}

base::Result<tsapi::Policy> setupRun::afterFailedWrite(const base::Context& ctx, const tsapi::Policy& pol,
                                                       std::string_view proposed, const std::string& pending,
                                                       const base::Error& writeErr) const {
  // A conflict means the server refused because the ETag no longer matched, so nothing was written
  // and the backup isn't needed.
  if (tsapi::IsConflict(writeErr)) {
    removePending(pending);
    return base::fail(
        "the policy changed since it was read (someone edited it), so nothing changed; run it again to see the new "
        "diff");
  }
  const auto nothingChanged = [&] {
    removePending(pending);
    return base::fail(
        base::Error::wrapping("writing the policy failed, nothing changed: " + writeErr.message(), writeErr));
  };
  if (base::as<tsapi::ValidationError>(writeErr)) return nothingChanged();
  // Any other error, like a timeout or a 5xx, leaves open whether the write landed, so the live
  // policy decides.
  auto live = livePolicy(ctx);
  if (!live) {
    // The outcome is unknown, so the backup is kept for --rollback and its path goes in the
    // message.
    const std::string kept = keepBackup(pending, out);
    return base::fail(fmt::format(
        "writing the policy failed ({}), and reading it back failed too ({}), so Zantrobel can't tell whether it "
        "changed: check it in the admin console (Access controls); the old policy is saved in {}",
        writeErr.message(), live.error().message(), kept));
  }
  // Still the old policy: the write didn't land and the pending backup is dropped.
  if (same(live->Body, pol.Body)) return nothingChanged();
  // The write landed though its answer was lost; the backup stays pending and the live policy goes
  // back to the caller.
  if (same(live->Body, proposed)) {
    print(fmt::format("The answer to the write was lost ({}), but the policy reads back as written.\n",
                      writeErr.message()));
    return *live;
  }
  print("The live policy differs from the one read before like this:\n\n");
  print(policy::Diff(pol.Body, live->Body));
  print("\n");
  // Neither old nor proposed means a third party's policy: the backup is kept and nothing is
  // written over it.
  const std::string kept = keepBackup(pending, out);
  return base::fail(fmt::format(
      "writing the policy failed ({}), and the live policy is now neither the old one nor Zantrobel's change (the "
      "diff above), so someone else changed it; Zantrobel left it alone. The old policy is saved in {}",
      writeErr.message(), kept));
}

// Always returns an error describing the outcome. It writes only with an ETag for the run's own
// change, so the conditional write refuses to overwrite a later edit by someone else.
base::Error setupRun::rollbackTo(const base::Context&, std::string_view backup, std::string_view proposed,
                                 std::string etag, const std::string& backupPath, const std::string& reason) const {
  print(fmt::format("Problem: {}\nRolling back to the saved policy...\n", reason));
  // Neither the end of the failed phase nor the caller's cancellation may cut a rollback short.
  const base::Context ctx = base::Context::background().withTimeout(rollbackLimit);
  std::optional<base::Error> writeErr;
  // With no ETag, the live one is taken only if the live body is still the proposed change;
  // otherwise etag stays empty and no write is tried.
  if (etag.empty()) {
    auto live = livePolicy(ctx);
    if (!live) {
      writeErr = live.error();
    } else if (same(live->Body, proposed)) {
      etag = live->ETag;
    }
  }
  if (!etag.empty()) {
    auto written = retry(ctx, [&]() -> base::Status {
      auto r = api->SetPolicy(ctx, backup, etag);
      if (!r) return base::fail(r.error());
      return {};
    });
    if (!written) writeErr = written.error();
  }
  // Success is judged by what is live, not by the write's answer: a write reported failed still
  // counts when the read-back matches the backup.
  auto live = livePolicy(ctx);
  if (live && same(live->Body, backup)) return base::Error("the change was rolled back: " + reason);
  // A conflict, or a readable live policy that wasn't the change (no etag and no error), means
  // someone else's edit is live and is left alone.
  if ((writeErr && tsapi::IsConflict(*writeErr)) || (!writeErr && etag.empty())) {
    return base::Error(fmt::format(
        "{}, and someone else changed the policy after Zantrobel did, so Zantrobel didn't roll back over their edit: "
        "compare it with the backup {} and restore by hand in the admin console (Access controls) if needed",
        reason, backupPath));
  }
  // The cause named is the write's error first, then the read's, then the mismatch.
  const std::string cause = writeErr ? writeErr->message()
                            : !live  ? live.error().message()
                                     : std::string("the policy read back isn't the backup");
  return base::Error(
      fmt::format("{}, and the rollback failed ({}): restore {} by hand in the admin console (Access controls)", reason,
                  cause, backupPath));
}

base::Status setupRun::restore(const base::Context& parent) const {
  auto backup = latestBackup(stateDir);
  if (!backup) return base::fail(backup.error());
  // Reading gets one timeout and writing a fresh one after the prompt, so time spent deciding
  // doesn't eat into the write's limit.
  const base::Context one = withTimeout(parent);
  auto live = api->GetPolicy(one);
  if (!live) return base::fail(live.error());
  if (same(live->Body, backup->text)) {
    print(fmt::format("The live policy already matches the last backup ({}). Nothing to do.\n", backup->path));
    return {};
  }
  auto devices = api->Devices(one);
  if (!devices) return base::fail(devices.error());
  auto keyTags = openKeyTags(one);
  if (!keyTags) return base::fail(keyTags.error());
  // CheckRestore uses the current devices and open key tags to refuse a backup whose rules would
  // let guest devices reach more than their apps.
  if (auto s = policy::CheckRestore(backup->text, policyDevices(*devices), *keyTags); !s) {
    if (const auto* refusal = base::as<policy::Refusal>(s.error())) {
      print(fmt::format("Not restoring {}: guests or open invites are on your tailnet, and it would let guest devices "
                        "reach more than their apps.\n{}\n",
                        backup->path, refusal->Error()));
      return base::fail(errRefused());
    }
    return s;
  }
  print(fmt::format("Restoring {} would change the live policy like this:\n\n", backup->path));
  print(policy::Diff(live->Body, backup->text));
  print("\nShareable app nodes and guests stop working without the Zantrobel rules.\n");
  if (!confirm("Type yes to restore the backup: ")) {
    print("Nothing changed.\n");
    return base::fail(errNotConfirmed());
  }

  const base::Context two = withTimeout(parent);
  if (auto v = api->ValidatePolicy(two, backup->text); !v)
    return base::fail(base::Error::wrapping("nothing changed: " + v.error().message(), v.error()));
  // The ETag read before the prompt makes an edit made meanwhile a conflict instead of being
  // overwritten.
  if (auto w = api->SetPolicy(two, backup->text, live->ETag); !w) {
    if (tsapi::IsConflict(w.error()))
      return base::fail("the policy changed while you were deciding, so nothing changed; run it again");
    return base::fail(w.error());
  }
  auto back = api->GetPolicy(two);
  if (!back) {
    return base::fail(
        base::Error::wrapping("restored, but reading it back failed: " + back.error().message(), back.error()));
  }
  // The write is checked by reading it back, not by its answer alone.
  if (!same(back->Body, backup->text))
    return base::fail("restored, but the policy read back differs from the backup; check it in the admin console");
  print(fmt::format("Restored {}.\n", backup->path));
  return {};
}

base::Result<std::vector<std::string>> setupRun::openKeyTags(const base::Context& ctx) const {
  auto keys = api->Keys(ctx);
  if (!keys) {
    return base::fail(
        base::Error::wrapping("listing auth keys failed, so nothing changed: " + keys.error().message(), keys.error()));
  }
  const base::Time t = now();
  std::vector<std::string> tags;
  for (const auto& k : *keys) {
    // Skips invalid, revoked or expired keys; a zero time means unset, and an expiry equal to now
    // counts as expired since only a strictly later one passes. Tags are appended as they are,
    // duplicates included.
    if (k.Invalid || !k.Revoked.isZero() || (!k.Expires.isZero() && !(k.Expires > t))) continue;
    tags.insert(tags.end(), k.Tags.begin(), k.Tags.end());
  }
  return tags;
}

}  // namespace connector
