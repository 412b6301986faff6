#pragma once
// Findings about an app's tailnet node that only the installation can cause: a login link that
// doesn't come, a key that will expire, an HTTPS certificate that can't be had. They read the node
// statuses that the daemon's control replies carry.

#include <optional>
#include <string>
#include <string_view>

#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/control.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

// The Tailscale admin console's pages that findings send the person to.
inline constexpr std::string_view adminMachinesPage = "https://login.tailscale.com/admin/machines";
inline constexpr std::string_view adminDNSPage = "https://login.tailscale.com/admin/dns";
// Tailscale's plans and what tagged devices beyond a plan's number cost.
inline constexpr std::string_view tailscalePricingPage = "https://tailscale.com/pricing";

// "node-login", a warning for the person: a node that needs a login but has no link for it, because
// the login server can't be reached, the login was lost and only a restart brings a new link, or
// (for an app that isn't shareable) the last login failed. None when the status shows none of
// these. The doctor makes it a failure; publish shows it as it is.
std::optional<Check> noLinkCheck(const paths& p, const base::Json& status);

// "key-expiry", a warning for the person: the node's key expires on that day (in local time), and
// name (the node's DNS name) is the machine to turn key expiry off for.
Check keyExpiryCheck(const std::string& slug, const std::string& name, const base::Time& expiry);

// "certificate" of the slug's node status in reply. A status whose certificate "failed" is asked
// for again ("certs" with the slug, within 60 s), so that a certificate the person has just made
// possible counts at once; the earlier status stays when that fails. None without a status or
// without a certificate state.
std::optional<Check> certificateFinding(const paths& p, const std::string& slug, const controlReply& reply);

// "certificate" for a known state: "failed" (errText says why), "fetching", else ready; name is
// the node's DNS name.
Check certificateCheck(const std::string& slug, const std::string& name, const std::string& state,
                       const std::string& errText);

// The node status with that slug in a control reply, or none.
std::optional<base::Json> nodeStatus(const std::string& slug, const controlReply& reply);

// The small texts the findings above are made of, shared with the status report and the node.
std::string keyExpiryFix(const std::string& name);
std::string restartLoginFix(const paths& p);
std::string unreachableText(const std::string& loginErr);
std::string reshareCommand(const std::string& slug);

}  // namespace connector
