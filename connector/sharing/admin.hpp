#pragma once
// The owner admin API on an app node's port 8443, behind the node's gate: every node answers
// for the whole installation, the app list, invites, guests, revokes and feedback of all apps.

#include <string>
#include <vector>

#include "connector/serving/node.hpp"
#include "connector/sharing/invite.hpp"
#include "internal/base/json.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

class sharingHost;

// The admin API's routes (the node's gate, serving/admingate.hpp, lets only the owner through):
// the app list, invites, guests, revokes and feedback of all apps.
void serveAdminRoutes(appNode& n, sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r);

// One row of the app list.
struct appView {
  std::string Slug;                // "slug"
  std::string Name;                // "name"
  std::string URL;                 // "url", left out when empty: from the node's status
  std::optional<nodeState> State;  // "state": the node's, or "not running" without a node
  bool Online = false;             // "online": 127.0.0.1 at the app's port took a connection within 1 s
  bool Shareable = false;          // "shareable"
  int Guests = 0;                  // "guests": distinct persons with an active record for the app

  base::Json toJSON() const;
};

// The configured apps in configuration order. The sharing lock is held only while the guests
// are counted; the ports are probed after it, one at a time.
std::vector<appView> appViews(sharingHost& d);

// The answer to a new invite: "invite" as inviteView, then the share result's "link",
// "appLink", "appName", "owner", "devices", "tagErrors" and "message", each left out when empty.
base::Json shareView(const shareResult& r);

}  // namespace connector
