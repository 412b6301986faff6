#pragma once
// Inviting someone to an app: whether the app may be shared now, whom the invite is for, the
// invite with its pre-authorised key tagged for the app's guests, the message sent with the
// link, and the cancel of an invite still waiting for its guest. The key's secret is only in
// the link and the answer, never in sharing.json or a log line.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/config.hpp"
#include "connector/core/sharereply.hpp"
#include "connector/sharing/sharing.hpp"
#include "connector/tailnetadmin/controlapi.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

class appNode;

inline constexpr std::chrono::hours inviteTTL{7 * 24};
inline constexpr std::chrono::hours reviewInviteTTL{90 * 24};

// "no unused invite", recognised by identity.
const base::Error& errNoInvite();

// Whom a share or revoke names.
struct guestRef {
  std::string To;
  std::string Person;
  bool Existing = false;
};

// The name without white space around it; refused when empty, longer than 64 code points or
// holding a character the display drops (base::isInvisible: controls, format characters, line
// separators, fillers), with "the name has control characters".
base::Result<std::string> validGuestName(std::string_view name);

struct resolvedPerson {
  std::string ID;
  std::string Name;
};
// Whom a reference denotes: "person" alone when given, else the name, new unless "existing".
// A name clash comes back as errNameTaken with an empty hint. The caller holds the lock.
base::Result<resolvedPerson> resolvePerson(const sharingState& st, const guestRef& ref);

// An app that may be shared now, with the configuration it was found in and its node.
struct shareable {
  App app;
  Config cfg;
  std::shared_ptr<appNode> node;
  std::string dnsName;  // the node's, when it was checked
};
base::Result<shareable> shareableApp(sharingHost& d, const std::string& slug);

// Checks the app, resolves the person and mints the invite; its tailnet calls end with ctx.
base::Result<shareResult> createInvite(sharingHost& d, const base::Context& ctx, const guestRef& ref,
                                       const std::string& slug, const std::string& requestedBy, bool review);

// The key, the stored invite, the retagging of the person's other devices and the link, all
// tailnet calls under one apiTimeout within ctx. A clash or a failed save deletes the new key
// again and leaves the record as it was.
base::Result<shareResult> mintInvite(sharingHost& d, const base::Context& ctx, const Invite& inv);
// The same with the app already checked and the control API chosen.
base::Result<shareResult> mintInviteWith(sharingHost& d, const base::Context& ctx, controlAPI& c, Invite inv,
                                         const shareable& target);

// Cancels a "sent" invite, then deletes its key and retags its person's devices when a control
// API is at hand, within apiTimeout and ctx. A failed save leaves the invite "sent" and is
// returned.
base::Result<Invite> cancelInvite(sharingHost& d, const base::Context& ctx, const std::string& id);
using apiSource = std::function<base::Result<std::shared_ptr<controlAPI>>()>;
base::Result<Invite> cancelInviteWith(sharingHost& d, const base::Context& ctx, const std::string& id,
                                      const apiSource& getAPI);

// Deletes the invite's key and then clears its key ID in the record. For the sync a key
// already gone counts as deleted; otherwise a 404 is returned without a log line.
base::Status deleteInviteKey(sharingHost& d, const base::Context& ctx, controlAPI& c, const Invite& inv, bool fromSync);

// The invitation text sent with the link, without a newline.
std::string inviteMessage(const shareResult& r);

}  // namespace connector
