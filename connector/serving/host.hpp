#pragma once
// What an app node asks of the daemon that holds it: the owner, the guests' records, the control
// plane for its own keys, and the pages that belong to sharing (the claim, the feedback form,
// the owner admin API's routes). The daemon implements it; a node that runs without a daemon (a
// check's, a test's) is given noHost(), which knows no owner, no guest and no control plane.
//
// A node holds its host shared, and calls it from its tasks and request handlers. Every method
// may be called from any thread at once; none is called with the node's own lock held.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connector/core/sharingstate.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

class appNode;
struct App;
struct Identity;
struct caller;

class nodeHost {
 public:
  virtual ~nodeHost() = default;

  // The owner login for nodes under the current configuration; empty when none is known.
  virtual std::string ownerFor() = 0;
  // The configured owner's label, as the apps' pages show it; empty when none is configured.
  virtual std::string ownerLabel() = 0;
  // Ends when the host shuts down.
  virtual const base::Context& stopping() const = 0;
  // Counts a request as open until the returned function is called; null when nobody counts.
  virtual std::function<void()> noteRequest() = 0;

  // A copy of the active guest record of the device at the app, or none.
  virtual std::optional<Guest> guestFor(const std::string& deviceID, const std::string& slug) = 0;
  // The device's guest opened the app at t (see noteOpened in sharingstate.hpp).
  virtual void noteOpened(const std::string& deviceID, const std::string& slug, base::Time t) = 0;

  // Whether a control plane can be asked now (a stored credential, or the development
  // Headscale).
  virtual bool hasControlAPI() = 0;
  // Turns off the key expiry of the device through the control plane, within the control API's
  // time limit or until ctx ends; its error, or why there is none to ask.
  virtual base::Status disableKeyExpiry(const base::Context& ctx, const std::string& deviceID) = 0;
  // Deletes the app's first-login key that was never used, within 15 s or until the host stops;
  // a failed deletion is logged with the slug. Fails only when there is no control plane to ask.
  virtual base::Status dropUnusedKey(const std::string& slug, const std::string& keyID) = 0;

  // "/__zantrobel/claim" and "/__zantrobel/feedback" of the front door, answered completely.
  virtual void serveClaim(httpx::ResponseWriter& w, httpx::Request& r, const Identity& id, const App& app) = 0;
  virtual void serveFeedback(httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app) = 0;
  // The owner admin API's routes, for a request the node's gate let through as the owner's.
  virtual void serveAdmin(appNode& n, httpx::ResponseWriter& w, httpx::Request& r) = 0;
};

// The host of a node without a daemon: no owner, no guests, no control plane (and none of its
// first-login keys to delete); it never stops and counts nothing. A claim is answered as a device's that wasn't invited
// (403 "not_invited"), the feedback form as a page that isn't there (404), the admin routes as unavailable (503).
std::shared_ptr<nodeHost> noHost();

}  // namespace connector
