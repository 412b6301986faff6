#include "connector/daemon/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "connector/core/control.hpp"
#include "connector/core/guestbook.hpp"
#include "connector/core/lock_unix.hpp"
#include "connector/core/version.hpp"
#include "connector/daemon/control_server.hpp"
#include "connector/daemon/memory.hpp"
#include "connector/daemon/selfupdate.hpp"
#include "connector/daemon/temporaries.hpp"
#include "connector/sharing/guestsync.hpp"
#include "connector/sharing/pages.hpp"
#include "connector/update/trial.hpp"
#include "connector/update/updater.hpp"
#include "connector/update/view.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

daemon::daemon(std::string configPath_, std::string stateDir_, devOptions dev_, std::shared_ptr<sharing> sh_,
               std::unique_ptr<supervisors> procs_, tailnet::Factory nodes)
    : sharingHost(std::move(configPath_), std::move(stateDir_), std::move(dev_), std::move(sh_)),
      procs(std::move(procs_)),
      stop_(base::Context::background().withCancel()),
      nodeFactory_(std::move(nodes)),
      nodeParts_{.host = std::shared_ptr<nodeHost>(std::shared_ptr<nodeHost>(), static_cast<nodeHost*>(this)),
                 .guests = sh ? guestBookOf(sh) : noGuests(),
                 .routes = sharingRoutes(*this)},
      exitFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

daemon::~daemon() {
  // A daemon that was never shut down (a test's) still lets none of its tasks, nor any task of
  // its nodes, which ask it for the owner, outlive it.
  stop_.cancel();
  tasks_.end(shutdownTasksWait);
  std::map<std::string, std::shared_ptr<appNode>> nodes;
  {
    base::MutexLock lock(mu);
    nodes.swap(nodes_);
  }
  for (auto& [slug, n] : nodes) n->close();
}

void daemon::exit(const std::string& why) {
  exitBegun = true;
  {
    base::MutexLock lock(exitMu_);
    if (exitReason_) return;  // one slot: a second request is dropped
    exitReason_ = why;
  }
  ::eventfd_write(exitFD_.get(), 1);
}

std::optional<std::string> daemon::takeExit() {
  base::MutexLock lock(exitMu_);
  auto why = std::move(exitReason_);
  exitReason_.reset();
  return why;
}

namespace {
// The wall clock in Unix nanoseconds, as Time::now().unixNano() reads it but without the
// local offset, which two calls a request have no use for.
int64_t unixNanoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::function<void()> daemon::noteRequest() {
  // A thread keeps to its share; the end goes to the share the start went to.
  static std::atomic<size_t> threads{0};
  thread_local const size_t mine = threads++;
  requestShare& share = requests_[mine % requests_.size()];
  ++share.open;
  return [&share] {
    share.lastEnd = unixNanoNow();
    --share.open;
  };
}

bool daemon::onTrial() const { return releaseTrial != nullptr && releaseTrial->running(); }

base::Time daemon::lastRequestTime(base::Time now) const {
  int64_t last = 0;
  for (const auto& share : requests_) {
    if (share.open > 0) return now;
    last = std::max(last, share.lastEnd.load());
  }
  return base::Time::fromUnixNano(last).local();
}

void daemon::pullBackLastRequest(base::Time now) {
  const int64_t at = now.unixNano();
  for (auto& share : requests_) {
    int64_t last = share.lastEnd.load();
    // A request that ends meanwhile stores the real time, which this never overwrites.
    while (last > at && !share.lastEnd.compare_exchange_weak(last, at)) {
    }
  }
}

base::Status daemon::startTask(std::string_view name, std::function<void()> f) {
  return tasks_.start(name, std::move(f));
}

void daemon::shutdown() {
  stop_.cancel();
  {
    base::MutexLock op(opMu);
    // The processes stop beside the nodes; without a thread for that, after them.
    base::TaskGroup stopping("shutdown");
    const bool beside = stopping.start("stopping the apps", [this] { procs->close(); }).has_value();
    // The table can't change while the operations lock is held, so the nodes are closed outside
    // the daemon lock: a closing node waits for its status watcher, which may be asking the
    // daemon for the owner. The table itself stays as it was.
    std::vector<std::shared_ptr<appNode>> all;
    {
      base::MutexLock lock(mu);
      for (auto& [slug, n] : nodes_) all.push_back(n);
    }
    for (auto& n : all) n->close();
    if (!beside) procs->close();
    stopping.wait();
  }
  // Outside the operations lock, which a reload or restart still waiting for it takes and then
  // leaves at once, seeing the stop. Its tasks hold the daemon by reference, so it waits for
  // every one; the exit timer is the process's backstop.
  tasks_.end(shutdownTasksWait);
  if (auto s = saveOpened(*sh); !s) base::logf("saving when guests last opened apps: {}", s.error().message());
}

base::Result<base::UniqueFd> lockStateDir(const std::string& stateDir) {
  const std::string path = base::joinPath({stateDir, "zantrobel.lock"});
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::sysError("open", path, errno));
  if (auto s = lockFile(fd.get(), false); !s) {
    if (base::is(s.error(), errLocked())) return base::fail("another Zantrobel connector is already running");
    return base::fail(s.error());
  }
  return fd;
}

namespace {

// A reload started by the start-up or a SIGHUP, its failure logged with the label.
void reloadTask(daemon& d, const char* label) {
  auto started = d.startTask("reload", [&d, label] {
    if (auto s = d.reload(); !s) base::logf("{}: {}", label, s.error().message());
  });
  if (!started && !d.isStopping()) base::logf("{}: {}", label, started.error().message());
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

base::Status runDaemon(const std::string& configPath, const std::string& stateDir, bool service, const devOptions& dev,
                       tailnet::Factory nodes, runOptions opts) {
  const std::string sock = socketPath(stateDir);
  if (sock.size() > maxSocketPath)
    return base::fail(fmt::format(
        "the state directory's path is too long for its control socket ({} bytes, at most {}); use a shorter --state",
        sock.size(), maxSocketPath));

  // Signals arrive through a descriptor from here on; blocked now, before any thread starts,
  // so every later thread inherits the mask. The kernel keeps one pending slot per signal, so
  // a waiting SIGHUP never hides a SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Closed on every return; the signals stay blocked, so one arriving later ends nothing.
  const base::UniqueFd sigfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) return base::fail(base::sysError("signalfd", "", errno));

  if (auto s = jsonfile::MkdirPrivate(stateDir); !s) return s;
  // It holds the control socket, the lock, the sharing record and the nodes' keys: a folder that
  // others may enter, as `mkdir -p` leaves it, is closed to them.
  if (auto was = jsonfile::TightenPrivate(stateDir); !was)
    base::logf("can't make the state directory private: {}", was.error().message());
  else if (*was)
    base::logf("the state directory {} was open to other users (mode {:04o}); it is 0700 now", stateDir, **was);
  // Held until the state lock's descriptor closes: at the end of the shutdown, or on the way out
  // of a start that failed.
  auto lock = lockStateDir(stateDir);
  if (!lock) return base::fail(lock.error());
  // What an earlier run left half-written when it was killed; nothing of this one writes yet.
  if (auto s = removeStaleTemporaries(stateDir); !s)
    base::logf("removing what an earlier run left half-written: {}", s.error().message());
  if (auto s = removeStaleConfigTemporaries(configPath); !s)
    base::logf("removing what a command left half-written: {}", s.error().message());

  auto listener = httpx::Listener::listenUnix(sock);
  if (!listener) return base::fail(listener.error());
  auto sh = openSharing(stateDir);
  if (!sh) {
    (*listener)->close();
    return base::fail(sh.error());
  }
  {
    // A screenshot written by a run killed before its item was saved: no reader finds it.
    const auto removed = (*sh)->withState([&](const sharingState& st) {
      return removeOrphanScreenshots(stateDir, st, std::chrono::system_clock::now());
    });
    for (const auto& name : removed) base::logf("removed feedback/{}: no feedback item names it", name);
  }
  auto procs = std::make_unique<supervisors>(stateDir);
  auto d = std::make_shared<daemon>(configPath, stateDir, dev, *sh, std::move(procs), std::move(nodes));
  d->releaseTrial = serviceTrial();
  base::logf("Zantrobel connector starting (config {}, state {})", configPath, stateDir);
  if (!dev.ControlURL.empty()) base::logf("DEV MODE: control server {}", dev.ControlURL);
  // Only a release build that the service runs from the installed executable updates itself.
  if (selfUpdating(version(), service, "/proc/self/exe", installedBinary(stateDir))) {
    d->upd = newUpdater(*d);
    base::logf("updates: checking daily (off: {})", updatesOff(stateDir) ? "true" : "false");
    // Its polls end with the stop signal.
    if (auto s = d->startTask("updater", [&d = *d] { d.upd->run(d.stopping()); }); !s)
      base::logf("updates: {}", s.error().message());
  }

  std::shared_ptr<httpx::Listener> ln = std::move(*listener);
  if (auto s = d->startTask("control server", [&d = *d, ln] { serveControl(d, *ln); }); !s) {
    ln->close();
    d->shutdown();
    return base::fail(s.error());
  }
  if (d->releaseTrial) attachTrial(*d->releaseTrial, d);
  if (opts.started) opts.started(d);
  reloadTask(*d, "config");
  // The guest sync ends with the stop signal.
  if (auto s = d->startTask("guest sync", [&d = *d] { syncLoop(d); }); !s)
    base::logf("guest sync: {}", s.error().message());
  // What a burst of any kind left free in the heap goes back to the system; ends with the stop.
  if (auto s = d->startTask("memory trim", [&d = *d] { trimLoop(d.stopping()); }); !s)
    base::logf("memory trim: {}", s.error().message());

  // The shutdown after an exit request may take so long; it ends with this function otherwise,
  // so that a daemon run inside another program (the tests) never ends that program later.
  const base::Context returned = base::Context::background().withCancel();
  base::TaskGroup backstop("the exit's backstop");
  bool exitRequested = false;
  for (bool running = true; running;) {
    pollfd fds[2] = {{sigfd.get(), POLLIN, 0}, {d->exitWakeFD(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      base::logf("waiting for signals: {}", base::errnoText(errno));
      ::sleep(1);
      continue;
    }
    if (fds[1].revents & POLLIN) {
      eventfd_t v;
      ::eventfd_read(d->exitWakeFD(), &v);
      if (auto why = d->takeExit()) {
        base::logf("{}: shutting down, for the service to start the connector again", *why);
        auto limit = opts.exitBackstop;
        auto armed = backstop.start("backstop", [returned, limit] {
          if (!returned.sleep(limit)) return;
          base::logLine("the shutdown took over a minute: exiting");
          base::exitProcess(1);
        });
        if (!armed) base::logf("the shutdown has no backstop: {}", armed.error().message());
        exitRequested = true;
        break;
      }
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(sigfd.get(), &info, sizeof info) == sizeof info) {
        int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGHUP) {
          reloadTask(*d, "reload");
          continue;
        }
        base::logf("{}: shutting down", signalName(sig));
        if (d->releaseTrial) d->releaseTrial->stopped();
        running = false;
        break;
      }
    }
  }

  // The control server's loop ends with its listener; the calls it started go on until the
  // shutdown waits for them.
  ln->close();
  if (exitRequested) {
    auto until = base::Clock::now() + opts.callsWait;
    while (d->calls > 0 && base::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  d->shutdown();
  lock->reset();  // the state lock goes once the shutdown has saved what it must
  returned.cancel();
  backstop.wait();
  // The signals stay caught until the process ends: a second SIGTERM during the stop is read
  // from the descriptor by nobody and ends nothing.
  return {};
}

}  // namespace connector
