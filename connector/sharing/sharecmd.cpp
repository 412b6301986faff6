/*
 * Client side of the share and revoke commands: parses flags, sends one request to the daemon with
 * a timeout per request kind, and prints the reply as text. Output goes to a caller's sink, or
 * stdout by default. share either cancels an invite, prints a single-use invite with an optional
 * QR code, or prints a review invite with notes for reviewers. revoke prints what the daemon
 * removed, cancelled, deleted and retagged, then its warnings.
 */
#include "connector/sharing/sharecmd.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connector/core/cmdline.hpp"
#include "connector/core/control.hpp"
#include "connector/sharing/invitelink.hpp"
#include "internal/base/gotext.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

// Each timeout is the whole wait for one daemon exchange of that kind.
constexpr auto shareTimeout = 60s;
constexpr auto cancelTimeout = 30s;
constexpr auto revokeTimeout = 60s;

// Device names come from the guests' phones: they reach the terminal clipped, with their control
// characters made spaces.
constexpr size_t outsideTextWidth = 80;
std::string outside(std::string_view s) { return base::clip(s, outsideTextWidth); }

// weekday() indexes from Sunday as 0. month() runs 1 to 12, hence the - 1, so month 3 gives "Mar".
constexpr const char* weekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The caller's sink if set, or else one that writes the bytes to stdout exactly as given, adding
// no newline.
textSink orStdout(const textSink& out) {
  if (out) return out;
  return [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
}

// Printed by both invite forms.
const std::string webPageLine =
    "If the link opens a web page instead of Zantrobel, tap Open in Zantrobel on that page (Zantrobel has to be "
    "installed).\n";

// One control exchange; a failure comes back with the start hint when no daemon runs.
template <class R>
base::Result<controlReply> ask(const paths& p, std::chrono::milliseconds timeout, const R& req) {
  // A transport error gets the start hint only when it is the daemon-down error. A reply that's
  // missing without an error is an error of its own.
  auto r = callDaemonWith(p.state, timeout, req);
  if (r.err) return base::fail(daemonRequired(p, *r.err));
  if (!r.reply) return base::fail("the connector sent no reply");
  return std::move(*r.reply);
}

// Prints "-" for an empty value, such as a device with no name.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// A caller's terminal check replaces fromTerminal. The error names the command.
base::Status requireTerminal(std::string_view what, const std::function<bool()>& terminal) {
  if (terminal ? terminal() : fromTerminal()) return {};
  return base::fail(fmt::format("{} grants access, so a person has to run it in a terminal", what));
}

base::Error daemonRequired(const paths& p, const base::Error& err) {
  // Any other error comes back unchanged; a daemon-down error gains startFix and keeps err as the
  // wrapped error.
  if (!base::is(err, errDaemonDown())) return err;
  return base::Error::wrapping(fmt::format("{}. {}", err.message(), startFix(p)), err);
}

// No year; the caller passes local time. Example: "Tue 5 Mar 09:07", where the day is unpadded and
// hour and minute are zero-padded.
std::string shortExpiry(const base::Time& t) {
  return fmt::format("{} {} {} {:02d}:{:02d}", weekdays[t.weekday()], t.day(), months[t.month() - 1], t.hour(),
                     t.minute());
}

std::string utcExpiry(const base::Time& t) {
  // Converts to offset 0 and includes the year, so reviewers read one unambiguous time whatever
  // their zone.
  const base::Time u = t.inOffset(0);
  return fmt::format("{} {} {} {} {:02d}:{:02d} UTC", weekdays[u.weekday()], u.day(), months[u.month() - 1], u.year(),
                     u.hour(), u.minute());
}

void printInvite(const textSink& out, const shareResult& res, bool terminal) {
  const Invite& inv = res.invite;
  out(fmt::format("Invite {}: {} can open {}. Single use, expires {}.\n", inv.ID, inv.To, res.AppName,
                  shortExpiry(inv.Expires.local())));
  // Names the devices the person already has for other apps, clipped. Those devices reach the app
  // at once.
  if (!res.Devices.empty()) {
    std::vector<std::string> names;
    for (const auto& n : res.Devices) names.push_back(outside(n));
    out(fmt::format("{} already has {} in your tailnet for another of your apps; it can reach {} now, and adds it when "
                    "the link is opened there.\n",
                    inv.To, fmt::join(names, ", "), res.AppName));
  }
  for (const auto& e : res.TagErrors) out(fmt::format("Warning: {}\n", e));
  // The QR code is drawn only for a terminal. Its writer never fails, so a failed drawing comes
  // from writeQR itself and prints a note instead, and the link still follows.
  if (terminal) {
    out("\nScan with the phone's camera:\n");
    auto drawn = writeQR(
        [&](std::string_view s) -> base::Status {
          out(s);
          return {};
        },
        res.Link);
    if (!drawn) out(fmt::format("(no QR code: {})\n", drawn.error().message()));
  }
  out(fmt::format("\nLink (it's a credential until it's used, so send it privately):\n  {}\n", res.Link));
  out(webPageLine);
  out(fmt::format("\nTo send:\n  {}\n", inviteMessage(res)));
}

void printReviewInvite(const textSink& out, const shareResult& res) {
  const Invite& inv = res.invite;
  out(fmt::format("Review invite {}: {} can open {} on up to {} devices. Expires {}.\n", inv.ID, inv.To, res.AppName,
                  reviewDevices, shortExpiry(inv.Expires.local())));
  // Quoted for a shell, so that pasting the line revokes exactly this name whatever it holds.
  out(fmt::format("Revoke it once the review is done: zantrobel revoke {} (zantrobel share --cancel {} only stops more "
                  "devices from joining).\n",
                  shellQuote(inv.To), inv.ID));
  for (const auto& e : res.TagErrors) out(fmt::format("Warning: {}\n", e));
  out(fmt::format("\nLink (it's a credential until it expires):\n  {}\n", res.Link));
  out(webPageLine);
  out(fmt::format("\nInstructions for the reviewers, to paste into the submission:\n\n{}\n", reviewNotes(res)));
}

std::string reviewNotes(const shareResult& res) {
  // Falls back to "the owner" when the reply names none.
  const std::string owner = res.Owner.empty() ? "the owner" : res.Owner;
  // Placeholders in order: the link, the app name twice, the device count, the UTC expiry, the
  // owner.
  return fmt::format(
      "Zantrobel opens web apps that their owner runs on their own computer and shares by private invite: there is "
      "no account and no sign-in.\n"
      "\n"
      "To open a shared app:\n"
      "1. Open Zantrobel and choose Join with an invite.\n"
      "2. Copy the invite link below, then tap Paste (or type it into the field and tap Continue):\n"
      "   {}\n"
      "3. Tap Join, and once {} is ready, tap Open {}.\n"
      "\n"
      "The invite works on up to {} devices until {}. If it has run out, please tell us and we will send a new one.\n"
      "\n"
      "To report a problem or to stop seeing the app: open it, tap its name at the top of the screen (tap the small "
      "handle there first if the bar is hidden), and from that menu choose Report a Problem or Leave {}'s apps.",
      res.Link, res.AppName, res.AppName, reviewDevices, utcExpiry(res.invite.Expires), owner);
}

// Appended right after "for <name>": a non-empty KeyID means the key hasn't been deleted yet.
// Example: "Canceled invite X for Y; its key no longer works."
std::string keyFate(const Invite& inv) {
  if (!inv.KeyID.empty()) return " here; the key stays usable until Zantrobel can delete it (it retries on each sync)";
  return "; its key no longer works";
}

base::Status cmdShare(const Args& args) { return cmdShare(args, shareOptions{}); }

base::Status cmdShare(const Args& args, const shareOptions& opts) {
  auto f = newFlags("share");
  const std::string* to = f.fs->addString("to", "", "who the invite is for, as you'd call them");
  const bool* existing =
      f.fs->addBool("existing", false, "the invite is for someone you already share with, named by --to");
  const std::string* person = f.fs->addString(
      "person", "", "the invite is for someone you already share with, by person ID (see zantrobel guests)");
  const std::string* cancel = f.fs->addString("cancel", "", "withdraw an unused invite, by its ID");
  const bool* review =
      f.fs->addBool("review", false, "an invite for an app store's review: valid 90 days, on up to 10 devices");
  auto words = parseArgs(*f.fs, args, 1);
  if (!words) return base::fail(words.error());
  const paths p = f.values();
  const textSink out = orStdout(opts.out);

  // --cancel takes precedence over the other flags, needs no terminal and allows no slug. A reply
  // without Canceled succeeds with nothing printed.
  if (!cancel->empty()) {
    if (!words->empty()) return base::fail("usage: zantrobel share --cancel <id>");
    auto reply = ask(p, cancelTimeout, shareCancelRequest{.ID = *cancel});
    if (!reply) return base::fail(reply.error());
    if (!reply->Canceled) return {};
    const Invite& inv = *reply->Canceled;
    out(fmt::format("Canceled invite {} for {}{}.\n", inv.ID, inv.To, keyFate(inv)));
    return {};
  }

  // Exactly one slug is required, and --person excludes both --to and --existing.
  if (words->size() != 1 || (!person->empty() && (!to->empty() || *existing)))
    return base::fail(R"(usage: zantrobel share <slug> (--to "Name" [--existing] | --person <id>) [--review])");
  // The terminal check comes after the usage check, and only new invites need it.
  if (auto s = requireTerminal("share", opts.terminal); !s) return s;

  auto reply =
      ask(p, shareTimeout,
          shareRequest{.Slug = words->front(), .To = *to, .Person = *person, .Existing = *existing, .Review = *review});
  if (!reply) return base::fail(reply.error());
  // A reply without Share succeeds silently.
  if (!reply->Share) return {};
  const auto& res = reply->Share;
  // Review invites never draw a QR code. Other invites draw one when stdout is a tty, or when the
  // caller's check says so.
  if (*review) {
    printReviewInvite(out, *res);
  } else {
    const bool terminal = opts.outTerminal ? opts.outTerminal() : ::isatty(STDOUT_FILENO) == 1;
    printInvite(out, *res, terminal);
  }
  return {};
}

base::Status cmdRevoke(const Args& args) { return cmdRevoke(args, textSink{}); }

base::Status cmdRevoke(const Args& args, const textSink& sink) {
  auto f = newFlags("revoke");
  const std::string* app = f.fs->addString("app", "", "remove the guest from this app only");
  const std::string* person = f.fs->addString(
      "person", "", "remove every device and open invite of this person, by person ID (see zantrobel guests)");
  auto words = parseArgs(*f.fs, args, 1);
  if (!words) return base::fail(words.error());
  // Equal emptiness means both or neither were given, and exactly one of the two is required.
  if (words->empty() == person->empty())
    return base::fail("usage: zantrobel revoke (<name | device ID | invite ID> | --person <ID>) [--app <slug>]");
  const paths p = f.values();
  const textSink out = orStdout(sink);

  revokeRequest req{.Person = *person, .App = *app};
  // The word goes as the ID whether it names a guest, a device or an invite; the request passes it
  // on as is.
  if (!words->empty()) req.ID = words->front();
  auto reply = ask(p, revokeTimeout, req);
  if (!reply) return base::fail(reply.error());
  if (!reply->Revoke) return {};
  const revokeResult& r = *reply->Revoke;

  {
    std::vector<Guest> removed;
    // Removed and Canceled arrive as JSON and are decoded here. A decode failure returns that
    // error, and lines already printed stay printed.
    if (auto s = base::decodeList<Guest>(base::Json(r.Removed), "revoke.removed", removed, Guest::decode); !s) return s;
    for (const auto& g : removed)
      out(fmt::format("Removed {} from {} (device {}). The connector refuses them from now on.\n", g.Name, g.App,
                      outside(orDash(g.DeviceName))));
  }
  {
    std::vector<Invite> canceled;
    if (auto s = base::decodeList<Invite>(base::Json(r.Canceled), "revoke.canceledInvites", canceled, Invite::decode);
        !s)
      return s;
    for (const auto& i : canceled)
      out(fmt::format("Canceled invite {} for {} to {}{}.\n", i.ID, i.To, i.App, keyFate(i)));
  }
  // Deleted and retagged devices are listed after the guests and invites, with warnings last.
  for (const auto& id : r.Deleted) out(fmt::format("Deleted device {} from your tailnet.\n", id));
  for (const auto& id : r.Retagged)
    out(fmt::format("Device {} keeps your other apps; its tags now reach only those.\n", id));
  for (const auto& e : r.Errors) out(fmt::format("Warning: {}\n", e));
  return {};
}

}  // namespace connector
