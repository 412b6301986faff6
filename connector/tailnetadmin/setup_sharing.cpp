// The setup-sharing command and the policy step of publish --shareable and unpublish: both run
// the guarded policy change, and record the owner once it is done.

#include <fmt/format.h>

#include "connector/core/control.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"

namespace connector {

namespace {

// The limit on changeAppPolicy's first "status" question to the daemon; when it passes, the step
// goes on as if no reply came.
constexpr std::chrono::seconds statusTimeout{10};

}  // namespace

// A --rollback run only restores the newest backup. Any other run chooses the owner, applies the
// policy for every shareable app, and then records the owner and label if either changed. A
// declined yes from either path ends with success.
base::Status cmdSetupSharing(const Args& args) {
  auto f = newFlags("setup-sharing");
  auto* ownerFlag = f.fs->addString("owner", "", "your Tailscale login (default: the user who owns the app nodes)");
  auto* labelFlag = f.fs->addString("owner-label", "", "how guests see you, for example \"Sam\"");
  auto* rollback = f.fs->addBool("rollback", false, "restore the policy saved before the last change");
  auto* removeFlag =
      f.fs->addString("remove", "", "take the tags and rules of an app no longer shared out of the policy");
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  const paths p = f.values();

  // Refused before the configuration is read or the API is contacted.
  if (!fromTerminal()) {
    return base::fail(
        "setup-sharing asks you to type yes before it changes your tailnet policy, so run it in a terminal (there is "
        "no --yes)");
  }
  auto cfg = loadConfigFile(p.config);
  if (!cfg) return base::fail(cfg.error());
  // --remove is refused only for an app the configuration marks as shareable. A slug the
  // configuration doesn't list passes, so the tags of an app already unpublished can still be
  // taken out.
  if (!removeFlag->empty()) {
    if (auto app = cfg->Find(*removeFlag); app && app->Shareable) {
      return base::fail(
          fmt::format("{} is still shareable; `zantrobel unpublish {}` stops sharing it", app->Name, app->Slug));
    }
  }
  // The run is made first because chooseOwner needs its daemon "status" reply; the owner is filled
  // in once it is chosen.
  auto made = newSetupRun(p, "");
  if (!made) return base::fail(made.error());
  setupRun& run = made->run;

  // A restore ignores --owner, --owner-label and --remove.
  if (*rollback) {
    auto s = run.restore(base::Context::background());
    if (!s && base::is(s.error(), errNotConfirmed())) return {};
    return s;
  }

  auto chosen = chooseOwner(*ownerFlag, *labelFlag, *cfg, made->status);
  if (!chosen) return base::fail(chosen.error());
  run.owner = chosen->owner;
  run.apps = shareableSlugs(*cfg, {});
  if (!removeFlag->empty()) run.remove = {*removeFlag};
  // With no owner recorded and "a@x" chosen, newOwner is true and confirmOwnerChange false. With
  // "b@x" recorded, both are true.
  run.newOwner = chosen->owner != cfg->Owner;
  run.confirmOwnerChange = run.newOwner && !cfg->Owner.empty();
  if (auto s = run.apply(base::Context::background()); !s) {
    if (base::is(s.error(), errNotConfirmed())) return {};
    return s;
  }
  // Recorded only after apply succeeded. A new label for the same owner is recorded too.
  if (chosen->owner != cfg->Owner || chosen->label != cfg->OwnerLabel) {
    if (auto s = run.recordOwner(p, chosen->owner, chosen->label); !s) return s;
  }
  run.print(fmt::format(
      "\nNext: make an app shareable, then invite someone:\n  zantrobel publish --slug <app> --shareable\n  zantrobel "
      "share <app> --to {}\n",
      base::quote("Name")));
  return {};
}

// The daemon is asked first whether it runs against a development control server; there the policy
// is left alone, and with an owner already recorded nothing more happens. Otherwise a terminal is
// required, the run is built, and the owner step with apply follows.
base::Status changeAppPolicy(const paths& p, const Config& cfg, std::string_view what,
                             const std::vector<std::string>& apps, std::string_view ownerFlag,
                             const std::vector<std::string>& remove, std::string_view labelFlag) {
  auto status = callDaemonWith(p.state, statusTimeout, statusRequest{});
  std::optional<controlReply> reply;
  // The reply is kept only when the call succeeded and brought one back.
  if (!status.err && status.reply) reply = status.reply;
  const bool dev = reply && reply->Dev;

  // Used only for its print, before any run is set up.
  setupRun bare;
  if (dev) {
    bare.print("(Development control server: its policy is a file you edit, so Zantrobel leaves it alone.)\n");
    // Development with an owner recorded returns success without asking for a terminal.
    if (!cfg.Owner.empty()) return {};
  }
  // In development this point is reached only without a recorded owner, hence the "records the
  // owner" wording.
  if (!fromTerminal()) {
    return base::fail(fmt::format("{} {}, so a person has to run it in a terminal and type yes (there is no --yes)",
                                  what, dev ? "records the owner" : "changes your tailnet policy"));
  }
  setupRun run;
  // A development run has no API client; applyRecordingOwner skips apply for it and only records
  // the owner.
  if (dev) {
    run.stateDir = p.state;
    run.owner = cfg.Owner;
  } else {
    auto made = newSetupRun(p, cfg.Owner);
    if (!made) return base::fail(made.error());
    run = std::move(made->run);
    // newSetupRun's own "status" reply replaces the first one and is the one chooseOwner reads.
    reply = std::move(made->status);
  }
  run.apps = apps;
  run.remove = remove;
  // Only publish (nothing to remove) sets known, the slugs a device tagged as an app node may
  // have. With configured "notes" and new "wiki", known is {"notes","wiki"}.
  if (remove.empty()) {
    std::vector<std::string> known;
    for (const auto& a : cfg.Apps) known.push_back(a.Slug);
    known.insert(known.end(), apps.begin(), apps.end());
    run.known = std::move(known);
  }
  return run.applyRecordingOwner(base::Context::background(), p, cfg, ownerFlag, labelFlag, reply, dev);
}

// With no owner recorded, the owner is chosen and confirmed before apply, so a no changes neither
// the policy nor the configuration. The owner is recorded only after apply succeeds. With an owner
// already recorded, the flags are ignored and only apply runs.
base::Status setupRun::applyRecordingOwner(const base::Context& ctx, const paths& p, const Config& cfg,
                                           std::string_view ownerFlag, std::string_view labelFlag,
                                           const std::optional<controlReply>& reply, bool dev) {
  const bool hadOwner = !cfg.Owner.empty();
  chosenOwner chosen;
  if (!hadOwner) {
    auto c = chooseOwner(ownerFlag, labelFlag, cfg, reply);
    if (!c) return base::fail(c.error());
    chosen = std::move(*c);
    // Set before apply, which plans the policy for this owner.
    owner = chosen.owner;
    if (!confirm(fmt::format("Owner: {}, guests see you as {}. Type yes to record: ", chosen.owner,
                             base::quote(chosen.label)))) {
      print("Nothing changed.\n");
      return base::fail(errNotConfirmed());
    }
    newOwner = true;
  }
  if (!dev) {
    if (auto s = apply(ctx); !s) return s;
  }
  if (!hadOwner) return recordOwner(p, chosen.owner, chosen.label);
  return {};
}

}  // namespace connector
