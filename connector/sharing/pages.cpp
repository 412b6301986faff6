/*
 * Builds the route table that sharing hands each node. Each handler forwards to claim, feedback or
 * admin code along with the daemon's sharingHost.
 */
#include "connector/sharing/pages.hpp"

#include "connector/serving/identity.hpp"
#include "connector/sharing/admin.hpp"
#include "connector/sharing/claim.hpp"
#include "connector/sharing/feedback.hpp"

namespace connector {

// Every lambda captures d by reference and keeps no copy.
nodeRoutes sharingRoutes(sharingHost& d) {
  return {
      .claim = [&d](httpx::ResponseWriter& w, httpx::Request& r, const caller& c,
                    const App& app) { handleClaim(d, w, r, c, app); },
      .feedback = [&d](httpx::ResponseWriter& w, httpx::Request& r, const caller& c,
                       const App& app) { handleFeedback(d, w, r, c, app); },
      .admin = [&d](appNode& n, httpx::ResponseWriter& w, httpx::Request& r) { serveAdminRoutes(n, d, w, r); },
  };
}

}  // namespace connector
