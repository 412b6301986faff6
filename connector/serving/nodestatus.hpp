#pragma once
// An app node's status: what appNode::status reports, and its JSON form, which every control
// reply carries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/config.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

// The node's own states ("state"); the embedded node's ("backend") are tailnet's state constants.
inline constexpr std::string_view nodeServing = "serving";  // port 443 answers, the node logged in
inline constexpr std::string_view nodeNeedsLogin = "needs-login";
inline constexpr std::string_view nodeNeedsApproval = "needs-approval";  // the admin console's approval
inline constexpr std::string_view nodeRunning = "running";               // logged in, port 443 not serving
inline constexpr std::string_view nodeStopped = "stopped";
inline constexpr std::string_view nodeStarting = "starting";  // any other backend state

struct appNodeStatus {
  // The app served, written as its view(): "name", "slug", "port", "shareable", "run", "dir".
  connector::App App;
  std::string State;  // "state": one of the node states above
  std::string Backend;  // "backend": the embedded node's state, "" before its first status
  std::string DNSName;  // "dnsName", without the trailing dot
  std::string URL;  // "url": "https://<dnsName>/" once it serves or runs
  std::string AdminURL;  // "adminURL": "https://<dnsName>:8443/" while the admin API serves
  std::string LoginURL;  // "loginURL": only needing a login, and not for a shareable app
  std::string LoginError;  // "loginError": the login server's last error, once no link came
  bool NoLoginServer = false;  // "noLoginServer": no link came and the login server seems unreachable
  bool RestartForLogin = false;  // "restartForLogin": no link came; a restart gets a new one
  std::string Owner;  // "owner": the configuration's owner, else the node's user
  std::string NodeUser;  // "nodeUser": the logged-in user of an untagged node
  std::string OwnerName;  // "ownerName": that user's display name
  std::vector<std::string> Tags;  // "tags"
  std::string DeviceID;  // "deviceId"
  std::optional<base::Time> KeyExpiry;  // "keyExpiry", RFC 3339 with nanoseconds
  std::string Error;  // "error": the port 443 loop's last failure
  std::string Certificate;  // "certificate": "ready", "fetching" or "failed"
  std::string CertificateError;  // "certificateError"

  // The app's view, then "state" and "backend", then the others in the order above; the empty
  // texts and lists and the false flags left out.
  base::Json toJSON() const;
  // Serves with its node logged in: State serving and Backend tailnet's Running.
  bool servesLoggedIn() const;
};

}  // namespace connector
