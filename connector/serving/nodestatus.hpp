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
enum class nodeState {
  serving,        // port 443 answers, the node logged in
  needsLogin,     // "needs-login"
  needsApproval,  // "needs-approval": the admin console's approval
  running,        // logged in, port 443 not serving
  stopped,
  starting,  // any other backend state
};

// "serving", "needs-login", "needs-approval", "running", "stopped" or "starting".
std::string_view nodeStateText(nodeState s);
// The state a text names, or none for any other text, letter case included.
std::optional<nodeState> parseNodeState(std::string_view text);

// Where the node's HTTPS certificate stands ("certificate"): none before the first listen on
// port 443, then fetching until the first check, then ready or failed after each.
enum class certState { none, fetching, ready, failed };

// "fetching", "ready" or "failed"; "" for none, which the JSON leaves out.
std::string_view certStateText(certState s);
// The state a text names ("" is none), or none of them for any other text.
std::optional<certState> parseCertState(std::string_view text);

// The states of a node status as a control reply carries it: none for a member that is missing
// or names no state of its kind (a certificate's empty text is certState::none).
std::optional<nodeState> nodeStateOf(const base::Json& status);
std::optional<certState> certStateOf(const base::Json& status);

struct appNodeStatus {
  // The app served, written as its view(): "name", "slug", "port", "shareable", "run", "dir".
  connector::App App;
  nodeState State = nodeState::starting;    // "state"
  std::string Backend;                      // "backend": the embedded node's state, "" before its first status
  std::string DNSName;                      // "dnsName", without the trailing dot
  std::string URL;                          // "url": "https://<dnsName>/" once it serves or runs
  std::string AdminURL;                     // "adminURL": "https://<dnsName>:8443/" while the admin API serves
  std::string LoginURL;                     // "loginURL": only needing a login, and not for a shareable app
  std::string LoginError;                   // "loginError": the login server's last error, once no link came
  bool NoLoginServer = false;               // "noLoginServer": no link came and the login server seems unreachable
  bool RestartForLogin = false;             // "restartForLogin": no link came; a restart gets a new one
  std::string Owner;                        // "owner": the configuration's owner, else the node's user
  std::string NodeUser;                     // "nodeUser": the logged-in user of an untagged node
  std::string OwnerName;                    // "ownerName": that user's display name
  std::vector<std::string> Tags;            // "tags"
  std::string DeviceID;                     // "deviceId"
  std::optional<base::Time> KeyExpiry;      // "keyExpiry", RFC 3339 with nanoseconds
  std::string Error;                        // "error": the port 443 loop's last failure
  certState Certificate = certState::none;  // "certificate"
  std::string CertificateError;             // "certificateError"

  // The app's view, then "state" and "backend", then the others in the order above; the empty
  // texts and lists and the false flags left out.
  base::Json toJSON() const;
  // Serves with its node logged in: State serving and Backend tailnet's Running.
  bool servesLoggedIn() const;
};

}  // namespace connector
