/*
 * Turns the node statuses in a daemon control reply, the sharing config and the update view into
 * Check findings. nodeStatus finds a node's JSON status by slug, and nodeChecks then adds the
 * login finding, a key-expiry warning and a certificate finding from the reply's certs table.
 * certificateFinding can instead ask the daemon again with a certs request and prefer that fresher
 * status. sharingChecks checks the owner and API credential first, then each up node's tag and
 * admin API. updateFinding lets a release below the secure one fail, merges in the first problem
 * updateProblem picks, and otherwise reports what is pending or up to date.
 */
#include "connector/checks/findings.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "connector/serving/nodestatus.hpp"
#include "connector/tailnetadmin/auth.hpp"
#include "connector/update/download.hpp"
#include "connector/update/release.hpp"
#include "connector/update/updater.hpp"
#include "internal/base/gotext.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

namespace {

// How long a node waits for a login link before its status says why none came.
constexpr std::chrono::seconds loginLinkWait{30};
// The second look at a failed certificate makes the node try again, which may take a while.
constexpr std::chrono::seconds certsRetryTimeout{60};

// An absent state compares unequal to both values, so a status without a known state counts as not
// up.
bool up(std::optional<nodeState> state) { return state == nodeState::serving || state == nodeState::running; }

// The finding carries the app's slug; callers fill in message, fix, actor and URL where they need
// them.
Check appFinding(const App& app, std::string id, checkStatus status) { return Check(std::move(id), app.Slug, status); }

// The "node-login" finding for the node's state.
Check loginCheck(const paths& p, const App& app, const base::Json& st) {
  const std::optional<nodeState> state = nodeStateOf(st);
  if (up(state)) {
    Check c = appFinding(app, "node-login", checkStatus::ok);
    const std::string owner = base::textMember(st, "owner"), url = base::textMember(st, "url");
    // An empty member shows as "-", so a status with neither owner nor url reads "logged in as -,
    // reachable at -".
    c.Message = fmt::format("logged in as {}, reachable at {}", owner.empty() ? "-" : owner, url.empty() ? "-" : url);
    return c;
  }
  if (state == nodeState::needsLogin) {
    // A node that can't even show a login link can't be used at all, whatever publish made of it.
    if (auto c = noLinkCheck(p, st)) {
      c->Status = checkStatus::fail;
      return *c;
    }
    Check c = appFinding(app, "node-login", checkStatus::fail);
    c.Actor = "person";
    const std::string loginURL = base::textMember(st, "loginURL");
    c.URL = loginURL;
    // A shareable app's fix is the re-share command rather than the login link, since a plain
    // sign-in wouldn't make its node shareable.
    if (app.Shareable) {
      c.Message = "the node needs to log in again as a shareable app node";
      c.Fix = reshareCommand(app.Slug);
    } else {
      c.Message = "the node needs a one-time login";
      // With no link yet, the fix points at the status command, which shows the link once the node
      // has one.
      c.Fix = loginURL.empty()
                  ? "The node hasn't given a login link yet: run `zantrobel status` in a moment, which shows it, then "
                    "open it and sign in with your Tailscale account"
                  : "Open " + loginURL + " and sign in with your Tailscale account";
    }
    return c;
  }
  if (state == nodeState::needsApproval) {
    Check c = appFinding(app, "node-login", checkStatus::fail);
    c.Message = "the node waits for approval: your tailnet has device approval on";
    c.Fix = "Approve " + app.Slug + " in the Tailscale admin console (Machines page)";
    c.Actor = "person";
    c.URL = adminMachinesPage;
    return c;
  }
  // Any other state, including an absent or unknown one, is only a warning that quotes the raw
  // state and backend texts.
  Check c = appFinding(app, "node-login", checkStatus::warn);
  c.Message = "the node is " + base::textMember(st, "state") + " (" + base::textMember(st, "backend") + ")";
  return c;
}

// The day in English whatever the locale: "5 Mar 2025".
std::string englishDay(const base::Time& t) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // month() is 1-based, so month 3 indexes entry 2, "Mar"; the day is unpadded and the year padded
  // to four digits.
  return fmt::format("{} {} {:04d}", t.day(), months[static_cast<size_t>(t.month() - 1)], t.year());
}

}  // namespace

std::string keyExpiryFix(const std::string& name) {
  // An empty name shows as "-" rather than leaving a gap in the sentence.
  return "In the Tailscale admin console, Machines, choose Disable key expiry for " + (name.empty() ? "-" : name) +
         ", or store an API credential (zantrobel auth set) and the connector does it";
}

std::string restartLoginFix(const paths& p) { return restartFix(p) + ". Then zantrobel status shows the link"; }

std::string unreachableText(const std::string& loginErr) {
  std::string s = "can't reach Tailscale's login server";
  // With loginErr "timeout" this reads "can't reach Tailscale's login server: timeout"; an empty
  // error leaves the bare sentence.
  if (!loginErr.empty()) s += ": " + loginErr;
  return s;
}

std::string reshareCommand(const std::string& slug) { return "zantrobel publish --slug " + slug + " --shareable"; }

// The cases are tried in order: unreachable login server, lost login needing a restart, then a
// failed login; the first that applies wins.
std::optional<Check> noLinkCheck(const paths& p, const base::Json& status) {
  Check c("node-login", base::textMember(status, "slug"), checkStatus::warn);
  c.Actor = "person";
  const std::string loginErr = base::textMember(status, "loginError");
  if (base::flagMember(status, "noLoginServer")) {
    // loginLinkWait is 30 s, so the message says the node has had no link for over that long.
    c.Message = fmt::format("the node has had no login link for over {}: it {}", base::durationString(loginLinkWait),
                            unreachableText(loginErr));
    c.Fix =
        "Check this computer's network connection, and any VPN or firewall that may block Tailscale; the node keeps "
        "trying, and zantrobel status shows the link once it comes";
  } else if (base::flagMember(status, "restartForLogin")) {
    c.Message =
        "the node lost its login (removed from the tailnet, or its key expired), and gets a new login link only when "
        "the connector restarts";
    c.Fix = restartLoginFix(p);
  } else if (!loginErr.empty() && !base::flagMember(status, "shareable")) {
    // A shareable node's login fails until it is re-shared, which its own finding says.
    c.Message = "the node's last login failed: " + loginErr;
    c.Fix = "Act on that error; the node keeps trying, and zantrobel status shows a login link once one comes";
  } else {
    return std::nullopt;
  }
  return c;
}

Check keyExpiryCheck(const std::string& slug, const std::string& name, const base::Time& expiry) {
  Check c("key-expiry", slug, checkStatus::warn);
  // The expiry is converted to local time before formatting, so the day shown is the person's own.
  c.Message = "the node's key expires on " + englishDay(expiry.local()) + ", and then it needs a browser sign-in";
  c.Fix = keyExpiryFix(name);
  c.Actor = "person";
  c.URL = adminMachinesPage;
  return c;
}

Check certificateCheck(const std::string& slug, const std::string& name, certState state, const std::string& errText) {
  // A failure sends the person to the DNS page and appends errText to the message.
  if (state == certState::failed)
    return Check("certificate", slug, checkStatus::fail, "can't get an HTTPS certificate: " + errText,
                 "Turn on MagicDNS and HTTPS Certificates in the Tailscale admin console (DNS page)", "person",
                 std::string(adminDNSPage));
  // Fetching is a warning the agent can handle by waiting, so it has no console URL.
  if (state == certState::fetching)
    return Check("certificate", slug, checkStatus::warn,
                 "the node is still getting its HTTPS certificate, and the phone can't open the app until it has one",
                 "Wait a minute, then check again", "agent");
  // Every other state counts as ready and gets an ok finding.
  return Check("certificate", slug, checkStatus::ok, "HTTPS certificate for " + name + " is available");
}

std::optional<base::Json> nodeStatus(const std::string& slug, const controlReply& reply) {
  // A linear scan where the first status with the slug wins; a duplicate slug's later statuses are
  // never seen.
  for (const auto& st : reply.Apps)
    if (base::textMember(st, "slug") == slug) return st;
  return std::nullopt;
}

std::optional<Check> certificateFinding(const paths& p, const std::string& slug, const controlReply& reply) {
  std::optional<base::Json> st = nodeStatus(slug, reply);
  if (!st) return std::nullopt;
  // A node that is up but hasn't listened on its HTTPS port yet has no certificate state: the
  // listen itself may be what the missing certificate refuses. Only asking shows that.
  const std::optional<certState> first = certStateOf(*st);
  // unknown holds only for a node that is up yet reports no certificate state; a node that isn't
  // up and has no state gets no finding.
  const bool unknown = first == certState::none && up(nodeStateOf(*st));
  // Neither failed nor unknown means the reported state stands; an unrecognised value (empty
  // optional) is treated as ready.
  if (first != certState::failed && !unknown) {
    if (first == certState::none) return std::nullopt;
    // A state this build doesn't know counts as ready.
    return certificateCheck(slug, base::textMember(*st, "dnsName"), first.value_or(certState::ready),
                            base::textMember(*st, "certificateError"));
  }
  certsRequest req;
  req.Slug = slug;
  // The retry gets its own 60 s timeout; on an error or no reply the first status is used
  // unchanged.
  auto again = callDaemonWith(p.state, certsRetryTimeout, req);
  std::optional<std::string> checked;  // the daemon's check of the certificate just now: "" when it came
  if (!again.err && again.reply) {
    // A fresh status for the slug replaces the old one; without one the earlier status stays.
    if (auto fresh = nodeStatus(slug, *again.reply)) st = std::move(fresh);
    // checked stays empty when the daemon's certs table has no entry for the slug.
    if (auto it = again.reply->Certs.find(slug); it != again.reply->Certs.end()) checked = it->second;
  }
  // The state is read again because the fresh status may now show a certificate state of its own.
  const std::optional<certState> state = certStateOf(*st);
  const std::string dnsName = base::textMember(*st, "dnsName");
  // An unrecognised state is again not none, so it lands here and counts as ready.
  if (state != certState::none)
    return certificateCheck(slug, dnsName, state.value_or(certState::ready), base::textMember(*st, "certificateError"));
  // Still no state of the node's own: the check just made decides, as the doctor's does.
  if (!checked) return std::nullopt;
  // An empty check text means the certificate came (ready); any other text is the failure's error.
  return certificateCheck(slug, dnsName, checked->empty() ? certState::ready : certState::failed, *checked);
}

std::vector<Check> nodeChecks(const controlReply& reply, const paths& p, const App& app, const base::Time& now) {
  std::optional<base::Json> st = nodeStatus(app.Slug, reply);
  // Without a status there is nothing to judge, so the single "node" failure is the whole result.
  if (!st) {
    Check c = appFinding(app, "node", checkStatus::fail);
    c.Message = "the connector has no node for this app";
    c.Fix = "Reload the connector: zantrobel publish --slug " + app.Slug + ", or restart it";
    c.Actor = "agent";
    return {c};
  }
  // The login finding always comes first and is always present when the node has a status.
  std::vector<Check> out{loginCheck(p, app, *st)};
  const std::string dnsName = base::textMember(*st, "dnsName");
  if (auto expiry = base::textMember(*st, "keyExpiry"); !expiry.empty()) {
    // An unparseable time is skipped. An already expired key gives a negative difference and also
    // warns; ten days left, 240 h, is under the 720 h limit and warns too.
    if (auto t = base::parseRFC3339(expiry); t && *t - now < keyExpiryWarning)
      out.push_back(keyExpiryCheck(app.Slug, dnsName, *t));
  }
  // The daemon has just checked every certificate for this very reply, so its table is fresh; a
  // node that isn't up yet has no certificate to judge.
  auto cert = reply.Certs.find(app.Slug);
  // Both a certs entry for the slug and an up node are needed; otherwise no certificate finding is
  // added.
  if (cert != reply.Certs.end() && up(nodeStateOf(*st))) {
    certState state = certState::ready;
    // An empty entry means ready; a non-empty one is fetching only when the node itself says so,
    // else failed, with the entry text as the error.
    if (!cert->second.empty())
      state = certStateOf(*st) == certState::fetching ? certState::fetching : certState::failed;
    out.push_back(certificateCheck(app.Slug, dnsName, state, cert->second));
  }
  return out;
}

std::vector<Check> sharingChecks(const Config& cfg, const std::string& configPath,
                                 const std::optional<controlReply>& reply) {
  std::vector<Check> out;
  bool anyShareable = false;
  for (const App& a : cfg.Apps) anyShareable = anyShareable || a.Shareable;
  // With no shareable app and no owner there is nothing about sharing to report, so the list stays
  // empty.
  if (!anyShareable && cfg.Owner.empty()) return out;

  if (!cfg.Owner.empty())
    out.emplace_back("sharing-owner", "", checkStatus::ok, "owner is " + cfg.Owner);
  else
    out.emplace_back("sharing-owner", "", checkStatus::fail,
                     "shareable apps, but no owner is recorded, so nobody can use the admin API",
                     "zantrobel setup-sharing --owner <your Tailscale login>", "person");

  // A development control server has no admin API of its own to prove the credential against.
  if (!(reply && reply->Dev)) {
    // The credential file's path is derived from configPath; a load error's message becomes the
    // failing finding's text.
    auto creds = tsapi::LoadCredentials(credentialsPath(configPath));
    if (!creds) {
      out.emplace_back("sharing-credential", "", checkStatus::fail, creds.error().message(), "zantrobel auth set",
                       "person", std::string(adminKeysPage));
    } else if (auto access = credentialAccess(*creds); !access) {
      out.emplace_back("sharing-credential", "", checkStatus::fail,
                       "the Tailscale API credential (" + creds->Type + " " + creds->Fingerprint() +
                           ") doesn't work: " + access.error().message(),
                       "zantrobel auth set, with a new API access token if this one expired", "person",
                       std::string(adminKeysPage));
    } else {
      out.emplace_back("sharing-credential", "", checkStatus::ok,
                       "Tailscale API credential works (" + creds->Type + " " + creds->Fingerprint() + ")");
    }
  }
  // Without a reply only the owner and credential findings can be given.
  if (!reply) return out;

  for (const App& app : cfg.Apps) {
    std::optional<base::Json> st = nodeStatus(app.Slug, *reply);
    // Apps with no status or a node that isn't up get no per-node findings at all.
    if (!st || !up(nodeStateOf(*st))) continue;
    if (app.Shareable) {
      const std::string tag = policy::AppTag(app.Slug);
      const std::vector<std::string> tags = base::textsMember(*st, "tags");
      // The app's expected tag must appear exactly among the status's tags.
      const bool tagged = std::find(tags.begin(), tags.end(), tag) != tags.end();
      Check c = appFinding(app, "shareable-node", tagged ? checkStatus::ok : checkStatus::fail);
      if (tagged) {
        c.Message = "runs as a tagged app node (" + tag + ")";
      } else {
        c.Message = "the app is marked shareable but its node isn't tagged " + tag + ", so guests can't reach it";
        c.Fix = reshareCommand(app.Slug);
        c.Actor = "person";
      }
      out.push_back(std::move(c));
    }
    const std::string adminURL = base::textMember(*st, "adminURL");
    // Every up app gets an admin-api finding, shareable or not: ok with its URL, else a warning
    // naming adminPort.
    Check c = appFinding(app, "admin-api", adminURL.empty() ? checkStatus::warn : checkStatus::ok);
    c.Message = adminURL.empty() ? fmt::format("the owner admin API isn't up on port {} yet", adminPort)
                                 : "owner admin API at " + adminURL;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

Check updateCheck(checkStatus status, std::string message, std::string fix, std::string actor) {
  return Check("update", "", status, std::move(message), std::move(fix), std::move(actor));
}

std::string installWith(const std::string& version, const updateView& v) {
  return fmt::format("Install {} with {}; your apps and node state are kept", version, steps(v));
}

// What the person must do about the connector's updates, first match; none when nothing.
std::optional<Check> updateProblem(const updateView& v, const std::string& version, bool running, bool stale,
                                   bool failed) {
  // Problems are tried in this order: install script needed, updates off, a release that won't run
  // here, repeated failures, a stale check, then a hand-started connector; the first match is
  // returned.
  if (v.NeedsInstallScript)
    return updateCheck(checkStatus::warn,
                       fmt::format("{} needs its install script: an update replaces only the binary, and {} is too old "
                                   "for that",
                                   v.Latest, version),
                       installWith(v.Latest, v), "person");
  if (v.Off) {
    std::string message = "updates are off, so the connector installs no release on its own";
    std::string fix = "Turn them back on with `zantrobel update on`";
    if (stale) {
      message += ", and no update check has worked for 7 days, so it can't learn of a new security problem";
      if (!v.CheckError.empty()) message += ": " + v.CheckError;
      fix += ". If its checks still fail, install the latest release with " + steps(v);
    }
    return updateCheck(checkStatus::warn, std::move(message), std::move(fix), "person");
  }
  // failed is true only when Failure is set, which keeps the dereferences here and below valid.
  if (failed && v.Failure->Error.find("doesn't run here") != std::string::npos)
    return updateCheck(
        checkStatus::warn,
        fmt::format("{} doesn't run on this computer, so updating to it has failed {} times in a row: {}",
                    v.Failure->Version, v.Failure->Count, v.Failure->Error),
        "It most likely needs a newer version of the operating system. Once that's installed, the "
        "connector installs " +
            v.Failure->Version + " on its own the next night",
        "person");
  if (failed)
    return updateCheck(checkStatus::warn,
                       fmt::format("updating to {} has failed {} times in a row, last on {}: {}", v.Failure->Version,
                                   v.Failure->Count, when(v.Failure->At), v.Failure->Error),
                       "It tries again each night. " + installWith(v.Failure->Version, v) +
                           ". If it then keeps stopping, install " + version +
                           " again with the steps for an older release in " + std::string(installByHandLink),
                       "person");
  // A connector that isn't running, or is self-updating, only has a problem when its checks are
  // stale; stale can only be true for a self-updating view.
  if (!running || v.SelfUpdating) {
    if (!stale) return std::nullopt;
    std::string message = "no update check has worked for 7 days";
    if (!v.CheckError.empty()) message += ": " + v.CheckError;
    return updateCheck(checkStatus::warn, std::move(message),
                       "If the check couldn't connect, check that this computer reaches " + std::string(releaseBase()) +
                           ": its network connection, and any firewall or proxy, with the reason on the `updates: "
                           "fetching` lines in " +
                           defaultLogPath() + ". Otherwise, or once it does, install the latest release with " +
                           steps(v),
                       "person");
  }
  // Reaching here means a daemon answered but doesn't update itself, so it is the one started by
  // hand.
  const ServiceCommands& service = systemService();
  return updateCheck(checkStatus::warn,
                     "the running connector isn't the installed service, so it doesn't update itself",
                     "Stop the connector started by hand, and start the installed one" + service.where + " with `" +
                         service.start + "`",
                     "person");
}

}  // namespace

std::optional<Check> updateFinding(const updateView& v, const std::string& version, bool running,
                                   const base::Time& now) {
  // Development builds don't report updates.
  const semver current(version);
  // A version that doesn't parse as a release gets no finding.
  if (!current.ok) return std::nullopt;
  // Before any check has worked, staleness is measured from since instead of a zero time.
  const base::Time last = v.LastCheck.isZero() ? v.since : v.LastCheck;
  // With updateStale at 168 h, a self-updating connector whose last check was 200 h ago is stale;
  // one that isn't self-updating never is.
  const bool stale = v.SelfUpdating && now - last > updateStale;
  // With failuresToWarn at 3, two failed installs in a row stay quiet and the third warns.
  const bool failed = v.Failure && v.Failure->Count >= failuresToWarn;
  std::optional<Check> problem = updateProblem(v, version, running, stale, failed);
  const std::string failedCheck = v.CheckError.empty() ? "" : "; the last check failed: " + v.CheckError;

  // A release below the secure one always fails, ahead of any problem; the problem's message is
  // appended and its fix and actor taken over.
  if (v.BelowSecure) {
    Check c =
        updateCheck(checkStatus::fail,
                    fmt::format("the connector, {}, has a security problem fixed in {}", version, v.Secure), "", "");
    if (problem) {
      c.Message += "; " + problem->Message;
      c.Fix = problem->Fix;
      c.Actor = "person";
    } else {
      c.Message += failedCheck;
      // With a release pending and a daemon running, the fix says the update installs on its own;
      // otherwise the fix stays empty.
      if (!v.Pending.empty() && running) c.Fix = "Nothing to do: " + v.Pending + " " + installs(v, now);
    }
    return c;
  }
  if (problem) return problem;

  std::string message;
  if (!v.Pending.empty()) {
    message = v.Pending + " is out";
    if (running) message += ", and " + installs(v, now);
  } else if (!v.Latest.empty()) {
    const semver latest(v.Latest);
    // A current version newer than the latest release is reported as staying until the next one
    // rather than as up to date.
    if (latest.ok && less(latest, current))
      message = fmt::format("{} is newer than the latest release, {}, and stays until the next one (checked {})",
                            version, v.Latest, when(v.LastCheck));
    else
      message = fmt::format("{} is up to date (checked {})", version, when(v.LastCheck));
  } else {
    message = "no update check has worked yet";
  }
  // Every non-problem outcome is ok, with the last check's error appended when there was one.
  return updateCheck(checkStatus::ok, message + failedCheck, "", "");
}

}  // namespace connector
