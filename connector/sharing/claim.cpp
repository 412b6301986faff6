/*
 * Decides and records a guest's claim of an invite. handleClaim is reached by a tagged device
 * through an app: it reads the invite key from a POST body, collects the shareable apps and runs
 * claimInvite on the sharing record inside withState. claimInvite finds the invite by the key's
 * hash and either returns an existing guest, adds a new one, or refuses with one of three errors.
 * A refusal is counted in the claim log and mapped to a 403 code or a 500. A fresh claim starts a
 * follow-up task that deletes the spent key and retags the device, and each success answers with
 * claimView.
 */
#include "connector/sharing/claim.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "connector/core/wire.hpp"
#include "connector/sharing/claimlog.hpp"
#include "connector/sharing/guesttags.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/invite.hpp"
#include "connector/sharing/retag.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/policy/tags.hpp"

namespace connector {

// Each error function returns the same static object on every call; handleClaim tests failures
// against it with base::is to pick the reply's code.
const base::Error& errNotInvited() {
  static const base::Error e("not invited");
  return e;
}
const base::Error& errInviteUsed() {
  static const base::Error e("this invite was already used by another device");
  return e;
}
const base::Error& errOtherPerson() {
  static const base::Error e("not invited: this device already belongs to another guest");
  return e;
}

base::Result<claimed> claimInvite(sharingState& st, const std::string& keyHash, const std::string& via,
                                  const std::vector<std::string>& apps, const Identity& who, base::Time now) {
  const std::string& dev = who.DeviceID;
  const std::string viaTag = policy::GuestTag(via);
  // The device must be tagged, have a device ID, and carry the guest tag of the app it arrived
  // through.
  if (!who.Tagged || dev.empty() || std::find(who.Tags.begin(), who.Tags.end(), viaTag) == who.Tags.end())
    return base::fail(errNotInvited());
  Invite* inv = st.inviteByKey(keyHash);
  if (inv == nullptr) return base::fail(errNotInvited());
  // The invite's app must be shareable in the current configuration.
  if (std::find(apps.begin(), apps.end(), inv->App) == apps.end()) return base::fail(errNotInvited());
  // An invite for another app can be claimed through via only by a device already an active guest
  // of via.
  if (inv->App != via && st.activeGuest(dev, via) == nullptr) return base::fail(errNotInvited());
  // The same device claiming the same invite again gets its existing guest back, not fresh, so
  // retries change nothing.
  if (Guest* g = st.activeGuest(dev, inv->App); g != nullptr && g->InviteID == inv->ID) return claimed{inv, g, false};

  if (inv->State == inviteState::sent) {
    // A sent invite stays claimable for claimGrace past its expiry.
    if (now > inv->Expires.add(claimGrace)) return base::fail(errNotInvited());
    const std::string person = st.personOfDevice(dev);
    // settle means the device already belongs to a known person other than the invite's. That is
    // refused for a review invite or when the invite's person already has any guest record;
    // otherwise the invite is re-attributed to the device's person.
    const bool settle = !person.empty() && person != inv->Person;
    if (settle && (inv->Review || std::any_of(st.Guests.begin(), st.Guests.end(),
                                              [&](const Guest& g) { return g.Person == inv->Person; })))
      return base::fail(errOtherPerson());
    // A device removed from this app comes back only if it is the invite's person and is listed
    // among the invite's devices.
    if (st.removedFrom(dev, inv->App) &&
        !(person == inv->Person && std::find(inv->Devices.begin(), inv->Devices.end(), dev) != inv->Devices.end()))
      return base::fail(errNotInvited());
    // A device already an active guest of the app through another invite keeps that record and
    // adds nothing.
    if (Guest* g = st.activeGuest(dev, inv->App); g != nullptr) return claimed{inv, g, false};
    if (settle) {
      const auto people = st.people();
      inv->Person = person;
      // Takes the person's name from people() when it is known; otherwise To is left as it was.
      if (auto it = people.find(person); it != people.end()) inv->To = it->second;
    }
    // Only the guest list grows: inv stays valid.
    st.addGuest(Guest{.DeviceID = dev,
                      .Person = person.empty() ? inv->Person : person,
                      .Name = inv->To,
                      .App = inv->App,
                      .DeviceName = who.DeviceName,
                      .InviteID = inv->ID,
                      .ClaimedAt = now});
    // A single-use invite closes on its first claim. A reusable one closes once its claimants,
    // counted after this guest is added, reach reviewInviteDevices.
    if (!inv->Reusable || st.claimants(inv->ID).size() >= reviewInviteDevices) {
      inv->State = inviteState::claimed;
      inv->ClaimedBy = dev;
      inv->ClaimedAt = now;
    }
    return claimed{inv, &st.Guests.back(), true};
  }
  if (inv->State == inviteState::claimed) {
    // A closed invite answers only its past claimants. Another device gets errInviteUsed, and a
    // past claimant no longer active gets errNotInvited.
    const auto who2 = st.claimants(inv->ID);
    if (std::find(who2.begin(), who2.end(), dev) == who2.end()) return base::fail(errInviteUsed());
    if (Guest* g = st.activeGuest(dev, inv->App); g != nullptr) return claimed{inv, g, false};
    return base::fail(errNotInvited());
  }
  // Any other invite state is refused.
  return base::fail(errNotInvited());
}

base::Json claimView(const Guest& g, const std::string& app, const std::string& appName, const std::string& owner) {
  base::Json j = base::Json::object();
  j["name"] = g.Name;
  j["userId"] = g.UserID();
  j["app"] = app;
  j["appName"] = appName;
  j["owner"] = owner;
  return j;
}

base::Result<std::string> claimKey(httpx::Request& r) {
  auto body = readFirstValue(r, claimBodyLimit);
  if (!body) return base::fail(body.error());
  auto v = base::parseJSON(*body);
  if (!v) return base::fail(v.error());
  std::string key;
  auto decoded = base::decodeObject(
      *v, "claimRequest", "",
      {{"key", [&](const base::Json& x, const std::string& where) { return base::decodeString(x, where, key); }}});
  if (!decoded) return base::fail(decoded.error());
  // A body without "key", or with an empty one, leaves key empty and is refused here.
  if (key.empty()) return base::fail("the claim has no key");
  return key;
}

void handleClaim(sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r, const Identity& who, const App& app) {
  if (r.method != "POST") {
    writeError(w, 405, "bad_request", "POST only");
    return;
  }
  // Bounds how long a slow client may take to send the body.
  w.setReadDeadline(httpx::Clock::now() + claimReadTimeout);
  auto key = claimKey(r);
  if (!key) {
    writeError(w, 400, "bad_request", "send {\"key\": \"<the invite's auth key>\"}");
    return;
  }

  const Config cfg = d.config();
  std::vector<std::string> apps;
  for (const auto& a : cfg.Apps)
    if (a.Shareable) apps.push_back(a.Slug);
  const std::string keyHash = hashKey(*key);

  base::Result<claimed> res;
  Invite before, inv;
  Guest g;
  bool fresh = false, needRetag = false;
  const base::Status saved = d.sh->withState([&](sharingState& st) {
    // Keeps the invite as it was before the claim, so the log below can tell a re-attributed
    // invite from a plain one.
    if (const Invite* b = st.inviteByKey(keyHash)) before = *b;
    res = claimInvite(st, keyHash, app.Slug, apps, who, base::Time::now());
    if (!res) return false;
    inv = *res->invite;
    g = *res->guest;
    fresh = res->fresh;
    // The device needs a retag when the tags recorded for it differ from the guest tags it carries
    // now.
    if (fresh) needRetag = guestTags(st, who.DeviceID) != guestTagsOf(who.Tags);
    // Returns true only when claimInvite added a guest, the one case in which the record changed.
    return fresh;
  });
  const std::string devName = base::clip(who.DeviceName, 80);
  // A refused claim takes precedence over a failed save.
  const base::Error* failure = !res ? &res.error() : (!saved ? &saved.error() : nullptr);
  if (failure != nullptr) {
    const auto budget = claimLog().note(who.DeviceID, devName);
    for (const auto& line : budget.counts) base::logLine(line);
    // The per-claim rejection line is logged only when the budget reports full. The budget's count
    // lines are always logged.
    if (budget.full)
      base::logf("[{}] claim rejected from {} ({}): {}", app.Slug, devName, who.DeviceID, failure->message());
    if (base::is(*failure, errInviteUsed()))
      writeError(w, 403, "used_elsewhere", failure->message());
    else if (base::is(*failure, errOtherPerson()))
      writeError(w, 403, "other_person", failure->message());
    else if (base::is(*failure, errNotInvited()))
      writeError(w, 403, "not_invited", failure->message());
    else
      writeError(w, 500, "internal", "the connector couldn't record the claim; try again in a moment");
    return;
  }

  if (fresh) {
    // A changed Person means claimInvite settled the invite onto the device's existing person.
    if (inv.Person == before.Person)
      base::logf("[{}] {} ({}, {}) claimed invite {}", inv.App, g.Name, devName, who.DeviceID, inv.ID);
    else
      base::logf("[{}] invite {} for {} claimed by {} ({}) through {}: now {}'s", inv.App, inv.ID,
                 base::quote(before.To), devName, who.DeviceID, app.Slug, g.Name);
    // The spent key and the device's tags are put right beside the answer; the guest sync
    // repeats whatever fails here, or whatever never started.
    auto followUp = d.startTask("claim follow-up", [&d, inv, device = who.DeviceID, needRetag] {
      auto c = api(d);
      if (!c) return;
      // Ties the API calls to daemon shutdown and caps them at apiTimeout.
      const base::Context ctx = d.stopping().withTimeout(apiTimeout);
      // It logs its own failure, and the guest sync tries again.
      if (inv.State == inviteState::claimed && !inv.KeyID.empty()) (void)deleteInviteKey(d, ctx, **c, inv, false);
      if (needRetag) (void)retag(d, ctx, **c, {device});
    });
    if (!followUp) {
      // The claim is recorded: the phone's next try is answered as a claim already made.
      base::logf("[{}] claim of invite {}: {}", inv.App, inv.ID, followUp.error().message());
      writeError(w, 503, "unavailable", "the connector is short of resources; try again in a moment");
      return;
    }
  }
  std::string appName;
  // The last app with the invite's slug names it. appName stays empty if none is configured.
  for (const auto& a : cfg.Apps)
    if (a.Slug == inv.App) appName = a.Name;
  writeJSON(w, 200, claimView(g, inv.App, appName, cfg.OwnerLabel));
}

}  // namespace connector
