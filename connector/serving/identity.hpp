#pragma once
// Who calls an app, and how the app is told: the caller's tailnet identity, the role it has at
// this app, and the identity headers the front door sets after removing every such header the
// client sent. Also the two request tests the node's ports share (the Host names the node, the
// request comes from this site) and the form of a request path in log lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/role.hpp"
#include "connector/core/sharingstate.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

// Who a tailnet caller is.
struct Identity {
  std::string Login;    // the caller's user; empty for a tagged device
  std::string Name;     // that user's display name; empty for a tagged device
  bool Tagged = false;  // a tagged device belongs to no user
  std::vector<std::string> Tags;
  std::string DeviceID;    // the device's stable node ID
  std::string DeviceName;  // the name the tailnet computes for the device
};

struct caller : Identity {
  ::connector::Role Role = ::connector::Role::none;
  std::optional<::connector::Guest> Guest;  // only for a guest

  // The guest record's name for a guest; else Name, or Login when Name is empty.
  std::string displayName() const;
  // "guest:" and the person ID for a guest; else Login.
  std::string userID() const;
  // The user of log lines: Login for an untagged caller, "name (device)" for a guest, else the
  // device's name.
  std::string logName() const;
};

// The role of a caller at the app with this slug. A tagged caller that carries the app's guest
// tag is its guest only with an active record for that very device, else unclaimed; without the
// tag it has none. An untagged caller is the owner when its login is the owner's.
Role decideRole(std::string_view ownerLogin, const std::optional<Guest>& guest, std::string_view app,
                const Identity& id);

// Whether a client's header may claim identity or forwarding: its name, "_" read as "-", begins
// with "tailscale-", "zantrobel-", "x-zantrobel-" or "x-forwarded-", or is "forwarded" or
// "x-real-ip", in any letter case.
bool isReservedHeader(std::string_view name);

// Removes every reserved header (each spelling, each copy) and sets the caller's identity
// headers: for a guest with its record "Zantrobel-User", "Zantrobel-User-Id" and
// "Zantrobel-Role"; for the owner also "Tailscale-User-Login" and "Tailscale-User-Name". Any
// other caller gets none. Values beyond printable ASCII are sent as RFC 2047 words.
void applyIdentity(httpx::Header& header, const caller& c);

// A header value as it may travel: unchanged when every character is printable ASCII or a tab,
// else RFC 2047 encoded words ("=?utf-8?q?...?="), each at most 75 characters, separated by a
// space and never splitting a UTF-8 character.
std::string encodeHeaderValue(std::string_view value);

// Whether a Host header names the node: its host part, without one trailing dot, equals the
// DNS name, ignoring ASCII letter case. The host part is the header without its port when the
// header is a host and a valid port (decimal digits naming 1 to 65535), else the whole header.
// Which port is not compared: the node may serve a tailnet port elsewhere (the stand-in serves
// 443 on 10443 for a user who may not bind it), and "name:10443" names it as well as "name:443"
// does. "name:443x", "name:99999" and "name:" name no node, nor does "[name]:443": brackets
// hold IPv6 literals only. False while the node has no name.
bool sameHost(std::string_view hostHeader, std::string_view dnsName);

// Whether the request carries Origin or Sec-Fetch-Site more than once. A browser sends each at
// most once; a second copy can only be meant to be judged by one and acted on by another, so
// such a request counts as cross-site wherever these headers are judged.
bool doubledSiteHeaders(const httpx::Request& r);

// Whether a request comes from a page of this site (name is the node's DNS name), or is a
// top-level navigation to it, judged by the browser's Sec-Fetch-* headers or, without them, by
// Origin. Never with either header doubled (doubledSiteHeaders).
bool fromThisSite(const httpx::Request& r, std::string_view name);

inline constexpr size_t maxLogPath = 200;

// A request path for log lines: without control characters (line breaks and tabs included) or
// hidden formatting ones (base::stripForDisplay), cut after maxLogPath bytes on a character
// boundary, with "..." added.
std::string logPath(std::string_view path);

}  // namespace connector
