#include "connector/daemon/control_server.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "connector/core/commands.hpp"
#include "connector/core/control.hpp"
#include "connector/core/version.hpp"
#include "connector/daemon/daemon.hpp"
#include "connector/serving/loginenv.hpp"
#include "connector/sharing/sharing.hpp"
#include "connector/update/cmd_update.hpp"
#include "connector/update/updater.hpp"
#include "connector/update/updatestate.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/onreturn.hpp"
#include "internal/base/taskgroup.hpp"

namespace connector {

namespace {

using namespace std::chrono_literals;

constexpr auto kCertTimeout = 45s;

controlReply errorReply(const base::Error& e) {
  controlReply r;
  r.OK = false;
  r.Error = e.message();
  return r;
}

}  // namespace

namespace {

// A connection that no task can serve: it hears why, after its request is read within a short
// limit (the accept loop can't wait longer).
void refuseControl(httpx::Conn& conn, const base::Error& why, const controlLimits& limits) {
  const auto deadline = httpx::Clock::now() + 1s;
  conn.setDeadline(deadline);
  if (!readValue(conn, limits.maxRequest, deadline)) return;
  // A refused caller that hung up needs no answer.
  (void)conn.writeAll(base::encodeCompact(errorReply(why).toJSON()) + "\n");
  conn.closeWrite();
}

}  // namespace

controlCommands daemonCommands(daemon& d) {
  controlCommands t;
  t.add<statusRequest>([&d](const base::Context&, const statusRequest&, controlReply& reply) -> base::Status {
    reply.SyncError = d.sh->syncError();
    reply.Processes = d.procs->status();
    reply.EnvError = d.procs->envError();
    reply.EnvShell = loginShell();
    return {};
  });
  t.add<reloadRequest>([&d](const base::Context&, const reloadRequest&, controlReply&) { return d.reload(); });
  t.add<restartRequest>(
      [&d](const base::Context&, const restartRequest& req, controlReply&) { return d.restartApp(req.Slug); });
  t.add<certsRequest>([&d](const base::Context& ctx, const certsRequest& req, controlReply& reply) -> base::Status {
    // One task per node, each with its own limit; a check cut short leaves the node's
    // certificate state as it was.
    struct {
      base::Mutex mu;
      std::map<std::string, std::string> bySlug GUARDED_BY(mu);
    } found;
    base::Status result;
    base::TaskGroup checks("certs");
    for (const auto& n : d.snapshot()) {
      if (!req.Slug.empty() && n->app().Slug != req.Slug) continue;
      auto started = checks.start("certificate check", [&, n] {
        base::Context limit = ctx.withTimeout(kCertTimeout);
        auto s = n->checkCertificate(limit);
        std::string text = s ? "" : s.error().message();
        if (!limit.done()) n->noteCertificate(text);
        base::MutexLock lock(found.mu);
        found.bySlug[n->app().Slug] = text;
      });
      if (!started && result) result = base::fail(started.error());
    }
    checks.wait();
    base::MutexLock lock(found.mu);
    reply.Certs = std::move(found.bySlug);
    return result;
  });
  // A download may take up to 30 minutes; the command waits as long.
  t.add<updateNowRequest>(
      [&d](const base::Context&, const updateNowRequest& req, controlReply& reply) -> base::Status {
        if (!d.upd)
          return base::fail(
              "this connector doesn't update itself: only a release build the service runs from the connector's bin "
              "folder does");
        auto message = d.upd->updateNow(d.stopping(), req.Index, req.Sig);
        if (!message) return base::fail(message.error());
        reply.Message = *message;
        return {};
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(updateNowWait));
  addSharingCommands(t, d);
  return t;
}

void serveControl(daemon& d, httpx::Listener& listener, controlLimits limits) {
  bool short_ = false;  // descriptors ran out, and no accept has worked since
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (listener.closed()) return;
      // A transient failure (a signal, an aborted connection, descriptors running out) must not
      // end the loop: pause briefly and take the next connection. Running out is logged once:
      // each retry would say the same.
      if (!short_ && (base::hasErrno(conn.error(), EMFILE) || base::hasErrno(conn.error(), ENFILE))) {
        short_ = true;
        base::logf("control socket: {}; retrying", conn.error().message());
      }
      std::this_thread::sleep_for(50ms);
      continue;
    }
    short_ = false;
    std::shared_ptr<httpx::Conn> c = std::move(*conn);
    if (auto s = d.startTask("control call", [&d, c, limits] { handleControl(d, *c, limits); }); !s) {
      refuseControl(*c, s.error(), limits);
      if (!d.isStopping()) std::this_thread::sleep_for(50ms);  // threads may come back
    }
  }
}

void handleControl(daemon& d, httpx::Conn& conn, const controlLimits& limits) {
  ++d.calls;
  const base::onReturn done([&d, &conn, end = d.noteRequest()] {
    end();
    conn.closeWrite();
    --d.calls;
  });

  const auto deadline = httpx::Clock::now() + limits.deadline;
  conn.setDeadline(deadline);
  // The request's context: what the call does for the asker ends with its deadline or the stop.
  const base::Context ctx = d.stopping().withDeadline(deadline);
  // The shutdown waits for this call: it ends the call's reads and writes rather than its wait.
  const uint64_t cut = d.stopping().onDone([&conn] { conn.cancel(); });
  const base::onReturn uncut([&d, cut] { d.stopping().removeOnDone(cut); });
  auto parsed = readValue(conn, limits.maxRequest, deadline);
  if (!parsed) return;
  auto req = controlRequest::fromJSON(*parsed);
  if (!req) return;

  const controlCommands table = daemonCommands(d);
  // A member of the wrong type makes the request unreadable whichever command it names, so the
  // daemon never answers a request a client built wrong: every command's record reads it.
  for (const auto& c : table.all())
    if (!c.decode(*req)) return;
  const controlCommands::command* cmd = table.find(req->Cmd);
  base::Status result;
  controlReply reply;
  if (!cmd) {
    result = base::fail(fmt::format("unknown command {}", base::quote(req->Cmd)));
  } else {
    auto run = cmd->decode(*req);
    if (!run) return;
    reply.OK = true;
    reply.PID = ::getpid();
    reply.Version = version();
    reply.Dev = !d.dev.ControlURL.empty();
    reply.SelfUpdating = d.selfUpdating();
    if (cmd->limit) conn.setDeadline(httpx::Clock::now() + *cmd->limit);
    result = (*run)(ctx, reply);
  }
  if (!result) reply = errorReply(result.error());

  for (const auto& n : d.snapshot()) reply.Apps.push_back(n->status().toJSON());
  (void)conn.writeAll(base::encodeCompact(reply.toJSON()) + "\n");  // an asker that hung up needs no answer
}

}  // namespace connector
