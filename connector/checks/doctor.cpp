/*
 * Diagnoses the installation. It first asks the daemon over the control socket for "certs", whose
 * reply also carries node statuses, and asks for "status" only when that first call got a reply.
 * It turns both replies, plus probes of each app, into an ordered list of findings. Each app is
 * probed as its node's owner and through the tailnet name from the certs reply. When the daemon is
 * unreachable, the failing port finding of apps the connector runs is handed to the person.
 * Shared-port and sharing findings come last. cmdDoctor parses flags, loads the configuration and
 * prints the list.
 */
#include "connector/checks/doctor.hpp"

#include <chrono>

#include <fmt/format.h>

#include "connector/checks/appcheck.hpp"
#include "connector/checks/checkapp.hpp"
#include "connector/checks/findings.hpp"
#include "connector/serving/loginenv.hpp"
#include "connector/update/view.hpp"

namespace connector {

namespace {

// The login environment's finding needs the processes that only "status" reports.
constexpr std::chrono::seconds statusTimeout{10};

}  // namespace

// With no reply, or no node status for the app's slug, the result is "" and the probes go without
// a tailnet name.
std::string nodeHostName(const App& app, const std::optional<controlReply>& reply) {
  if (!reply) return "";
  auto st = nodeStatus(app.Slug, *reply);
  return st ? base::textMember(*st, "dnsName") : "";
}

// Starts from the configured owner and label. A node status that names an owner replaces both,
// using the node's ownerName when given and the configured label otherwise.
App withOwner(const App& app, const Config& cfg, const std::optional<controlReply>& reply) {
  App a = app;
  a.owner = cfg.Owner;
  a.ownerName = cfg.OwnerLabel;
  if (!reply) return a;
  auto st = nodeStatus(app.Slug, *reply);
  if (!st) return a;
  if (std::string owner = base::textMember(*st, "owner"); !owner.empty()) {
    a.owner = owner;
    std::string name = base::textMember(*st, "ownerName");
    a.ownerName = name.empty() ? cfg.OwnerLabel : name;
  }
  return a;
}

// Apps without a Run command are left alone. Of the rest, only port-listening findings that aren't
// ok, whether warn or fail, get the new fix and go to the person.
void connectorDownFix(std::vector<Check>& checks, const App& app) {
  if (app.Run.empty()) return;
  for (Check& c : checks) {
    if (c.ID != "port-listening" || c.Status == checkStatus::ok) continue;
    c.Fix = fmt::format(
        "{} isn't running because the connector, which runs it, isn't. Once the connector runs, it starts the app "
        "(see the daemon finding).",
        app.Name);
    c.Actor = "person";
  }
}

// Production entry point: the real app probes, plus the default clock, port probe and certs
// timeout that doctorDeps carries.
std::vector<Check> runDoctor(const Config& cfg, const std::string& stateDir, const std::string& configPath) {
  doctorDeps deps;
  deps.appChecks = [](const App& app, const std::string& host) { return appChecks(app, host); };
  return runDoctor(cfg, stateDir, configPath, deps);
}

// Each pair j < i is compared once and reported on the later app, so k apps on one port give
// k(k-1)/2 warnings. For a, b and c on 4000 the order is b with a, c with a, then c with b.
std::vector<Check> sharedPortChecks(const Config& cfg) {
  std::vector<Check> out;
  for (size_t i = 0; i < cfg.Apps.size(); i++) {
    const App& later = cfg.Apps[i];
    for (size_t j = 0; j < i; j++) {
      const App& earlier = cfg.Apps[j];
      if (earlier.Port != later.Port) continue;
      Check c("shared-port", later.Slug, checkStatus::warn);
      c.Message = fmt::format("{} ({}) and {} ({}) are both published on port {}, so both open whatever listens there",
                              earlier.Name, earlier.Slug, later.Name, later.Slug, later.Port);
      c.Fix = fmt::format(
          "Give one a port of its own (zantrobel publish --slug {} --port <n>), or unpublish the one you don't need.",
          later.Slug);
      c.Actor = "agent";
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<Check> runDoctor(const Config& cfg, const std::string& stateDir, const std::string& configPath,
                             const doctorDeps& deps) {
  const paths p{configPath, stateDir};
  std::vector<Check> out;

  // A daemon that answers with an error still sends the node statuses it has; only a failure on
  // the way leaves none.
  callResult certs = callDaemonWith(stateDir, deps.certsTimeout, certsRequest{});
  // The reply can be present even when err is set. When there is no error, the reply's PID is read
  // for the ok finding.
  const std::optional<controlReply>& reply = certs.reply;
  // Only an unreachable daemon counts as down. It gets the start fix, and later its apps' port
  // findings are handed to the person. An error or timeout from a daemon that is there gets the
  // restart fix.
  const bool down = certs.err && base::is(*certs.err, errDaemonDown());
  if (certs.err)
    out.emplace_back("daemon", "", checkStatus::fail, certs.err->message(), down ? startFix(p) : restartFix(p),
                     "person");
  else
    out.emplace_back("daemon", "", checkStatus::ok, fmt::format("running (pid {})", reply->PID));

  const base::Time now = deps.now();
  // The daemon's release when one answered, else this executable's.
  auto [view, version] = daemonUpdate(stateDir, reply, now);
  if (auto c = updateFinding(view, version, reply.has_value(), now)) out.push_back(std::move(*c));

  // With no apps the list ends here, so no status request, per-app, shared-port or sharing
  // findings follow.
  if (cfg.Apps.empty()) {
    Check c("apps", "", checkStatus::warn);
    c.Message = "no apps are published";
    c.Fix = "zantrobel publish --port <n> --name \"<App Name>\"";
    c.Actor = "agent";
    out.push_back(std::move(c));
    return out;
  }

  // Only "status" tells how the apps' processes run; a daemon that didn't answer "certs" isn't
  // asked again.
  std::optional<controlReply> status;
  if (reply) {
    status = callDaemonWith(stateDir, statusTimeout, statusRequest{}).reply;
  }
  // The login-environment warning needs the process table and the slugs of apps the connector
  // runs. A reply without processes counts as an empty table.
  if (status) {
    std::vector<std::string> runSlugs;
    for (const App& a : cfg.Apps)
      if (!a.Run.empty()) runSlugs.push_back(a.Slug);
    if (auto c = envWarning(status->EnvError, status->EnvShell,
                            status->Processes.value_or(std::map<std::string, base::Json>{}), runSlugs))
      out.push_back(std::move(*c));
  }

  for (const App& app : cfg.Apps) {
    // A port held by another program is put first in the app's findings, ahead of the probe
    // findings. withPortChoice may then add its finding, and node findings follow only when a
    // certs reply exists.
    std::vector<Check> found = deps.appChecks(withOwner(app, cfg, reply), nodeHostName(app, reply));
    if (down) connectorDownFix(found, app);
    if (auto held = heldByOther(app, status, down, deps.ports)) found.insert(found.begin(), std::move(*held));
    found = withPortChoice(std::move(found), app, deps.ports);
    out.insert(out.end(), found.begin(), found.end());
    if (reply) {
      auto node = nodeChecks(*reply, p, app, now);
      out.insert(out.end(), node.begin(), node.end());
    }
  }
  for (auto& c : sharedPortChecks(cfg)) out.push_back(std::move(c));
  for (auto& c : sharingChecks(cfg, configPath, reply)) out.push_back(std::move(c));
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
