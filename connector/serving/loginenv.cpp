#include "connector/serving/loginenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "connector/core/spawn.hpp"
#include "connector/serving/procgroup.hpp"
#include "internal/base/fdio.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/tailnet/node.hpp"

extern char** environ;

namespace connector {

namespace {

constexpr std::string_view marker = "zantrobel-env\n";

// Names an app must never get from the login shell: the shell's own bookkeeping (an app's PWD is
// the one its supervisor sets), our pointer to ourselves, and the variables the embedded node
// library acts on, which the daemon clears from its own environment too.
constexpr std::array<std::string_view, 5> shellOwn = {"PWD", "OLDPWD", "SHLVL", "_", "ZANTROBEL_EXE"};

bool taken(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, eq);
  return std::find(shellOwn.begin(), shellOwn.end(), name) == shellOwn.end() &&
         std::find(tailnet::libraryEnv.begin(), tailnet::libraryEnv.end(), name) == tailnet::libraryEnv.end();
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string valueOf(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      value = e.substr(name.size() + 1);  // the last one counts, as it does for a child
  return value;
}

// The path of the running executable. After an update replaced the file, the link names the old
// one with " (deleted)"; the path itself now holds the new executable, which answers as well.
base::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::fail(base::sysError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

}  // namespace

void printEnv0() {
  std::string out(marker);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (e != environ) out += '\0';
    out += *e;
  }
  (void)base::writeAll(STDOUT_FILENO, out);  // an output that is gone can't be told
}

bool unreadShell(std::string_view shell) {
  auto name = base::baseName(shell);
  return name == "nu" || name == "xonsh" || name == "elvish";
}

std::string loginShellAmong(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (!c.starts_with('/')) continue;
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return c;
  }
  return "/bin/sh";
}

std::string loginShell() {
  const char* shell = std::getenv("SHELL");
  return loginShellAmong({shell != nullptr ? shell : "", "/bin/zsh", "/bin/sh"});
}

std::string profileName(std::string_view shell) {
  auto name = base::baseName(shell);
  if (name == "csh" || name == "tcsh") return "~/.login";
  if (name == "zsh") return "~/.zprofile";
  if (name == "bash") return "~/.bash_profile";
  if (name == "fish") return "~/.config/fish/config.fish";
  return "~/.profile";
}

base::Result<std::vector<std::string>> loginEnvWith(const base::Context& ctx, const loginEnvRequest& req) {
  const std::string& shell = req.shell;
  if (unreadShell(shell)) return base::fail(shell + ": reading this login shell's environment isn't supported");

  const std::string script = "exec \"$ZANTROBEL_EXE\" __env0";
  spawnOptions opts;
  auto name = base::baseName(shell);
  if (name == "csh" || name == "tcsh") {
    // csh's -c takes no login flag along; it reads the script as commands from its input.
    opts.argv = {shell, "-l"};
    opts.stdinData = script + "\n";
  } else {
    opts.argv = {shell, "-lc", script};
  }
  opts.env = req.env;
  opts.env->push_back("ZANTROBEL_EXE=" + req.exe);

  auto run = runProgram(ctx, opts, req.limit);
  if (!run) return base::fail(base::Error::wrapping(shell + ": " + run.error().message(), run.error()));
  // Whatever the profile left behind in the shell's group (a job it started in the background)
  // must not outlive the reading.
  endStrayGroup(run->pid, std::chrono::milliseconds(500));
  if (run->killed) return base::fail(fmt::format("{} took over {} to start", shell, base::durationString(req.limit)));

  // A profile may greet before the script runs; everything up to the marker is its.
  auto at = run->out.find(marker);
  std::vector<std::string> kept;
  bool hasPath = false;
  if (at != std::string::npos) {
    std::string_view rest = std::string_view(run->out).substr(at + marker.size());
    while (true) {
      auto nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      if (taken(entry)) {
        kept.emplace_back(entry);
        if (entry.starts_with("PATH=") && entry.size() > 5) hasPath = true;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  // What the shell printed counts even when its profile made it fail afterwards.
  if (hasPath) return kept;
  std::string reason = !run->ok()                ? run->describe()
                       : at == std::string::npos ? "it didn't print its environment"
                                                 : "its environment has no PATH";
  return base::fail(shell + ": " + reason);
}

base::Result<std::vector<std::string>> loginEnv(const std::vector<std::string>& env) {
  auto exe = executablePath();
  if (!exe) return base::fail(exe.error());
  return loginEnvWith(base::Context::background(), {.shell = loginShell(), .exe = *exe, .env = env});
}

loginEnvCache::loginEnvCache()
    : loginEnvCache(deps{
          .findEnv = [] { return loginEnv(ownEnvironment()); },
          .ownEnv = ownEnvironment,
          .logLine = base::logLine,
          .now = base::Clock::now,
      }) {}

loginEnvCache::loginEnvCache(deps d) : d_(std::move(d)) {}

void loginEnvCache::readEnv() {
  auto got = d_.findEnv();  // the shell runs without the lock
  bool hadEnv;
  {
    base::MutexLock lock(mu_);
    envRead_ = d_.now();
    hadEnv = env_.has_value();
    if (got) {
      env_ = std::move(*got);
      envErr_.clear();
      return;
    }
    if (!hadEnv) envErr_ = got.error().message();
  }
  if (hadEnv) {
    d_.logLine(fmt::format("the apps' commands keep the environment of the login shell as it was read last, "
                           "since it can't be read now: {}",
                           got.error().message()));
  } else {
    d_.logLine(fmt::format("the apps' commands run with the connector's own environment, with PATH {}, "
                           "since the login shell's can't be read: {}",
                           valueOf(d_.ownEnv(), "PATH"), got.error().message()));
  }
}

void loginEnvCache::readEnvAgain() {
  {
    base::MutexLock lock(mu_);
    bool due = !env_ && !rereading_ && (!envRead_ || d_.now() - *envRead_ >= envRetry);
    if (!due) return;
    rereading_ = true;
  }
  readEnv();
  base::MutexLock lock(mu_);
  rereading_ = false;
}

commandEnvironment loginEnvCache::commandEnv() const {
  base::MutexLock lock(mu_);
  if (env_) return {*env_, ""};
  return {d_.ownEnv(), envErr_};
}

std::string loginEnvCache::envError() const {
  base::MutexLock lock(mu_);
  return envErr_;
}

void loginEnvCache::clearError() {
  base::MutexLock lock(mu_);
  envErr_.clear();
}

std::string envFixFor(std::string_view shell, const std::vector<std::string>& slugs) {
  std::string restartText = "zantrobel restart <slug> for each app the connector runs";
  std::string slugText = "<slug>";
  if (slugs.size() == 1) {
    restartText = "zantrobel restart " + slugs[0];
    slugText = slugs[0];
  }
  if (unreadShell(shell)) {
    return fmt::format(
        "The login shell, {}, isn't supported for reading the environment, so put what the command needs in the "
        "command itself: zantrobel publish --slug {} --run 'PATH=<dir>:$PATH <command>'.",
        base::baseName(shell), slugText);
  }
  return fmt::format("Make {} finish within 10 s, without `exit` or `exec`ing another shell, then run {}.",
                     profileName(shell), restartText);
}

std::string envFix(const std::vector<std::string>& slugs) { return envFixFor(loginShell(), slugs); }

std::optional<Check> envWarning(const std::string& envErr, std::string_view envShell,
                                const std::map<std::string, base::Json>& procs,
                                const std::vector<std::string>& runSlugs) {
  Check c("login-environment", "", checkStatus::warn);
  if (!envErr.empty()) {
    c.Actor = "person";
    c.Message =
        "the apps' commands run with the connector's own environment, PATH included, since the login shell's can't be "
        "read: " +
        envErr;
    // The daemon's shell, which may not be the one of whoever asks.
    c.Fix = envShell.empty() ? envFix(runSlugs) : envFixFor(envShell, runSlugs);
    return c;
  }
  std::vector<std::string> slugs;
  std::string firstErr;
  for (const auto& [slug, st] : procs) {  // a map: already in slug order
    auto it = st.is_object() ? st.find("envError") : st.end();
    if (it == st.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    if (slugs.empty()) firstErr = it->get<std::string>();
    slugs.push_back(slug);
  }
  if (slugs.empty()) return std::nullopt;
  c.Actor = "agent";
  std::string who =
      slugs.size() == 1 ? "the command of " + slugs[0] : fmt::format("the commands of {}", fmt::join(slugs, ", "));
  c.Message = fmt::format(
      "the login shell's environment can be read now, but {} started while it couldn't be, and still {} with the "
      "connector's own, PATH included: {}",
      who, slugs.size() == 1 ? "runs" : "run", firstErr);
  std::vector<std::string> fixes;
  for (const auto& s : slugs) fixes.push_back("zantrobel restart " + s);
  c.Fix = fmt::format("{}", fmt::join(fixes, "; "));
  return c;
}

}  // namespace connector
