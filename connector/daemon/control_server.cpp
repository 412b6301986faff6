#include "connector/daemon/control_server.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "connector/core/control.hpp"
#include "connector/core/version.hpp"
#include "connector/daemon/daemon.hpp"
#include "connector/serving/loginenv.hpp"
#include "connector/update/cmd_update.hpp"
#include "connector/update/updater.hpp"
#include "connector/update/updatestate.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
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
  auto endRequest = d.noteRequest();
  struct Done {
    daemon& d;
    httpx::Conn& conn;
    std::function<void()>& end;
    ~Done() {
      end();
      conn.closeWrite();
      --d.calls;
    }
  } done{d, conn, endRequest};

  const auto deadline = httpx::Clock::now() + limits.deadline;
  conn.setDeadline(deadline);
  // The request's context: what the call does for the asker ends with its deadline or the stop.
  const base::Context ctx = d.stopping().withDeadline(deadline);
  // The shutdown waits for this call: it ends the call's reads and writes rather than its wait.
  const uint64_t cut = d.stopping().onDone([&conn] { conn.cancel(); });
  struct Uncut {
    const base::Context& stop;
    uint64_t id;
    ~Uncut() { stop.removeOnDone(id); }
  } uncut{d.stopping(), cut};
  auto parsed = readValue(conn, limits.maxRequest, deadline);
  if (!parsed) return;
  auto req = controlRequest::fromJSON(*parsed);
  if (!req) return;

  controlReply reply;
  reply.OK = true;
  reply.PID = ::getpid();
  reply.Version = version();
  reply.Dev = !d.dev.ControlURL.empty();
  reply.SelfUpdating = d.selfUpdating();

  const std::string& cmd = req->Cmd;
  base::Status result;
  if (cmd == "status") {
    reply.SyncError = d.sh->syncError();
    reply.Processes = d.procs->status();
    reply.EnvError = d.procs->envError();
    reply.EnvShell = loginShell();
  } else if (cmd == "reload") {
    result = d.reload();
  } else if (cmd == "restart") {
    result = d.restartApp(req->Slug);
  } else if (cmd == "certs") {
    // One task per node, each with its own limit; a check cut short leaves the node's
    // certificate state as it was.
    std::mutex certsMu;
    base::TaskGroup checks("certs");
    for (const auto& n : d.snapshot()) {
      if (!req->Slug.empty() && n->app().Slug != req->Slug) continue;
      auto started = checks.start("certificate check", [&, n] {
        base::Context limit = ctx.withTimeout(kCertTimeout);
        auto s = n->checkCertificate(limit);
        std::string text = s ? "" : s.error().message();
        if (!limit.done()) n->noteCertificate(text);
        std::lock_guard lock(certsMu);
        reply.Certs[n->app().Slug] = text;
      });
      if (!started && result) result = base::fail(started.error());
    }
    checks.wait();
  } else if (cmd == "update-now") {
    if (!d.upd) {
      result = base::fail(
          "this connector doesn't update itself: only a release build the service runs from the connector's bin "
          "folder does");
    } else {
      // A download may take up to 30 minutes; the command waits as long.
      conn.setDeadline(httpx::Clock::now() + updateNowWait);
      auto message = d.upd->updateNow(d.stopping(), req->Index, req->Sig);
      if (message)
        reply.Message = *message;
      else
        result = base::fail(message.error());
    }
  } else if (cmd == "sync" || cmd == "share" || cmd == "guests" || cmd == "health" || cmd == "revoke" ||
             cmd == "share-cancel" || cmd == "make-shareable") {
    result = handleSharingControl(d, ctx, *req, reply);
  } else {
    result = base::fail(fmt::format("unknown command {}", base::quote(cmd)));
  }
  if (!result) reply = errorReply(result.error());

  for (const auto& n : d.snapshot()) reply.Apps.push_back(n->status().toJSON());
  (void)conn.writeAll(base::encodeCompact(reply.toJSON()) + "\n");  // an asker that hung up needs no answer
}

}  // namespace connector
