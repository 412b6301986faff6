#pragma once
// What the sharing commands' control replies carry, typed: the invite just made ("share"), the
// guest list ("guests") and a revoke's outcome ("revoke"), each with the JSON form the reply
// carries and a decode that reads that form back to the same text.

#include <string>
#include <vector>

#include "connector/core/sharingstate.hpp"
#include "connector/core/wire.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

// The result of creating an invite.
struct shareResult {
  Invite invite;                       // "invite": as stored, always written
  std::string Link;                    // "link", left out when empty
  std::string AppLink;                 // "appLink", left out when empty
  std::string AppName;                 // "appName", left out when empty
  std::string Owner;                   // "owner": the owner label, left out when empty
  std::vector<std::string> Devices;    // "devices": retagged at once, by name; left out when none
  std::vector<std::string> TagErrors;  // "tagErrors", left out when none
  std::string Message;                 // "message", left out when empty

  base::Json toJSON() const;
};
// Refuses a member of the wrong type, and an invite that Invite::decode refuses.
base::Result<shareResult> decodeShareResult(const base::Json& v);

// The records whole, as the control reply carries them: a guestList with its arrays always
// written; a revokeResult with "removed" and "deletedDevices" null when empty. Their decodes
// take a null list as an empty one and refuse a member of the wrong type or a time that isn't
// RFC 3339.
base::Json guestListJSON(const guestList& l);
base::Result<guestList> decodeGuestList(const base::Json& v);
base::Json revokeJSON(const revokeResult& r);
base::Result<revokeResult> decodeRevokeResult(const base::Json& v);

}  // namespace connector
