/*
 * Gathers and prints the status command's report. collectStatus loads the config and asks the
 * daemon for its status, treating a daemon that is down as "not running" rather than as a failure.
 * It then builds one entry per configured app, taking the node the daemon reports or else the
 * config's view, and adds an upstream probe and the process or a stray process group. It also
 * fills the sharing summary from the credentials and sharing.json. statusJSON and statusText
 * render the same statusOut either as fenced JSON or as text, and cmdStatus picks one by its
 * --json flag.
 */
#include "connector/daemon/status.hpp"

#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "connector/checks/appcheck.hpp"
#include "connector/checks/findings.hpp"
#include "connector/checks/logs.hpp"
#include "connector/core/control.hpp"
#include "connector/core/fence.hpp"
#include "connector/core/version.hpp"
#include "connector/core/wire.hpp"
#include "connector/serving/loginenv.hpp"
#include "connector/serving/nodestatus.hpp"
#include "connector/serving/procgroup.hpp"
#include "connector/sharing/sharing.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"
#include "internal/base/tabwriter.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

constexpr auto statusTimeout = 10s;

// The reply's node status with the configuration's run command and folder in appInfo's places:
// the daemon may not have loaded the latest change yet.
base::Json withConfigRun(const base::Json& node, const App& app) {
  // The node's own run and dir are never copied: only the config's are, and only when they are
  // non-empty. So a node with run "a" whose config has no run ends up with no run at all.
  static const std::set<std::string, std::less<>> appInfoKeys = {"name", "slug", "port", "shareable", "run", "dir"};
  base::Json out = base::Json::object();
  for (const char* k : {"name", "slug", "port", "shareable"})
    if (auto it = node.find(k); it != node.end()) out[k] = *it;
  if (!app.Run.empty()) out["run"] = app.Run;
  if (!app.Dir.empty()) out["dir"] = app.Dir;
  for (auto it = node.begin(); it != node.end(); ++it)
    if (!appInfoKeys.contains(it.key())) out[it.key()] = it.value();
  return out;
}

std::string upperFirst(std::string s) {
  // Only an ASCII lowercase first byte changes; anything else is returned as it is.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

void fillSharing(sharingSummary& sum, const sharingState& state) {
  // Counts distinct persons among active guests, so one person with two devices counts once.
  std::set<std::string> persons;
  for (const auto& g : state.Guests)
    if (g.active()) persons.insert(g.Person);
  sum.Guests = static_cast<int>(persons.size());
  for (const auto& inv : state.Invites) {
    if (!inv.open()) continue;
    ++sum.Invites;
    if (inv.Review) ++sum.ReviewInvites;
  }
  const auto& feedback = state.FeedbackItems;
  sum.Feedback = static_cast<int>(feedback.size());
  // Takes at most three items from the end of the list, the last one first.
  for (auto it = feedback.rbegin(); it != feedback.rend() && sum.LatestFeedback.size() < 3; ++it)
    sum.LatestFeedback.push_back(feedbackView(it->toJSON()));
}

// The first notice of an app that needs the person, then its node's error; empty for none.
std::string notices(const paths& p, const base::Json& node) {
  // The else-if chain picks at most one notice, in the order written. The node's error is then
  // added, except when the state is needsLogin.
  const std::string name = base::textMember(node, "name");
  const std::string slug = base::textMember(node, "slug");
  const std::optional<nodeState> state = nodeStateOf(node);
  const std::string loginErr = base::textMember(node, "loginError");
  std::string out;
  if (base::flagMember(node, "noLoginServer")) {
    out = fmt::format(
        "\nNO LOGIN LINK for {}: its node {}. Check this computer's network connection, and any VPN or firewall.\n",
        name, unreachableText(loginErr));
  } else if (state == nodeState::needsLogin && base::flagMember(node, "shareable")) {
    out = fmt::format("\nLOGIN NEEDED for {}: run `{}`\n", name, reshareCommand(slug));
  } else if (base::flagMember(node, "restartForLogin")) {
    out = fmt::format("\nLOGIN NEEDED for {}: its node lost its login.\n  Fix (you, not an agent): {}.\n", name,
                      restartLoginFix(p));
  } else if (!loginErr.empty()) {
    out = fmt::format("\nLOGIN FAILED for {}: {}\n", name, loginErr);
  } else if (const std::string link = base::textMember(node, "loginURL"); !link.empty()) {
    out = fmt::format("\nLOGIN NEEDED for {}: open this link and sign in to your tailnet\n  {}\n", name, link);
  } else if (state == nodeState::needsApproval) {
    out = fmt::format("\nAPPROVAL NEEDED for {}: approve its node, {}, in the Tailscale admin console: {}\n", name,
                      slug, adminMachinesPage);
  } else if (certStateOf(node) == certState::failed) {
    out = fmt::format(
        "\nNO HTTPS CERTIFICATE for {}, so the phone can't open it: {}\n  Fix (you, not an agent): {}: {}\n", name,
        base::textMember(node, "certificateError"),
        "Turn on MagicDNS and HTTPS Certificates in the Tailscale admin console (DNS page)", adminDNSPage);
  }
  if (const std::string err = base::textMember(node, "error"); !err.empty() && state != nodeState::needsLogin)
    out += fmt::format("\n{}: {}\n", name, err);
  return out;
}

}  // namespace

base::Json upstreamStatus::toJSON() const {
  base::Json j = base::Json::object();
  j["ok"] = OK;
  j["message"] = Message;
  return j;
}

base::Json appStatus::toJSON() const {
  // The node is copied only when it is an object. The keys set below overwrite any node keys of
  // the same name.
  base::Json j = Node.is_object() ? Node : base::Json::object();
  j["upstream"] = Upstream.toJSON();
  if (Process) j["process"] = Process->toJSON();
  // Zero means no unsupervised process was found.
  if (UnsupervisedPID != 0) j["unsupervisedPid"] = UnsupervisedPID;
  return j;
}

base::Json sharingSummary::toJSON() const {
  base::Json j = base::Json::object();
  // Owner, label, credential and the error strings appear only when non-empty; the counts always
  // do.
  if (!Owner.empty()) j["owner"] = Owner;
  if (!OwnerLabel.empty()) j["ownerLabel"] = OwnerLabel;
  if (!Credential.empty()) j["credential"] = Credential;
  j["guests"] = Guests;
  j["pendingInvites"] = Invites;
  j["reviewInvites"] = ReviewInvites;
  j["feedback"] = Feedback;
  if (!LatestFeedback.empty()) j["latestFeedback"] = LatestFeedback;
  if (!SyncError.empty()) j["syncError"] = SyncError;
  if (!StateError.empty()) j["stateError"] = StateError;
  return j;
}

base::Json statusOut::toJSON() const {
  base::Json j = base::Json::object();
  j["version"] = Version;
  j["daemonRunning"] = Daemon;
  if (!DaemonVersion.empty()) j["daemonVersion"] = DaemonVersion;
  if (PID != 0) j["pid"] = PID;
  if (Dev) j["dev"] = true;
  if (!LoginEnvError.empty()) j["loginEnvError"] = LoginEnvError;
  if (Update) j["update"] = Update->toJSON();
  base::Json apps = base::Json::array();
  for (const auto& a : Apps) apps.push_back(a.toJSON());
  j["apps"] = std::move(apps);
  j["sharing"] = Sharing.toJSON();
  return j;
}

base::Result<statusOut> collectStatus(const paths& p, const statusOptions& opts) {
  auto cfg = loadConfigFile(p.config);
  // A config that can't be loaded stops the report, with the error wrapped by withHeld.
  if (!cfg) return base::fail(withHeld(p.state, cfg.error()));

  auto r = callDaemonWith(p.state, statusTimeout, statusRequest{});
  std::optional<controlReply> reply;
  // Only errDaemonDown is tolerated and leaves reply empty. Any other failure ends the command,
  // with the restart fix added to the message.
  if (r.err) {
    if (!base::is(*r.err, errDaemonDown()))
      return base::fail(
          withHeld(p.state, base::Error::wrapping(fmt::format("{}. {}", r.err->message(), restartFix(p)), *r.err)));
  } else {
    reply = std::move(r.reply);
  }

  statusOut out;
  out.Version = version();
  out.Daemon = reply.has_value();
  out.Update = daemonUpdate(p.state, reply, opts.now()).first;

  std::map<std::string, base::Json> nodes;
  std::map<std::string, base::Json> processes;
  if (reply) {
    out.PID = reply->PID;
    out.Dev = reply->Dev;
    out.DaemonVersion = reply->Version;
    out.LoginEnvError = reply->EnvError;
    out.LoginShell = reply->EnvShell;
    out.Sharing.SyncError = reply->SyncError;
    // Nodes are keyed by slug; emplace keeps the first node when two share a slug.
    for (const auto& st : reply->Apps) nodes.emplace(base::textMember(st, "slug"), st);
    if (reply->Processes) processes = *reply->Processes;
  }

  const std::string logDir = base::joinPath({p.state, "logs"});
  // Apps come from the config, so a node the daemon reports for an app no longer configured is not
  // shown.
  for (const App& configured : cfg->Apps) {
    appStatus as;
    auto node = nodes.find(configured.Slug);
    if (node != nodes.end()) {
      as.Node = withConfigRun(node->second, configured);
    } else {
      as.Node = configured.view();
      as.Node["state"] = "not running";
    }
    // The local probe asks as the app's owner would: the owner the node names, else the
    // configuration's.
    App probe = configured;
    // The probe uses the node's owner when it names one, with its ownerName or else the config
    // label. Otherwise it uses the config's owner and label.
    probe.owner = cfg->Owner;
    probe.ownerName = cfg->OwnerLabel;
    if (node != nodes.end()) {
      if (const std::string owner = base::textMember(node->second, "owner"); !owner.empty()) {
        probe.owner = owner;
        const std::string ownerName = base::textMember(node->second, "ownerName");
        probe.ownerName = ownerName.empty() ? cfg->OwnerLabel : ownerName;
      }
    }
    const std::string host = base::textMember(as.Node, "dnsName");
    // The upstream hook in opts replaces the real probe when it is set.
    const Check up = opts.upstream ? opts.upstream(probe, host) : upstreamCheck(probe, host);
    as.Upstream = upstreamStatus{up.Status == checkStatus::ok, up.Message};
    if (auto proc = processes.find(configured.Slug); proc != processes.end()) {
      as.Process = ProcessStatus::fromJSON(proc->second);
    } else if (!out.Daemon && !configured.Run.empty()) {
      as.UnsupervisedPID = opts.stray ? opts.stray(logDir, configured.Slug) : strayGroup(logDir, configured.Slug);
    }
    out.Apps.push_back(std::move(as));
  }

  out.Sharing.Owner = cfg->Owner;
  out.Sharing.OwnerLabel = cfg->OwnerLabel;
  if (auto creds = tsapi::LoadCredentials(credentialsPath(p.config)))
    out.Sharing.Credential = creds->Type + " " + creds->Fingerprint();

  // An unreadable sharing state is reported in StateError, and the counts stay at zero.
  auto state = loadSharingState(base::joinPath({p.state, "sharing.json"}));
  if (!state) {
    out.Sharing.StateError = state.error().message();
  } else {
    fillSharing(out.Sharing, *state);
  }
  return out;
}

std::string statusJSON(statusOut s, std::string_view fence) {
  // s is taken by value, so fencing each feedback item leaves the caller's copy unchanged.
  for (auto& item : s.Sharing.LatestFeedback) item = fenceGuestText(fence, item);
  return encodeFencedJSON(s.toJSON()) + "\n";
}

std::string statusText(const paths& p, const statusOut& s, const base::Time& now) {
  std::string out;
  // Slugs with run commands and their process JSON feed envWarning below.
  std::vector<std::string> runSlugs;
  std::map<std::string, base::Json> procs;
  for (const auto& a : s.Apps) {
    if (!base::textMember(a.Node, "run").empty()) runSlugs.push_back(base::textMember(a.Node, "slug"));
    if (a.Process) procs.emplace(base::textMember(a.Node, "slug"), a.Process->toJSON());
  }

  // The connector.
  if (s.Daemon) {
    out += fmt::format("Connector: running, pid {}, version {}{}\n", s.PID,
                       s.DaemonVersion.empty() ? "-" : s.DaemonVersion, s.Dev ? " (DEV control server)" : "");
    if (s.Update)
      for (const auto& line : updateLines(*s.Update, s.DaemonVersion, now)) out += "  " + line + "\n";
    if (auto w = envWarning(s.LoginEnvError, s.LoginShell, procs, runSlugs))
      out += fmt::format("  {}\n  Fix{}: {}\n", upperFirst(w->Message),
                         w->Actor == "person" ? " (you, not an agent)" : "", w->Fix);
  } else {
    out += fmt::format("Connector: not running. {}.\n", startFix(p));
    // A serial of zero counts as no held update index.
    if (s.Update && s.Update->Serial != 0) out += fmt::format("  Update index held: serial {}.\n", s.Update->Serial);
  }

  // The apps.
  if (s.Apps.empty()) {
    out += "No apps published. Publish one with: zantrobel publish --port <n> --name \"<App Name>\"\n";
  } else {
    std::string table = "\nAPP\tSLUG\tPORT\tNODE\tSHARE\tURL\tOWNER\tUPSTREAM\n";
    for (const auto& a : s.Apps) {
      const base::Json& n = a.Node;
      std::string node = base::textMember(n, "state");
      const std::optional<certState> cert = certStateOf(n);
      if (cert == certState::failed) node += " (no certificate)";
      if (cert == certState::fetching) node += " (getting certificate)";
      const std::string url = base::textMember(n, "url");
      const std::string owner = base::textMember(n, "owner");
      // A port that is missing or not an integer is shown as 0.
      const auto port = n.is_object() && n.contains("port") && n.at("port").is_number_integer()
                            ? n.at("port").get<std::int64_t>()
                            : 0;
      table +=
          fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", base::textMember(n, "name"), base::textMember(n, "slug"),
                      port, node, base::flagMember(n, "shareable") ? "yes" : "-", url.empty() ? "-" : url,
                      owner.empty() ? "-" : owner, a.Upstream.OK ? statusText(checkStatus::ok) : a.Upstream.Message);
    }
    out += base::alignColumns(table, {.minWidth = 0, .tabWidth = 0, .padding = 2, .padChar = ' '});
    // Only the first run line is preceded by a blank line.
    bool first = true;
    for (const auto& a : s.Apps) {
      const std::string run = base::textMember(a.Node, "run");
      if (run.empty()) continue;
      out +=
          fmt::format("{}{} runs `{}`: {} (zantrobel logs {})\n", first ? "\n" : "", base::textMember(a.Node, "name"),
                      run, processLine(a.Process, a.UnsupervisedPID), base::textMember(a.Node, "slug"));
      first = false;
    }
    for (const auto& a : s.Apps) out += notices(p, a.Node);
  }

  // Sharing.
  const sharingSummary& sh = s.Sharing;
  out += "\n";
  if (!sh.Owner.empty()) {
    out += fmt::format("Sharing: owner {} ({}), {} guests, {} invites out", sh.Owner, base::quote(sh.OwnerLabel),
                       sh.Guests, sh.Invites);
    if (sh.ReviewInvites > 0)
      out += fmt::format(" ({} for an app store's review; revoke after the review)", sh.ReviewInvites);
    out += ".\n";
    // A missing credential is checked first, so a sync error is not shown when there is no
    // credential.
    if (sh.Credential.empty()) {
      out += "  No Tailscale API credential: invites and revoking need one (zantrobel auth set).\n";
    } else if (!sh.SyncError.empty()) {
      out += fmt::format("  Not synced with the tailnet: {}\n", sh.SyncError);
    }
  } else {
    out += "Sharing: not set up (zantrobel auth set, then zantrobel publish --slug <app> --shareable).\n";
  }
  if (!sh.StateError.empty()) out += fmt::format("  Can't read the guest records: {}\n", sh.StateError);

  // Feedback. A sender's name is the sender's own choice: it reaches the terminal clipped, with
  // no control character that could move the cursor or rewrite the screen.
  out += fmt::format("Feedback: {}", sh.Feedback);
  if (!sh.LatestFeedback.empty()) {
    out += ", latest:";
    for (const auto& item : sh.LatestFeedback) {
      const std::string at = base::textMember(item, "at");
      // An "at" that doesn't parse as RFC 3339 is printed as it was given.
      auto t = base::parseRFC3339(at);
      out += fmt::format("\n  {} {} ({})", t ? base::formatDayTime(t->local()) : at,
                         base::clip(base::textMember(item, "from"), 80), base::textMember(item, "app"));
    }
    out += "\n  zantrobel feedback lists the notes.";
  }
  out += "\n";
  return out;
}

base::Status cmdStatus(const Args& args) {
  auto f = newFlags("status");
  bool* asJSON = f.fs->addBool("json", false, "machine-readable output");
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  const paths p = f.values();
  auto s = collectStatus(p);
  if (!s) return base::fail(s.error());
  if (*asJSON) {
    // A new fence is made for each run. The notice goes to stderr and is flushed before the JSON
    // body is written to stdout, and it is sent only when there is feedback to fence.
    const std::string fence = base::newID();
    if (!s->Sharing.LatestFeedback.empty()) {
      const std::string notice = feedbackNotice(fence) + "\n";
      std::fwrite(notice.data(), 1, notice.size(), stderr);
      std::fflush(stderr);
    }
    const std::string body = statusJSON(std::move(*s), fence);
    std::fwrite(body.data(), 1, body.size(), stdout);
    return {};
  }
  const std::string body = statusText(p, *s, base::Time::now());
  std::fwrite(body.data(), 1, body.size(), stdout);
  return {};
}

}  // namespace connector
