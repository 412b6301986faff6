/*
 * Builds the shell command lines that messages show to the person. shellQuote keeps each word
 * whole, and pathFlags adds a flag only for a path that isn't the default. zantrobelCommand uses
 * the bare name when a PATH search with lookPath reaches the running executable, compared with
 * sameFile by device and inode; otherwise it uses that executable's quoted path. republish joins
 * these into a publish line, and runNote wraps it in instructions.
 */
#include "connector/core/cmdline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "connector/core/config.hpp"
#include "internal/base/path.hpp"

namespace connector {

std::string shellQuote(std::string_view text) {
  // Spaces and single quotes stay literal inside double quotes, so "it's" gives "\"it's\"". Any of
  // the five listed characters sends the whole text to single quotes, where nothing expands.
  if (text.find_first_of("\"\\$`!") == std::string_view::npos) return "\"" + std::string(text) + "\"";
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote, then reopens: say "hi" it's becomes 'say "hi"
      // it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string pathFlags(const paths& p) {
  std::string out;
  // Both sides are cleaned lexically, so a path like "dir/../config.json" or a state folder with a
  // trailing slash still matches the default and adds no flag.
  if (base::cleanPath(p.config) != base::cleanPath(defaultConfigPath())) out += " --config " + shellQuote(p.config);
  if (base::cleanPath(p.state) != base::cleanPath(defaultStateDir())) out += " --state " + shellQuote(p.state);
  return out;
}

// Empty entries and relative folders are passed over: they would name whatever the current
// folder holds.
std::string lookPath(std::string_view name, std::string_view searchPath) {
  while (true) {
    // Without a colon, substr(0, npos) takes the rest, so the last entry is still checked before
    // the loop returns. An empty search path yields "" at once.
    const auto colon = searchPath.find(':');
    const std::string_view dir = searchPath.substr(0, colon);
    if (dir.starts_with("/")) {
      const std::string candidate = base::joinPath({dir, name});
      struct stat st;
      // stat follows symbolic links, so a link to an executable regular file is returned under the
      // link's own path. Any one of the three execute bits counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    searchPath.remove_prefix(colon + 1);
  }
}

namespace {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string runningExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A failed readlink gives "", which zantrobelCommandFor turns into the bare name.
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string zantrobelCommandFor(const std::string& exe, std::string_view searchPath) {
  if (exe.empty()) return "zantrobel";
  const std::string found = lookPath("zantrobel", searchPath);
  if (!found.empty() && sameFile(found, exe)) return "zantrobel";
  return shellQuote(exe);
}

std::string zantrobelCommand() {
  const char* path = std::getenv("PATH");
  return zantrobelCommandFor(runningExecutable(), path == nullptr ? "" : path);
}

std::string republish(const paths& p, std::string_view slug) {
  return zantrobelCommand() + " publish" + pathFlags(p) + " --slug " + std::string(slug);
}

std::string runNote(const paths& p, std::string_view slug) {
  return "To have the connector start the app and keep it running, the person, or an agent through its shell where "
         "the person approves the command, runs this in a terminal, with the app's folder for <folder> and the "
         "command that starts it for <command>: " +
         republish(p, slug) + " --dir '<folder>' --run '<command>'";
}

}  // namespace connector
