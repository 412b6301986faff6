/*
 * Registers the daemon's sharing control commands, one handler per request type. Each handler
 * turns its typed request into a call on the sharing functions with the host d and stores the
 * result in its own field of the reply. A failure goes back as the handler's error, except for
 * sync, which only reports in the message. Every handler captures d by reference, so the host must
 * outlive the table.
 */
#include "connector/sharing/sharing.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "connector/core/commands.hpp"
#include "connector/core/control.hpp"
#include "connector/core/wire.hpp"
#include "connector/sharing/guestnames.hpp"
#include "connector/sharing/guests.hpp"
#include "connector/sharing/guestsync.hpp"
#include "connector/sharing/health.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/invite.hpp"
#include "connector/sharing/shareable.hpp"
#include "connector/tailnetadmin/controlapi.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

void addSharingCommands(controlCommands& table, sharingHost& d) {
  table.add<syncRequest>([&d](const base::Context& ctx, const syncRequest&, controlReply& reply) -> base::Status {
    // A failed pass is told in the message, never as an error.
    reply.Message = syncOnce(d, ctx);
    return {};
  });
  table.add<makeShareableRequest>(
      [&d](const base::Context& ctx, const makeShareableRequest& req, controlReply& reply) -> base::Status {
        auto message = makeShareable(d, ctx, req.Slug);
        if (!message) return base::fail(message.error());
        reply.Message = *message;
        return {};
      });
  table.add<healthRequest>([&d](const base::Context& ctx, const healthRequest&, controlReply& reply) -> base::Status {
    // One JSON array per slug that health returns, holding each peer's JSON form.
    for (auto& [slug, peers] : health(d, ctx)) {
      base::Json list = base::Json::array();
      for (const auto& p : peers) list.push_back(p.toJSON());
      reply.Health[slug] = std::move(list);
    }
    return {};
  });
  table.add<shareRequest>([&d](const base::Context& ctx, const shareRequest& req, controlReply& reply) -> base::Status {
    // Invites made here are always marked as requested by "terminal". The guest is identified by
    // name, by person id, or as an existing person.
    auto r = createInvite(d, ctx, guestRef{.To = req.To, .Person = req.Person, .Existing = req.Existing}, req.Slug,
                          "terminal", req.Review);
    if (!r) {
      // At a terminal the owner chooses an existing person with --existing.
      if (const auto* taken = base::as<errNameTaken>(r.error())) {
        errNameTaken hinted = *taken;
        hinted.how = " (--existing)";
        return base::fail(hinted.error());
      }
      return base::fail(r.error());
    }
    reply.Share = std::move(*r);
    return {};
  });
  table.add<shareCancelRequest>(
      [&d](const base::Context& ctx, const shareCancelRequest& req, controlReply& reply) -> base::Status {
        auto inv = cancelInvite(d, ctx, req.ID);
        if (!inv) return base::fail(inv.error());
        reply.Canceled = std::move(*inv);
        return {};
      });
  table.add<guestsRequest>([&d](const base::Context&, const guestsRequest&, controlReply& reply) -> base::Status {
    reply.Guests = guestListOf(d);
    return {};
  });
  table.add<revokeRequest>(
      [&d](const base::Context& ctx, const revokeRequest& req, controlReply& reply) -> base::Status {
        // A non-empty Person selects revocation by person, and the ID is then ignored. For
        // example, `revoke --person p1 --app quiz` arrives with ID "" and revokes p1 from quiz.
        const bool byPerson = !req.Person.empty();
        auto r = revoke(d, ctx, byPerson ? req.Person : req.ID, req.App, byPerson);
        if (!r) return base::fail(r.error());
        reply.Revoke = std::move(*r);
        return {};
      });
}

}  // namespace connector
