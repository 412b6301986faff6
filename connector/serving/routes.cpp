/*
 * Holds the handlers a node's route table starts with: a claim is refused with 403 and the
 * feedback page with 404, both through textError, and the admin API answers 503 through
 * writeError.
 */
#include "connector/serving/routes.hpp"

#include "connector/core/wire.hpp"

namespace connector {

void refuseClaim(httpx::ResponseWriter& w, httpx::Request&, const caller&, const App&) {
  textError(w, 403, "not_invited", "You're not invited to this app.");
}

void noFeedbackPage(httpx::ResponseWriter& w, httpx::Request&, const caller&, const App&) {
  textError(w, 404, "not_found", "404 page not found");
}

void adminUnavailable(appNode&, httpx::ResponseWriter& w, httpx::Request&) {
  writeError(w, 503, "unavailable", "not available");
}

}  // namespace connector
