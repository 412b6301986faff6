#pragma once
// Findings about what only the installation can break for a published app: its tailnet node (a
// login link that doesn't come, a login or approval that waits, a key that will expire, an HTTPS
// certificate that can't be had) and sharing (an owner, a working API credential, a tagged node,
// the owner admin API). They read the node statuses that the daemon's control replies carry.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/core/consolepages.hpp"
#include "connector/core/control.hpp"
#include "connector/serving/node.hpp"  // adminPort
#include "connector/update/view.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

// A key that expires sooner than this is worth a sign-in's warning.
inline constexpr std::chrono::hours keyExpiryWarning{720};

// A self-updating connector whose checks haven't worked for longer than this can't learn of a
// security fix.
inline constexpr std::chrono::hours updateStale{168};
// Failed installs of one release in a row before the person is told.
inline constexpr int failuresToWarn = 3;

// "update", the connector's own release and its updates, from the update view for version (the
// daemon's, else this executable's); running tells whether a daemon answered. A problem only the
// person can solve is a warning, a release below "secure" a failure (with that problem's fix),
// else an ok finding saying what is pending or up to date. None for a version that isn't a release:
// development builds don't report updates.
std::optional<Check> updateFinding(const updateView& view, const std::string& version, bool running,
                                   const base::Time& now);

// The findings of the app's node in a control reply: "node" (fail) when the reply has no status
// for the slug; else "node-login" by the node's state, "key-expiry" when less than
// keyExpiryWarning remains at now (an expired key included), and "certificate" from the reply's
// "certs" table for a node that is up. A missing login link is a failure here.
std::vector<Check> nodeChecks(const controlReply& reply, const paths& p, const App& app, const base::Time& now);

// The sharing findings: "sharing-owner"; "sharing-credential" for the credential stored beside
// configPath (it must list the devices and read the policy within 30 s), unless the reply comes
// from a daemon on a development control server; then, with a reply, for each app whose node is
// up, "shareable-node" (shareable apps only) and "admin-api". None when no app is shareable and
// no owner is configured.
std::vector<Check> sharingChecks(const Config& cfg, const std::string& configPath,
                                 const std::optional<controlReply>& reply);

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
// possible counts at once; the earlier status stays when that fails. So is a node that is up
// ("running" or "serving") without a certificate state, as before its first listen on the HTTPS
// port, which a tailnet without HTTPS certificates refuses: the daemon's check then decides, a
// failure failing the finding with its error. None without a status, and without a certificate
// state that either gives; a state this build doesn't know counts as ready.
std::optional<Check> certificateFinding(const paths& p, const std::string& slug, const controlReply& reply);

// "certificate" for a known state: failed (errText says why), fetching, else ready; name is the
// node's DNS name.
Check certificateCheck(const std::string& slug, const std::string& name, certState state, const std::string& errText);

// The node status with that slug in a control reply, or none.
std::optional<base::Json> nodeStatus(const std::string& slug, const controlReply& reply);

// The small texts the findings above are made of, shared with the status report and the node.
std::string keyExpiryFix(const std::string& name);
std::string restartLoginFix(const paths& p);
std::string unreachableText(const std::string& loginErr);
std::string reshareCommand(const std::string& slug);

}  // namespace connector
