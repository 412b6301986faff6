// One guarded change of the tailnet policy: plan, show, confirm, plan again, back up, validate,
// write over the version read, read back and watch the app nodes; roll back when a check fails.

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>

#include "connector/tailnetadmin/backups.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/strings.hpp"
#include "internal/policy/plan.hpp"

namespace connector {

namespace {

// SIGINT and SIGHUP are ignored while the guard lives, so a write in flight is always settled:
// its backup kept, or the failed write judged. The earlier actions come back at the end.
class ignoreStopSignals {
 public:
  // Sets both signals to be ignored and saves their earlier actions for release; the mask is
  // emptied, so the ignoring handler blocks no other signal.
  ignoreStopSignals() {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, &oldInt_);
    ::sigaction(SIGHUP, &ign, &oldHup_);
  }
  ~ignoreStopSignals() { release(); }
  // Restores the saved actions at most once: released_ makes the destructor do nothing after an
  // explicit release.
  void release() {
    if (released_) return;
    released_ = true;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
  }
  // Copying is deleted, since a copy would restore the same saved actions again from its own
  // destructor.
  ignoreStopSignals(const ignoreStopSignals&) = delete;
  ignoreStopSignals& operator=(const ignoreStopSignals&) = delete;

 private:
  struct sigaction oldInt_ = {}, oldHup_ = {};
  bool released_ = false;
};

// Two plans match only when the changes, notes and exposed devices are all equal; the caller
// compares the policy text separately.
bool sameReport(const policy::Report& a, const policy::Report& b) {
  return a.Changes == b.Changes && a.Notes == b.Notes && a.Exposed == b.Exposed;
}

// The separator goes between items only, and an empty list gives an empty string: {"a", "b"} with
// ", " gives "a, b".
std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace

// Runs in two phases, each under its own timeout from ctx: reading and showing up to the question,
// then the write and its checks, so waiting for the answer takes no time from the write.
base::Status setupRun::apply(const base::Context& ctx) const {
  // Phase one: read and plan, up to the question.
  const base::Context one = withTimeout(ctx);
  auto pol = api->GetPolicy(one);
  if (!pol) return base::fail(pol.error());
  auto devices = api->Devices(one);
  if (!devices) return base::fail(devices.error());

  // With a known app list, oneConnector must accept the device list before anything is planned.
  if (known) {
    if (auto s = oneConnector(*devices, *known, stateDir); !s) return s;
  }
  if (newOwner) {
    // An owner given for the first time must have at least one untagged device; the login compare
    // ignores ASCII case.
    const bool found = std::any_of(devices->begin(), devices->end(), [&](const tsapi::Device& d) {
      return d.Tags.empty() && base::EqualFoldASCII(d.User, owner);
    });
    if (!found) {
      return base::fail(fmt::format(
          "no device in this tailnet belongs to {}, so nothing changed. Check the spelling, or, if that login has no "
          "device here yet, sign in with it to Zantrobel on your phone first (choose to use your own computers, then "
          "tap Connect) and run this again",
          owner));
    }
  }

  const policy::Config cfg{.Owner = owner, .Apps = apps, .Remove = remove};
  const policy::Planned first = policy::Plan(pol->Body, policyDevices(*devices), cfg);
  // A Refusal is printed in full and reported as errRefused; any other planning error is passed on
  // as it is.
  if (first.error) {
    if (const auto* refusal = base::as<policy::Refusal>(*first.error)) {
      print(refusal->Error() + "\n");
      return base::fail(errRefused());
    }
    return base::fail(*first.error);
  }

  print(fmt::format("Owner: {}\n\n", owner));
  // With nothing to change, no backup or write happens; only a changed owner still needs a yes.
  if (!first.report.Changed()) {
    print(fmt::format("Your tailnet policy already has what sharing needs{}; nothing to change.\n",
                      apps.empty() ? "" : " (shareable: " + join(apps, ", ") + ")"));
    for (const auto& n : first.report.Notes) print(fmt::format("Note: {}\n", n));
    if (confirmOwnerChange && !confirm(fmt::format("\nType yes to record {} as the owner: ", owner)))
      return base::fail(errNotConfirmed());
    return {};
  }

  print("Proposed change to your tailnet policy:\n");
  for (const auto& c : first.report.Changes) print(fmt::format("  - {}\n", c));
  print("\n" + first.diff + "\n");
  print("Safety report:\n");
  print(fmt::format("  - Each shareable app has its own tags: guests invited to an app ({}) reach only that app's node "
                    "({}),\n    on port {}: not your devices, not your other apps, not the admin port {}.\n",
                    "tag:zantrobel-guest-<app>", "tag:zantrobel-app-<app>", 443, 8443));
  if (!first.report.Exposed.empty()) {
    print(fmt::format("  - Guests see the devices that {} let reach them (names and addresses), but can't connect to "
                      "them; see the note below.\n",
                      join(first.report.Exposed, " and ")));
  } else {
    print("  - Guests see only the app nodes they may reach, never your devices.\n");
  }
  print("  - The connector still checks each guest's invite for each app, as a second lock.\n");
  print("  - Nothing else in the policy changes. The old policy is kept as a backup, and the change is rolled back "
        "automatically if Tailscale\n    doesn't return it as written or your app nodes stop seeing your devices. "
        "`zantrobel setup-sharing --rollback` restores the backup later.\n");
  for (const auto& n : first.report.Notes) print(fmt::format("  - Note: {}\n", n));
  if (!confirm("\nType yes to apply this change: ")) {
    print("Nothing changed.\n");
    return base::fail(errNotConfirmed());
  }

  // Phase two: the time taken to answer counts only against phase one.
  const base::Context two = withTimeout(ctx);
  auto again = api->Devices(two);
  if (!again) return base::fail(again.error());
  // Plans again against the same policy body but a fresh device list; any change in text or report
  // means the confirmed plan is stale, so the run stops before a backup exists.
  const policy::Planned second = policy::Plan(pol->Body, policyDevices(*again), cfg);
  if (second.error || second.text != first.text || !sameReport(second.report, first.report)) {
    return base::fail(
        "your tailnet's devices changed while you read the plan, so nothing changed; run this again to see the new "
        "one");
  }
  const std::string& proposed = first.text;

  // The backup starts pending: it is removed when validation fails and kept only once the write
  // has landed or afterFailedWrite has found that it did.
  auto pending = saveBackup(stateDir, pol->Body, now());
  if (!pending) {
    return base::fail(base::Error::wrapping("couldn't save a backup, so nothing changed: " + pending.error().message(),
                                            pending.error()));
  }
  if (auto v = api->ValidatePolicy(two, proposed); !v) {
    removePending(*pending);
    return base::fail(base::Error::wrapping("nothing changed: " + v.error().message(), v.error()));
  }

  // What the app nodes see before the change: those that see the owner's devices are watched.
  std::vector<std::string> watched;
  std::string closing = "the connector isn't running, so that is the only check";
  if (health) {
    auto before = health();
    if (!before) {
      closing = "the connector didn't say what its app nodes see (" + before.error().message() +
                "), so that is the only check";
    } else {
      for (const auto& [slug, peers] : *before)
        if (countOwnerPeers(peers, owner) > 0) watched.push_back(slug);
      std::sort(watched.begin(), watched.end());
      closing = "no app node saw your devices before the change, so that is the only check";
    }
  }

  // Signals are ignored from the write until its backup is kept.
  ignoreStopSignals guard;
  tsapi::Policy written;
  // The write carries the ETag read in phase one, so a policy edited since then is not
  // overwritten; afterFailedWrite either returns the live policy when the write landed anyway or
  // fails.
  if (auto w = api->SetPolicy(two, proposed, pol->ETag); w) {
    written = std::move(*w);
  } else {
    auto live = afterFailedWrite(two, *pol, proposed, *pending, w.error());
    if (!live) return base::fail(live.error());
    written = std::move(*live);
  }
  const std::string kept = keepBackup(*pending, [this](std::string_view s) { print(s); });
  // The earlier signal actions return before the read-back checks, which may roll back.
  guard.release();
  print(fmt::format("Applied; the old policy is saved in {}. Checking...\n", kept));

  // Every failed check rolls back over written.ETag, the version just written, and the command
  // fails even when the rollback succeeds.
  auto back = livePolicy(two);
  if (!back) {
    return base::fail(rollbackTo(two, pol->Body, proposed, written.ETag, kept,
                                 "couldn't read the policy back: " + back.error().message()));
  }
  if (!same(back->Body, proposed)) {
    return base::fail(rollbackTo(two, pol->Body, proposed, written.ETag, kept,
                                 "Tailscale returned a different policy than the one written"));
  }
  if (!watched.empty()) {
    if (auto h = healthCheck(two, watched); !h)
      return base::fail(rollbackTo(two, pol->Body, proposed, written.ETag, kept, h.error().message()));
    print("Done: the policy reads back as written, and your app nodes still see your devices.\n");
    return {};
  }
  print(fmt::format("Done: the policy reads back as written; {}.\n", closing));
  return {};
}

}  // namespace connector
