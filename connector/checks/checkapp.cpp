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

constexpr std::chrono::seconds statusTimeout{10};
constexpr std::string_view usage = "usage: zantrobel check <slug> [--json]";

const Check* findID(const std::vector<Check>& checks, std::string_view id) {
  for (const auto& c : checks)
    if (c.ID == id) return &c;
  return nullptr;
}

bool reached(const std::vector<Check>& checks) {
  for (const auto& c : checks)
    if (c.ID == "port-listening" && c.Status == "ok") return true;
  return false;
}

}  // namespace

std::string placeholderHost(std::string_view slug) {
  return std::string(slug) + ".tailnet-name-unknown." + std::string(tailnetDomain);
}

tailnetName tailnetHost(const paths& p, const App& app) {
  tailnetName out{placeholderHost(app.Slug), std::nullopt};
  controlRequest req;
  req.Cmd = "status";
  callResult r = callDaemonWith(p.state, statusTimeout, req);
  if (r.err) return out;  // a failing reply is dropped with its error
  out.reply = std::move(r.reply);
  if (std::string name = nodeHost(app, out.reply); !name.empty()) out.host = std::move(name);
  return out;
}

std::vector<Check> checkApp(std::string_view host, const App& app, const probeClient& client) {
  std::vector<Check> out = appChecks(app, host, portProbe{}, client);
  if (!reached(out)) return out;

  // A wrong bind address alone doesn't keep the page from being judged.
  bool stopped = false;
  for (const auto& c : out)
    if (c.Status == "fail" && c.ID != "bind-address") stopped = true;

  std::optional<std::string> page, body;
  if (!stopped) {
    homePage home = fetchHome(host, app, client);
    out.insert(out.end(), home.findings.begin(), home.findings.end());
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
  for (auto& c : out) c.App = app.Slug;
  return out;
}

base::Result<std::vector<Check>> checkPublished(const paths& p, std::string_view slug) {
  auto cfg = loadConfigFile(p.config);
  if (!cfg) return base::fail(cfg.error());
  auto app = cfg->Published(slug);
  if (!app) return base::fail(app.error());
  tailnetName name = tailnetHost(p, *app);
  return checkApp(name.host, withOwner(*app, *cfg, name.reply));
}

base::Status cmdCheck(const Args& args) {
  auto f = newFlags("check");
  bool* asJSON = f.fs->addBool("json", false, "machine-readable output");
  auto pos = parseArgs(*f.fs, args, 1);
  if (!pos) return base::fail(pos.error());
  if (pos->empty()) return base::fail(base::Error(std::string(usage)));
  auto checks = checkPublished(f.values(), (*pos)[0]);
  if (!checks) return base::fail(checks.error());
  reportChecks(*checks, *asJSON);
  return {};
}

}  // namespace connector
