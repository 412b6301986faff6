#include "connector/checks/findings.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"

namespace connector {

namespace {

// How long a node waits for a login link before its status says why none came.
constexpr std::chrono::seconds loginLinkWait{30};
// The second look at a failed certificate makes the node try again, which may take a while.
constexpr std::chrono::seconds certsRetryTimeout{60};

// A text member of a status; anything else reads as empty.
std::string text(const base::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const base::Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The day in English whatever the locale: "5 Mar 2025".
std::string englishDay(const base::Time& t) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {:04d}", t.day(), months[static_cast<size_t>(t.month() - 1)], t.year());
}

}  // namespace

std::string keyExpiryFix(const std::string& name) {
  return "In the Tailscale admin console, Machines, choose Disable key expiry for " + (name.empty() ? "-" : name) +
         ", or store an API credential (zantrobel auth set) and the connector does it";
}

std::string restartLoginFix(const paths& p) { return restartFix(p) + ". Then zantrobel status shows the link"; }

std::string unreachableText(const std::string& loginErr) {
  std::string s = "can't reach Tailscale's login server";
  if (!loginErr.empty()) s += ": " + loginErr;
  return s;
}

std::string reshareCommand(const std::string& slug) { return "zantrobel publish --slug " + slug + " --shareable"; }

std::optional<Check> noLinkCheck(const paths& p, const base::Json& status) {
  Check c;
  c.ID = "node-login";
  c.App = text(status, "slug");
  c.Status = "warn";
  c.Actor = "person";
  const std::string loginErr = text(status, "loginError");
  if (flag(status, "noLoginServer")) {
    c.Message = fmt::format("the node has had no login link for over {}: it {}", base::durationString(loginLinkWait),
                            unreachableText(loginErr));
    c.Fix =
        "Check this computer's network connection, and any VPN or firewall that may block Tailscale; the node keeps "
        "trying, and zantrobel status shows the link once it comes";
  } else if (flag(status, "restartForLogin")) {
    c.Message =
        "the node lost its login (removed from the tailnet, or its key expired), and gets a new login link only when "
        "the connector restarts";
    c.Fix = restartLoginFix(p);
  } else if (!loginErr.empty() && !flag(status, "shareable")) {
    // A shareable node's login fails until it is re-shared, which its own finding says.
    c.Message = "the node's last login failed: " + loginErr;
    c.Fix = "Act on that error; the node keeps trying, and zantrobel status shows a login link once one comes";
  } else {
    return std::nullopt;
  }
  return c;
}

Check keyExpiryCheck(const std::string& slug, const std::string& name, const base::Time& expiry) {
  Check c;
  c.ID = "key-expiry";
  c.App = slug;
  c.Status = "warn";
  c.Message = "the node's key expires on " + englishDay(expiry.local()) + ", and then it needs a browser sign-in";
  c.Fix = keyExpiryFix(name);
  c.Actor = "person";
  c.URL = adminMachinesPage;
  return c;
}

Check certificateCheck(const std::string& slug, const std::string& name, const std::string& state,
                       const std::string& errText) {
  Check c;
  c.ID = "certificate";
  c.App = slug;
  if (state == "failed") {
    c.Status = "fail";
    c.Message = "can't get an HTTPS certificate: " + errText;
    c.Fix = "Turn on MagicDNS and HTTPS Certificates in the Tailscale admin console (DNS page)";
    c.Actor = "person";
    c.URL = adminDNSPage;
  } else if (state == "fetching") {
    c.Status = "warn";
    c.Message = "the node is still getting its HTTPS certificate, and the phone can't open the app until it has one";
    c.Fix = "Wait a minute, then check again";
    c.Actor = "agent";
  } else {
    c.Status = "ok";
    c.Message = "HTTPS certificate for " + name + " is available";
  }
  return c;
}

std::optional<base::Json> nodeStatus(const std::string& slug, const controlReply& reply) {
  for (const auto& st : reply.Apps)
    if (text(st, "slug") == slug) return st;
  return std::nullopt;
}

std::optional<Check> certificateFinding(const paths& p, const std::string& slug, const controlReply& reply) {
  std::optional<base::Json> st = nodeStatus(slug, reply);
  if (st && text(*st, "certificate") == "failed") {
    controlRequest req;
    req.Cmd = "certs";
    req.Slug = slug;
    auto again = callDaemonWith(p.state, certsRetryTimeout, req);
    if (!again.err && again.reply)
      if (auto fresh = nodeStatus(slug, *again.reply)) st = std::move(fresh);
  }
  if (!st) return std::nullopt;
  const std::string state = text(*st, "certificate");
  if (state.empty()) return std::nullopt;
  return certificateCheck(slug, text(*st, "dnsName"), state, text(*st, "certificateError"));
}

}  // namespace connector
