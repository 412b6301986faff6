/*
 * Carries out the unpublish command. cmdUnpublish first reads the configuration to learn whether
 * the app was shareable. unpublishApp then removes the app under the configuration lock and asks
 * the daemon to reload; its outcome keeps a refusal apart from a reload that wasn't confirmed. An
 * app that isn't shareable stops there with a message. A shareable one also has its devices
 * deleted and its node state cleared by forgetAppNode, and then the optional policy step is
 * offered. All output goes through opts.out or standard output.
 */
#include "connector/daemon/unpublish.hpp"

#include <fmt/format.h>
#include <stdio.h>

#include "connector/core/control.hpp"
#include "connector/serving/node.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/gotext.hpp"
#include "internal/tsapi/client.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

namespace {

constexpr std::chrono::seconds reloadTimeout{30};

}  // namespace

unpublishOutcome unpublishApp(const paths& p, const std::string& slug, const std::function<bool()>& terminal) {
  // The shareable check and the removal run in one UpdateConfig callback, so both see the same
  // configuration.
  auto changed = UpdateConfig(p.config, [&](Config& cfg) -> base::Status {
    auto app = cfg.Published(slug);
    if (!app) return base::fail(app.error());
    // An empty terminal function falls back to fromTerminal.
    if (app->Shareable && !(terminal ? terminal() : fromTerminal())) {
      return base::fail(fmt::format(
          "{} is shareable, so it can only be unpublished in a terminal: zantrobel unpublish {}", app->Name, slug));
    }
    cfg.Remove(slug);
    return {};
  });
  // A refusal or failed save comes back as err, which the outcome treats as nothing changed.
  if (!changed) return {std::nullopt, changed.error()};
  auto reload = callDaemonWith(p.state, reloadTimeout, reloadRequest{});
  // The configuration is already changed, so a reload failure is reported only as reloadErr.
  return {reload.err, std::nullopt};
}

base::Status deleteAppNode(const paths& p, const std::string& slug) {
  const std::vector<std::string> ids = nodeIDs(p.state, slug);
  // No saved device means no credential is loaded at all, so a node that never logged in needs
  // none.
  if (ids.empty()) return {};
  auto creds = tsapi::LoadCredentials(credentialsPath(p.config));
  if (!creds) return base::fail(creds.error());
  auto client = tsapi::New(nullptr, *creds);
  if (!client) return base::fail(client.error());
  // One deadline covers every deletion: two devices share the 45 seconds, not 45 each.
  const base::Context ctx = base::Context::background().withTimeout(deleteNodeTimeout);
  for (const auto& id : ids) {
    if (id.empty()) continue;
    // A device already gone counts as deleted; any other failure stops the loop, and later devices
    // aren't tried.
    if (auto s = (*client)->DeleteDevice(ctx, id); !s && !tsapi::IsNotFound(s.error())) return s;
  }
  return {};
}

std::string forgetAppNode(const paths& p, const std::string& slug) {
  if (auto s = deleteAppNode(p, slug); !s) {
    return fmt::format(
        "Its node stays in your tailnet, offline, as Zantrobel couldn't delete it ({}): delete it in the Tailscale "
        "admin console (Machines), since no other app can be made shareable while it's there.",
        s.error().message());
  }
  const std::string dir = nodeDir(p.state, slug);
  // The local state is cleared only after the devices are deleted, so a failed deletion keeps the
  // saved IDs for another try.
  if (auto s = clearNodeState(dir); !s) {
    return fmt::format("Its node is deleted from your tailnet, but not its state here ({}): delete {} before "
                       "publishing it again.",
                       s.error().message(), dir);
  }
  return "Its node is deleted from your tailnet; publishing it again logs in a new one.";
}

base::Status cmdUnpublish(const Args& args) {
  unpublishOptions opts;
  opts.policyStep = [](const paths& p, const Config& cfg, const std::vector<std::string>& apps,
                       const std::vector<std::string>& remove) {
    return changeAppPolicy(p, cfg, "removing its tags", apps, "", remove, "");
  };
  return cmdUnpublish(args, opts);
}

base::Status cmdUnpublish(const Args& args, const unpublishOptions& opts) {
  auto f = newFlags("unpublish");
  auto words = parseArgs(*f.fs, args, 1);
  if (!words) return base::fail(words.error());
  // No slug, or more than one, gets the usage line.
  if (words->size() != 1) return base::fail("usage: zantrobel unpublish <slug>");
  const std::string slug = words->front();
  const paths p = f.values();
  // Each message is flushed at once, so it appears before anything written later to stderr.
  const auto print = [&](std::string_view s) {
    if (opts.out) {
      opts.out(s);
    } else {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    }
  };

  auto cfg = loadConfigFile(p.config);
  if (!cfg) return base::fail(cfg.error());
  // Read before the removal, since the app is gone afterwards. An unknown slug gives App{}, but
  // unpublishApp then fails before recorded is used.
  const App recorded = cfg->Find(slug).value_or(App{});

  auto res = unpublishApp(p, slug, opts.terminal);
  if (res.err) return base::fail(*res.err);
  // A daemon that isn't running isn't stuck: it drops the app when it next starts. Any other
  // reload error counts as stuck.
  const bool daemonDown = res.reloadErr && base::is(*res.reloadErr, errDaemonDown());
  const bool stuck = res.reloadErr && !daemonDown;

  if (!recorded.Shareable) {
    if (stuck) {
      print(fmt::format("Unpublished {}. The connector didn't confirm it ({}); it stops serving the app once it does, "
                        "or when it next starts.\n",
                        slug, res.reloadErr->message()));
    } else if (!nodeIDs(p.state, slug).empty()) {
      print(fmt::format("Unpublished {}. Its node stays in your tailnet, offline, so publishing it again needs no new "
                        "login; remove it in the Tailscale admin console to forget it.\n",
                        slug));
    } else {
      print(fmt::format("Unpublished {}.\n", slug));
    }
    return {};
  }

  const std::string later = fmt::format(
      "Its tags and guest rule stay in your tailnet policy; `zantrobel setup-sharing --remove {}` takes them out "
      "later.",
      slug);
  // Even when the reload is stuck, the node is forgotten, but no policy step is offered.
  if (stuck) {
    print(fmt::format("Unpublished {}. The connector didn't confirm it ({}); its guests are removed once it does, or "
                      "when it next starts. {}\n{}\n",
                      slug, res.reloadErr->message(), forgetAppNode(p, slug), later));
    return {};
  }
  print(fmt::format("Unpublished {}. {} {}\nIts tags and guest rule can go from your tailnet policy too.\n\n", slug,
                    daemonDown ? "Its guests are removed when the connector next starts." : "Its guests are removed.",
                    forgetAppNode(p, slug)));
  // Without an owner or a policy step, only the later-removal hint is printed.
  if (cfg->Owner.empty() || !opts.policyStep) {
    print(later + "\n");
    return {};
  }
  Config without = *cfg;
  without.Remove(slug);
  // With apps notes, blog and wiki, of which notes and wiki are shareable, unpublishing notes
  // passes apps {"wiki"} and remove {"notes"}.
  auto step = opts.policyStep(p, without, shareableSlugs(without, {}), {slug});
  // Declining is no failure and gets the hint; any other error from the step is returned.
  if (!step && base::is(step.error(), errNotConfirmed())) {
    print(later + "\n");
    return {};
  }
  return step;
}

}  // namespace connector
