/*
 * Tests for the share and revoke commands and their text helpers. The fixture runs each command
 * against a private temporary config and state folder, fakes the terminal checks, and collects
 * everything printed into out_. A fakeDaemon listening in that state folder answers each control
 * request with a canned reply and records it. The tests then compare the exact printed text and
 * the requests that reached the daemon.
 */
#include "connector/sharing/sharecmd.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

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
using ::testing::StartsWith;

// Local time two hours east of UTC, without the zone database.
class ShareCommands : public ::testing::Test {
 protected:
  // The state folder is created private before each test, because the commands and any fake daemon
  // are given p_.state.
  void SetUp() override { ::mkdir(p_.state.c_str(), 0700); }

  // The test's own arguments come first and the folder options after them, so {"Bob"} becomes
  // {"Bob", "--config", <tmp>/config.json, "--state", <tmp>/state}.
  Args with(Args a) const {
    a.insert(a.end(), {"--config", p_.config, "--state", p_.state});
    return a;
  }
  // out_ is cleared first, so each call's output stands alone. By default standard input counts as
  // a terminal and standard output does not, so no QR code is drawn unless a test asks for it.
  base::Status share(const Args& a, bool terminal = true, bool outTerminal = false) {
    out_.clear();
    return cmdShare(with(a), shareOptions{.terminal = [terminal] { return terminal; },
                                          .outTerminal = [outTerminal] { return outTerminal; },
                                          .out = [this](std::string_view s) { out_ += s; }});
  }
  // Revoke has no terminal check, so only the sink is passed.
  base::Status revoke(const Args& a) {
    out_.clear();
    return cmdRevoke(with(a), [this](std::string_view s) { out_ += s; });
  }

  // tmp_ is declared before p_ because p_ is built from it, and members are initialised in
  // declaration order.
  base::TestDir tmp_{"sharecmd"};
  paths p_{tmp_ / "config.json", tmp_ / "state"};
  std::string out_;
  // Held for the whole test so that local expiries print two hours later than UTC: 07:05Z prints
  // as 09:05.
  base::TestTZ tz_{"XYZ-2"};
};

// The daemon's invite as its reply carries it. Created to expires is exactly seven days, which is
// the "within 7 days" of the text to send.
Json inviteJSON(bool review = false) {
  Json j = {{"id", "0a1b2c3d4e"},
            {"to", "Hal"},
            {"person", "p1"},
            {"app", "quiz"},
            {"state", "sent"},
            {"requestedBy", "terminal"},
            {"created", "2026-03-07T07:05:00Z"},
            {"expires", "2026-03-14T07:05:00Z"},
            {"keyId", "k1"}};
  if (review) j["review"] = true;
  return j;
}

Json shareReply(Json share) { return Json{{"ok", true}, {"share", std::move(share)}}; }

// Compared verbatim wherever the printed link must appear.
const char* kLink = "https://zantrobel.com/join#app=quiz&key=tskey-auth-SECRET&v=1";

TEST(ShareTimes, BothForms) {
  // 2026-03-14 is a Saturday; the short form is in the time's own offset, the long one in UTC.
  const auto t = base::Time::fromUnix(1'773'471'900, 0, 2 * 3600);  // 2026-03-14T07:05:00Z
  EXPECT_EQ(shortExpiry(t), "Sat 14 Mar 09:05");
  EXPECT_EQ(utcExpiry(t), "Sat 14 Mar 2026 07:05 UTC");
  // An offset that moves the day: the UTC form is the day before.
  const auto late = base::Time::fromUnix(1'773'450'000, 0, 10 * 3600);  // 2026-03-14T01:00:00Z
  EXPECT_EQ(shortExpiry(late), "Sat 14 Mar 11:00");
  EXPECT_EQ(utcExpiry(late.inOffset(-5 * 3600)), "Sat 14 Mar 2026 01:00 UTC");
  // A time given without an offset, on the last minute of the year.
  EXPECT_EQ(utcExpiry(base::Time::fromUnix(1'767'225'540)), "Wed 31 Dec 2025 23:59 UTC");
}

TEST(ShareHelpers, KeyFateAndTheDaemonHint) {
  Invite kept{.KeyID = "k1"};
  // An invite with a KeyID ends with "here" and the key's remaining life. One without a key id
  // says the key no longer works.
  EXPECT_EQ(keyFate(kept), " here; the key stays usable until Zantrobel can delete it (it retries on each sync)");
  EXPECT_EQ(keyFate(Invite{}), "; its key no longer works");

  const paths p{"/tmp/x/config.json", "/tmp/x/state"};
  base::Error down = daemonRequired(p, errDaemonDown());
  // The hint rewrites the message but keeps the error recognisable as errDaemonDown. Any other
  // error comes back unchanged.
  EXPECT_TRUE(base::is(down, errDaemonDown()));
  EXPECT_EQ(down.message(), "the Zantrobel connector isn't running. " + startFix(p));
  base::Error other("no such app");
  EXPECT_TRUE(daemonRequired(p, other).sameAs(other));

  EXPECT_TRUE(requireTerminal("share", [] { return true; }));
  auto refused = requireTerminal("share", [] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "share grants access, so a person has to run it in a terminal");
}

TEST_F(ShareCommands, RefusalsReachNoDaemon) {
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<Json> { return Json{{"ok", true}}; });
  ASSERT_TRUE(d.ok());
  const std::string shareUsage =
      R"(usage: zantrobel share <slug> (--to "Name" [--existing] | --person <id>) [--review])";
  const std::string revokeUsage =
      "usage: zantrobel revoke (<name | device ID | invite ID> | --person <ID>) [--app <slug>]";
  // revoke picks the command to run. want is the exact refusal message.
  struct Case {
    Args args;
    bool revoke;
    std::string want;
  };
  // --person conflicts with --to and with --existing, and --cancel takes exactly one id. A stray
  // word after --to gets a quoting hint. Revoke needs either a target or --person, but not both.
  const std::vector<Case> cases = {
      {{}, false, shareUsage},
      {{"quiz", "--person", "p1", "--existing"}, false, shareUsage},
      {{"quiz", "--person", "p1", "--to", "Hal"}, false, shareUsage},
      {{"--cancel", "0a1b", "quiz"}, false, "usage: zantrobel share --cancel <id>"},
      {{"quiz", "--to", "Hal", "extra"},
       false,
       "unexpected argument \"extra\" after --to \"Hal\": put a value with spaces in quotes, such as --to \"Hal "
       "extra\""},
      {{}, true, revokeUsage},
      {{"Bob", "--person", "x"}, true, revokeUsage},
  };
  for (const auto& c : cases) {
    auto s = c.revoke ? revoke(c.args) : share(c.args);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Sharing from a pipe is refused before anything is sent.
  auto piped = share({"quiz", "--to", "Hal"}, false);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "share grants access, so a person has to run it in a terminal");
  // Every refusal, including the piped share, happens before any request is sent and before
  // anything is printed.
  EXPECT_TRUE(d.requests().empty());
  EXPECT_EQ(out_, "");
}

TEST_F(ShareCommands, NoDaemonGivesTheStartHint) {
  // No fake daemon runs here, so nothing listens in the state folder. Both forms of revoke get the
  // same start hint.
  for (const Args& a : {Args{"Bob"}, Args{"--person", "p1"}}) {
    auto s = revoke(a);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::is(s.error(), errDaemonDown()));
    EXPECT_EQ(s.error().message(), "the Zantrobel connector isn't running. " + startFix(p_));
  }
  auto s = share({"quiz", "--to", "Hal"});
  ASSERT_FALSE(s);
  // Only the prefix is checked for share.
  EXPECT_THAT(s.error().message(), StartsWith("the Zantrobel connector isn't running. No connector is running"));
}

TEST_F(ShareCommands, CancelWorksFromAPipeAndTellsTheKeysFate) {
  Json inv = inviteJSON();
  inv["state"] = "canceled";
  fakeDaemon d(p_.state, [&inv](const controlRequest& req) -> std::optional<Json> {
    // The daemon's error text reaches the user word for word.
    if (req.as<shareCancelRequest>()->ID == "gone") return Json{{"ok", false}, {"error", "no unused invite \"gone\""}};
    return Json{{"ok", true}, {"invite", inv}};
  });
  // Cancelling only takes access away, so it works with standard input not a terminal. The --to
  // value is not sent, as the check on reqs[0] shows.
  ASSERT_TRUE(share({"--cancel", "0a1b2c3d4e", "--to", "ignored"}, false));
  EXPECT_EQ(out_,
            "Canceled invite 0a1b2c3d4e for Hal here; the key stays usable until Zantrobel can delete it (it retries "
            "on each sync).\n");
  // Without a key id, the sentence switches to the other ending from keyFate.
  inv.erase("keyId");
  ASSERT_TRUE(share({"--cancel", "0a1b2c3d4e"}, false));
  EXPECT_EQ(out_, "Canceled invite 0a1b2c3d4e for Hal; its key no longer works.\n");
  auto refused = share({"--cancel", "gone"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no unused invite \"gone\"");
  const auto reqs = d.requests();
  // The refused cancel was still sent, so it counts among the three requests.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Cmd, "share-cancel");
  EXPECT_EQ(reqs[0].as<shareCancelRequest>()->ID, "0a1b2c3d4e");
  EXPECT_EQ(reqs[0].JSON["to"], "");
}

TEST_F(ShareCommands, TheInviteWithItsQRCodeOnlyOnATerminal) {
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<Json> {
    return shareReply({{"invite", inviteJSON()},
                       {"link", kLink},
                       {"appName", "Quiz Night"},
                       {"devices", {"Hal's\x1b[2Jphone", "tablet"}},
                       {"tagErrors", {"tagging device n1 failed"}}});
  });
  // Standard output is not a terminal here, so this is the plain text without a QR code.
  ASSERT_TRUE(share({"quiz", "--to", "Hal", "--existing"}));
  const std::string piped = out_;
  EXPECT_EQ(
      piped,
      "Invite 0a1b2c3d4e: Hal can open Quiz Night. Single use, expires Sat 14 Mar 09:05.\n"
      "Hal already has Hal's [2Jphone, tablet in your tailnet for another of your apps; it can reach Quiz Night "
      "now, and adds it when the link is opened there.\n"
      "Warning: tagging device n1 failed\n"
      "\n"
      "Link (it's a credential until it's used, so send it privately):\n"
      "  " +
          std::string(kLink) +
          "\n"
          "If the link opens a web page instead of Zantrobel, tap Open in Zantrobel on that page (Zantrobel has to be "
          "installed).\n"
          "\n"
          "To send:\n"
          "  I'm sharing Quiz Night with you in Zantrobel, an app for your phone. Open this link on your phone within "
          "7 days to join: " +
          std::string(kLink) + "\n");
  const auto sent = d.requests().at(0);
  const auto req = *sent.as<shareRequest>();
  EXPECT_EQ((std::vector<std::string>{sent.Cmd, req.Slug, req.To}), (std::vector<std::string>{"share", "quiz", "Hal"}));
  EXPECT_TRUE(req.Existing);
  EXPECT_FALSE(req.Review);

  // With standard output a terminal, the QR block is inserted right after the warnings and before
  // the link.
  ASSERT_TRUE(share({"quiz", "--to", "Hal"}, true, true));
  const std::string warning = "Warning: tagging device n1 failed\n";
  const auto qr = out_.find("\nScan with the phone's camera:\n");
  ASSERT_NE(qr, std::string::npos) << out_;
  EXPECT_EQ(out_.find(warning) + warning.size(), qr);
  const auto link = out_.find("\nLink (it's a credential");
  // The block must be more than just its heading, and it is drawn with the upper half block
  // character.
  EXPECT_GT(link, qr + 40);
  EXPECT_THAT(out_.substr(qr, link - qr), HasSubstr("\u2580"));
  // Without the QR block, the same text.
  EXPECT_EQ(out_.substr(0, qr) + out_.substr(link), piped);
}

TEST_F(ShareCommands, AReviewInviteQuotesTheNameForTheShell) {
  Json inv = inviteJSON(true);
  // The dollar sign and parentheses force the name into single quotes in the revoke hint.
  inv["to"] = "Review ($5 plan)";
  inv["expires"] = "2026-06-05T22:30:00Z";
  fakeDaemon d(p_.state, [&inv](const controlRequest&) -> std::optional<Json> {
    return shareReply({{"invite", inv}, {"link", kLink}, {"appName", "Quiz Night"}});
  });
  // 22:30Z at +2 is 00:30 on Sat 6 Jun locally, while the UTC form below stays Fri 5 Jun 22:30.
  ASSERT_TRUE(share({"quiz", "--to", "Review ($5 plan)", "--review"}, true, true));
  EXPECT_TRUE(d.requests().at(0).as<shareRequest>()->Review);
  EXPECT_THAT(out_, StartsWith("Review invite 0a1b2c3d4e: Review ($5 plan) can open Quiz Night on up to 10 devices. "
                               "Expires Sat 6 Jun 00:30.\n"
                               "Revoke it once the review is done: zantrobel revoke 'Review ($5 plan)' (zantrobel "
                               "share --cancel 0a1b2c3d4e only stops more devices from joining).\n"
                               "\nLink (it's a credential until it expires):\n"));
  // A review invite gets no QR code even at a terminal, and no message to send.
  EXPECT_THAT(out_, Not(HasSubstr("Scan with")));
  EXPECT_THAT(out_, Not(HasSubstr("To send:")));
  EXPECT_THAT(out_, HasSubstr("\nInstructions for the reviewers, to paste into the submission:\n\nZantrobel opens"));
  // The expiry in UTC, and "the owner" for a configuration without a label.
  EXPECT_THAT(out_, HasSubstr("The invite works on up to 10 devices until Fri 5 Jun 2026 22:30 UTC."));
  // The test configuration has no label, so the owner is named generically.
  EXPECT_THAT(out_, HasSubstr("Leave the owner's apps.\n"));
  EXPECT_THAT(out_, HasSubstr("\n   " + std::string(kLink) + "\n"));
}

TEST(ReviewNotes, FourParagraphsWithTheOwnersLabel) {
  shareResult r;
  r.invite.Expires = base::Time::fromUnix(1'773'471'900);
  r.Link = "L";
  r.AppName = "Quiz";
  r.Owner = "Amélie";
  const std::string notes = reviewNotes(r);
  // The paragraph count is one more than the number of blank-line separators.
  size_t paragraphs = 1;
  for (size_t i = notes.find("\n\n"); i != std::string::npos; i = notes.find("\n\n", i + 2)) ++paragraphs;
  EXPECT_EQ(paragraphs, 4u);
  EXPECT_THAT(notes, HasSubstr("tap Open Quiz."));
  EXPECT_THAT(notes, HasSubstr("Sat 14 Mar 2026 07:05 UTC"));
  // The owner's label, accented letters included, closes the notes with no final line break.
  EXPECT_TRUE(notes.ends_with("Leave Amélie's apps.")) << notes;
}

TEST_F(ShareCommands, RevokePrintsEveryPartOfTheResult) {
  Json removed = {{"deviceId", "d1"},
                  {"person", "p1"},
                  {"name", "Bob"},
                  {"app", "quiz"},
                  {"deviceName", ""},
                  {"inviteId", "i1"},
                  {"claimedAt", "2026-03-01T10:00:00Z"},
                  {"removedAt", "2026-03-02T10:00:00Z"}};
  // The same removal with a device name holding a tab and 100 letters. It prints with the tab as a
  // space and is cut after 80 characters ("Bob's phone " plus 68 x) followed by "...". An empty
  // device name prints as "-".
  Json named = removed;
  named["deviceName"] = "Bob's\tphone " + std::string(100, 'x');
  Json canceled = inviteJSON();
  canceled["state"] = "canceled";
  fakeDaemon d(p_.state, [&](const controlRequest&) -> std::optional<Json> {
    return Json{{"ok", true},
                {"revoke",
                 {{"removed", {removed, named}},
                  {"deletedDevices", {"n1"}},
                  {"retaggedDevices", {"n2"}},
                  {"canceledInvites", {canceled}},
                  {"errors", {"blocked here, but deleting device n3 failed"}}}}};
  });
  // With --person, the request's ID is sent empty and the app filter travels alongside.
  ASSERT_TRUE(revoke({"--person", "p1", "--app", "quiz"}));
  EXPECT_EQ(out_,
            "Removed Bob from quiz (device -). The connector refuses them from now on.\n"
            "Removed Bob from quiz (device Bob's phone " +
                std::string(68, 'x') +
                "...). The connector refuses them from now on.\n"
                "Canceled invite 0a1b2c3d4e for Hal to quiz here; the key stays usable until Zantrobel can delete it "
                "(it retries on each sync).\n"
                "Deleted device n1 from your tailnet.\n"
                "Device n2 keeps your other apps; its tags now reach only those.\n"
                "Warning: blocked here, but deleting device n3 failed\n");
  const auto sent = d.requests().at(0);
  const auto req = *sent.as<revokeRequest>();
  EXPECT_EQ((std::vector<std::string>{sent.Cmd, req.ID, req.Person, req.App}),
            (std::vector<std::string>{"revoke", "", "p1", "quiz"}));
}

}  // namespace
}  // namespace connector
