/*
 * Creates, mints and cancels guest invites. createInvite checks the app can be shared and resolves
 * the person under the sharing state, then passes a fresh Invite to mintInvite. mintInvite gets
 * the control-API client and hands over to mintInviteWith. That creates a pre-authorized key with
 * the app's guest tag, then records the invite as sent, deleting the key if the name clashes or
 * the save fails. Finally it retags the person's other devices and builds the link and message.
 * Canceling marks the state first, then deletes the key and retags outside the state callback.
 */
#include "connector/sharing/invite.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <utf8proc.h>

#include "connector/serving/node.hpp"
#include "connector/sharing/guestnames.hpp"
#include "connector/sharing/guesttags.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/invitelink.hpp"
#include "connector/sharing/retag.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/stripcontrol.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

namespace {

// "2006-01-02T15:04:05Z07:00": the stored time to the second, in its own zone.
std::string rfc3339(const base::Time& t) {
  // Rebuilding the time from whole Unix seconds drops the fraction but keeps the offset, so the
  // log shows seconds in the stored zone.
  return base::formatRFC3339Nano(base::Time::fromUnix(t.unix(), 0, t.offset()));
}

}  // namespace

const base::Error& errNoInvite() {
  // One static object, so a caller can recognise the error that cancelInviteWith wraps around it.
  static const base::Error e("no unused invite");
  return e;
}

// Trims, then counts code points, with each undecodable byte counting as one. More than 64 fails,
// and so does any invisible character. Length is checked first, so a 70-character name with
// control characters is reported as too long.
base::Result<std::string> validGuestName(std::string_view name) {
  const std::string_view s = base::trimSpace(name);
  if (s.empty()) return base::fail("say who the invite is for: --to \"Name\"");
  size_t count = 0;
  bool control = false;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) n = 1;  // a byte that isn't UTF-8 counts as one character, never a control one
    // Whatever the display drops, the name may not hold: shown, it would differ from itself.
    else if (base::isInvisible(static_cast<char32_t>(c)))
      control = true;
    p += n;
    left -= n;
    ++count;
  }
  if (count > 64) return base::fail("the name is longer than 64 characters");
  if (control) return base::fail("the name has control characters");
  return std::string(s);
}

// An explicit person ID must name someone already shared with. Otherwise the name is validated. A
// new person needs the name to be unused and gets a fresh ID that is stored only when the invite
// is saved. An existing person needs exactly one match.
base::Result<resolvedPerson> resolvePerson(const sharingState& st, const guestRef& ref) {
  const auto people = st.people();
  if (!ref.Person.empty()) {
    auto it = people.find(ref.Person);
    if (it == people.end())
      return base::fail(
          fmt::format("no one you share with has the person ID {}; see `zantrobel guests`", base::quote(ref.Person)));
    return resolvedPerson{it->first, it->second};
  }
  auto name = validGuestName(ref.To);
  if (!name) return base::fail(name.error());
  const auto matches = peopleNamed(st, *name);
  if (!ref.Existing) {
    // The error carries the stored display name of the first match, not the name as typed.
    if (!matches.empty()) return base::fail(errNameTaken{people.at(matches[0]), ""}.error());
    return resolvedPerson{base::newID(), *name};
  }
  if (matches.size() == 1) return resolvedPerson{matches[0], people.at(matches[0])};
  if (matches.size() > 1) return base::fail(errAmbiguousName{*name, matches}.error());
  return base::fail(
      fmt::format("you don't share with anyone called {}; invite them as someone new instead", base::quote(*name)));
}

// Checks in order: the app is published, it is shareable, an owner is recorded, its node has a DNS
// name, and the node carries the app tag. The first failing check's message names the command to
// run. On success the config copy, node and DNS name travel with the result.
base::Result<shareable> shareableApp(sharingHost& d, const std::string& slug) {
  Config cfg = d.config();
  auto app = cfg.Published(slug);
  if (!app) return base::fail(app.error());
  if (!app->Shareable)
    return base::fail(
        fmt::format("{} isn't shareable yet: run `zantrobel publish --slug {} --shareable`", app->Name, app->Slug));
  if (cfg.Owner.empty())
    return base::fail("no owner is recorded: run `zantrobel setup-sharing --owner <your Tailscale login>`");
  auto node = d.node(app->Slug);
  std::string dns = node ? node->DNSName() : "";
  if (dns.empty()) return base::fail(fmt::format("{}'s node isn't up yet; check `zantrobel status`", app->Name));
  const std::string tag = policy::AppTag(app->Slug);
  if (!node->isTagged(tag))
    return base::fail(fmt::format(
        "{}'s node isn't tagged {} yet, so a guest couldn't reach it: run `zantrobel publish --slug {} --shareable` "
        "again",
        app->Name, tag, app->Slug));
  return shareable{*app, std::move(cfg), std::move(node), std::move(dns)};
}

base::Result<shareResult> createInvite(sharingHost& d, const base::Context& ctx, const guestRef& ref,
                                       const std::string& slug, const std::string& requestedBy, bool review) {
  // Checked here only to fail before resolving the person. mintInvite runs the same check again
  // for its own target.
  if (auto t = shareableApp(d, slug); !t) return base::fail(t.error());
  const base::Result<resolvedPerson> who =
      d.sh->withState([&](const sharingState& st) { return resolvePerson(st, ref); });
  if (!who) return base::fail(who.error());
  Invite inv{.ID = base::newID(),
             .To = who->Name,
             .Person = who->ID,
             .App = slug,
             .RequestedBy = requestedBy,
             .Created = base::Time::now(),
             .Review = review};
  return mintInvite(d, ctx, inv);
}

base::Result<shareResult> mintInvite(sharingHost& d, const base::Context& ctx, const Invite& inv) {
  auto target = shareableApp(d, inv.App);
  if (!target) return base::fail(target.error());
  auto c = api(d);
  if (!c) return base::fail(c.error());
  return mintInviteWith(d, ctx, **c, inv, *target);
}

base::Result<shareResult> mintInviteWith(sharingHost& d, const base::Context& parent, controlAPI& c, Invite inv,
                                         const shareable& target) {
  // A single apiTimeout covers key creation, any key deletion and the retag below.
  const base::Context ctx = parent.withTimeout(apiTimeout);
  // Review invites get reviewInviteTTL and a reusable key, and others get inviteTTL. The
  // description marks which kind of key it is.
  const auto ttl = inv.Review ? std::chrono::nanoseconds(reviewInviteTTL) : std::chrono::nanoseconds(inviteTTL);
  tsapi::KeyRequest req{.Tags = {policy::GuestTag(inv.App)},
                        .Reusable = inv.Review,
                        .Preauthorized = true,
                        .Expiry = ttl,
                        .Description = (inv.Review ? "zantrobel review invite " : "zantrobel invite ") + inv.ID};
  auto key = c.CreateAuthKey(ctx, req);
  if (!key) return base::fail(base::wrap("couldn't create the invite key", withAuthHint(key.error())));

  inv.State = inviteState::sent;
  inv.KeyID = key->ID;
  inv.KeyHash = hashKey(key->Secret);
  inv.Reusable = key->Reusable;
  // When the API returns a zero expiry, it is estimated as local now plus the TTL.
  inv.Expires = key->Expires.isZero() ? base::Time::now().add(ttl) : key->Expires;

  std::map<std::string, std::string> names;
  bool clash = false;
  // Kept after a failed save, a keyless "sent" invite would bear the name and lend its guest tag
  // to the person's other devices: the record goes back to what it was.
  const base::Status saved = d.sh->withStateOrUndo([&](sharingState& st) {
    // Computed in the same callback as the add, so the devices lent the guest tag match the state
    // being saved.
    inv.Devices = otherDevicesOf(st, inv.Person, inv.App);
    // The state may have changed since resolvePerson looked at it, so the name is checked again in
    // the same callback that adds the invite.
    if (nameTaken(st, inv)) {
      clash = true;
      return false;
    }
    st.addInvite(inv);
    // Device names are gathered while the state is held, so the retag result can be shown by name
    // without a second callback.
    for (const auto& g : st.Guests) names[g.DeviceID] = g.DeviceName;
    return true;
  });
  if (clash) {
    (void)c.DeleteKey(ctx, key->ID);  // never handed out: a key that stays expires unused
    return base::fail(errNameTaken{inv.To, ""}.error());
  }
  if (!saved) {
    (void)c.DeleteKey(ctx, key->ID);  // as above
    return base::fail(saved.error());
  }

  base::logf("invite {} for {} to {}: key {}, expires {}, review {} (requested by {})", inv.ID, base::quote(inv.To),
             inv.App, inv.KeyID, rfc3339(inv.Expires), inv.Review ? "true" : "false", inv.RequestedBy);

  shareResult out{.invite = inv, .AppName = target.app.Name, .Owner = target.cfg.OwnerLabel};
  // Retagging failures don't fail the invite: they go to TagErrors. Retagged devices are sorted
  // and shown by device name, falling back to the ID when the name is unknown or empty.
  if (!inv.Devices.empty()) {
    retagResult r = retag(d, ctx, c, inv.Devices);
    std::sort(r.Retagged.begin(), r.Retagged.end());
    for (const auto& id : r.Retagged) {
      auto it = names.find(id);
      out.Devices.push_back(it != names.end() && !it->second.empty() ? it->second : id);
    }
    out.TagErrors = std::move(r.Failures);
  }
  // The link carries the key's secret and is only returned. The log line above prints the key's ID
  // alone.
  InviteLink link{.Control = linkControl(d.dev.ControlURL),
                  .Key = key->Secret,
                  .Owner = target.cfg.OwnerLabel,
                  .App = inv.App,
                  .Invite = inv.ID,
                  .Host = target.dnsName,
                  .Name = target.app.Name,
                  .To = inv.To};
  out.Link = link.String();
  out.AppLink = link.AppLink();
  out.Message = inviteMessage(out);
  return out;
}

base::Result<Invite> cancelInvite(sharingHost& d, const base::Context& ctx, const std::string& id) {
  // The client is fetched lazily, only when there is a key to delete or a device to retag.
  return cancelInviteWith(d, ctx, id, [&d] { return api(d); });
}

base::Result<Invite> cancelInviteWith(sharingHost& d, const base::Context& parent, const std::string& id,
                                      const apiSource& getAPI) {
  Invite inv;
  std::vector<std::string> reach;
  bool found = false;
  // The owner is told when the cancel failed, so then the invite stays open: a retry can find it
  // and the guest sync must not delete its key.
  const base::Status saved = d.sh->withStateOrUndo([&](sharingState& st) {
    auto it = std::find_if(st.Invites.begin(), st.Invites.end(), [&](const Invite& i) { return i.ID == id; });
    if (it == st.Invites.end() || !it->open()) return false;
    found = true;
    it->State = inviteState::canceled;
    for (const auto& g : st.Guests)
      if (g.active() && g.Person == it->Person && std::find(reach.begin(), reach.end(), g.DeviceID) == reach.end())
        reach.push_back(g.DeviceID);
    inv = *it;
    return true;
  });
  // An unknown ID and an invite that is no longer open give the same error, wrapping errNoInvite
  // so callers can match it.
  if (!found)
    return base::fail(
        base::Error::wrapping(fmt::format("{} {}", errNoInvite().message(), base::quote(id)), errNoInvite()));
  if (!saved) return base::fail(saved.error());
  // Key deletion and retag are best effort. If no client can be had, the cancel still succeeds.
  // KeyID is cleared only in the returned copy, and only when deletion worked. The retag brings
  // those devices in line with the state, which no longer counts this invite.
  if (!inv.KeyID.empty() || !reach.empty()) {
    if (auto c = getAPI(); c) {
      const base::Context ctx = parent.withTimeout(apiTimeout);
      if (!inv.KeyID.empty() && deleteInviteKey(d, ctx, **c, inv, false)) inv.KeyID.clear();
      (void)retag(d, ctx, **c, reach);
    }
  }
  base::logf("invite {} for {} canceled", inv.ID, base::quote(inv.To));
  return inv;
}

base::Status deleteInviteKey(sharingHost& d, const base::Context& ctx, controlAPI& c, const Invite& inv,
                             bool fromSync) {
  // A not-found from the sync counts as already deleted. Any other failure is returned, and logged
  // unless it is a not-found. So a manual cancel that hits not-found returns failure silently and
  // keeps the recorded key ID.
  auto s = c.DeleteKey(ctx, inv.KeyID);
  if (!s && !(fromSync && tsapi::IsNotFound(s.error()))) {
    if (!tsapi::IsNotFound(s.error()))
      base::logf("invite {} is {}, but deleting its key {} failed (retried every few minutes): {}", inv.ID,
                 inviteStateText(inv.State), inv.KeyID, s.error().message());
    return s;
  }
  // The stored KeyID is cleared only while the invite still records this very key, so a key
  // replaced in the meantime isn't forgotten. A save failure is only logged, since the key itself
  // is gone.
  auto saved = d.sh->withState([&](sharingState& st) {
    for (auto& i : st.Invites) {
      if (i.ID != inv.ID) continue;
      if (i.KeyID != inv.KeyID) return false;
      i.KeyID.clear();
      return true;
    }
    return false;
  });
  if (!saved) base::logf("invite {}: recording its deleted key: {}", inv.ID, saved.error().message());
  return {};
}

std::string inviteMessage(const shareResult& r) {
  // The invite's lifetime is shown in human form, so the message states how long the link stays
  // usable.
  return fmt::format(
      "I'm sharing {} with you in Zantrobel, an app for your phone. Open this link on your phone within {} to join: {}",
      r.AppName, base::humanDuration(r.invite.lifetime()), r.Link);
}

}  // namespace connector
