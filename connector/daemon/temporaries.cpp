/*
 * Clears what an interrupted run leaves in the daemon's state folder and beside its configuration.
 * Two sweeps hand jsonfile::RemoveStaleTemporaries a predicate that picks the target names whose
 * temporaries may go: the state folder's own records and the feedback folder's screenshots, then
 * the configuration's three files under its lock. A third pass lists the feedback folder itself
 * and unlinks screenshots that no item names once they are old enough. screenshotName serves both
 * the feedback sweep and that pass, so they agree on what a screenshot is.
 */
#include "connector/daemon/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "connector/core/config.hpp"

#include "connector/sharing/feedback.hpp"
#include "internal/base/path.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

// A screenshot's file name: a fresh item ID (base::newID) and ".png".
bool screenshotName(std::string_view name) {
  constexpr std::string_view ext = ".png";
  // The length test comes first: "0123456789.png" is 14 characters and goes on, while "f3.png"
  // fails before any character is looked at.
  if (name.size() != 10 + ext.size() || !name.ends_with(ext)) return false;
  // Only lowercase hexadecimal digits pass, so "ABCDEF0123.png" is never taken for a screenshot.
  return std::all_of(name.begin(), name.end() - ext.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

base::Status removeStaleTemporaries(const std::string& stateDir) {
  // The daemon's own records only: "updates-off" is written by the `update` command, which
  // takes no state lock and may be writing right now, and the configuration lives elsewhere.
  base::Status first = jsonfile::RemoveStaleTemporaries(stateDir, [](std::string_view target) {
    return target == "sharing.json" || target == "update.json" || target == "update-trial.json";
  });
  // The feedback folder is swept even when the first sweep failed, so one folder's error doesn't
  // keep the other's leftovers.
  base::Status shots =
      jsonfile::RemoveStaleTemporaries(base::joinPath({stateDir, std::string(feedbackDir)}), screenshotName);
  // The state folder's error wins; the feedback folder's is returned only when the first sweep
  // succeeded.
  if (first && !shots) first = shots;
  return first;
}

base::Status removeStaleConfigTemporaries(const std::string& configPath) {
  const std::string dir = base::dirName(configPath);
  struct stat st {};
  // lstat, so a link in the folder's place also counts as nothing saved; success is returned
  // before the lock is ever taken.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};  // nothing was ever saved there
  // The names come from configPath, so a configuration "work.json" matches ".work.json-N" and its
  // commands file, while ".config.json-N" beside it stays.
  const std::string names[] = {base::baseName(configPath), base::baseName(commandsPath(configPath)),
                               base::baseName(credentialsPath(configPath))};
  return lockConfig(configPath, [&] {
    return jsonfile::RemoveStaleTemporaries(dir, [&](std::string_view target) {
      return std::find(std::begin(names), std::end(names), target) != std::end(names);
    });
  });
}

std::vector<std::string> removeOrphanScreenshots(const std::string& stateDir, const sharingState& st,
                                                 std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  const std::string dir = base::joinPath({stateDir, std::string(feedbackDir)});
  // closedir is the deleter, so the listing is closed on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return removed;
  // The views point into st's strings, which outlive this call.
  std::set<std::string_view> named;
  for (const auto& f : st.FeedbackItems)
    if (!f.Screenshot.empty()) named.insert(f.Screenshot);
  // fstatat and unlinkat work relative to the opened folder, so every name is looked up in the
  // same folder that was listed.
  const int fd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // "." and "..", temporaries and the screenshots of items all stop here.
    if (!screenshotName(name) || named.contains(name)) continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW together with S_ISREG leaves a link or folder of a screenshot's name
    // untouched.
    if (::fstatat(fd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    // Only an age strictly above the limit goes: 30 seconds or exactly one minute stays, 61
    // seconds is removed.
    if (now - changed <= orphanScreenshotAge) continue;
    // A failed unlink is left out of the list, and the next run tries that file again.
    if (::unlinkat(fd, e->d_name, 0) == 0) removed.emplace_back(name);
  }
  // readdir gives no order; sorting keeps the log and the tests stable.
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace connector
