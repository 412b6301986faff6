#include "connector/core/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal/base/onreturn.hpp"
#include "internal/base/uniquefd.hpp"

extern char** environ;

namespace connector {

namespace {

// The limit children get back, and the program that gives it to them; set before threads start.
struct descriptorRestore {
  bool on = false;
  rlim_t soft = 0;
  std::string helper;
};
descriptorRestore& restore() {
  static descriptorRestore r;
  return r;
}

constexpr int helperReportFD = 3;

// The program posix_spawnp would run for name: a name with a slash as it is, else the first
// executable file of that name along our PATH. When there is none, the error posix_spawnp gives:
// EACCES when a try was refused (a file we may not run, or a folder on PATH we may not search),
// else ENOENT.
base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  int err = ENOENT;
  for (;;) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
      err = EACCES;  // as an exec of a folder or of a file we may not run fails
    } else if (errno == EACCES) {
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::fail(base::sysError("start", name, err));
}

}  // namespace

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  restoreChildDescriptorLimit(before, "/proc/self/exe");
}

void restoreChildDescriptorLimit(uint64_t soft, std::string helper) {
  restore().on = true;
  restore().soft = static_cast<rlim_t>(soft);
  restore().helper = std::move(helper);
}

std::optional<uint64_t> descriptorHelperLimit() {
  const char* v = std::getenv(std::string(descriptorHelperMarker).c_str());
  if (v == nullptr) return std::nullopt;
  // Exactly "<digits>:<digits>", the second our parent's pid.
  std::string_view m(v);
  const auto colon = m.find(':');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 19 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (colon == std::string_view::npos || !digits(m.substr(0, colon)) || !digits(m.substr(colon + 1)))
    return std::nullopt;
  if (std::strtoll(v + colon + 1, nullptr, 10) != static_cast<long long>(::getppid())) return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

int runDescriptorHelper(int argc, char** argv, uint64_t soft) {
  ::fcntl(helperReportFD, F_SETFD, FD_CLOEXEC);
  ::unsetenv(std::string(descriptorHelperMarker).c_str());
  int err = EINVAL;
  if (argc >= 3) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min(static_cast<rlim_t>(soft), lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::execve(argv[1], argv + 2, environ);
    err = errno;
  }
  (void)!::write(helperReportFD, &err, sizeof err);
  return 127;
}

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  // Walk from the end so the last entry of each name is the one kept, then restore the order.
  std::vector<std::string> out;
  std::map<std::string, bool, std::less<>> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view e = *it;
    std::string name(e.substr(0, e.find('=')));
    if (seen.emplace(name, true).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

bool runResult::ok() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }
std::string runResult::describe() const { return describeWaitStatus(waitStatus); }

bool signalGroup(int pgid, int sig) {
  if (pgid <= 1) return false;
  return ::kill(-pgid, sig) == 0;
}

base::Result<childProcess> spawnChild(const spawnOptions& opts, int stdoutWrite, int stderrWrite, int stdinRead) {
  if (opts.argv.empty()) return base::fail("nothing to run");
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  const base::onReturn cleanup([&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  });

  // With a limit to restore the child is the helper until it execs the program, and tells on
  // this pipe why when it can't.
  const descriptorRestore& rs = restore();
  rlimit lim{};
  const bool helped = rs.on && ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != rs.soft;
  base::Pipe report;
  std::string program;
  if (helped) {
    auto found = lookPath(opts.argv[0]);
    if (!found) return base::fail(found.error());
    program = std::move(*found);
    if (!base::openPipe(report, O_CLOEXEC)) return base::fail(base::sysError("pipe", "", errno));
  }

  if (stdinRead >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdinRead, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutWrite >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutWrite, STDOUT_FILENO);
  if (stderrWrite >= 0) posix_spawn_file_actions_adddup2(&fa, stderrWrite, STDERR_FILENO);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  // Ours are all close-on-exec, but descriptors inherited from whoever started us need not be.
  if (helped) {
    // A dup2 onto itself clears close-on-exec too; the helper sets it again for the program.
    posix_spawn_file_actions_adddup2(&fa, report.write.get(), helperReportFD);
    posix_spawn_file_actions_addclosefrom_np(&fa, helperReportFD + 1);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  }

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  if (helped) {
    argv.push_back(const_cast<char*>(rs.helper.c_str()));
    argv.push_back(program.data());
  }
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env || helped) {
    if (opts.env) {
      envStore = *opts.env;
    } else {
      for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    }
    // Last, so that it replaces any marker the environment already held.
    if (helped) envStore.push_back(fmt::format("{}={}:{}", descriptorHelperMarker, rs.soft, ::getpid()));
    envStore = dedupEnv(envStore);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, helped ? rs.helper.c_str() : opts.argv[0].c_str(), &fa, &attr, argv.data(), envArg);
  if (rc == 0 && helped) {
    // The end of the pipe without a word: the program runs.
    report.write.reset();
    int err = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      rc = err;
    }
  }
  if (rc != 0) {
    // The child reports a failed chdir like a failed exec; name the folder when it is the cause.
    if (!opts.dir.empty()) {
      struct stat st {};
      int e = ::stat(opts.dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
      if (e != 0) return base::fail(base::sysError("chdir", opts.dir, e));
    }
    return base::fail(base::sysError("start", opts.argv[0], rc));
  }
  return childProcess{pid};
}

base::Result<runResult> runProgram(const base::Context& ctx, const spawnOptions& opts,
                                   std::chrono::milliseconds limit) {
  base::Pipe outPipe, errPipe, inPipe;
  if (!base::openPipe(outPipe, O_CLOEXEC) || !base::openPipe(errPipe, O_CLOEXEC) ||
      (opts.stdinData && !base::openPipe(inPipe, O_CLOEXEC)))
    return base::fail(base::sysError("pipe", "", errno));
  auto child =
      spawnChild(opts, opts.stdoutFD >= 0 ? opts.stdoutFD : outPipe.write.get(),
                 opts.stderrFD >= 0 ? opts.stderrFD : errPipe.write.get(), opts.stdinData ? inPipe.read.get() : -1);
  // The child has its copies: ours would keep its output open past its end.
  outPipe.write.reset();
  errPipe.write.reset();
  inPipe.read.reset();
  if (!child) return base::fail(child.error());
  const int pid = child->pid;

  runResult r;
  r.pid = pid;
  std::string_view input = opts.stdinData ? std::string_view(*opts.stdinData) : std::string_view();
  if (inPipe.write) ::fcntl(inPipe.write.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) inPipe.write.reset();
  const auto deadline = base::Clock::now() + limit;
  bool killed = false;
  base::Clock::time_point killedAt;
  while (outPipe.read || errPipe.read || inPipe.write) {
    if (!killed && (ctx.done() || base::Clock::now() >= deadline)) {
      signalGroup(pid, SIGKILL);
      killed = true;
      killedAt = base::Clock::now();
    }
    // Whoever still holds the output after the kill has left the group: stop waiting for it.
    if (killed && base::Clock::now() - killedAt >= killGrace) break;
    pollfd fds[3];
    int n = 0;
    base::UniqueFd* which[3];
    for (base::UniqueFd* p : {&outPipe.read, &errPipe.read, &inPipe.write}) {
      if (!*p) continue;
      fds[n] = {p->get(), static_cast<short>(p == &inPipe.write ? POLLOUT : POLLIN), 0};
      which[n++] = p;
    }
    // Wake at least every 50 ms to notice the context; the deadline bounds the wait too.
    if (::poll(fds, static_cast<nfds_t>(n), 50) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      base::UniqueFd& fd = *which[i];
      if (&fd == &inPipe.write) {
        ssize_t w = ::write(fd.get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) input = {};
        if (input.empty()) fd.reset();
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        (&fd == &outPipe.read ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
  }
  // The output is closed; the program may still run (it closed its output, or a grandchild
  // holds it): the limit still applies.
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.waitStatus = status;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (!killed && (ctx.done() || base::Clock::now() >= deadline)) {
      signalGroup(pid, SIGKILL);
      killed = true;
    }
    ::usleep(10000);
  }
  if (killed) signalGroup(pid, SIGKILL);  // whatever of the group is left
  r.killed = killed;
  return r;
}

}  // namespace connector
