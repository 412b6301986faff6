#pragma once
// What a tailnet node reports: its status as the status watcher folds it in, who is behind a
// tailnet address, and its certificate pair.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"

namespace tailnet {

// The backend states the connector tells apart; a node may report others, which read as
// "starting".
inline constexpr std::string_view stateNeedsLogin = "NeedsLogin";
inline constexpr std::string_view stateNeedsMachineAuth = "NeedsMachineAuth";
inline constexpr std::string_view stateRunning = "Running";
inline constexpr std::string_view stateStopped = "Stopped";
inline constexpr std::string_view stateNoState = "NoState";  // before the node knows anything

// The start of the health message that carries the last login error.
inline constexpr std::string_view loggedOutPrefix = "You are logged out. The last login error was: ";

struct UserProfile {
  std::string loginName;
  std::string displayName;
};

struct SelfStatus {
  std::string id;       // the stable device ID
  std::string dnsName;  // with its trailing dot: "notes.example.ts.net."
  std::string hostName;
  std::string userId;  // the key into Status::users; empty for a tagged node
  std::vector<std::string> tags;
  std::vector<std::string> addresses;   // tailnet addresses
  std::optional<base::Time> keyExpiry;  // none when the key doesn't expire
  bool keyExpired = false;
  bool inNetworkMap = false;
};

struct PeerStatus {
  std::string id;
  std::string dnsName;  // with its trailing dot
  std::string hostName;
  bool online = false;
  std::string userId;
  std::vector<std::string> tags;
};

struct Status {
  std::string backendState;  // empty before the node knows anything
  std::string authURL;       // the login link, when one is offered
  std::vector<std::string> health;
  std::optional<SelfStatus> self;  // once the node has logged in
  std::vector<PeerStatus> peers;
  std::map<std::string, UserProfile> users;  // by user ID
};

// Who is behind a tailnet address.
struct WhoIs {
  bool tagged = false;
  std::vector<std::string> tags;
  std::string stableID;
  std::string deviceName;  // the computed name: the device's DNS label
  UserProfile user;        // "tagged-devices" for a tagged device
};

struct CertPair {
  std::string certPEM;  // the leaf first, then its issuer
  std::string keyPEM;
};

}  // namespace tailnet
