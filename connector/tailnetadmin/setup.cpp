/*
 * Supports the run that changes the tailnet's access policy. It provides shared errors, retrying
 * of transient API failures, reading the live policy, prompts and output, choosing the apps'
 * owner, and a check that no other node claims this connector's app tags. newSetupRun builds a
 * setupRun from stored credentials, and when the daemon answers a status request it wires health
 * to fetch each app node's peers. healthCheck polls that report until every watched app node sees
 * one of the owner's devices or the settle window ends. recordOwner saves the owner and label into
 * the config and asks a running daemon to reload.
 */
#include "connector/tailnetadmin/setup.hpp"

#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>

#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"
#include "internal/policy/plan.hpp"
#include "internal/policy/tags.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

const base::Error& errNotConfirmed() {
  // The error is allocated once and never freed, so the returned reference stays valid for the
  // whole process, including during static destruction.
  static const base::Error& e = *new base::Error("nothing changed");
  return e;
}

const base::Error& errRefused() {
  static const base::Error& e = *new base::Error("the policy needs a manual edit first");
  return e;
}

// API errors are retried only on 5xx, 429 or 408, so 503 is retried but 412 is not; validation
// errors are never retried, and any other error is.
bool retryable(const base::Error& err) {
  if (const auto* api = base::as<tsapi::APIError>(err)) {
    return api->StatusCode >= 500 || api->StatusCode == 429 || api->StatusCode == 408;
  }
  return base::as<tsapi::ValidationError>(err) == nullptr;
}

void setupRun::print(std::string_view s) const {
  if (out) {
    out(s);
    return;
  }
  // With no out callback, the text goes to stdout and is flushed so that a prompt shows before
  // confirm blocks on input.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

bool setupRun::confirm(std::string_view prompt) const {
  print(prompt);
  std::string line;
  // A read error counts as what was read so far.
  for (int c; (c = std::fgetc(in)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // Only "yes" in any ASCII case, with surrounding whitespace ignored, confirms; "y", an empty
  // line and EOF all decline.
  return base::EqualFoldASCII(base::trimSpace(line), "yes");
}

base::Context setupRun::withTimeout(const base::Context& parent) const {
  // A zero apiTimeout means setupTimeout is used instead.
  if (apiTimeout.count() == 0) return parent.withTimeout(setupTimeout);
  return parent.withTimeout(apiTimeout);
}

base::Status setupRun::retry(const base::Context& ctx, const std::function<base::Status()>& call) const {
  base::Status last;
  // At most four tries, with a pause of poll between them; the loop stops at the first success, at
  // an error that is not retryable, or when the context ends during a pause, and returns the last
  // status.
  for (int try_ = 1;; try_++) {
    last = call();
    if (last || try_ == 4 || !retryable(last.error())) return last;
    if (!ctx.sleep(poll)) return last;
  }
}

base::Result<tsapi::Policy> setupRun::livePolicy(const base::Context& ctx) const {
  tsapi::Policy pol;
  auto st = retry(ctx, [&]() -> base::Status {
    auto r = api->GetPolicy(ctx);
    if (!r) return base::fail(r.error());
    // pol is set only by a successful read.
    pol = std::move(*r);
    return {};
  });
  if (!st) return base::fail(st.error());
  return pol;
}

namespace {

constexpr std::string_view exampleLogin = "you@example.com";

}  // namespace

base::Result<chosenOwner> chooseOwner(std::string_view ownerFlag, std::string_view labelFlag, const Config& cfg,
                                      const std::optional<controlReply>& reply) {
  const std::string flagOwner(base::trimSpace(ownerFlag));
  const std::string flagLabel(base::trimSpace(labelFlag));
  std::map<std::string, std::string> users;  // login to display name
  if (reply) {
    for (const auto& st : reply->Apps) {
      const std::string user = base::textMember(st, "nodeUser");
      // Logins collapse in the map, so several apps of one user count as one candidate; a later
      // app's display name replaces an earlier one.
      if (!user.empty()) users[user] = base::textMember(st, "ownerName");
    }
  }
  chosenOwner c;
  // The owner comes from the flag, then the config, then the only user seen in the daemon's reply;
  // with no reply, or zero or several users, it fails.
  if (!flagOwner.empty()) {
    c.owner = flagOwner;
  } else if (!cfg.Owner.empty()) {
    c.owner = cfg.Owner;
  } else if (!reply) {
    return base::fail(fmt::format(
        "the connector isn't running, so Zantrobel can't tell who owns the apps; pass --owner with your Tailscale "
        "login, for example --owner {}",
        exampleLogin));
  } else if (users.size() != 1) {
    return base::fail(
        fmt::format("couldn't tell who owns the apps; pass --owner with your Tailscale login, for example --owner {}",
                    exampleLogin));
  } else {
    c.owner = users.begin()->first;
  }
  if (!flagLabel.empty()) {
    c.label = flagLabel;
  } else if (!cfg.OwnerLabel.empty()) {
    c.label = cfg.OwnerLabel;
  } else if (auto u = users.find(c.owner); u != users.end() && !u->second.empty()) {
    c.label = u->second;
  } else {
    c.label = c.owner.substr(0, c.owner.find('@'));
  }
  return c;
}

std::vector<policy::Device> policyDevices(const std::vector<tsapi::Device>& devices) {
  std::vector<policy::Device> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    // The policy name prefers the Hostname; routes are the advertised ones followed by the enabled
    // ones, with duplicates kept.
    policy::Device pd{.Name = d.Hostname.empty() ? d.Name : d.Hostname, .Tags = d.Tags, .Routes = d.AdvertisedRoutes};
    pd.Routes.insert(pd.Routes.end(), d.EnabledRoutes.begin(), d.EnabledRoutes.end());
    out.push_back(std::move(pd));
  }
  return out;
}

int countOwnerPeers(const std::vector<peerInfo>& peers, std::string_view owner) {
  int n = 0;
  for (const auto& p : peers)
    if (!p.login.empty() && base::EqualFoldASCII(p.login, owner)) n++;
  return n;
}

base::Status oneConnector(const std::vector<tsapi::Device>& devices, const std::vector<std::string>& known,
                          const std::string& stateDir) {
  constexpr std::string_view appPrefix = "tag:zantrobel-app-";
  for (const auto& d : devices) {
    for (const auto& tag : d.Tags) {
      if (!tag.starts_with(appPrefix)) continue;
      const std::string slug = tag.substr(appPrefix.size());
      // Only a known slug names a state folder: a tag is anyone's text.
      if (std::find(known.begin(), known.end(), slug) != known.end()) {
        // The device passes only when its NodeID is among the IDs recorded for that slug.
        const auto ids = nodeIDs(stateDir, slug);
        if (std::find(ids.begin(), ids.end(), d.NodeID) != ids.end()) continue;
      }
      // The name is clipped to 80 characters because it is remote text placed in the message.
      const std::string name = base::clip(d.Name.empty() ? d.Hostname : d.Name, 80);
      // The first offending tag ends the check with this error.
      return base::fail(fmt::format(
          "{} in your tailnet is a node for {} (tagged {}), and not this connector's. If nothing runs it any more "
          "(say you unpublished {}), delete {} in the Tailscale admin console (Machines) and run this again. If "
          "another connector shares {}, make apps shareable on that one: Zantrobel supports one sharing connector "
          "per tailnet",
          name, slug, tag, slug, name, slug));
    }
  }
  return {};
}

base::Status setupRun::healthCheck(const base::Context& ctx, const std::vector<std::string>& watched) const {
  const auto start = base::Clock::now();
  std::vector<std::string> problems;
  for (;;) {
    const auto passed = base::Clock::now() - start;
    // Nothing is checked before settleMin; after that, each poll rebuilds the problem list from a
    // fresh report.
    if (passed >= settleMin) {
      problems.clear();
      // A missing health callback is reported as the connector not running.
      auto report = health ? health() : base::Result<peerReport>(base::fail("the connector isn't running"));
      if (!report) {
        problems.push_back("couldn't ask the connector what its nodes see: " + report.error().message());
      } else {
        for (const auto& slug : watched) {
          auto it = report->find(slug);
          // A slug missing from the report counts the same as one that sees none of the owner's
          // devices.
          if (it == report->end() || countOwnerPeers(it->second, owner) == 0)
            problems.push_back(fmt::format("the app node {} no longer sees any of your devices", slug));
        }
      }
      if (problems.empty()) return {};
    }
    // After settleMax, the last round's problems are returned, joined with "; ".
    if (passed >= settleMax) break;
    // Context cancellation during a pause ends the check with the context's error.
    if (!ctx.sleep(poll)) return base::fail(*ctx.err());
  }
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  return base::fail(joined);
}

std::vector<std::string> shareableSlugs(const Config& cfg, const std::vector<std::string>& extra) {
  std::vector<std::string> slugs = extra;
  for (const auto& a : cfg.Apps)
    if (a.Shareable) slugs.push_back(a.Slug);
  // Sorting and then unique make the result the sorted union of both sources without repeats.
  std::sort(slugs.begin(), slugs.end());
  slugs.erase(std::unique(slugs.begin(), slugs.end()), slugs.end());
  return slugs;
}

base::Result<peerReport> peersFromReply(const controlReply& reply) {
  peerReport out;
  for (const auto& [slug, list] : reply.Health) {
    std::vector<peerInfo> peers;
    // One slug that fails to decode fails the whole report, with errors placed under
    // "health.<slug>".
    auto s = base::decodeList<peerInfo>(list, "health." + slug, peers, decodePeerInfo);
    if (!s) return base::fail(s.error());
    out[slug] = std::move(peers);
  }
  return out;
}

base::Result<newRun> newSetupRun(const paths& p, const std::string& owner) {
  auto creds = tsapi::LoadCredentials(credentialsPath(p.config));
  if (!creds) return base::fail(creds.error());
  auto client = tsapi::New(nullptr, *creds);
  if (!client) return base::fail(client.error());
  newRun r;
  r.run.api = std::make_shared<tsapiPolicy>(*client);
  r.run.stateDir = p.state;
  r.run.owner = owner;
  r.run.equivalent = [](std::string_view a, std::string_view b) { return policy::Equivalent(a, b); };
  auto status = callDaemonWith(p.state, std::chrono::seconds(10), statusRequest{});
  // An unreachable daemon is not an error: the run is returned without status or health, so later
  // checks can only read the policy back.
  if (status.err || !status.reply) {
    r.run.print(
        "(The connector isn't running, so after a change Zantrobel can check only that the policy reads back as "
        "written, not that your app nodes still see your devices.)\n");
    return r;
  }
  r.status = status.reply;
  const std::string stateDir = p.state;
  // stateDir is captured by value, so the callback does not depend on p outliving it; each call
  // waits up to 30 seconds.
  r.run.health = [stateDir]() -> base::Result<peerReport> {
    auto h = callDaemonWith(stateDir, std::chrono::seconds(30), healthRequest{});
    if (h.err) return base::fail(*h.err);
    return peersFromReply(*h.reply);
  };
  return r;
}

base::Status setupRun::recordOwner(const paths& p, const std::string& owner, const std::string& label) const {
  auto saved = UpdateConfig(p.config, [&](Config& cfg) -> base::Status {
    cfg.Owner = owner;
    cfg.OwnerLabel = label;
    return {};
  });
  // The config is saved before the reload, so a reload error below leaves the new owner stored.
  if (!saved) return saved;
  auto reload = callDaemonWith(p.state, std::chrono::seconds(30), reloadRequest{});
  // A daemon that is down is ignored, since it will read the saved config when it starts; any
  // other reload error fails.
  if (reload.err && !base::is(*reload.err, errDaemonDown())) return base::fail(*reload.err);
  print(fmt::format("Recorded {} as the owner; guests see you as {}.\n", owner, base::quote(label)));
  return {};
}

}  // namespace connector
