#pragma once
// What the node's HTTP endpoints share on the wire: the two forms of a refusal, the JSON answer,
// and the views that turn the sharing records into what a client may see (the records minus
// their key material and tailnet details).
//
// The views read the sharing records in their JSON form, as sharing.json holds them, and keep
// only the members a client may see, in the view's order. Reading the stored form rather than
// typed records means a member the view doesn't know can never leak through it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

// The header that carries a refusal's code, in both forms.
inline constexpr std::string_view kErrorHeader = "Zantrobel-Error";

// The JSON body of a refusal.
struct errorView {
  std::string Error;  // "error": one sentence for a person
  std::string Code;   // "code": the machine-readable code ("not_found", "owner_only", ...)

  base::Json toJSON() const;
};

// Content-Type "application/json", Cache-Control "no-store", the status, then the value as
// compact JSON and a newline, with "<", ">" and "&" escaped. A failed write means the client
// went away; the server sees that itself, so there is nothing to report.
void writeJSON(httpx::ResponseWriter& w, int status, const base::Json& value);

// A JSON refusal: the code in "Zantrobel-Error" (replacing any earlier value) and an errorView.
void writeError(httpx::ResponseWriter& w, int status, std::string_view code, std::string_view msg);

// A plain-text refusal, as the front door answers: the code in "Zantrobel-Error", no
// Content-Length, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// the status, and msg with a newline.
void textError(httpx::ResponseWriter& w, int status, std::string_view code, std::string_view msg);

// The request body's first JSON value, read within cap bytes; whatever follows the value is
// left unread. Passing the cap before the value ends is httpx::errBodyTooLarge; a body that
// isn't a JSON value, and a failed read, are errors too.
base::Result<std::string> readFirstValue(httpx::Request& r, size_t cap);

// A Guest record as a client sees it: "deviceId", "person", "name", "app", "deviceName",
// "inviteId", "claimedAt", then "removedAt", "removedWhy", "deviceGone" and "lastOpened" only
// when set.
base::Json guestView(const base::Json& guest);

// An Invite as a client sees it: "id", "to", "person", "app", "state", "requestedBy",
// "created", "expires", then "review", "claimedBy" and "claimedAt" only when set. The key ID,
// key hash, reusable flag and device list never leave the record.
base::Json inviteView(const base::Json& invite);

// A tailnet device as a client sees it: "id", "nodeId", "name", "hostname", "authorized",
// "created", "os", "tags" (null when the device has no tag list, [] for an empty one). Its user,
// addresses and routes stay out.
base::Json deviceView(const base::Json& device);

// A Feedback item as a client sees it: "id", "at", "app", "from", "role", "userId", "device",
// then "pageUrl" only when set, "note", and "screenshot" and "screenshotBytes" only when set.
base::Json feedbackView(const base::Json& feedback);

// The counts of tagged devices from the last guest sync.
struct taggedDevices {
  int apps = 0;
  int guests = 0;
  int tailnet = 0;

  base::Json toJSON() const;
};

// The guests' view of the sharing state.
struct guestList {
  std::vector<base::Json> Guests;     // Guest records
  std::vector<base::Json> Invites;    // Invite records
  std::vector<base::Json> Unclaimed;  // tailnet devices tagged as guests without a claim
  base::Time OpenedSince;
  std::optional<taggedDevices> Tagged;  // absent before the first guest sync
  base::Time LastSync;
  std::string SyncError;

  // The guestListView: "guests", "invites" and "unclaimed" always as arrays, then
  // "openedSince", "taggedDevices", "lastSync" and "syncError" only when set.
  base::Json view() const;
};

// The result of a revoke.
struct revokeResult {
  std::vector<base::Json> Removed;    // Guest records
  std::vector<std::string> Deleted;   // device IDs deleted from the tailnet
  std::vector<std::string> Retagged;  // device IDs whose tags changed
  std::vector<base::Json> Canceled;   // Invite records
  std::vector<std::string> Errors;

  // The revokeView: "removed" and "deletedDevices" always as arrays, then "retaggedDevices",
  // "canceledInvites" and "errors" only when not empty.
  base::Json view() const;
};

}  // namespace connector
