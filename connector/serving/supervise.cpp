#include "connector/serving/supervise.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "connector/serving/listeners.hpp"
#include "connector/serving/logfile.hpp"
#include "connector/serving/loginenv.hpp"
#include "connector/serving/procgroup.hpp"
#include "internal/base/context.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/taskgroup.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

// What one run shares with its waiter and its serving probe, which may outlive it.
struct runState {
  base::Event exited;  // the process was reaped and its output copied (or given up)
  base::Event wake;    // exited, or the supervisor was stopped
  std::string failed;  // how the process ended, when not with status 0; written before exited
  std::atomic<bool> serving{false};
};

// Reaps pid and copies its output from readFD into the log until the output ends, or until
// drain has passed since the process ended: a child it left behind may hold the output open
// for good, and its later output is then lost.
void waitAndCopy(int pid, base::UniqueFd output, std::shared_ptr<restartingFile> out, std::chrono::milliseconds drain,
                 const std::shared_ptr<runState>& st) {
  // The pid descriptor turns readable when the process ends, so one poll watches both; without
  // one (an old kernel) the poll wakes every 20 ms to ask.
  const base::UniqueFd pidFile(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidFD = pidFile.get();
  bool reaped = false;
  base::Clock::time_point until{};
  std::string failed;
  char buf[65536];
  for (;;) {
    const int readFD = output.get();
    if (reaped && (readFD < 0 || base::Clock::now() >= until)) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (readFD >= 0) fds[n++] = {readFD, POLLIN, 0};
    const bool watchPid = !reaped && pidFD >= 0;
    if (watchPid) fds[n++] = {pidFD, POLLIN, 0};
    int timeout = -1;
    if (reaped)
      timeout = std::max<int>(
          0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now()).count()));
    else if (pidFD < 0)
      timeout = 20;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) ::usleep(20000);  // don't spin on a failing poll
    if (readFD >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(readFD, buf, sizeof buf);
      if (got > 0) {
        if (out)
          (void)out->write(std::string_view(buf, static_cast<size_t>(got)));  // a failing log never fails the app
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        output.reset();
      }
    }
    if (!reaped) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failed = describeWaitStatus(status);
      } else if (w < 0 && errno != EINTR) {
        reaped = true;
        failed = "wait: " + base::errnoText(errno);
      }
      if (reaped) until = base::Clock::now() + drain;
    }
  }
  st->failed = std::move(failed);
  st->exited.set();
  st->wake.set();
}

// Whether the app's port is answered by the copy whose group leader leads.
bool copyServes(int port, int leader) {
  if (!accepts("127.0.0.1", port)) return false;
  auto all = listeners(port);
  if (!all) return true;  // the port answers, and there is no telling who holds it
  std::string where = "*";
  for (const auto& l : *all)
    if (host(l) == "127.0.0.1") where = "127.0.0.1";
  for (const auto& l : *all)
    if (host(l) == where && l.pid > 0 && inCopy(l.pid, leader)) return true;
  return false;
}

std::string noteTime(const base::Time& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                     t.second());
}

base::Result<int> startChild(const spawnOptions& opts) {
  auto c = spawnChild(opts, opts.stdoutFD, opts.stderrFD, -1);
  if (!c) return base::fail(c.error());
  return c->pid;
}

}  // namespace

base::Json ProcessStatus::toJSON() const {
  base::Json j = base::Json::object();
  j["running"] = running;
  if (pid != 0) j["pid"] = pid;
  if (!startedAt.isZero()) j["startedAt"] = base::formatRFC3339Nano(startedAt);
  j["restarts"] = restarts;
  if (!lastExitAt.isZero()) {
    j["lastExit"] = lastExit;
    j["lastExitAt"] = base::formatRFC3339Nano(lastExitAt);
  }
  if (!envError.empty()) j["envError"] = envError;
  return j;
}

ProcessStatus ProcessStatus::fromJSON(const base::Json& v) {
  ProcessStatus p;
  if (!v.is_object()) return p;
  auto flag = [&](const char* k, bool& out) {
    if (auto m = v.find(k); m != v.end() && m->is_boolean()) out = m->get<bool>();
  };
  auto number = [&](const char* k, int& out) {
    if (auto m = v.find(k); m != v.end() && m->is_number_integer()) out = m->get<int>();
  };
  auto text = [&](const char* k, std::string& out) {
    if (auto m = v.find(k); m != v.end() && m->is_string()) out = m->get<std::string>();
  };
  auto time = [&](const char* k, base::Time& out) {
    std::string t;
    text(k, t);
    if (auto parsed = base::parseRFC3339(t)) out = *parsed;
  };
  flag("running", p.running);
  number("pid", p.pid);
  time("startedAt", p.startedAt);
  number("restarts", p.restarts);
  text("lastExit", p.lastExit);
  time("lastExitAt", p.lastExitAt);
  text("envError", p.envError);
  return p;
}

spawnOptions shellCommand(const std::string& run) {
  spawnOptions o;
  o.argv = {"/bin/sh", "-c", run};
  return o;
}

void probeFolder(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    (void)::readdir(d);
    ::closedir(d);
  }
}

std::string appLogPath(const std::string& stateDir, const std::string& slug) {
  return base::joinPath({stateDir, "logs", slug + ".log"});
}

// One supervised app: its task runs the command again and again until stopped.
class supervisor : public std::enable_shared_from_this<supervisor> {
 public:
  supervisor(App app, const supervisorsOptions& o, std::string record, std::shared_ptr<restartingFile> out)
      : app_(std::move(app)),
        t_(o.timings),
        env_(o.env),
        command_(o.command),
        start_(o.start),
        probe_(o.probe),
        out_(std::move(out)),
        record_(std::move(record)),
        quit_(base::Context::background().withCancel()) {}

  // Starts the loop; fails when no thread can be had for it. The loop holds the supervisor: stop
  // may leave it behind (below), and it must find the supervisor intact then.
  base::Status run() {
    auto s = tasks_.start("supervisor", [self = shared_from_this()] {
      self->loop();
      if (self->out_) (void)self->out_->close();  // the app's log has no log left to report its close to
      self->done_.set();
    });
    if (!s && out_) (void)out_->close();  // as above
    return s;
  }

  // Stops the supervisor and waits for its tasks; gives up on a start that hangs in preparation.
  void stop() {
    quit_.cancel();
    if (done_.waitFor(2 * t_.grace)) {
      // A run's waiter may still drain the output for outputDrain; its probe ends with it.
      (void)tasks_.stop(t_.grace + t_.outputDrain);
      return;
    }
    bool wasStarting;
    {
      base::MutexLock lock(mu_);
      abandoned_ = starting_;
      wasStarting = starting_;
    }
    if (wasStarting) {
      logf(
          fmt::format("stopped without waiting for the app's command, which hasn't started yet: macOS may be asking on "
                      "this Mac's screen to let the connector use {}. Once it answers, this copy doesn't start",
                      app_.Dir));
      return;
    }
    done_.wait();
    (void)tasks_.stop(t_.grace + t_.outputDrain);
  }

  ProcessStatus status() const {
    base::MutexLock lock(mu_);
    return st_;
  }

  const App& app() const { return app_; }

 private:
  struct runEnd {
    std::string why;
    bool served = false;
    bool stopped = false;
  };

  void logf(const std::string& msg) const { base::logf("[{}] {}", app_.Slug, msg); }

  void note(const std::string& msg) const {
    if (!out_) return;
    // A failing log never fails the app.
    (void)out_->write(fmt::format("[zantrobel {}] {}\n", noteTime(base::Time::now()), msg));
  }

  void ended(const std::string& why) {
    base::MutexLock lock(mu_);
    st_.running = false;
    st_.pid = 0;
    st_.lastExit = why;
    st_.lastExitAt = base::Time::now();
    st_.envError.clear();
  }

  void loop() {
    auto wait = t_.minBackoff;
    for (;;) {
      const auto began = base::Clock::now();
      runEnd r = runOnce();
      if (r.stopped) return;
      if (r.served && base::Clock::now() - began >= t_.stableAfter) wait = t_.minBackoff;
      const std::string w = base::durationString(wait);
      note(fmt::format("{}; starting it again in {}", r.why, w));
      logf(fmt::format("the app {}; starting it again in {}", r.why, w));
      if (!quit_.sleep(wait)) return;
      env_->readEnvAgain();
      {
        base::MutexLock lock(mu_);
        ++st_.restarts;
      }
      wait = std::min(t_.maxBackoff, 2 * wait);
    }
  }

  runEnd runOnce() {
    spawnOptions opts = command_(app_.Run);
    opts.dir = app_.Dir;
    commandEnvironment ce = env_->commandEnv();
    std::vector<std::string> env = std::move(ce.env);
    // Ours come last, and the last entry of a name is the one the process gets.
    env.push_back("PWD=" + app_.Dir);
    env.push_back(fmt::format("PORT={}", app_.Port));
    env.push_back("HOST=127.0.0.1");
    env.push_back("NPM_CONFIG_UPDATE_NOTIFIER=false");
    opts.env = std::move(env);

    {
      base::MutexLock lock(mu_);
      starting_ = true;
    }
    probe_(app_.Dir);
    if (quit_.done()) {
      base::MutexLock lock(mu_);
      starting_ = false;
      return {"", false, true};
    }

    note(fmt::format("starting {} in {} (PORT={})", base::quote(app_.Run), app_.Dir, app_.Port));
    if (!ce.envErr.empty()) {
      const char* path = std::getenv("PATH");
      note(fmt::format("this runs with the connector's own environment, with PATH {}, since the login shell's can't be "
                       "read: {}. For the person to fix: {}",
                       path ? path : "", ce.envErr, envFix({app_.Slug})));
    }

    // Something already answers the port and there is no telling who: this run's own
    // listener couldn't be told from it, so the run never counts as serving.
    const bool held = !listeners(app_.Port) && accepts("127.0.0.1", app_.Port);

    // One pipe for both streams. Both ends are close-on-exec: the child gets its own copies as
    // descriptors 1 and 2 and nothing else, and no other child (another app, a login shell)
    // inherits this app's pipe.
    base::Pipe output;
    base::Result<int> started = base::fail("no pipe");
    if (!base::openPipe(output, O_CLOEXEC)) {
      started = base::fail(base::sysError("pipe", "", errno));
    } else {
      opts.stdoutFD = opts.stderrFD = output.write.get();
      started = start_(opts);
      output.write.reset();  // the child's copies keep the pipe open while it runs
      // A pid of 1 or less names no child of ours: waiting for it or ending its "group"
      // would reach other processes.
      if (started && *started <= 1) started = base::fail(fmt::format("the process start gave pid {}", *started));
      if (!started) output.read.reset();
    }
    bool abandoned;
    {
      base::MutexLock lock(mu_);
      starting_ = false;
      abandoned = abandoned_;
    }
    if (!started) {
      const std::string err = started.error().message();
      ended("couldn't start: " + err);
      return {fmt::format("couldn't start ({})", err), false, abandoned};
    }
    const int pid = *started;

    if (abandoned) {
      logf(fmt::format("the app's command started after the connector stopped it (pid {}); ending it", pid));
    } else {
      if (auto s = writeGroupRecord(record_, pid); !s)
        logf(
            fmt::format("can't record the app's process group, so a connector restarted after a crash won't end it: {}",
                        s.error().message()));
      base::MutexLock lock(mu_);
      st_.running = true;
      st_.pid = pid;
      st_.startedAt = base::Time::now();
      st_.envError = ce.envErr;
    }

    // The waiter and the probe share only the run's state and the output, never the supervisor.
    auto rs = std::make_shared<runState>();
    // Shared with the task, so that it is still here to be copied when the task can't start.
    auto readEnd = std::make_shared<base::UniqueFd>(std::move(output.read));
    if (auto w = tasks_.start("output copier", [pid, readEnd, out = out_, drain = t_.outputDrain,
                                                rs] { waitAndCopy(pid, std::move(*readEnd), out, drain, rs); });
        !w) {
      // Nobody could watch the run, so it doesn't go on: its group ends now and it is reaped here.
      logf(fmt::format("can't watch the app's process (pid {}), so it is ended: {}", pid, w.error().message()));
      ::kill(-pid, SIGKILL);
      waitAndCopy(pid, std::move(*readEnd), out_, t_.outputDrain, rs);
      // One left behind is checked at the next start, before anything is ended.
      if (!abandoned) (void)jsonfile::Remove(record_);
      ended("couldn't watch it: " + w.error().message());
      return {"couldn't be watched (" + w.error().message() + ")", false, abandoned};
    }
    if (!held) {
      auto probe = tasks_.start("serving probe", [rs, port = app_.Port, pid, every = t_.dialEvery] {
        while (!rs->exited.waitFor(every)) {
          if (copyServes(port, pid)) {
            rs->serving = true;
            return;
          }
        }
      });
      // Without it the run never counts as serving, so the back-off keeps growing: no harm.
      if (!probe) logf("can't tell when the app serves: " + probe.error().message());
    }

    auto id = quit_.onDone([rs] { rs->wake.set(); });
    rs->wake.wait();
    quit_.removeOnDone(id);
    const bool quitFirst = !rs->exited.isSet();

    // Whatever the run left in its group goes with it, also when the shell ended by itself.
    endGroup(pid, t_.grace, rs->exited);
    if (abandoned) return {"", false, true};

    (void)jsonfile::Remove(record_);  // as above
    const std::string failed = rs->failed.empty() ? "exit status 0" : rs->failed;
    ended(failed);
    if (quitFirst) note(fmt::format("stopped ({})", failed));
    return {"exited (" + failed + ")", rs->serving.load(), quitFirst};
  }

  const App app_;
  const superviseTimings t_;
  const std::shared_ptr<loginEnvCache> env_;
  const std::function<spawnOptions(const std::string&)> command_;
  const std::function<base::Result<int>(const spawnOptions&)> start_;
  const std::function<void(const std::string&)> probe_;
  const std::shared_ptr<restartingFile> out_;  // null: the output and the notes are discarded
  const std::string record_;
  const base::Context quit_;
  base::Event done_;
  base::TaskGroup tasks_{"supervisor"};  // the loop, and each run's waiter and probe

  mutable base::Mutex mu_;
  ProcessStatus st_ GUARDED_BY(mu_);
  bool starting_ GUARDED_BY(mu_) = false;   // from before the folder probe until the start returned
  bool abandoned_ GUARDED_BY(mu_) = false;  // stop gave up waiting while starting_ was set
};

namespace {

supervisorsOptions withDefaults(supervisorsOptions o) {
  if (!o.start) o.start = startChild;
  if (!o.env) o.env = std::make_shared<loginEnvCache>();
  return o;
}

// Stops them side by side; one that gets no thread for that is stopped here after the others.
void stopEach(const std::vector<std::shared_ptr<supervisor>>& list) {
  base::TaskGroup stopping("stopping the apps");
  std::vector<std::shared_ptr<supervisor>> here;
  for (const auto& s : list)
    if (!stopping.start("stop", [s] { s->stop(); })) here.push_back(s);
  for (const auto& s : here) s->stop();
  stopping.wait();
}

}  // namespace

supervisors::supervisors(std::string stateDir) : supervisors(std::move(stateDir), supervisorsOptions{}) {}

supervisors::supervisors(std::string stateDir, supervisorsOptions opts)
    : logDir_(base::joinPath({stateDir, "logs"})), opts_(withDefaults(std::move(opts))) {}

supervisors::~supervisors() { close(); }

void supervisors::endOrphans() { connector::endOrphans(logDir_, opts_.timings.grace); }

base::Result<std::shared_ptr<supervisor>> supervisors::start(const App& app) {
  std::shared_ptr<restartingFile> out;
  base::Status opened = jsonfile::MkdirPrivate(logDir_);
  if (opened) {
    out = std::make_shared<restartingFile>(base::joinPath({logDir_, app.Slug + ".log"}), appLogMax);
    opened = out->open();
    if (!opened) out.reset();
  }
  if (!opened) base::logf("[{}] can't keep the app's output: {}", app.Slug, opened.error().message());
  auto s = std::make_shared<supervisor>(app, opts_, base::joinPath({logDir_, app.Slug + ".pid"}), std::move(out));
  if (auto started = s->run(); !started) {
    return base::fail(fmt::format("[{}] can't run the app's command: {}", app.Slug, started.error().message()));
  }
  return s;
}

base::Status supervisors::apply(const std::vector<App>& apps) {
  std::call_once(orphans_, [this] { endOrphans(); });

  std::map<std::string, App> wanted;
  for (const auto& a : apps)
    if (!a.Run.empty()) wanted[a.Slug] = a;

  std::vector<std::shared_ptr<supervisor>> stopList;
  bool fresh;
  {
    base::MutexLock lock(mu_);
    if (wanted.empty()) opts_.env->clearError();
    for (auto it = procs_.begin(); it != procs_.end();) {
      auto w = wanted.find(it->first);
      const App& had = it->second->app();
      // A new name or shareable flag leaves the process alone.
      if (w == wanted.end() || w->second.Run != had.Run || w->second.Dir != had.Dir || w->second.Port != had.Port) {
        stopList.push_back(it->second);
        it = procs_.erase(it);
      } else {
        ++it;
      }
    }
    fresh = !closed_ && procs_.size() < wanted.size();
  }
  if (fresh) opts_.env->readEnv();
  // The changed and removed apps stop in parallel, and all have stopped before a new one starts.
  stopEach(stopList);

  // One that can't start stays out of the table, so that the next apply tries again.
  base::Status result;
  base::MutexLock lock(mu_);
  if (closed_) return result;
  for (const auto& [slug, a] : wanted) {
    if (procs_.contains(slug)) continue;
    auto s = start(a);
    if (s)
      procs_[slug] = *s;
    else if (result)
      result = base::fail(s.error());
  }
  return result;
}

base::Status supervisors::restart(const App& app) {
  opts_.env->readEnv();
  std::shared_ptr<supervisor> old;
  {
    base::MutexLock lock(mu_);
    if (auto it = procs_.find(app.Slug); it != procs_.end()) {
      old = it->second;
      procs_.erase(it);
    }
  }
  if (old) old->stop();
  base::MutexLock lock(mu_);
  if (closed_) return {};
  auto s = start(app);
  if (!s) return base::fail(s.error());
  procs_[app.Slug] = *s;
  return {};
}

void supervisors::close() {
  std::vector<std::shared_ptr<supervisor>> all;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (auto& [slug, s] : procs_) all.push_back(s);
    procs_.clear();
  }
  stopEach(all);
}

std::map<std::string, base::Json> supervisors::status() const {
  std::map<std::string, base::Json> out;
  base::MutexLock lock(mu_);
  for (const auto& [slug, s] : procs_) out[slug] = s->status().toJSON();
  return out;
}

std::string supervisors::envError() const { return opts_.env->envError(); }

}  // namespace connector
