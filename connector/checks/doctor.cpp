#include "connector/checks/doctor.hpp"

#include <chrono>

#include <fmt/format.h>

#include "connector/checks/appcheck.hpp"
#include "connector/checks/findings.hpp"

namespace connector {

namespace {

// The daemon checks every node's certificate in parallel, each within 45 s, before it answers.
constexpr std::chrono::seconds certsTimeout{120};
// A key that expires sooner than this is worth a sign-in's warning.
constexpr std::chrono::hours keyExpiryWarning{720};

std::string text(const base::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The findings of the app's node in the reply to "certs".
std::vector<Check> nodeFindings(const controlReply& reply, const paths& p, const App& app, const base::Time& now) {
  std::vector<Check> out;
  auto st = nodeStatus(app.Slug, reply);
  if (!st) return out;
  const std::string state = text(*st, "state");
  const std::string dnsName = text(*st, "dnsName");
  if (state == "needs-login") {
    // A node that can't even show a login link can't be used at all, whatever publish made of it.
    if (auto c = noLinkCheck(p, *st)) {
      c->Status = "fail";
      out.push_back(std::move(*c));
    }
  }
  if (auto expiry = text(*st, "keyExpiry"); !expiry.empty()) {
    if (auto t = base::parseRFC3339(expiry); t && *t - now < keyExpiryWarning)
      out.push_back(keyExpiryCheck(app.Slug, dnsName, *t));
  }
  // The daemon has just checked every certificate for this very reply, so its table is fresh; a
  // node that isn't up yet has no certificate to judge.
  auto cert = reply.Certs.find(app.Slug);
  if (cert != reply.Certs.end() && (state == "serving" || state == "running")) {
    std::string certState = "ready";
    if (!cert->second.empty()) certState = text(*st, "certificate") == "fetching" ? "fetching" : "failed";
    out.push_back(certificateCheck(app.Slug, dnsName, certState, cert->second));
  }
  return out;
}

}  // namespace

std::string nodeHost(const App& app, const std::optional<controlReply>& reply) {
  if (!reply) return "";
  auto st = nodeStatus(app.Slug, *reply);
  return st ? text(*st, "dnsName") : "";
}

App withOwner(const App& app, const Config& cfg, const std::optional<controlReply>& reply) {
  App a = app;
  a.owner = cfg.Owner;
  a.ownerName = cfg.OwnerLabel;
  if (!reply) return a;
  auto st = nodeStatus(app.Slug, *reply);
  if (!st) return a;
  if (std::string owner = text(*st, "owner"); !owner.empty()) {
    a.owner = owner;
    std::string name = text(*st, "ownerName");
    a.ownerName = name.empty() ? cfg.OwnerLabel : name;
  }
  return a;
}

void connectorDownFix(std::vector<Check>& checks, const App& app) {
  if (app.Run.empty()) return;
  for (Check& c : checks) {
    if (c.ID != "port-listening" || c.Status == "ok") continue;
    c.Fix = fmt::format(
        "{} isn't running because the connector, which runs it, isn't. Once the connector runs, it starts the app "
        "(see the daemon finding).",
        app.Name);
    c.Actor = "person";
  }
}

std::vector<Check> runDoctor(const Config& cfg, const std::string& stateDir, const std::string& configPath) {
  doctorDeps deps;
  deps.appChecks = [](const App& app, const std::string& host) { return appChecks(app, host); };
  return runDoctor(cfg, stateDir, configPath, deps);
}

std::vector<Check> runDoctor(const Config& cfg, const std::string& stateDir, const std::string& configPath,
                             const doctorDeps& deps) {
  const paths p{configPath, stateDir};
  std::vector<Check> out;

  // A daemon that answers with an error still sends the node statuses it has; only a failure on
  // the way leaves none.
  callResult certs = callDaemon(stateDir, "certs", certsTimeout);
  const std::optional<controlReply>& reply = certs.reply;
  const bool down = certs.err && base::is(*certs.err, errDaemonDown());
  Check daemon;
  daemon.ID = "daemon";
  if (certs.err) {
    daemon.Status = "fail";
    daemon.Message = certs.err->message();
    daemon.Fix = down ? startFix(p) : restartFix(p);
    daemon.Actor = "person";
  } else {
    daemon.Status = "ok";
    daemon.Message = fmt::format("running (pid {})", reply->PID);
  }
  out.push_back(std::move(daemon));

  const base::Time now = deps.now();
  for (const App& app : cfg.Apps) {
    std::vector<Check> found = deps.appChecks(withOwner(app, cfg, reply), nodeHost(app, reply));
    if (down) connectorDownFix(found, app);
    out.insert(out.end(), found.begin(), found.end());
    if (reply) {
      auto node = nodeFindings(*reply, p, app, now);
      out.insert(out.end(), node.begin(), node.end());
    }
  }
  return out;
}

base::Status cmdDoctor(const Args& args) {
  auto f = newFlags("doctor");
  bool* asJSON = f.fs->addBool("json", false, "machine-readable output");
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  auto cfg = loadConfigFile(*f.config);
  if (!cfg) return base::fail(cfg.error());
  reportChecks(runDoctor(*cfg, *f.state, *f.config), *asJSON);
  return {};
}

}  // namespace connector
