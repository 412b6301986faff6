/*
 * Carries one publish from the command line to a served node: cmdPublish reads the flags, fills in
 * a recorded app's port and name, and for --shareable checks the app and runs the policy step
 * before anything is saved. publishApp then checks the app again against the configuration inside
 * UpdateConfig, saves it, and gathers findings into a publishResult. It then asks the daemon to
 * reload, waits for the app's listener, asks for make-shareable and polls the node's status.
 * cmdPublish prints from that result, may wait for the first certificate, and fails only when a
 * finding failed. Tests steer the clock, the sleeps, the terminal test and the output through
 * publishOptions.
 */
#include "connector/daemon/publish.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "connector/checks/appcheck.hpp"
#include "connector/checks/findings.hpp"
#include "connector/core/control.hpp"
#include "connector/serving/nodestatus.hpp"
#include "connector/sharing/sharing.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/fdio.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/policy/tags.hpp"
#include "internal/tailnet/status.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

namespace {

using namespace std::chrono_literals;

constexpr auto reloadTimeout = 120s;
constexpr auto statusTimeout = 10s;
constexpr auto makeShareableTimeout = 180s;
// At most 20 status requests, with a pause only between them: 19 × 500 ms gives up to 9.5 s of
// sleeping, plus each request's own time.
constexpr int nodePolls = 20;
constexpr auto pollSleep = 500ms;
// One status request per second until the certificate is no longer being fetched, so about 90
// requests at most.
constexpr auto certificateWait = 90s;
constexpr auto certificateStep = 1s;

// Tests pass their own sleep, so the polls and the certificate wait run without real delays.
void sleepFor(const publishOptions& opts, std::chrono::milliseconds d) {
  if (opts.sleep) {
    opts.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The write result is ignored, so losing standard output never turns a saved publish into a failed
// command.
void write(const publishOptions& opts, std::string_view s) {
  if (opts.out) {
    opts.out(s);
  } else {
    (void)base::writeAll(STDOUT_FILENO, s);  // an output that is gone can't be told
  }
}

// Shared by the node polls, the certificate wait and runsTagged; each call is bounded by the 10 s
// timeout.
callResult status(const paths& p) { return callDaemonWith(p.state, statusTimeout, statusRequest{}); }

// Only non-ok findings are kept, in their order, so Problems never holds an ok check.
void appendProblems(std::vector<Check>& to, const std::vector<Check>& from) {
  for (const Check& c : from)
    if (c.Status != checkStatus::ok) to.push_back(c);
}

void appendProblem(std::vector<Check>& to, const std::optional<Check>& c) {
  if (c && c->Status != checkStatus::ok) to.push_back(*c);
}

// The findings about the app's port, without the ones that are ok, and the port choice.
std::vector<Check> portFindings(const App& app, const publishOptions& opts) {
  return withPortChoice(appChecks(app, "", opts.listen.ports, appClient()), app, opts.listen.ports);
}

// ", which the connector starts with `<command>` in <folder>", or nothing without a command.
std::string commandNote(const resolvedRun& r) {
  if (r.run.empty()) return "";
  return fmt::format(", which the connector starts with `{}` in {}", r.run, r.dir);
}

// Only fail counts: warnings alone leave the command successful.
bool anyFailed(const std::vector<Check>& checks) {
  for (const Check& c : checks)
    if (c.Status == checkStatus::fail) return true;
  return false;
}

// The refusal of --shareable while no owner is recorded: the policy step records one first.
base::Error sharingNotSetUp(const std::string& slug) {
  return base::Error(fmt::format(
      "sharing isn't set up: run `zantrobel auth set`, then `zantrobel publish --slug {} --shareable` in a terminal",
      slug));
}

}  // namespace

// "app", "replaced" and "daemonRunning" are always written; the other members only when set, and
// the node status never.
base::Json publishResult::toJSON() const {
  base::Json j = base::Json::object();
  j["app"] = App.view();
  j["replaced"] = Replaced;
  if (!Problems.empty()) {
    base::Json list = base::Json::array();
    for (const Check& c : Problems) list.push_back(c.toJSON());
    j["problems"] = list;
  }
  j["daemonRunning"] = Daemon;
  if (State) j["state"] = nodeStateText(*State);
  if (!URL.empty()) j["url"] = URL;
  if (!LoginURL.empty()) j["loginURL"] = LoginURL;
  if (!Shareable.empty()) j["shareable"] = Shareable;
  if (!Note.empty()) j["note"] = Note;
  return j;
}

// With mcp the slug is quoted for the agent's own parameter; otherwise the line shows the --slug
// flag to type.
std::string portTakenError::message(bool mcp) const {
  if (running)
    return fmt::format(
        "{} ({}) is on port {} too and the connector runs its command, so it would start two apps on one port. Give "
        "this app a port of its own, or stop the other's command: zantrobel publish --slug {} --run=",
        other.Name, other.Slug, other.Port, other.Slug);
  return fmt::format(
      "{} is already published on port {}, as {}. To rename or update it, publish with {}; another app needs a port "
      "of its own",
      other.Name, other.Port, other.Slug, mcp ? "slug " + base::quote(other.Slug) : "--slug " + other.Slug);
}

// Example: "blog" is recorded on 3000 without a command and "wiki" runs a command on 3000.
// Publishing blog on 3000 without a command passes; giving blog a command there fails with running
// set; moving blog from 4000 to 3000 fails with running unset.
base::Status portTaken(const Config& cfg, const App& app) {
  const auto recorded = cfg.Find(app.Slug);
  // A new app, or a recorded one changing its port, counts as taking a port another app already
  // has.
  const bool ownPort = recorded && recorded->Port == app.Port;
  for (const App& other : cfg.Apps) {
    if (other.Slug == app.Slug || other.Port != app.Port) continue;
    if (ownPort) {
      // The app keeps its recorded port: only two commands on it would clash.
      if (other.Run.empty()) continue;
      // This app runs no command, so no app on its own port can clash and the scan stops.
      if (app.Run.empty()) return {};
      portTakenError e{other, true};
      return base::fail(base::Error::withPayload(e.Error(), e));
    }
    // The first other app found on the port is the one reported, whether or not it has a command.
    portTakenError e{other, false};
    return base::fail(base::Error::withPayload(e.Error(), e));
  }
  return {};
}

base::Status checkRetired(const paths& p, const std::string& slug) {
  struct stat st;
  // No configuration file means no app was ever saved; any other stat failure still goes on to
  // read the sharing state.
  if (::stat(p.config.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto state = loadSharingState(base::joinPath({p.state, "sharing.json"}));
  // An unreadable sharing state refuses the publish rather than risk reusing a slug that guests
  // still hold.
  if (!state) return base::fail(state.error());
  bool pending = false;
  for (const auto& g : state->Guests)
    if (g.App == slug && g.active()) pending = true;
  for (const auto& inv : state->Invites)
    if (inv.App == slug && inv.open()) pending = true;
  if (pending)
    return base::fail(fmt::format(
        "the connector hasn't removed {}'s earlier guests yet. Start it (or wait for it) and run this again", slug));
  return {};
}

void waitCertificate(const paths& p, publishResult& res, const std::function<void()>& waiting,
                     const publishOptions& opts) {
  // Only a serving node whose status a poll saw can wait; anything else leaves the problems as
  // they are.
  if (res.State != nodeState::serving || !res.node) return;
  const std::string& slug = res.App.Slug;
  controlReply current;
  // The first look uses the status the polls already saw, so no daemon call is made when the
  // certificate is ready.
  current.Apps.push_back(*res.node);
  const base::Time deadline = opts.now().add(certificateWait);
  bool waited = false;
  for (;;) {
    auto st = nodeStatus(slug, current);
    // The loop ends when the node's status is missing, its certificate isn't being fetched, or the
    // 90 s deadline has passed.
    if (!st || certStateOf(*st) != certState::fetching || opts.now() >= deadline) break;
    if (!waited && waiting) waiting();
    waited = true;
    sleepFor(opts, certificateStep);
    auto r = status(p);
    // A failed status request ends the wait; the last status that was seen is then the one judged.
    if (r.err || !r.reply || !nodeStatus(slug, *r.reply)) break;
    current = std::move(*r.reply);
  }
  // The finding is judged from the last status seen, and appendProblem adds it only when it isn't
  // ok.
  appendProblem(res.Problems, certificateFinding(p, slug, current));
}

publishOutcome publishApp(const paths& p, App app, const std::optional<std::string>& run,
                          const std::optional<std::string>& dir, bool shareable, const publishOptions& opts) {
  // The command and folder come only from run and dir, resolved against the recorded app inside
  // the change, so a caller's Run never slips through.
  app.Run.clear();
  app.Dir.clear();
  if (auto s = app.Validate(); !s) return {std::nullopt, s.error()};
  publishResult res;
  bool hadRun = false, changedRun = false;

  // Runs with the configuration as UpdateConfig reads it, so the command, the port clash and
  // retired guests are checked again here even after cmdPublish checked an earlier copy. It sets
  // hadRun, changedRun and res, which everything after the save relies on.
  auto change = [&](Config& cfg) -> base::Status {
    const std::optional<App> recorded = cfg.Find(app.Slug);
    auto resolved = resolveRun(recorded.value_or(App{}), run, dir);
    if (!resolved) return base::fail(resolved.error());
    app.Run = resolved->run;
    app.Dir = resolved->dir;
    if (auto s = portTaken(cfg, app); !s) return s;
    hadRun = recorded && !recorded->Run.empty();
    const App before = recorded.value_or(App{});
    // For a new app the comparison is with an empty App, so any command counts as changed.
    changedRun = before.Run != app.Run || before.Dir != app.Dir;
    if (!recorded) {
      if (auto s = checkRetired(p, app.Slug); !s) return s;
    }
    // Once shareable, an app stays shareable even when --shareable isn't given again.
    if (recorded && recorded->Shareable) {
      // Guests reach whatever listens on the port, so only the person may move it or change
      // what runs there.
      app.Shareable = true;
      // Outside a terminal, for example from the agent, the port and the command of a shareable
      // app can't change; in a terminal they can.
      if (!opts.terminal()) {
        if (app.Port != recorded->Port)
          return base::fail(fmt::format(
              "{} is shareable, so its port can only be changed in a terminal: zantrobel publish --slug {} --port {}",
              recorded->Name, app.Slug, app.Port));
        if (changedRun)
          return base::fail(fmt::format("{} is shareable, so the command that runs it can only be changed in a "
                                        "terminal: zantrobel publish --slug {} --run '<command>'",
                                        recorded->Name, app.Slug));
      }
    }
    if (shareable) {
      if (cfg.Owner.empty()) return base::fail(sharingNotSetUp(app.Slug));
      app.Shareable = true;
    }
    res.App = app;
    res.Replaced = recorded.has_value();
    cfg.Upsert(app);
    return {};
  };
  // A refused change saves nothing and returns no result, only the error.
  if (auto s = UpdateConfig(p.config, change); !s) return {std::nullopt, s.error()};

  // The checks on the saved app; each adds only what it finds.
  const bool hasRun = !app.Run.empty();
  auto protectedFolder = protectedFolderCheck(app);
  appendProblem(res.Problems, protectedFolder);
  // A protected folder's finding stands in for the command lookup, and an unchanged command isn't
  // looked up again.
  if (!protectedFolder && hasRun && changedRun) appendProblem(res.Problems, commandFoundCheck(app, opts.lookup));
  if (hasRun && changedRun) appendProblem(res.Problems, emptyFlagCheck(app));
  appendProblem(res.Problems, temporaryFolderCheck(app));
  // An app that has never had a command should already be listening, so its port is checked now;
  // apps with a command are checked after the connector starts it.
  if (!hasRun && !hadRun) appendProblems(res.Problems, portFindings(app, opts));

  const base::Time began = opts.now();
  std::vector<listener> before;
  // The listeners and the time before reload are what waitListening and stillStarting compare
  // against afterwards.
  if (auto ls = opts.listen.ports.listeners(app.Port)) before = std::move(*ls);

  auto reload = callDaemonWith(p.state, reloadTimeout, reloadRequest{});
  // Only a daemon that is down is tolerated: the app is saved and Daemon stays false; any other
  // reload error comes back with the result.
  if (reload.err && !base::is(*reload.err, errDaemonDown())) return {std::move(res), reload.err};
  if (reload.err) {
    // No daemon: what can be told of the port without the connector's copy running.
    if (hasRun) {
      appendProblem(res.Problems, portHeldCheck(std::nullopt, app, opts.listen.ports));
      appendProblem(res.Problems, portChoiceCheck(app, opts.listen.ports));
    } else if (hadRun) {
      appendProblems(res.Problems, portFindings(app, opts));
    }
    return {std::move(res), std::nullopt};
  }
  res.Daemon = true;

  if (hasRun) {
    waitListening(p, before, began, app, opts.listen);
    std::optional<controlReply> st;
    // A failed status request skips only portHeldCheck; stillStarting then gets no status.
    if (auto r = status(p); r.reply && !r.err) {
      st = std::move(r.reply);
      appendProblem(res.Problems, portHeldCheck(st, app, opts.listen.ports));
    }
    appendProblems(res.Problems, portFindings(app, opts));
    stillStarting(res.Problems, st, began, app);
  } else if (hadRun) {
    // Only the findings added by this call are reworded, starting at index from.
    const size_t from = res.Problems.size();
    appendProblems(res.Problems, portFindings(app, opts));
    for (size_t i = from; i < res.Problems.size(); ++i) {
      Check& c = res.Problems[i];
      // Only the "nothing is listening" port finding is turned into a warning that names the
      // removed command and how to start the app.
      if (c.ID != "port-listening" || !c.Message.starts_with("nothing is listening")) continue;
      c.Status = checkStatus::warn;
      c.Message = fmt::format("the connector no longer runs {}'s command, so nothing listens on 127.0.0.1:{}", app.Name,
                              app.Port);
      c.Fix = fmt::format("Start {}, or have the connector run it again: zantrobel publish --slug {} --run '<command>'",
                          app.Name, app.Slug);
    }
  }

  if (app.Shareable) {
    makeShareableRequest req{{.Slug = app.Slug}};
    auto r = callDaemonWith(p.state, makeShareableTimeout, req);
    // The config is already saved and reloaded, so the result comes back with the wrapped error
    // and no node polls are made.
    if (r.err) return {std::move(res), base::wrap("saved, but making the node shareable failed", *r.err)};
    if (r.reply) res.Shareable = r.reply->Message;
  }

  for (int poll = 1; poll <= nodePolls; ++poll) {
    auto r = status(p);
    // A status error ends the polls; the result keeps whatever an earlier poll saw.
    if (r.err) return {std::move(res), r.err};
    if (r.reply) {
      if (auto st = nodeStatus(app.Slug, *r.reply)) {
        res.State = nodeStateOf(*st);
        res.URL = base::textMember(*st, "url");
        res.LoginURL = base::textMember(*st, "loginURL");
        res.node = *st;
        // An app with no link ends the publish at once; its finding replaces the rest of the
        // polling.
        if (auto c = noLinkCheck(p, *st)) {
          res.Problems.push_back(*c);
          return {std::move(res), std::nullopt};
        }
        // A node that needs a login stops the polls once it has a login URL, or at once when
        // shareable; otherwise the polls go on in case a URL appears.
        if (res.State == nodeState::needsLogin && (!res.LoginURL.empty() || app.Shareable)) break;
        if (res.State == nodeState::serving) break;
      }
    }
    if (poll < nodePolls) sleepFor(opts, pollSleep);
  }
  return {std::move(res), std::nullopt};
}

bool runsTagged(const paths& p, const std::string& slug) {
  // An unreachable daemon counts as not tagged, so cmdPublish then prints the longer replacement
  // notice.
  auto r = status(p);
  if (r.err || !r.reply) return false;
  for (const auto& st : r.reply->Apps) {
    if (base::textMember(st, "slug") != slug) continue;
    // Only the first status entry with this slug is judged: a backend that isn't running, or no
    // matching app tag, gives false.
    if (base::textMember(st, "backend") != tailnet::stateRunning) return false;
    if (auto tags = st.find("tags"); tags != st.end() && tags->is_array())
      for (const auto& t : *tags)
        if (t.is_string() && t.get<std::string>() == policy::AppTag(slug)) return true;
    return false;
  }
  return false;
}

base::Status cmdPublish(const Args& args) { return cmdPublish(args, publishOptions{}); }

base::Status cmdPublish(const Args& args, const publishOptions& opts) {
  auto f = newFlags("publish");
  auto* port = f.fs->addInt("port", 0, "local port the app listens on (127.0.0.1)");
  auto* name = f.fs->addString("name", "", "app name shown in Zantrobel");
  auto* slugFlag = f.fs->addString("slug", "", "tailnet hostname (default: derived from the name)");
  auto* shareable = f.fs->addBool("shareable", false, "run the app as a tagged node that guests can be invited to");
  auto* owner = f.fs->addString(
      "owner", "", "with no owner recorded: your Tailscale login (default: the user who owns the app nodes)");
  auto* ownerLabel =
      f.fs->addString("owner-label", "", "with no owner recorded: how guests see you, for example \"Sam\"");
  auto* runFlag = f.fs->addString(
      "run", "", "shell command that serves the app on $PORT, which the connector keeps running (--run= stops that)");
  auto* dirFlag = f.fs->addString("dir", "",
                                  "directory to run the command in (default: the one it runs in now, or for an app's "
                                  "first command the current one)");
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  const paths p = f.values();
  std::optional<std::string> run, dir;
  // run and dir are set only when their flag was given, so "--run=" (an empty command) differs
  // from leaving --run out.
  if (f.fs->isSet("run")) run = *runFlag;
  if (f.fs->isSet("dir")) dir = *dirFlag;
  auto print = [&](std::string_view s) { write(opts, s); };

  const std::string slug = slugFlag->empty() ? Slugify(*name) : *slugFlag;
  auto cfg = loadConfigFile(p.config);
  if (!cfg) return base::fail(cfg.error());
  const std::optional<App> recorded = cfg->Find(slug);

  App app;
  app.Name = base::trimSpace(*name);
  app.Slug = slug;
  app.Port = *port;
  // A recorded app keeps its port and name when the flags leave them out; a new app has to name
  // its port.
  if (recorded) {
    if (app.Port == 0) app.Port = recorded->Port;
    if (app.Name.empty()) app.Name = recorded->Name;
  } else if (app.Port == 0) {
    std::string msg = "--port is required for a new app; to change an existing one, pass its --slug";
    std::string hint = cfg->publishedAs(*name);
    if (hint.empty()) hint = cfg->publishedAs(slug);
    if (!hint.empty()) msg += " (" + hint + ")";
    return base::fail(msg);
  }

  // Resolved here only for the printed notes and the --shareable checks; publishApp resolves again
  // inside the change.
  auto resolved = resolveRun(recorded.value_or(App{}), run, dir);
  if (!resolved) return base::fail(resolved.error());

  // The owner flags are accepted only together with --shareable and while no owner is recorded.
  if ((!owner->empty() || !ownerLabel->empty()) && !(*shareable && cfg->Owner.empty()))
    return base::fail(
        "--owner and --owner-label record the first owner, with --shareable; `zantrobel setup-sharing --owner` "
        "changes a recorded one");

  // Only in a terminal, since publishApp refuses this port change elsewhere; the person is told
  // what guests will now reach.
  if (recorded && recorded->Shareable && app.Port != recorded->Port && !*shareable && opts.terminal())
    print(fmt::format("Guests you invite to {} will reach whatever listens on 127.0.0.1:{}{}.\n", app.Name, app.Port,
                      commandNote(*resolved)));

  // The app is checked before the policy step, so a refused publish never changes the sharing
  // policy.
  if (*shareable) {
    App checked = app;
    checked.Run = resolved->run;
    checked.Dir = resolved->dir;
    if (auto s = checked.Validate(); !s) return s;
    if (!recorded) {
      if (auto s = checkRetired(p, slug); !s) return s;
    }
    if (auto s = portTaken(*cfg, checked); !s) return s;
    print(fmt::format("Guests you invite to {} will reach whatever listens on 127.0.0.1:{}{}{}.\n", app.Name, app.Port,
                      recorded && *port == 0 ? " (the port it is published with now)" : "", commandNote(*resolved)));
    const std::vector<std::string> apps = shareableSlugs(*cfg, {slug});
    auto step = opts.policyStep ? opts.policyStep(p, *cfg, apps, *owner, *ownerLabel)
                                : changeAppPolicy(p, *cfg, "publish --shareable", apps, *owner, {}, *ownerLabel);
    if (!step) {
      // Declining the confirmation ends the command successfully, with nothing saved.
      if (base::is(step.error(), errNotConfirmed())) return {};
      return step;
    }
    if (!runsTagged(p, slug))
      print(fmt::format("\nMaking {} shareable: replacing its node with one tagged {} (same name) and logging it in, "
                        "which can take up to {}.\n",
                        slug, policy::AppTag(slug), base::humanDuration(std::chrono::seconds(90))));
  }

  auto outcome = publishApp(p, app, run, dir, *shareable, opts);
  // No result means nothing was saved, so only the error is returned.
  if (!outcome.res) return base::fail(*outcome.err);
  publishResult& res = *outcome.res;
  const App& saved = res.App;
  print(fmt::format("{} {} as {} -> 127.0.0.1:{}\n", res.Replaced ? "Updated" : "Published", saved.Name,
                    base::quote(slug), saved.Port));
  if (!saved.Run.empty())
    print(
        fmt::format("The connector runs `{}` in {} and starts it again when it stops; its output: zantrobel logs {}\n",
                    saved.Run, saved.Dir, slug));
  print(formatChecks(res.Problems, true));
  if (!res.Shareable.empty()) print(res.Shareable + "\n");
  // The saved app and its findings are printed before the error is returned.
  if (outcome.err) return base::fail(*outcome.err);

  const bool shared = saved.Shareable;
  if (res.Daemon) {
    const bool noLink = res.node && noLinkCheck(p, *res.node).has_value();
    if (noLink) {
      // Its finding was printed with the problems.
    } else if (res.State == nodeState::needsLogin && shared) {
      print(fmt::format("\nIts node needs to log in again as a shareable app node: {}\n",
                        "zantrobel publish --slug " + slug + " --shareable"));
    } else if (res.State == nodeState::needsLogin && !res.LoginURL.empty()) {
      print(fmt::format("\nLog this app's node in to your tailnet (one time):\n  {}\n", res.LoginURL));
    } else if (res.State == nodeState::needsApproval) {
      print(
          fmt::format("\nApprove this app's node, {}, in the Tailscale admin console: {}\n", slug, adminMachinesPage));
    } else if (res.State == nodeState::serving) {
      waitCertificate(
          p, res,
          [&] {
            print(fmt::format(
                "\nGetting the HTTPS certificate for {}, which can take up to a minute the first time...\n", res.URL));
          },
          opts);
      std::optional<Check> cert;
      // The last "certificate" finding, if any, replaces the serving address in the output.
      for (const Check& c : res.Problems)
        if (c.ID == "certificate") cert = c;
      if (cert) {
        print("\n" + formatChecks({*cert}, true));
      } else {
        print(fmt::format("\nServing at {}\n", res.URL));
        // The first-time hint is printed only for a newly published app.
        if (!res.Replaced)
          print(
              "Open it in Zantrobel on your phone, signed in to your own Tailscale account (the first time, choose to "
              "use your own computers, then tap Connect).\n");
        print("This address opens in a browser only on a device running the Tailscale app signed in to your own "
              "Tailscale account. A browser on this computer can't open it unless the Tailscale app runs here too.\n");
      }
    } else {
      // Up but not serving: a tailnet without HTTPS certificates refuses the node its HTTPS port.
      std::optional<Check> cert;
      // A running node that isn't serving may lack a certificate; a failing certificate finding is
      // added to the problems, so the command fails.
      if (res.State == nodeState::running && res.node) {
        controlReply current;
        current.Apps.push_back(*res.node);
        cert = certificateFinding(p, slug, current);
      }
      if (cert && cert->Status == checkStatus::fail) {
        res.Problems.push_back(*cert);
        print("\n" + formatChecks({*cert}, true));
      } else {
        print("\nThe node is still starting; run `zantrobel status` in a moment.\n");
      }
    }
  } else {
    print(fmt::format("\nThe connector isn't running, so nothing is served yet. {}.\n", startFix(p)));
  }

  // Only for a new app whose node was seen and only when no API credentials load: with a parsed
  // key expiry the real date is checked; with just a login URL a general warning is given.
  if (!res.Replaced && res.node && !tsapi::LoadCredentials(credentialsPath(p.config))) {
    std::optional<Check> expiry;
    const std::string when = base::textMember(*res.node, "keyExpiry");
    if (auto t = base::parseRFC3339(when); !when.empty() && t) {
      expiry = keyExpiryCheck(slug, base::textMember(*res.node, "dnsName"), *t);
    } else if (!res.LoginURL.empty()) {
      expiry = Check("key-expiry", slug, checkStatus::warn,
                     "once signed in, the node's key expires as your tailnet's key expiry says (180 days by "
                     "default), and then it needs a browser sign-in",
                     keyExpiryFix(slug));
    }
    if (expiry) print("\n" + formatChecks({*expiry}, true));
  }

  // Warnings leave the command successful; a failed check returns an error although the app stays
  // saved.
  if (anyFailed(res.Problems))
    return base::fail(fmt::format("{} is saved in the config, but it fails a check above", saved.Name));
  return {};
}

}  // namespace connector
