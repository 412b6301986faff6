/*
 * Tests the guests command from its parts up: taggedShare's phrases, lastOpened's cases,
 * guestsText's exact tables, and the escaping of names others chose, in both text and JSON.
 * GuestsText fixes the local zone at two hours east of UTC so the table times are stable.
 * GuestsCommand runs cmdGuests against a temporary config and state directory and captures both
 * outputs. It runs once with no daemon, so the file is read, and then against fake daemons whose
 * handlers decide each reply.
 */
#include "connector/sharing/guestscmd.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/control.hpp"
#include "connector/core/fake_daemon.hpp"
#include "internal/base/testdir.hpp"
#include "internal/base/testtz.hpp"

namespace connector {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Expects a valid RFC 3339 literal; the parse result is dereferenced without a check.
base::Time at(const char* rfc3339) { return *base::parseRFC3339(rfc3339); }

TEST(TaggedShare, ThreePhrases) {
  struct Case {
    taggedDevices t;
    std::string want;
  };
  // Fields run apps, guests, tailnet. In {1, 0, 1}, used is 1, which isn't below 1 and equals 1;
  // in {4, 4, 8}, used is 8, which isn't below 8, so "all 8".
  const std::vector<Case> cases = {
      {{1, 0, 1}, "your tailnet's only tagged device"},
      {{2, 3, 9}, "5 of your tailnet's 9 tagged devices"},
      {{4, 4, 8}, "all 8 of your tailnet's tagged devices"},
      // A count from before a device left: never "9 of 7".
      {{5, 4, 7}, "all 9 of your tailnet's tagged devices"},
  };
  for (const auto& c : cases) EXPECT_EQ(taggedShare(c.t), c.want);
}

class GuestsText : public ::testing::Test {
 protected:
  // POSIX zone strings count west as positive, so -2 means UTC+2 and a claim at 07:07Z shows as
  // 09:07.
  base::TestTZ tz_{"XYZ-2"};  // two hours east of UTC, without the zone database
};

// What guests --json writes for the list.
std::string guestsJSON(const guestList& l) {
  std::string out;
  EXPECT_TRUE(writeGuestsJSON(
      [&](std::string_view s) -> base::Status {
        out += s;
        return {};
      },
      l));
  return out;
}

TEST_F(GuestsText, LastOpened) {
  const base::Time since = at("2026-03-04T23:30:00Z");  // 5 Mar locally
  struct Case {
    base::Time since;
    std::string claimed, stored, want;
  };
  // The cases in order: a stored day prints as day and month; 30 Feb is no date, so the text
  // stands; a full time stamp fails the ten-character check; a zero since gives "-"; a claim at
  // exactly since is "not yet"; one a second earlier prints since's local day.
  const std::vector<Case> cases = {
      {since, "2026-03-01T00:00:00Z", "2026-03-09", "9 Mar"},
      {since, "2026-03-01T00:00:00Z", "2026-02-30", "2026-02-30"},
      {since, "2026-03-01T00:00:00Z", "2026-03-09T10:00:00Z", "2026-03-09T10:00:00Z"},
      {base::Time{}, "2026-03-01T00:00:00Z", "", "-"},
      {since, "2026-03-04T23:30:00Z", "", "not yet"},
      {since, "2026-03-04T23:29:59Z", "", "not since 5 Mar"},
  };
  for (const auto& c : cases) {
    Guest g{.ClaimedAt = at(c.claimed.c_str()), .LastOpened = c.stored};
    EXPECT_EQ(lastOpened(c.since, g), c.want) << c.stored << " " << c.claimed;
  }
}

// The device ID and person derive from the name ("n-Bob", "p-Bob"), and every guest claims at
// 07:07 UTC, 09:07 in the test zone. removed adds a removal time and reason, which the report
// treats as a removed guest.
Json guest(const char* name, const char* device, const char* app, bool removed = false) {
  Json g = {{"deviceId", std::string("n-") + name},
            {"person", std::string("p-") + name},
            {"name", name},
            {"app", app},
            {"deviceName", device},
            {"inviteId", "i1"},
            {"claimedAt", "2026-03-05T07:07:00Z"}};
  if (removed) {
    g["removedAt"] = "2026-03-06T07:07:00Z";
    g["removedWhy"] = "removed by the owner";
  }
  return g;
}

TEST_F(GuestsText, TablesPaddedByTwoWithOutsideTextClipped) {
  guestList l;
  // Bob's device name holds a tab, which would add a column unless it became a space; Christabel's
  // empty device name shows "-"; Al is removed and appears only with all.
  l.Guests = {guest("Bob", "Bob's\tphone", "quiz"), guest("Christabel", "", "notes-app"),
              guest("Al", "old", "quiz", true)};
  l.Guests[0]["lastOpened"] = "2026-03-09";
  Json inv = {{"id", "0a1b2c3d4e"},
              {"to", "Hal"},
              {"person", "p9"},
              {"app", "quiz"},
              {"state", "sent"},
              {"requestedBy", "zantrobel"},
              {"created", "2026-03-01T00:00:00Z"},
              {"expires", "2026-03-14T07:05:00Z"},
              {"review", true}};
  l.Invites = {inv};
  // The name holds the control characters ESC and BEL and runs past 80 characters; one tag holds a
  // line break.
  tsapi::Device odd{.NodeID = "nX",
                    .Name = "odd\x1b]0;pwned\x07" + std::string(90, 'y'),
                    .Tags = {"tag:zantrobel-guest-quiz", "tag:a\nb"}};
  l.Unclaimed = {tsapi::toJSON(odd),
                 tsapi::toJSON(tsapi::Device{.NodeID = "nY", .Name = "plain", .Created = "2026-01-01"})};
  // 1 app and 2 guests make 3 used, below 9, so "3 of your tailnet's 9".
  l.Tagged = taggedDevices{1, 2, 9};
  l.SyncError = "the tailnet can't be reached";

  auto text = guestsText(l, false);
  ASSERT_TRUE(text) << text.error().message();
  // The 13 characters before the y's plus 67 y's make the 80 kept characters, then "..." follows.
  const std::string oddName = "odd ]0;pwned " + std::string(67, 'y') + "...";
  // Each column is its widest cell plus two spaces: the GUEST column is as wide as "Christabel"
  // plus two.
  EXPECT_EQ(*text,
            "GUEST       PERSON        APP        DEVICE       DEVICE ID     SINCE        OPENED  STATUS\n"
            "Bob         p-Bob         quiz       Bob's phone  n-Bob         5 Mar 09:07  9 Mar   active\n"
            "Christabel  p-Christabel  notes-app  -            n-Christabel  5 Mar 09:07  -       active\n"
            "\n"
            "INVITE      FOR  PERSON  APP   STATE          EXPIRES       ASKED BY\n"
            "0a1b2c3d4e  Hal  p9      quiz  sent (review)  14 Mar 09:05  zantrobel\n"
            "\n"
            "Zantrobel uses 3 of your tailnet's 9 tagged devices: 1 for shareable apps and 2 for guests. Tailscale's "
            "plans include a set number of tagged devices and charge for more: https://tailscale.com/pricing\n"
            "\n"
            "Guest devices in your tailnet that never claimed an invite (the connector refuses them; remove any you "
            "don't expect in the Tailscale admin console, Machines):\n"
            "  " +
                oddName +
                " (nX, joined -, tagged tag:zantrobel-guest-quiz, tag:a b)\n"
                "  plain (nY, joined 2026-01-01, tagged )\n"
                "\n"
                "Not synced with the tailnet: the tailnet can't be reached\n");

  auto withRemoved = guestsText(l, true);
  ASSERT_TRUE(withRemoved);
  // Al's row uses the same column widths as the shown rows, with the removal reason as its status.
  EXPECT_THAT(*withRemoved,
              HasSubstr("\nAl          p-Al          quiz       old          n-Al          5 Mar 09:07  -       "
                        "removed: removed by the owner\n"));
}

// A phone named to start an escape sequence and then read backwards, and names that would
// reorder their row: the table shows each such character as a space, the JSON as an escape.
TEST_F(GuestsText, NamesOthersChoseNeitherSteerNorReorderTheTable) {
  guestList l;
  // The name holds one hidden formatting character, and the device name holds a control character
  // and another hidden one. The person and device ID are replaced below so the name doesn't reach
  // those columns through guest()'s prefixes.
  l.Guests = {guest("Bo\xe2\x80\xae"
                    "b",
                    "Bob\xc2\x9b"
                    "31m\xe2\x80\xae"
                    "enohp",
                    "quiz")};
  l.Guests[0]["person"] = "p1";  // the connector's own IDs, not derived from the name
  l.Guests[0]["deviceId"] = "nBOB";
  l.Invites = {{{"id", "0a1b2c3d4e"},
                {"to", "Hal\xe2\x81\xa6"},
                {"person", "p9"},
                {"app", "quiz"},
                {"state", "sent"},
                {"expires", "2026-03-14T07:05:00Z"}}};
  auto text = guestsText(l, false);
  ASSERT_TRUE(text) << text.error().message();
  // Each hidden character becomes one space: "Bo b" and "Bob 31m enohp".
  EXPECT_THAT(*text, HasSubstr("\nBo b   p1      quiz  Bob 31m enohp  "));
  // The invite's hidden character also becomes a space, so "Hal " is followed by two spaces of
  // padding.
  EXPECT_THAT(*text, HasSubstr("\n0a1b2c3d4e  Hal   p9"));
  for (const char* hidden : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"}) EXPECT_THAT(*text, Not(HasSubstr(hidden)));

  const std::string out = guestsJSON(l);
  // The JSON keeps the characters, written as escapes, and parses back to the original bytes.
  EXPECT_THAT(out, HasSubstr("\"deviceName\": \"Bob\\u009b31m\\u202eenohp\""));
  EXPECT_EQ(base::parseJSON(out).value()["guests"][0]["deviceName"], "Bob\xc2\x9b"
                                                                     "31m\xe2\x80\xae"
                                                                     "enohp");
}

TEST_F(GuestsText, OnlyRemovedGuestsAndNothingElse) {
  guestList l;
  l.Guests = {guest("Al", "old", "quiz", true)};
  // Al is removed and all is false, so no table is printed at all.
  EXPECT_EQ(*guestsText(l, false), "No guests yet.\n");
  // Counts of nothing say nothing.
  l.Tagged = taggedDevices{0, 0, 4};
  // Apps and guests both zero: no tagged-devices paragraph, whatever the tailnet total.
  EXPECT_EQ(*guestsText(l, false), "No guests yet.\n");
}

class GuestsCommand : public GuestsText {
 protected:
  // The state directory must exist before writeSharing can create sharing.json in it.
  void SetUp() override { ::mkdir(p_.state.c_str(), 0700); }
  // Clears the captured text so each check sees one run's output, and always appends the temporary
  // --config and --state.
  base::Status run(Args a) {
    out_.clear();
    err_.clear();
    a.insert(a.end(), {"--config", p_.config, "--state", p_.state});
    return cmdGuests(a, guestsOptions{.out = [this](std::string_view s) { out_ += s; },
                                      .err = [this](std::string_view s) { err_ += s; }});
  }
  void writeSharing(const std::string& text) { std::ofstream(p_.state + "/sharing.json") << text; }

  base::TestDir tmp_{"guestscmd"};
  paths p_{tmp_ / "config.json", tmp_ / "state"};
  std::string out_, err_;
};

TEST_F(GuestsCommand, WithoutADaemonTheFileIsRead) {
  ASSERT_TRUE(run({}));
  // No daemon and no sharing.json: an empty list, with notRunning as the sync error.
  EXPECT_EQ(out_, "No guests yet.\n\nNot synced with the tailnet: the connector isn't running\n");

  Json bob = guest("Bob", "phone", "quiz");
  // One active guest and one claimed invite whose keyHash holds a markup character.
  writeSharing(Json{{"guests", {bob}},
                    {"invites",
                     {{{"id", "i2"},
                       {"to", "Gina"},
                       {"person", "p2"},
                       {"app", "quiz"},
                       {"state", "claimed"},
                       {"created", "2026-03-01T00:00:00Z"},
                       {"expires", "2026-03-08T00:00:00Z"},
                       {"keyHash", "ab<cd"}}}}}
                   .dump());
  ASSERT_TRUE(run({"--json"}));
  // Only "sent" invites, no counts, the sync error; key material never leaves.
  auto j = base::parseJSON(out_);
  ASSERT_TRUE(j) << out_;
  EXPECT_EQ((*j)["invites"], Json::array());
  EXPECT_EQ((*j)["guests"].size(), 1u);
  EXPECT_FALSE(j->contains("taggedDevices"));
  EXPECT_EQ((*j)["syncError"], "the connector isn't running");
  // The output ends with the single line break that writeGuestsJSON adds.
  EXPECT_TRUE(out_.ends_with("}\n"));
  EXPECT_EQ(err_, "");

  // "-" for every guest without a day when the file doesn't track days.
  ASSERT_TRUE(run({}));
  // A list built from the file has no day tracking, so OPENED is "-".
  EXPECT_THAT(out_, HasSubstr("  5 Mar 09:07  -       active\n"));

  // guests given as a number instead of a list makes the file unreadable, reported as damaged.
  writeSharing("{\"guests\": 5}");
  auto damaged = run({});
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), HasSubstr("is damaged"));

  // --sync doesn't fall back to the file: the daemon-down error comes back with startFix's advice.
  auto sync = run({"--sync"});
  ASSERT_FALSE(sync);
  EXPECT_TRUE(base::is(sync.error(), errDaemonDown()));
  EXPECT_EQ(sync.error().message(), "the Zantrobel connector isn't running. " + startFix(p_));

  auto stray = run({"bob"});
  ASSERT_FALSE(stray);
  EXPECT_THAT(stray.error().message(), HasSubstr("unexpected argument \"bob\""));
}

TEST_F(GuestsCommand, SyncsFirstThenAsksTheDaemon) {
  // The handler answers "sync" with a message and any other command with a list. Its openedSince
  // of 1 Mar lies before Bob's 5 Mar claim.
  fakeDaemon d(p_.state, [](const controlRequest& req) -> std::optional<Json> {
    if (req.Cmd == "sync") return Json{{"ok", true}, {"message", "synced: 1 guest device"}};
    return Json{{"ok", true},
                {"guests",
                 {{"guests", {guest("Bob", "phone", "quiz")}},
                  {"invites", Json::array()},
                  {"unclaimed", Json::array()},
                  {"openedSince", "2026-03-01T00:00:00Z"},
                  {"taggedDevices", {{"apps", 1}, {"guests", 0}, {"tailnet", 1}}},
                  {"lastSync", "2026-03-05T10:00:00Z"}}}};
  });
  ASSERT_TRUE(run({"--sync"}));
  EXPECT_EQ(err_, "synced: 1 guest device\n");
  // Bob claimed after openedSince and has no stored day, so his OPENED cell is "not yet".
  EXPECT_THAT(out_, HasSubstr("  not yet  active\n"));
  EXPECT_THAT(out_,
              HasSubstr("\nZantrobel uses your tailnet's only tagged device: 1 for shareable apps and 0 for guests."));
  // The reply carries no syncError, so the note is absent.
  EXPECT_THAT(out_, Not(HasSubstr("Not synced")));
  const auto reqs = d.requests();
  // Exactly two requests reach the daemon, sync before guests.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Cmd, "sync");
  EXPECT_EQ(reqs[1].Cmd, "guests");

  ASSERT_TRUE(run({"--json"}));
  auto j = base::parseJSON(out_);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["lastSync"], "2026-03-05T10:00:00Z");
  EXPECT_EQ((*j)["taggedDevices"]["tailnet"], 1);
}

TEST_F(GuestsCommand, ADaemonsRefusalComesBackUnchanged) {
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<Json> {
    // A refusal isn't a daemon-down error, so the file isn't read and the message is returned as
    // is.
    return Json{{"ok", false}, {"error", "sharing.json is damaged"}};
  });
  auto s = run({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sharing.json is damaged");
}

TEST(GuestsJSON, EscapesMarkupCharacters) {
  guestList l;
  l.Guests = {guest("<b>&", "x", "quiz")};
  const std::string out = guestsJSON(l);
  EXPECT_THAT(out, HasSubstr("\"name\": \"\\u003cb\\u003e\\u0026\""));
  EXPECT_TRUE(out.starts_with("{\n  \"guests\": [\n"));
  EXPECT_TRUE(out.ends_with("\n}\n"));
  // A failing write's error becomes the function's result.
  auto fails = writeGuestsJSON([](std::string_view) -> base::Status { return base::fail("disk full"); }, l);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message(), "disk full");
}

}  // namespace
}  // namespace connector
