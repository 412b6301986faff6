#pragma once
// What an app node asks of the daemon that holds it: the owner, the stop signal, the count of
// open requests, and the control plane for its own keys. The daemon implements it; a node that
// runs without a daemon (a check's, a test's) is given noHost(), which knows no owner and no
// control plane. The node's guests and its sharing pages come to it apart from this, as a guest
// book (core/guestbook.hpp) and a route table (routes.hpp).
//
// A node holds its host shared, and calls it from its tasks and request handlers. Every method
// may be called from any thread at once; none is called with the node's own lock held.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace connector {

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

  // Whether a control plane can be asked now (a stored credential, or the development
  // Headscale).
  virtual bool hasControlAPI() = 0;
  // Turns off the key expiry of the device through the control plane, within the control API's
  // time limit or until ctx ends; its error, or why there is none to ask.
  virtual base::Status disableKeyExpiry(const base::Context& ctx, const std::string& deviceID) = 0;
  // Deletes the app's first-login key that was never used, within 15 s or until the host stops;
  // a failed deletion is logged with the slug. Fails only when there is no control plane to ask.
  virtual base::Status dropUnusedKey(const std::string& slug, const std::string& keyID) = 0;
};

// The host of a node without a daemon: no owner, no control plane (and none of its first-login
// keys to delete); it never stops and counts nothing.
std::shared_ptr<nodeHost> noHost();

}  // namespace connector
