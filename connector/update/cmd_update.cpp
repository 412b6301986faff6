/*
 * Runs the update command. on removes the updates-off marker in the state folder, off writes it,
 * and now reads a canary index and its .sig file and hands both to the daemon, printing the
 * message it answers with. A release build, one whose version parses as semver, adds to the on and
 * off messages what the automatic updates do. Flags are parsed after the subcommand word, and only
 * now takes --index.
 */
#include "connector/update/cmd_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "connector/core/cli.hpp"
#include "connector/core/control.hpp"
#include "connector/core/version.hpp"
#include "connector/update/release.hpp"
#include "internal/base/flagset.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// At most one byte more than the daemon takes, so that it still answers "the index is over
// 4 KB" while a mistaken file (the archive itself) costs nothing.
base::Result<std::string> readHead(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open", path, errno));
  // The buffer holds maxIndexBytes+1 bytes and the loop stops when it is full or at end of file. A
  // large archive passed by mistake therefore reads only that much, and the daemon still sees it
  // as over the limit.
  std::string out(maxIndexBytes + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    // An interrupted read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

base::Status cmdUpdate(const Args& args) {
  if (args.empty()) return base::fail("usage: zantrobel update off|on|now --index <file>");
  const std::string& sub = args[0];
  // A flag before any subcommand goes to groupFlags; when that returns success the usage error
  // still follows, since no subcommand was named.
  if (sub.starts_with("-")) {
    if (auto s = groupFlags("update", args); !s) return s;
    return base::fail("usage: zantrobel update off|on|now --index <file>");
  }
  if (sub != "on" && sub != "off" && sub != "now")
    return base::fail(fmt::format("unknown update command {}; use off, on or now", base::quote(sub)));
  auto f = newFlags("update");
  std::string* index = nullptr;
  // --index is defined only for now, so index stays null for on and off and is dereferenced only
  // in the now branch.
  if (sub == "now") index = f.fs->addString("index", "", "a release's canary index, signed in <file>.sig");
  Args rest(args.begin() + 1, args.end());
  if (auto words = parseArgs(*f.fs, rest, 0); !words) return base::fail(words.error());
  const paths p = f.values();
  const bool release = semver(version()).ok;
  const std::string marker = base::joinPath({p.state, "updates-off"});

  if (sub == "on") {
    if (auto s = jsonfile::Remove(marker); !s) return s;
    std::string text = "Updates are on.";
    if (release)
      text += " The connector installs a new release on its own two days after it first sees it, at a quiet moment in "
              "the night, and a security fix sooner. A release that's overdue goes in within the hour, busy or not.";
    put(text + "\n");
    return {};
  }
  if (sub == "off") {
    // The state folder is made first, so off works even before anything else has created it.
    if (auto s = jsonfile::MkdirPrivate(p.state); !s) return s;
    // The marker's presence is the setting; its text only tells a reader of the file how to undo
    // it.
    if (auto s = jsonfile::WriteAtomic(marker, updatesOffText); !s) return s;
    std::string text = "Updates are off: `zantrobel update on` turns them back on.";
    if (release)
      text += " The connector still checks for them daily, and says when its release has a security problem.";
    put(text + "\n");
    return {};
  }

  if (index->empty()) return base::fail("usage: zantrobel update now --index <file>");
  auto indexBytes = readHead(*index);
  if (!indexBytes) return base::fail(indexBytes.error());
  auto sigBytes = readHead(*index + ".sig");
  if (!sigBytes) return base::fail(sigBytes.error());
  updateNowRequest req;
  req.Index = std::move(*indexBytes);
  req.Sig = std::move(*sigBytes);
  // The daemon downloads and installs while this call waits, so the wait is updateNowWait rather
  // than a short control timeout.
  auto r = callDaemonWith(p.state, std::chrono::duration_cast<std::chrono::milliseconds>(updateNowWait), req);
  if (r.err) {
    // A daemon that isn't running gets the hint of how to start it, while the wrapped error stays
    // recognisable as errDaemonDown.
    if (base::is(*r.err, errDaemonDown()))
      return base::fail(base::Error::wrapping(fmt::format("{}. {}", r.err->message(), startFix(p)), *r.err));
    return base::fail(*r.err);
  }
  put(r.reply->Message + "\n");
  return {};
}

}  // namespace connector
