#pragma once
// Policy backups: before every change the policy as read is saved under the state directory,
// first as a pending file, then kept once the outcome shows the live policy may differ from it.
// Kept backups are never deleted; the newest is what `setup-sharing --rollback` restores.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace connector {

// "policy-backups" in the state directory.
std::string backupDir(const std::string& stateDir);

// The name of a backup saved at t: "20261214T153012.042Z.hujson" (UTC, milliseconds).
std::string backupName(const base::Time& t);

// Writes body durably as a new pending backup (0600, in a 0700 folder) and returns its path.
// A name that is taken, pending or kept, by another run moves the time on by a millisecond,
// so two runs at once never share a file.
base::Result<std::string> saveBackup(const std::string& stateDir, std::string_view body, const base::Time& now);

// Turns a pending backup into a kept one without ever replacing a file, and returns the kept
// path. When that fails the file stays pending: warn is told why and that --rollback won't use
// it, and the pending path is returned.
std::string keepBackup(const std::string& pending, const std::function<void(std::string_view)>& warn);

// Removes a pending backup; a file already gone is fine.
void removePending(const std::string& pending);

struct backupFile {
  std::string path;
  std::string text;
};
// The newest kept backup by name; "no policy backup yet; ..." when there is none.
base::Result<backupFile> latestBackup(const std::string& stateDir);

}  // namespace connector
