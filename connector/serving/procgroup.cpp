#include "connector/serving/procgroup.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>

#include "connector/core/spawn.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

constexpr auto kPollEvery = 20ms;
constexpr int kMaxGenerations = 32;

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether some process of the group is more than a zombie. A finished process whose parent
// hasn't collected it yet still counts for kill(), and where nobody collects orphans (a
// container whose first process doesn't) it would keep a group "alive" for good; it can't hold
// a port or write anything, so it doesn't count here. When /proc can't be read, assume alive.
bool liveMember(int pgid) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return true;
  bool live = false;
  while (dirent* e = ::readdir(d)) {
    auto pid = parseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    auto f = statFields(static_cast<int>(*pid));
    if (!f) continue;  // gone meanwhile
    // Behind the name: state, parent, group.
    if ((*f)[2] != std::to_string(pgid)) continue;
    if ((*f)[0] != "Z" && (*f)[0] != "X") {
      live = true;
      break;
    }
  }
  ::closedir(d);
  return live;
}

}  // namespace

bool groupAlive(int pgid) {
  if (pgid <= 1) return false;  // no group of ours; never asked of the system
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  return liveMember(pgid);
}

void endGroup(int pgid, std::chrono::milliseconds grace, const base::Event& exited) {
  if (pgid <= 1) return;
  signalGroup(pgid, SIGTERM);
  auto timer = base::Clock::now() + grace;
  bool killed = false;
  for (;;) {
    if (exited.isSet() && !groupAlive(pgid)) return;
    auto now = base::Clock::now();
    if (now >= timer) {
      if (killed) return;  // what is left is given up
      signalGroup(pgid, SIGKILL);
      killed = true;
      timer = base::Clock::now() + grace;
      exited.wait();  // our own child can't outlive SIGKILL for long
      continue;
    }
    auto step = std::min<base::Clock::duration>(kPollEvery, timer - now);
    if (exited.isSet())
      std::this_thread::sleep_for(step);
    else
      exited.waitFor(step);
  }
}

void endStrayGroup(int pgid, std::chrono::milliseconds grace) {
  if (pgid <= 1) return;
  for (int sig : {SIGTERM, SIGKILL}) {
    signalGroup(pgid, sig);
    auto until = base::Clock::now() + grace;
    while (groupAlive(pgid)) {
      auto now = base::Clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(std::min<base::Clock::duration>(kPollEvery, until - now));
    }
    if (!groupAlive(pgid)) return;
  }
}

int processGroup(int pid) {
  if (pid <= 0) return -1;
  pid_t g = ::getpgid(pid);
  return g < 0 ? -1 : static_cast<int>(g);
}

base::Result<std::vector<std::string>> statFields(int pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  if (pid <= 0) return base::fail(fmt::format("can't read /proc/{}/stat", pid));
  auto text = jsonfile::ReadFile(path);
  if (!text) return base::fail(text.error());
  // The command name sits in parentheses and may hold blanks and parentheses itself.
  auto close = text->rfind(')');
  if (close == std::string::npos) return base::fail(fmt::format("can't read /proc/{}/stat", pid));
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t\n");
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20) return base::fail(fmt::format("can't read /proc/{}/stat", pid));
  return fields;
}

int parentPID(int pid) {
  auto f = statFields(pid);
  if (!f) return -1;
  auto v = parseInt((*f)[1]);
  return v ? static_cast<int>(*v) : -1;
}

base::Result<std::int64_t> processStart(int pid) {
  auto f = statFields(pid);
  if (!f) return base::fail(f.error());
  auto v = parseInt((*f)[19]);
  if (!v) return base::fail(fmt::format("can't read the start time in /proc/{}/stat", pid));
  return *v;
}

bool descends(int pid, int leader) {
  if (leader <= 1) return false;
  int p = pid;
  for (int i = 0; i < kMaxGenerations; ++i) {
    p = parentPID(p);
    if (p <= 1) return false;
    if (p == leader) return true;
  }
  return false;
}

bool inCopy(int pid, int leader) {
  // Without a real leader, a process whose group can't be read (-1) must not match it.
  if (leader <= 1) return false;
  return processGroup(pid) == leader || descends(pid, leader);
}

std::string encodeGroupRecord(const groupRecord& r) {
  return fmt::format(R"({{"pgid":{},"start":{}}})", r.pgid, r.start);
}

base::Result<groupRecord> parseGroupRecord(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail(base::jsonTypeError(*j, "", "groupRecord"));
  groupRecord r;
  auto s = base::decodeObject(
      *j, "groupRecord", "",
      {{"pgid", [&](const base::Json& v, const std::string& w) { return base::decodeInt(v, w, r.pgid); }},
       {"start", [&](const base::Json& v, const std::string& w) { return base::decodeInt(v, w, r.start); }}});
  if (!s) return base::fail(s.error());
  return r;
}

base::Status writeGroupRecord(const std::string& path, int pid) {
  if (pid <= 1) return base::fail(fmt::format("pid {} leads no process group of ours", pid));
  auto start = processStart(pid);
  if (!start) return base::fail(start.error());
  const std::string text = encodeGroupRecord({pid, *start});

  // Written beside the record and renamed over it: a reader (the next daemon, `status`) sees
  // the old record or the new one, never a part of one.
  return jsonfile::WriteAtomic(path, text);
}

bool leads(const groupRecord& r) {
  if (r.pgid <= 1 || r.pgid > INT32_MAX) return false;
  const int pid = static_cast<int>(r.pgid);
  auto start = processStart(pid);
  return start && *start == r.start && processGroup(pid) == pid;
}

int strayGroup(const std::string& logDir, const std::string& slug) {
  auto text = jsonfile::ReadFile(base::joinPath({logDir, slug + ".pid"}));
  if (!text) return 0;
  auto r = parseGroupRecord(*text);
  if (!r || r->pgid <= 1 || r->pgid > INT32_MAX) return 0;
  return leads(*r) ? static_cast<int>(r->pgid) : 0;
}

void endOrphans(const std::string& logDir, std::chrono::milliseconds grace) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(logDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.ends_with(".pid")) names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  base::TaskGroup ending("orphans");
  for (const auto& name : names) {
    const std::string slug = name.substr(0, name.size() - 4);
    const std::string path = base::joinPath({logDir, name});
    auto text = jsonfile::ReadFile(path);
    base::Result<groupRecord> r = text ? parseGroupRecord(*text) : base::Result<groupRecord>(base::fail(text.error()));
    // Beyond the range of pids a number names no group, and cut down to an int it might read 1.
    if (!r || r->pgid <= 1 || r->pgid > INT32_MAX) {
      base::logf("[{}] ignoring {}, which doesn't name a process group", slug, path);
    } else if (leads(*r)) {
      const int pgid = static_cast<int>(r->pgid);
      base::logf("[{}] ending process group {}, which a connector that didn't stop cleanly left running", slug, pgid);
      if (!ending.start("ending a stray group", [pgid, grace] { endStrayGroup(pgid, grace); }))
        endStrayGroup(pgid, grace);  // no thread to end it beside the others: here, then
    }
    (void)jsonfile::Remove(path);  // a record left behind is checked again at the next start, before anything is ended
  }
  ending.wait();
}

}  // namespace connector
