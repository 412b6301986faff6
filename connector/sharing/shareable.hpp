#pragma once
// Converting an app's node into a shareable one: guests reach an app only through a node that
// carries its app tag, and a node that first logged in as the owner's own device can't gain a
// tag by itself. So the daemon mints a tagged key, deletes the old device, clears the node's
// login (its certificates stay) and starts a fresh node that logs in with that key. Up to the
// deletion of the old device a failure changes nothing.

#include <chrono>
#include <functional>
#include <string>

#include "connector/core/config.hpp"
#include "connector/sharing/invite.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace connector {

class sharingHost;
class appNode;

// How a conversion reaches the tailnet and the node's folder, and how long it waits.
struct conversion {
  apiSource api;  // the control API, asked once the conversion needs it
  std::function<base::Status(const std::string& dir)> clearState;  // clearNodeState
  std::chrono::milliseconds settleWait{30000};
  std::chrono::milliseconds tagWait{90000};
  std::chrono::milliseconds look{500};  // between two looks at the node's status
  std::chrono::seconds callLimit{120};  // one limit for all the conversion's tailnet calls
};
conversion daemonConversion(sharingHost& d);

// The control command "make-shareable": the message on success. Runs under the operations
// lock, waits included; its waits and tailnet calls end with ctx, which the daemon's stop
// signal ends.
base::Result<std::string> makeShareable(sharingHost& d, const base::Context& ctx, const std::string& slug);
base::Result<std::string> makeShareableWith(sharingHost& d, const base::Context& ctx, const std::string& slug,
                                            const conversion& how);

// Waits until a node that logged in before has settled ("Running" or "NeedsLogin"), looking
// every `look`, at most `limit`; the stop signal ends it with the advice to publish again.
base::Status waitSettled(appNode& n, const App& app, const base::Context& stop,
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         std::chrono::milliseconds look = std::chrono::milliseconds(500));
// Waits until the node runs with the app tag and knows its DNS name: the message naming its
// address, or why it didn't come up.
base::Result<std::string> waitTagged(appNode& n, const App& app, const base::Context& stop,
                                     std::chrono::milliseconds limit = std::chrono::seconds(90),
                                     std::chrono::milliseconds look = std::chrono::milliseconds(500));

}  // namespace connector
