#pragma once
// Process groups of app commands and login shells: ending a group (SIGTERM, then SIGKILL),
// telling whether one still has a process, the few fields of the process table we read, whether
// a process belongs to the connector's copy of an app, and the group record a daemon leaves on
// disk for every run so that its successor can end what a crash left behind.
//
// No function here ever signals a group of 1 or below: kill(-1) would reach every process we
// may signal, kill(0) our own group.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace connector {

// Ends the group of a run whose own waiter sets `exited` once the leader has been reaped:
// SIGTERM, then SIGKILL after grace; after SIGKILL the leader is waited for, then what is left
// of the group gets one more grace before it is given up.
void endGroup(int pgid, std::chrono::milliseconds grace, const base::Event& exited);

// Ends a group that nobody waits for (an orphan, a login shell): SIGTERM, up to grace for it to
// go, then SIGKILL and up to grace once more.
void endStrayGroup(int pgid, std::chrono::milliseconds grace);

// Whether any process of the group remains (one we may not signal counts as remaining).
bool groupAlive(int pgid);

// The process group of pid; -1 for a pid of 0 or less or when the system can't tell.
int processGroup(int pid);

// The fields of /proc/<pid>/stat behind the command name: the state first (field 3 of the line).
base::Result<std::vector<std::string>> statFields(int pid);
// When the process started, in clock ticks after boot (field 22 of the stat line).
base::Result<std::int64_t> processStart(int pid);
// The parent's pid, or -1.
int parentPID(int pid);

// Whether pid belongs to the copy of an app whose group `leader` leads: in that group, or a
// descendant of the leader within 32 generations.
bool inCopy(int pid, int leader);
bool descends(int pid, int leader);

// The content of a group record file: {"pgid":N,"start":N}, without a line break.
struct groupRecord {
  std::int64_t pgid = 0;
  std::int64_t start = 0;
};
std::string encodeGroupRecord(const groupRecord& r);
base::Result<groupRecord> parseGroupRecord(std::string_view text);

// Records the group that pid leads, replacing the file atomically (mode 0600).
base::Status writeGroupRecord(const std::string& path, int pid);

// Whether the recorded process still runs with the recorded start time and still leads its own
// group.
bool leads(const groupRecord& r);

// The group recorded for the slug in logDir when that group still runs under the same leader,
// else 0.
int strayGroup(const std::string& logDir, const std::string& slug);

// Ends the groups that an earlier daemon recorded in logDir and left running, in parallel, and
// deletes every record file. Returns when all are ended.
void endOrphans(const std::string& logDir, std::chrono::milliseconds grace);

}  // namespace connector
