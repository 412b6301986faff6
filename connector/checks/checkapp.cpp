/*
 * Answers `check <slug>` by judging a published app the way a phone would reach it. tailnetHost
 * first asks the daemon for the app's tailnet name, falling back to a placeholder and a problem
 * finding. checkApp then probes the app with that name, after which the port-choice, port-holding
 * and certificate findings are added. The name or daemon problem is placed first, and its text or
 * fix is adjusted when the daemon is down.
 */
#include "connector/checks/checkapp.hpp"

#include <chrono>

#include "connector/checks/appcheck.hpp"
#include "connector/checks/doctor.hpp"
#include "connector/checks/exposecheck.hpp"
#include "connector/checks/findings.hpp"
#include "connector/checks/iconcheck.hpp"
#include "connector/checks/pagecheck.hpp"

namespace connector {

namespace {

// The limit on the daemon's "status" call made by tailnetHost.
constexpr std::chrono::seconds statusTimeout{10};
constexpr std::string_view usage = "usage: zantrobel check <slug> [--json]";

}  // namespace

const Check* findID(const std::vector<Check>& checks, std::string_view id) {
  for (const auto& c : checks)
    if (c.ID == id) return &c;
  return nullptr;
}

bool reached(const std::vector<Check>& checks) {
  for (const auto& c : checks)
    if (c.ID == "port-listening" && c.Status == checkStatus::ok) return true;
  return false;
}

// For example, "notes" gives "notes.tailnet-name-unknown.ts.net".
std::string placeholderHost(std::string_view slug) {
  return std::string(slug) + ".tailnet-name-unknown." + std::string(tailnetDomain);
}

tailnetName tailnetHost(const paths& p, const App& app) {
  tailnetName out{placeholderHost(app.Slug), std::nullopt, std::nullopt};
  const std::string placeholderNote = ", which a dev server that refuses other host names refuses too";
  callResult r = callDaemonWith(p.state, statusTimeout, statusRequest{});
  // Checked before any other error: with the daemon down there is no reply, and the finding is a
  // fail for the person rather than a warning.
  if (r.err && base::is(*r.err, errDaemonDown())) {
    Check c("daemon", app.Slug, checkStatus::fail);
    c.Message = r.err->message() + ", so the phone can't open the app";
    c.Fix = startFix(p);
    c.Actor = "person";
    out.problem = std::move(c);
    return out;
  }
  if (r.err) {
    // A failing reply is dropped with its error: its statuses may be half-made.
    Check c("tailnet-name", app.Slug, checkStatus::warn);
    c.Message = r.err->message() + ", so this checked the app with a placeholder for its tailnet name, " + out.host +
                placeholderNote;
    c.Fix = restartFix(p);
    c.Actor = "person";
    out.problem = std::move(c);
    return out;
  }
  out.reply = std::move(r.reply);
  // An empty name means the node has no tailnet name yet. The reply is kept so that withOwner and
  // certificateFinding can still use it.
  if (std::string name = nodeHostName(app, out.reply); !name.empty()) {
    out.host = std::move(name);
    return out;
  }
  Check c("tailnet-name", app.Slug, checkStatus::warn);
  c.Message = "the app's node has no tailnet name yet, so this checked the app with a placeholder for it, " + out.host +
              placeholderNote;
  c.Fix = "Run zantrobel doctor, which says what the node needs, then check again.";
  c.Actor = "agent";
  out.problem = std::move(c);
  return out;
}

std::optional<Check> heldByOther(const App& app, const std::optional<controlReply>& status, bool down,
                                 const portProbe& ports) {
  // Only apps with a Run command are checked. With no reply and the daemon not down, the daemon's
  // own copy of the app may be what holds the port, so nothing is said.
  if (app.Run.empty() || (!status && !down)) return std::nullopt;
  return portHeldCheck(status, app, ports);
}

std::vector<Check> checkApp(std::string_view host, const App& app, const probeClient& client) {
  std::vector<Check> out = appChecks(app, host, portProbe{}, client);
  // When the port doesn't answer, only the port findings are returned; every later probe needs the
  // app.
  if (!reached(out)) return out;

  // A wrong bind address alone doesn't keep the page from being judged.
  bool stopped = false;
  // Any fail other than bind-address skips the home page and discovery probes.
  for (const auto& c : out)
    if (c.Status == checkStatus::fail && c.ID != "bind-address") stopped = true;

  std::optional<std::string> page, body;
  if (!stopped) {
    homePage home = fetchHome(host, app, client);
    out.insert(out.end(), home.findings.begin(), home.findings.end());
    // Layout, login and local-URL checks need both the final page address and its body.
    if (home.page && home.body) {
      page = home.page;
      body = home.body;
      layout l = parseLayout(*body);
      auto sheets = readStylesheets(host, *page, l.stylesheets, app, client);
      for (auto& c : layoutChecks(l.viewport, *body, sheets)) out.push_back(std::move(c));
      if (auto c = overscrollCheck(*body, sheets)) out.push_back(std::move(*c));
      if (auto c = loginCheck(*page, *body)) out.push_back(std::move(*c));
      out.push_back(localURLCheck(*body));
    }
    for (auto& c : discoveryChecks(host, app, client)) out.push_back(std::move(c));
  }

  const Check* upstream = findID(out, "upstream");
  // When upstream got no answer, the three later checks aren't probed against a hanging app. Each
  // is reported as unanswered, naming the same request.
  if (upstream && !upstream->unanswered.empty()) {
    const std::string request = upstream->unanswered;
    out.push_back(unanswered("served-files", "whether it serves its own files", request));
    out.push_back(unanswered("cors", "whether it lets other websites read its answers (CORS)", request));
    out.push_back(unanswered("debug-mode", "whether it shows a framework's debug pages", request));
  } else {
    out.push_back(servedFilesCheck(host, page, body, app, client));
    out.push_back(corsCheck(app, client));
    out.push_back(debugCheck(host, app, client));
  }
  // Overwrites App on every finding, including those made by other checks, so all of them carry
  // the slug.
  for (auto& c : out) c.App = app.Slug;
  return out;
}

base::Result<std::vector<Check>> checkPublished(const paths& p, std::string_view slug) {
  return checkPublished(p, slug, appClient(), portProbe{});
}

base::Result<std::vector<Check>> checkPublished(const paths& p, std::string_view slug, const probeClient& client,
                                                const portProbe& ports) {
  auto cfg = loadConfigFile(p.config);
  if (!cfg) return base::fail(cfg.error());
  auto app = cfg->Published(slug);
  if (!app) return base::fail(app.error());
  tailnetName name = tailnetHost(p, *app);
  const bool down = name.problem && name.problem->ID == "daemon";

  // checkApp's findings come first, then withPortChoice's. The held-port finding and then the name
  // problem are each inserted at the front, giving the order problem, "port-in-use", the rest.
  std::vector<Check> out = checkApp(name.host, withOwner(*app, *cfg, name.reply), client);
  out = withPortChoice(std::move(out), *app, ports);
  if (auto held = heldByOther(*app, name.reply, down, ports)) out.insert(out.begin(), std::move(*held));
  if (name.reply)
    if (auto cert = certificateFinding(p, app->Slug, *name.reply)) out.push_back(std::move(*cert));
  if (!name.problem) return out;

  if (down) {
    connectorDownFix(out, *app);
    // The placeholder note is added only when the port answered, since only then were host checks
    // run with that name.
    if (reached(out))
      name.problem->Message += ". Host checks used the placeholder name " + name.host +
                               ", since the real one isn't known until the connector runs";
  }
  out.insert(out.begin(), std::move(*name.problem));
  return out;
}

base::Status cmdCheck(const Args& args) {
  auto f = newFlags("check");
  bool* asJSON = f.fs->addBool("json", false, "machine-readable output");
  auto pos = parseArgs(*f.fs, args, 1);
  if (!pos) return base::fail(pos.error());
  // A missing slug gives the usage text as the error.
  if (pos->empty()) return base::fail(base::Error(std::string(usage)));
  auto checks = checkPublished(f.values(), (*pos)[0]);
  if (!checks) return base::fail(checks.error());
  reportChecks(*checks, *asJSON);
  return {};
}

}  // namespace connector
