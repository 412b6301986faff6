/*
 * Produces the guests command's report. cmdGuests parses --json, --all and --sync, can ask the
 * daemon to sync first, and then asks it for the guest list. Only when the daemon is down does it
 * load sharing.json and build the list itself, with notRunning as the sync error. The list then
 * goes whole to writeGuestsJSON, or through guestsText, which decodes each guest, invite and
 * unclaimed-device record into space-aligned tables followed by notes. lastOpened and taggedShare
 * each render one cell or phrase of that text.
 */
#include "connector/sharing/guestscmd.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connector/core/consolepages.hpp"
#include "connector/core/control.hpp"
#include "connector/sharing/guests.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/tabwriter.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

// The sync request may wait twice as long as the plain guest-list request.
constexpr auto syncTimeout = 60s;
constexpr auto guestsTimeout = 30s;
// Becomes the list's sync error when the list is built from the file, so the text report ends with
// "Not synced with the tailnet: the connector isn't running".
constexpr const char* notRunning = "the connector isn't running";

// Device names and tags are chosen on the guests' phones, guest names by whoever asked for the
// invite: they reach the terminal clipped, with their control characters (a tab would break the
// table) and hidden formatting ones (which could reorder the row) made spaces.
std::string outside(std::string_view s) { return base::clip(s, 80); }

// Indexed by month minus one, so month() must run from 1 to 12.
constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The day has no padding and is followed by the month's abbreviation: day 5 of month 3 gives "5
// Mar".
std::string dayMonth(const base::Time& t) { return fmt::format("{} {}", t.day(), months[t.month() - 1]); }

// A set sink is used as given; an empty one is replaced by raw byte writes to f.
textSink orStream(const textSink& sink, FILE* f) {
  if (sink) return sink;
  return [f](std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); };
}

}  // namespace

// Encodes the whole list first and calls write once with it; whatever write returns is the result,
// so a "disk full" from write comes back as is.
base::Status writeGuestsJSON(const std::function<base::Status(std::string_view)>& write, const guestList& l) {
  return write(base::encodeIndent(l.view()) + "\n");
}

std::string lastOpened(const base::Time& since, const Guest& g) {
  // Example: "2026-03-09" becomes "2026-03-09T00:00:00Z" and prints "9 Mar". The parsed UTC
  // midnight isn't shifted to local time, so the stored day is kept. "2026-02-30" fails to parse
  // and falls through to the raw text.
  if (!g.LastOpened.empty()) {
    // A day alone, "2006-01-02": the length check keeps a whole time stamp from passing.
    if (g.LastOpened.size() == 10)
      if (auto t = base::parseRFC3339(g.LastOpened + "T00:00:00Z")) return dayMonth(*t);
    return g.LastOpened;
  }
  // A zero since means the times guests open apps aren't tracked.
  if (since.isZero()) return "-";
  // Inclusive: a claim at exactly since is "not yet", and one a second earlier gets "not since".
  if (g.ClaimedAt >= since) return "not yet";
  // since is shown in local time: 23:30 UTC on 4 Mar, two hours east, reads "5 Mar".
  return "not since " + dayMonth(since.local());
}

// used is apps plus guests. Below the tailnet's count it reads "5 of your tailnet's 9". Otherwise
// one used device is "the only" one, and any larger count reads "all N", even a count past a stale
// tailnet total such as 9 against 7.
std::string taggedShare(const taggedDevices& t) {
  const int used = t.apps + t.guests;
  if (used < t.tailnet) return fmt::format("{} of your tailnet's {} tagged devices", used, t.tailnet);
  if (used == 1) return "your tailnet's only tagged device";
  return fmt::format("all {} of your tailnet's tagged devices", used);
}

base::Result<std::string> guestsText(const guestList& l, bool all) {
  // Each column is padded to its widest cell plus two spaces, with no minimum width.
  const base::tabwriterOptions table{.minWidth = 0, .tabWidth = 0, .padding = 2, .padChar = ' '};
  std::string out;

  std::string rows;
  for (const auto& j : l.Guests) {
    Guest g;
    // A record that fails to decode ends the whole report with its error.
    if (auto s = Guest::decode(j, "guests", g); !s) return base::fail(s.error());
    if (!g.active() && !all) continue;
    // The header is written only with the first guest shown. A list whose guests are all removed,
    // without --all, therefore prints "No guests yet." instead of an empty table.
    if (rows.empty()) rows = "GUEST\tPERSON\tAPP\tDEVICE\tDEVICE ID\tSINCE\tOPENED\tSTATUS\n";
    const std::string status = g.active() ? std::string("active") : "removed: " + g.RemovedWhy;
    // Only the name and device name, typed by other people, pass through outside; an empty device
    // name shows "-".
    rows += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", outside(g.Name), g.Person, g.App,
                        g.DeviceName.empty() ? std::string("-") : outside(g.DeviceName), g.DeviceID,
                        base::formatDayTime(g.ClaimedAt.local()), lastOpened(l.OpenedSince, g), status);
  }
  out += rows.empty() ? std::string("No guests yet.\n") : base::alignColumns(rows, table);

  if (!l.Invites.empty()) {
    rows = "INVITE\tFOR\tPERSON\tAPP\tSTATE\tEXPIRES\tASKED BY\n";
    for (const auto& j : l.Invites) {
      Invite i;
      if (auto s = Invite::decode(j, "invites", i); !s) return base::fail(s.error());
      // The review mark joins the state cell without a tab, so "sent (review)" stays in one
      // column.
      rows +=
          fmt::format("{}\t{}\t{}\t{}\t{}{}\t{}\t{}\n", i.ID, outside(i.To), i.Person, i.App, inviteStateText(i.State),
                      i.Review ? " (review)" : "", base::formatDayTime(i.Expires.local()), i.RequestedBy);
    }
    out += "\n" + base::alignColumns(rows, table);
  }

  // No paragraph when the counts are missing or when apps and guests are both zero: counts of 0, 0
  // and 4 print nothing.
  if (l.Tagged && l.Tagged->apps + l.Tagged->guests > 0)
    out += fmt::format(
        "\nZantrobel uses {}: {} for shareable apps and {} for guests. Tailscale's plans include a set number of "
        "tagged devices and charge for more: {}\n",
        taggedShare(*l.Tagged), l.Tagged->apps, l.Tagged->guests, tailscalePricingPage);

  if (!l.Unclaimed.empty()) {
    out += "\nGuest devices in your tailnet that never claimed an invite (the connector refuses them; remove any you "
           "don't expect in the Tailscale admin console, Machines):\n";
    for (const auto& j : l.Unclaimed) {
      tsapi::Device dev;
      if (auto s = tsapi::decodeDevice(j, "unclaimed", dev); !s) return base::fail(s.error());
      // The joined tags are clipped as one string, so a line break inside a tag becomes a space; a
      // device with no Created value shows "-".
      out += fmt::format("  {} ({}, joined {}, tagged {})\n", outside(dev.Name), dev.NodeID,
                         dev.Created.empty() ? std::string("-") : outside(dev.Created),
                         outside(fmt::format("{}", fmt::join(dev.Tags, ", "))));
    }
  }

  if (!l.SyncError.empty()) out += fmt::format("\nNot synced with the tailnet: {}\n", l.SyncError);
  return out;
}

base::Status cmdGuests(const Args& args) { return cmdGuests(args, guestsOptions{}); }

base::Status cmdGuests(const Args& args, const guestsOptions& opts) {
  auto f = newFlags("guests");
  const bool* asJSON = f.fs->addBool("json", false, "machine-readable output");
  const bool* all = f.fs->addBool("all", false, "include removed guests");
  const bool* sync =
      f.fs->addBool("sync", false, "check the tailnet's device list first instead of waiting for the next sync");
  // No positional arguments are accepted; a stray one such as "bob" fails here.
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  const paths p = f.values();
  const textSink out = orStream(opts.out, stdout);
  const textSink err = orStream(opts.err, stderr);

  // --sync has no file fallback: any failure, daemon down included, ends the command with
  // daemonRequired's error. The reply's message goes to the error sink, so standard output holds
  // only the report.
  if (*sync) {
    auto r = callDaemonWith(p.state, syncTimeout, syncRequest{});
    if (r.err) return base::fail(daemonRequired(p, *r.err));
    err((r.reply ? r.reply->Message : std::string()) + "\n");
  }

  guestList list;
  auto r = callDaemonWith(p.state, guestsTimeout, guestsRequest{});
  // Only a daemon-down error falls back to sharing.json. Any other failure, such as the daemon
  // refusing, is returned unchanged.
  if (r.err && base::is(*r.err, errDaemonDown())) {
    auto st = loadSharingState(base::joinPath({p.state, "sharing.json"}));
    if (!st) return base::fail(st.error());
    list = buildGuestList(*st, nullptr, std::nullopt, base::Time{}, notRunning);
  } else if (r.err) {
    return base::fail(*r.err);
  } else {
    // A successful reply must carry the list; a missing list is an error, never an empty report.
    if (!r.reply || !r.reply->Guests) return base::fail("the connector's reply has no guest list");
    list = std::move(*r.reply->Guests);
  }

  // --all plays no part here: the list goes out as received. A caller's sink can't fail. Standard
  // output is checked on both the write and the flush, so a failed write or flush becomes an
  // error.
  if (*asJSON) {
    if (opts.out)
      return writeGuestsJSON(
          [&](std::string_view s) -> base::Status {
            opts.out(s);
            return {};
          },
          list);
    return writeGuestsJSON(
        [](std::string_view s) -> base::Status {
          if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0)
            return base::fail("couldn't write the guest list to standard output");
          return {};
        },
        list);
  }
  auto text = guestsText(list, *all);
  if (!text) return base::fail(text.error());
  out(*text);
  return {};
}

}  // namespace connector
