/*
 * Holds the checks on an app's command and port. resolveRun and expandHome settle the command and
 * its folder. commandWord picks a first word that lookUpCommand hands to a shell as an argument,
 * under the login environment. emptyFlagCheck scans the split words. The port checks combine
 * portProbe's listener table with the daemon's status reply, read through processOf, and heldBy
 * decides which listener blocks the copy. waitListening polls until the app listens or its command
 * ends, and stillStarting then rewrites failed "port-listening" findings. The probes and the
 * status source are injected, so each check can run on given data.
 */
#include "connector/serving/runcheck.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "connector/core/spawn.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"

namespace connector {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view blanks = " \t\n\r\v\f";

// The words of a command as split at runs of white space.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Each pass skips the blanks before a word and cuts at the next blank, so "  a  b " gives "a"
  // and "b", and an all-blank string gives no words.
  while ((i = s.find_first_not_of(blanks, i)) != std::string_view::npos) {
    size_t end = s.find_first_of(blanks, i);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string envOr(const char* name, std::string_view fallback = "") {
  const char* v = ::getenv(name);
  // A variable that is set but empty counts as unset and yields the fallback too.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string homeFolder() { return envOr("HOME"); }

// Lower case by Unicode simple case mapping; bytes that begin no rune stay as they are.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    // utf8proc_iterate returns a non-positive length on an invalid or truncated sequence; that one
    // byte is copied as it is and the scan moves on by one.
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The lowered rune is encoded again, and its byte length m can differ from the input length n.
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(r), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// Whether the relative path from base to target stays inside base: the two cleaned paths are
// equal, or target continues base by whole elements.
bool within(std::string_view base, std::string_view target) {
  const std::string b = base::cleanPath(base), t = base::cleanPath(target);
  if (t == b) return true;
  // An absolute path and a relative one never contain each other.
  if (b.starts_with('/') != t.starts_with('/')) return false;
  // With base ".", every relative target stays inside except ".." and paths starting with "../".
  if (b == ".") return t != ".." && !t.starts_with("../");
  if (b == "/") return true;
  // The added slash makes the match stop at whole elements: base "/a/b" contains "/a/b/c" but not
  // "/a/bc".
  return t.starts_with(b + "/");
}

std::string resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  // When realpath fails, as it does for a path that doesn't exist, the path is used unresolved.
  if (r == nullptr) return path;
  std::string out(r);
  ::free(r);
  return out;
}

base::Result<std::string> absolute(const std::string& path) {
  if (path.starts_with('/')) return base::cleanPath(path);
  std::string wd(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 4096 until
  // the path fits; any other errno is returned as an error.
  while (::getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) return base::fail(base::sysError("getwd", "", errno));
    wd.resize(wd.size() * 2);
  }
  // Trims the buffer at the terminating NUL that getcwd wrote.
  wd.resize(wd.find('\0'));
  return base::joinPath({wd, path});
}

// The file a shell of that kind reads for interactive terminals, where PATH additions such as
// nvm's usually live; empty for other shells.
std::string rcFile(const std::string& shell) {
  const std::string name = base::baseName(shell);
  if (name == "zsh") return "~/.zshrc";
  if (name == "bash") return "~/.bashrc";
  return "";
}

// Gives every Check built here the app's slug and "agent" as its last argument.
Check finding(const App& app, std::string id, checkStatus status, std::string message, std::string fix) {
  return Check(std::move(id), app.Slug, status, std::move(message), std::move(fix), "agent");
}

// The process status the daemon reports for one app, as far as these checks read it.
struct processView {
  bool running = false;
  int pid = 0;
  int restarts = 0;
  base::Time startedAt;
  std::string lastExit;
  base::Time lastExitAt;
};

// A member that is missing, not a string or not parseable as RFC 3339 gives a default Time.
base::Time timeMember(const base::Json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return {};
  auto t = base::parseRFC3339(it->get<std::string>());
  return t ? *t : base::Time{};
}

// Each field is read only when it is present with the expected JSON type. Otherwise its default
// stays (running false, pid 0), as it does for every field when the reply has no Processes map or
// no object for the slug.
processView processOf(const controlReply& reply, const std::string& slug) {
  processView p;
  if (!reply.Processes) return p;
  auto it = reply.Processes->find(slug);
  if (it == reply.Processes->end() || !it->second.is_object()) return p;
  const base::Json& v = it->second;
  if (auto m = v.find("running"); m != v.end() && m->is_boolean()) p.running = m->get<bool>();
  if (auto m = v.find("pid"); m != v.end() && m->is_number_integer()) p.pid = m->get<int>();
  if (auto m = v.find("restarts"); m != v.end() && m->is_number_integer()) p.restarts = m->get<int>();
  if (auto m = v.find("lastExit"); m != v.end() && m->is_string()) p.lastExit = m->get<std::string>();
  p.startedAt = timeMember(v, "startedAt");
  p.lastExitAt = timeMember(v, "lastExitAt");
  return p;
}

// Names are clipped to 40 characters to keep the finding short.
std::string processName(const listener& l) { return l.name.empty() ? "a process" : base::clip(l.name, 40); }

// Who holds a listener, as the port findings name it.
std::string holder(const listener& l) {
  // A pid of 0 is reported as another user's process; portHeldCheck and besideCopyCheck use the
  // same test to word their fix.
  if (l.pid == 0) return "another user's process";
  return fmt::format("{} (pid {})", processName(l), l.pid);
}

const RE2& emptyPort() {
  static const RE2 re(R"(^(?:-[-\w]*=)?((?:\d{1,3}(?:\.\d{1,3}){3}|localhost|\[[0-9A-Fa-f:]*\]):)$)");
  return re;
}

// Flags whose value is the port or address, checked by emptyFlagCheck.
constexpr std::array<std::string_view, 5> valueFlags = {"--port", "--host", "-p", "-H", "--bind"};

// The runtimes whose own name is no project tool, so that sentence of the fix is left out.
constexpr std::array<std::string_view, 5> runtimes = {"node", "npm", "npx", "python", "python3"};

template <class List>
bool contains(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

base::Result<resolvedRun> resolveRun(const App& existing, const std::optional<std::string>& run,
                                     const std::optional<std::string>& dir) {
  // A given --run is trimmed, so one of only blanks becomes empty and removes the command; without
  // --run the stored command stays.
  const std::string command = run ? std::string(base::trimSpace(*run)) : existing.Run;
  if (command.empty()) {
    if (dir && !dir->empty())
      return base::fail("--dir is where the app's command runs, and it has none: give one with --run");
    return resolvedRun{};
  }
  std::string folder;
  // Without --dir, a stored folder is returned as it is, with no directory test. With neither,
  // folder stays empty and is joined onto the working directory below.
  if (dir) {
    folder = expandHome(*dir);
  } else if (!existing.Dir.empty()) {
    return resolvedRun{command, existing.Dir};
  }
  auto abs = absolute(folder);
  if (!abs) return base::fail(abs.error());
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes.
  if (::stat(abs->c_str(), &st) != 0) return base::fail(base::sysError("stat", *abs, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} isn't a directory", *abs));
  return resolvedRun{command, *abs};
}

std::string expandHome(const std::string& path) {
  const std::string home = homeFolder();
  // With no HOME set, even "~" is left untouched.
  if (home.empty()) return path;
  if (path == "~") return home;
  // Only the "~/" prefix is replaced: "~/x" becomes HOME joined with "x", while "~user/x" falls
  // through unchanged.
  if (path.starts_with("~/")) return base::joinPath({home, std::string_view(path).substr(2)});
  return path;
}

bool inFolder(const std::string& dir, const std::string& folder) {
  // Both sides are lowered after resolving, and folder is tried both as given and resolved, so a
  // folder reached through a link matches either way. A path realpath can't resolve is compared as
  // written.
  const std::string target = lower(resolved(dir));
  for (const std::string& f : {folder, resolved(folder)}) {
    if (within(lower(f), target)) return true;
  }
  return false;
}

std::string commandWord(std::string_view run) {
  const auto w = words(run);
  if (w.empty()) return "";
  // A separator or grouping character anywhere rejects the whole command, not just its first word:
  // "cd x && node y" gives empty.
  if (run.find_first_of(";&|()`\n\r") != std::string_view::npos) return "";
  // Example: "PORT=3000 node app.js" starts with an assignment, so its first word isn't looked up.
  if (w[0].find_first_of("=$\"'\\~*?[{") != std::string::npos) return "";
  return w[0];
}

lookup lookUpCommand(const std::string& word, const std::string& dir, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit) {
  spawnOptions opts;
  // The script is fixed; the word is its first positional parameter, and "--" keeps a word that
  // begins with a dash from being read as an option of `command`.
  opts.argv = {"/bin/sh", "-c", R"(command -v -- "$1")", "sh", word};
  opts.dir = dir;
  opts.env = env;
  // The background context cancels nothing, so only limit bounds the run.
  auto r = runProgram(base::Context::background(), opts, limit);
  // A failed start or a kill at the limit gives unknown; otherwise a successful exit means found
  // and any other exit means missing.
  if (!r || r->killed) return lookup::unknown;
  return r->ok() ? lookup::found : lookup::missing;
}

// Uses the default lookup: the real login environment, the login shell and a 5 second limit.
std::optional<Check> commandFoundCheck(const App& app) { return commandFoundCheck(app, commandLookup{}); }

std::optional<Check> commandFoundCheck(const App& app, const commandLookup& how) {
  const std::string word = commandWord(app.Run);
  if (word.empty()) return std::nullopt;
  const std::string shell = how.shell.empty() ? loginShell() : how.shell;
  // The login environment is built from these few entries and a minimal system PATH. Only what the
  // login shell adds to PATH counts, not the PATH of the process running this check.
  const std::vector<std::string> start = {
      "HOME=" + homeFolder(),
      "USER=" + envOr("USER"),
      "LOGNAME=" + envOr("LOGNAME"),
      "SHELL=" + shell,
      "TMPDIR=" + envOr("TMPDIR", "/tmp"),
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
  };
  auto env = how.env(start);
  // When the environment can't be read, no finding is given rather than one based on the minimal
  // PATH.
  if (!env) return std::nullopt;
  // Only a definite missing result goes on; found and unknown both give no finding.
  if (lookUpCommand(word, app.Dir, *env, how.limit) != lookup::missing) return std::nullopt;

  // The shell runs a word with a slash as a path rather than searching PATH, so the message names
  // the file: "venv/bin/python" in /srv/app becomes /srv/app/venv/bin/python.
  if (word.find('/') != std::string::npos) {
    const std::string path = word.starts_with('/') ? word : base::joinPath({app.Dir, word});
    return finding(
        app, "command-not-found", checkStatus::warn,
        fmt::format("there's no executable at {}, so the app's command may not start", path),
        fmt::format("Check the path (a relative one starts from {}) and that what it names exists, such as a "
                    "virtual environment, then publish again with the corrected --run.",
                    app.Dir));
  }
  // When the shell has an rc file, it is named both in the message's aside and in the fix; for
  // other shells the wording stays general.
  const std::string rc = rcFile(shell);
  const std::string aside = rc.empty() ? "" : " (not what " + rc + " sets up)";
  const std::string place = rc.empty() ? "that only a terminal's shell sets up" : "set only in " + rc;
  std::string fix = fmt::format(
      "If a terminal finds {} through PATH {} (nvm, pyenv), put its directory first on PATH in the command: --run "
      "'PATH=<dir>:$PATH <command>', with <dir> from command -v {}. ",
      word, place, word);
  // For a runtime such as node, the project-tool advice is left out.
  if (!contains(runtimes, word)) {
    fix += fmt::format(
        "If it is a project's own tool, run it as .venv/bin/{} or uv run {} (Python), or through npx or an npm script "
        "(Node). ",
        word, word);
  }
  fix += "Then publish again with the corrected --run.";
  return finding(app, "command-not-found", checkStatus::warn,
                 fmt::format("{} isn't found in {} with the PATH the connector runs the command with, the one your "
                             "login shell sets{}, so the app's command may not start",
                             word, app.Dir, aside),
                 std::move(fix));
}

std::optional<Check> emptyFlagCheck(const App& app) {
  const auto w = words(app.Run);
  // Example: "--port=" gives the name "--port" with empty set. "-p" as the last word, or followed
  // by "-v", also counts, while "-p 3000" doesn't.
  for (size_t i = 0; i < w.size(); ++i) {
    std::string name = w[i];
    const bool empty = name.ends_with('=');
    if (empty) name.pop_back();
    std::string address;
    bool report = false;
    // The regex is matched against the word as written, before any '=' was removed, and a match
    // names the address in place of the flag.
    if (RE2::FullMatch(w[i], emptyPort(), &address)) {
      name = "the address " + address;
      report = true;
    } else if (contains(valueFlags, name)) {
      report = empty || i + 1 == w.size() || w[i + 1].starts_with('-');
    }
    if (!report) continue;
    // Only the first flag without a value is reported.
    return finding(app, "flag-value", checkStatus::warn,
                   fmt::format("in the command `{}`, {} has no value, which is what a $PORT in double quotes leaves "
                               "when the shell that ran publish has none",
                               app.Run, name),
                   fmt::format("Publish again with the command in single quotes, so the connector's shell fills in "
                               "$PORT when it starts the app: zantrobel publish --slug {} --run '<command>'",
                               app.Slug));
  }
  return std::nullopt;
}

// Uses the real probes, asks the daemon over its socket, and waits at most 15 seconds, polling
// every 250 ms.
void waitListening(const paths& p, const std::vector<listener>& before, const base::Time& began, const App& app) {
  waitListening(p, before, began, app, listenWait{});
}

void waitListening(const paths& p, const std::vector<listener>& before, const base::Time& began, const App& app,
                   const listenWait& how) {
  // A listener counts as new when its host isn't "*" or when it wasn't in before, so only a
  // wildcard listener that was there already is passed over.
  auto isNew = [&](const listener& l) {
    return host(l) != "*" || std::find(before.begin(), before.end(), l) == before.end();
  };
  const auto deadline = base::Clock::now() + how.limit;
  while (base::Clock::now() < deadline) {
    auto now = how.ports.listeners(app.Port);
    if (how.ports.accepts("127.0.0.1", app.Port)) {
      if (!now || now->empty() || std::any_of(now->begin(), now->end(), isNew)) return;
    }
    std::optional<controlReply> st;
    if (how.status) {
      st = how.status();
    } else if (auto r = callDaemonWith(p.state, 10s, statusRequest{}); r.reply && !r.err) {
      st = std::move(r.reply);
    }
    // An exit recorded after began ends the wait early, since the command has ended.
    if (st && processOf(*st, app.Slug).lastExitAt > began) return;
    // The deadline is checked only between rounds, so the wait can outlast limit by one round,
    // including any daemon call.
    std::this_thread::sleep_for(how.every);
  }
}

heldResult heldBy(const std::vector<listener>& all, const std::function<bool(int pid)>& ours) {
  bool loopbackTaken = false, copyHoldsLoopback = false;
  for (const auto& l : all) {
    if (host(l) != "127.0.0.1") continue;
    loopbackTaken = true;
    if (ours(l.pid)) copyHoldsLoopback = true;
  }
  std::optional<listener> beside;
  for (const auto& l : all) {
    // The copy's own listeners and those that airPlay() picks out never block.
    if (ours(l.pid) || airPlay(l)) continue;
    const std::string h = host(l);
    if (h == "127.0.0.1") return {l, false};
    if (h == "::1" && !copyHoldsLoopback) return {l, false};
    if (h == "*" && !loopbackTaken) return {l, false};
    if (h == "::1" && !beside) beside = l;
  }
  if (beside) return {beside, true};
  return {};
}

std::optional<Check> portHeldCheck(const std::optional<controlReply>& status, const App& app) {
  return portHeldCheck(status, app, portProbe{});
}

std::optional<Check> portHeldCheck(const std::optional<controlReply>& status, const App& app, const portProbe& probe) {
  int group = 0;
  if (status) {
    const processView pv = processOf(*status, app.Slug);
    // group is the pid the daemon reports as running for the app. It stays 0 with no status, no
    // process entry or a stopped process, and inCopy compares against it.
    if (pv.running) group = pv.pid;
  }
  auto ours = [&](int pid) {
    // A pid of 0 or below is never ours, so a listener reported with pid 0 always counts as
    // someone else's.
    if (pid <= 0) return false;
    // A process whose group can't be read has ended, and whatever it was it no longer holds the port.
    if (probe.processGroup(pid) == -1) return true;
    return probe.inCopy(pid, group);
  };
  std::vector<listener> all;
  if (auto ls = probe.listeners(app.Port)) all = std::move(*ls);
  // where starts as the loopback address at the port and becomes the holder's own address when one
  // is found.
  std::string where = fmt::format("127.0.0.1:{}", app.Port);

  const heldResult held = heldBy(all, ours);
  if (held.by && held.beside) return besideCopyCheck(*held.by, app);
  std::string what;
  bool othersUser = false;
  if (held.by) {
    what = holder(*held.by);
    where = held.by->addr;
    othersUser = held.by->pid == 0;
  } else if (all.empty() && group == 0 && probe.accepts("127.0.0.1", app.Port)) {
    what = "something else";
  } else {
    return std::nullopt;
  }

  const std::string other = app.Shareable
                                ? "ask the person to give this app a port of its own, in a terminal, since an agent "
                                  "can't move a shareable app"
                                : "give this app a port of its own";
  const std::string move = fmt::format("{}: zantrobel publish --slug {} --port <n>", other, app.Slug);
  // A pid-0 holder gets only the advice to move the app, since this user can't stop it.
  const std::string fix =
      othersUser ? "It isn't this user's to stop, so " + move
                 : "If it's a copy you started, stop it by that pid (never pkill by name); if it's the person's own "
                   "copy, ask them to stop it (Ctrl-C in its terminal); if it's another program, " +
                       move;
  // With a status reply the daemon starts the copy itself once the port is free; without one, the
  // fix says the copy starts once the connector runs.
  return finding(app, "port-in-use", checkStatus::fail,
                 fmt::format("{} already listens on {}, so the connector's copy of {} can't start while it does", what,
                             where, app.Name),
                 status ? fmt::format("{}. Once nothing else holds the port, the connector starts its own within a "
                                      "minute; if it doesn't, zantrobel logs {} shows why.",
                                      fix, app.Slug)
                        : fix + ", so the connector's own can start once the connector runs.");
}

// Both branches warn that the two copies share the data file; only a holder with a known pid gets
// the advice to stop it by pid.
Check besideCopyCheck(const listener& l, const App& app) {
  return finding(
      app, "port-beside-copy", checkStatus::warn,
      fmt::format("{} also listens on {} beside the connector's copy of {}; a browser on this computer reaches it at "
                  "localhost:{}",
                  holder(l), l.addr, app.Name, app.Port),
      l.pid == 0
          ? "It isn't this user's to stop: ask the person who runs it to, since two copies share the data file."
          : "If it's the person's own copy, ask them to stop it (Ctrl-C in its terminal), since two copies share "
            "the data file; if it's a copy you started, stop it by that pid (never pkill by name).");
}

std::optional<Check> portChoiceCheck(const App& app) { return portChoiceCheck(app, portProbe{}); }

std::optional<Check> portChoiceCheck(const App& app, const portProbe& probe) {
  std::vector<listener> all;
  if (auto ls = probe.listeners(app.Port)) all = std::move(*ls);
  // Only the listeners that appListeners sorts into others are considered, grouped with the
  // probe's processGroup.
  const auto others = appListeners(all, probe.processGroup).others;
  std::string what;
  auto everywhere =
      std::find_if(others.begin(), others.end(), [](const listener& l) { return host(l) == "*" && !airPlay(l); });
  if (everywhere != others.end()) {
    what = fmt::format("{} (pid {}) listens on {} too", processName(*everywhere), everywhere->pid, everywhere->addr);
  } else if (app.Port == 5000 || app.Port == 7000 || std::any_of(others.begin(), others.end(), airPlay)) {
    what = "macOS's AirPlay Receiver (ControlCenter) listens on every address while it is on";
  } else {
    return std::nullopt;
  }
  return finding(app, "port-choice", checkStatus::warn,
                 fmt::format("on port {}, {}, so an app that binds every address can't start there, and while the app "
                             "is down the phone reaches that program instead",
                             app.Port, what),
                 otherPortFix(app));
}

std::string otherPortFix(const App& app) {
  return fmt::format(
      "Pick another port, such as one from 20000 to 29999 as zantrobel new does, and publish with it: zantrobel "
      "publish --slug {} --port <n>{}.",
      app.Slug, app.Run.empty() ? ", with the app listening there" : "");
}

std::vector<Check> withPortChoice(std::vector<Check> checks, const App& app) {
  return withPortChoice(std::move(checks), app, portProbe{});
}

std::vector<Check> withPortChoice(std::vector<Check> checks, const App& app, const portProbe& probe) {
  for (const auto& c : checks) {
    // When a "port-listening" finding already names that receiver, the list is returned unchanged,
    // so the same cause isn't reported twice.
    if (c.ID == "port-listening" && c.Message.find("AirPlay Receiver") != std::string::npos) return checks;
  }
  if (auto c = portChoiceCheck(app, probe)) checks.push_back(std::move(*c));
  return checks;
}

void stillStarting(std::vector<Check>& checks, const std::optional<controlReply>& status, const base::Time& began,
                   const App& app) {
  if (!status) return;
  const processView pr = processOf(*status, app.Slug);
  for (auto& c : checks) {
    if (c.ID != "port-listening" || c.Status != checkStatus::fail) continue;
    // A recorded exit after began takes precedence: the message gains the exit text and the
    // finding stays a failure.
    if (!pr.lastExit.empty() && pr.lastExitAt > began) {
      c.Message =
          fmt::format("{}: its command ended ({}), and the connector starts it again after a wait that grows each time",
                      c.Message, pr.lastExit);
    } else if (pr.running && pr.restarts == 0 && pr.startedAt >= began) {
      c.Status = checkStatus::warn;
      c.Message = fmt::format("{} is still starting (pid {}): {}", app.Name, pr.pid, c.Message);
      c.Fix = fmt::format("Run `zantrobel check {}` once `zantrobel logs {}` shows it listening.", app.Slug, app.Slug);
    }
  }
}

std::optional<Check> protectedFolderCheck(const App&) { return std::nullopt; }

std::optional<Check> temporaryFolderCheck(const App&) { return std::nullopt; }

}  // namespace connector
