#pragma once
// The route table of a node's reserved pages that belong to sharing: the claim and the feedback
// form of the front door, and the owner admin API's routes behind port 8443's gate. Sharing
// fills it in (sharing/pages.hpp) and the daemon hands it to each node it makes; a node without
// a daemon keeps the refusals it starts with.
//
// A node holds its table for its life and calls the handlers from its request handlers, on any
// thread at once, with none of its locks held. Each handler answers the request completely.

#include <functional>

#include "internal/httpx/server.hpp"

namespace connector {

class appNode;
struct App;
struct caller;

// A reserved page of the front door, for the caller the front door identified, at the app as it
// was when the request came.
using pageHandler = std::function<void(httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app)>;
// The admin API's routes, for a request the node's gate let through as the owner's.
using adminRoutes = std::function<void(appNode& n, httpx::ResponseWriter& w, httpx::Request& r)>;

// Nobody is anyone's guest here: a claim is a device's that wasn't invited (403 "not_invited").
void refuseClaim(httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app);
// The feedback form is a page like the other reserved ones, which aren't there (404).
void noFeedbackPage(httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app);
// The admin routes are unavailable (503 "unavailable").
void adminUnavailable(appNode& n, httpx::ResponseWriter& w, httpx::Request& r);

struct nodeRoutes {
  pageHandler claim = refuseClaim;        // "/__zantrobel/claim", for an unclaimed device or a guest
  pageHandler feedback = noFeedbackPage;  // "/__zantrobel/feedback", for the owner or a guest
  adminRoutes admin = adminUnavailable;   // every path of port 8443, for the owner
};

}  // namespace connector
