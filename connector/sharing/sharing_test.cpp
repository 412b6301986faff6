#include "connector/sharing/sharing.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/sharing_testing.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using ::testing::ElementsAre;

base::Time at(const char* text) { return base::parseRFC3339(text).value(); }

Guest record(const char* device, const char* app, const char* name, const char* removedAt = nullptr) {
  Guest g{.DeviceID = device,
          .Person = std::string("p-") + name,
          .Name = name,
          .App = app,
          .DeviceName = std::string(name) + "-phone",
          .InviteID = "i1",
          .ClaimedAt = at("2026-01-02T03:04:05Z")};
  if (removedAt) g.RemovedAt = at(removedAt);
  return g;
}

std::string readBack(const std::string& path) { return jsonfile::ReadFile(path).value_or("<missing>"); }

class GuestRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openSharing(dir_.path());
    ASSERT_TRUE(opened);
    sh_ = *opened;
    seed(*sh_, [](sharingState& st) {
      for (Guest g : {record("nA", "notes", "Ann", "2026-02-01T00:00:00Z"), record("nA", "notes", "Ann2"),
                      record("nB", "notes", "Bo", "2026-02-01T00:00:00Z"), record("nC", "blog", "Cy")})
        st.addGuest(g);
    });
  }
  Guest guest(size_t i) { return stateOf(*sh_).Guests[i]; }

  base::TestDir dir_;
  std::shared_ptr<sharing> sh_;
};

TEST_F(GuestRecords, GuestForFindsTheActiveRecordOfThatDeviceAndApp) {
  auto g = guestFor(*sh_, "nA", "notes");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "Ann2");
  EXPECT_EQ(g->UserID(), "guest:p-Ann2");
  EXPECT_TRUE(g->active());

  EXPECT_FALSE(guestFor(*sh_, "nB", "notes"));  // only a removed record
  EXPECT_FALSE(guestFor(*sh_, "nC", "notes"));  // another app's guest
  EXPECT_FALSE(guestFor(*sh_, "nC", "Blog"));   // compared exactly
  EXPECT_FALSE(guestFor(*sh_, "nc", "blog"));
  EXPECT_TRUE(guestFor(*sh_, "nC", "blog"));

  // The copy is the caller's: later changes to the state don't reach it.
  seed(*sh_, [](sharingState& st) { st.Guests[1].Name = "Changed"; });
  EXPECT_EQ(g->Name, "Ann2");
}

TEST_F(GuestRecords, NoteOpenedKeepsTheLatestDayAndSaveOpenedWritesIt) {
  const base::Time day1 = at("2026-03-10T12:00:00Z");
  const base::Time day3 = day1.add(std::chrono::hours(48));
  const std::string d1 = base::formatDay(day1.local());
  const std::string d3 = base::formatDay(day3.local());

  // Nothing noted, nothing written: guests were added after the holder was opened.
  ASSERT_TRUE(saveOpened(*sh_));
  EXPECT_FALSE(jsonfile::ReadFile(sh_->path()));

  noteOpened(*sh_, "nB", "notes", day1);  // only removed records
  noteOpened(*sh_, "nA", "blog", day1);   // no record for that app
  EXPECT_FALSE(sh_->opened());

  noteOpened(*sh_, "nA", "notes", day1);
  EXPECT_TRUE(sh_->opened());
  EXPECT_EQ(guest(1).LastOpened, d1);
  EXPECT_EQ(guest(0).LastOpened, "");  // the removed record stays as it was

  ASSERT_TRUE(saveOpened(*sh_));
  EXPECT_FALSE(sh_->opened());
  auto saved = loadSharingState(sh_->path()).value();
  EXPECT_EQ(saved.Guests[1].LastOpened, d1);

  // The same day again, or a clock set back, notes nothing.
  noteOpened(*sh_, "nA", "notes", day1);
  noteOpened(*sh_, "nA", "notes", day1.add(-std::chrono::hours(48)));
  EXPECT_FALSE(sh_->opened());
  noteOpened(*sh_, "nA", "notes", day3);
  EXPECT_TRUE(sh_->opened());
  EXPECT_EQ(guest(1).LastOpened, d3);
}

// A change whose save failed reaches the file with the next saveOpened, although no day was
// noted since: otherwise a claim or a revoke would wait for an unrelated change, and a restart
// would lose it.
TEST_F(GuestRecords, AChangeWhoseSaveFailedIsWrittenByTheNextSaveOpened) {
  ASSERT_EQ(::mkdir(sh_->path().c_str(), 0700), 0);  // a folder where the file should be
  EXPECT_FALSE(sh_->withState([](sharingState& st) {
    st.Guests[3].RemovedAt = at("2026-04-01T00:00:00Z");
    st.Guests[3].RemovedWhy = "removed by the owner";
    return true;
  }));
  EXPECT_TRUE(sh_->dirty());
  EXPECT_FALSE(sh_->opened());
  EXPECT_FALSE(saveOpened(*sh_));  // still a folder: tried, failed, kept
  EXPECT_TRUE(sh_->dirty());

  ASSERT_EQ(::rmdir(sh_->path().c_str()), 0);
  ASSERT_TRUE(saveOpened(*sh_));
  EXPECT_FALSE(sh_->dirty());
  EXPECT_EQ(loadSharingState(sh_->path()).value().Guests[3].RemovedWhy, "removed by the owner");

  // Written once: nothing is pending any more.
  ASSERT_TRUE(jsonfile::SaveEncoded(sh_->path(), "{}"));
  ASSERT_TRUE(saveOpened(*sh_));
  EXPECT_EQ(readBack(sh_->path()), "{}\n");
}

// A change and its save, by the form of the change and whether the save works. A kept change
// whose save failed stays for the next save to write; an all-or-nothing one is taken back with
// the files it doomed, so no later save writes it, nor deletes a screenshot the file still names.
TEST(SharingHolder, AChangeWhoseSaveFails) {
  struct Case {
    const char* what;
    bool undo, saveFails;
    bool stays;  // the change is in memory after it, and in the file after the next save
  } cases[] = {
      {"kept, saved", false, false, true},
      {"kept, its save failed: written by the next", false, true, true},
      {"all or nothing, saved", true, false, true},
      {"all or nothing, its save failed: taken back", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::TestDir dir;
    auto sh = openSharing(dir.path()).value();
    const std::string shot = dir / "feedback/f0.png";
    ASSERT_TRUE(jsonfile::MkdirPrivate(dir / "feedback"));
    ASSERT_TRUE(jsonfile::WriteAtomic(shot, "png"));
    ASSERT_TRUE(sh->withState([](sharingState& st) {
      st.addFeedback({.ID = "f0", .Note = "hi", .Screenshot = "f0.png", .ScreenshotBytes = 3});
      return true;
    }));
    const sharingState before = stateOf(*sh);
    ASSERT_FALSE(before.hasInvites);
    if (c.saveFails) {
      std::filesystem::remove(sh->path());
      std::filesystem::create_directories(std::filesystem::path(sh->path()) / "x");  // a folder in its place
    }

    // The item goes, its screenshot with it once saved, and the first invite comes.
    auto change = [&](sharingState& st, std::vector<std::string>& doomed) {
      st.FeedbackItems.clear();
      doomed.push_back(shot);
      st.addInvite({.ID = "i1", .To = "Sam"});
      return true;
    };
    const base::Status saved = c.undo ? sh->withStateOrUndo(change) : sh->withState(change);
    EXPECT_EQ(saved.has_value(), !c.saveFails);
    EXPECT_EQ(sh->dirty(), c.saveFails);
    EXPECT_EQ(stateOf(*sh) == before, !c.stays);
    EXPECT_EQ(std::filesystem::exists(shot), c.saveFails);

    if (c.saveFails) {
      std::filesystem::remove_all(sh->path());
      ASSERT_TRUE(saveOpened(*sh));
    }
    const sharingState written = loadSharingState(sh->path()).value();
    EXPECT_EQ(written.Invites.size(), c.stays ? 1u : 0u);
    EXPECT_EQ(written.hasInvites, c.stays) << "taken back, the invites are written as null again";
    EXPECT_EQ(written.FeedbackItems.size(), c.stays ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(shot), !c.stays);
    EXPECT_FALSE(sh->dirty());
  }
}

TEST(SharingFile, OpenedSinceStartsWithTheDaemon) {
  const base::Time before = base::Time::now();
  {
    // No file: the start time is kept in memory, and nothing is written for it.
    base::TestDir dir;
    auto sh = openSharing(dir.path()).value();
    EXPECT_GE(stateOf(*sh).OpenedSince, before);
    EXPECT_FALSE(sh->opened());
    ASSERT_TRUE(saveOpened(*sh));
    EXPECT_FALSE(jsonfile::ReadFile(sh->path()));
  }
  {
    // An older file with guests: the first saveOpened writes the start of tracking.
    base::TestDir dir;
    const std::string old = R"({"guests":[{"deviceId":"d","app":"notes","claimedAt":"2026-01-02T03:04:05Z"}]})";
    ASSERT_TRUE(jsonfile::WriteAtomic(dir / "sharing.json", old));
    auto sh = openSharing(dir.path()).value();
    EXPECT_TRUE(sh->opened());
    const base::Time since = stateOf(*sh).OpenedSince;
    ASSERT_TRUE(saveOpened(*sh));
    auto saved = loadSharingState(sh->path()).value();
    EXPECT_EQ(saved.OpenedSince, since);
    EXPECT_EQ(saved.Guests, stateOf(*sh).Guests);
  }
  {
    // A recorded start stays.
    base::TestDir dir;
    ASSERT_TRUE(jsonfile::WriteAtomic(dir / "sharing.json", R"({"openedSince":"2025-05-05T05:05:05+02:00"})"));
    auto sh = openSharing(dir.path()).value();
    EXPECT_EQ(stateOf(*sh).OpenedSince, at("2025-05-05T03:05:05Z"));
    EXPECT_FALSE(sh->opened());
  }
}

// What the daemon writes reads back and is written again byte for byte: the member order,
// null for a list never held, [] for an emptied one, the optional members left out, "<", ">"
// and "&" escaped.
TEST(SharingFile, WrittenFormRoundTripsExactly) {
  const std::string written = R"({
  "invites": [
    {
      "id": "0a1b2c3d4e",
      "to": "Sam \u003cthe \u0026 great\u003e",
      "person": "p1",
      "app": "notes",
      "state": "claimed",
      "requestedBy": "terminal",
      "created": "2026-01-02T03:04:05.5+01:00",
      "expires": "2026-01-09T03:04:05.5+01:00",
      "keyHash": "ab",
      "review": true,
      "reusable": true,
      "claimedBy": "nA",
      "claimedAt": "2026-01-03T00:00:00.000000001Z",
      "devices": [
        "nB"
      ]
    },
    {
      "id": "i2",
      "to": "Bo",
      "person": "p2",
      "app": "blog",
      "state": "sent",
      "requestedBy": "zantrobel",
      "created": "2026-01-02T03:04:05Z",
      "expires": "2026-01-09T03:04:05Z",
      "keyId": "k2",
      "keyHash": "cd"
    }
  ],
  "guests": [
    {
      "deviceId": "nA",
      "person": "p1",
      "name": "Sam",
      "app": "notes",
      "deviceName": "sams-phone",
      "inviteId": "0a1b2c3d4e",
      "claimedAt": "2026-01-03T00:00:00.000000001Z",
      "removedAt": "2026-02-01T00:00:00-05:00",
      "removedWhy": "device deleted from the tailnet",
      "deviceGone": true,
      "lastOpened": "2026-01-31"
    }
  ],
  "feedback": null,
  "openedSince": "2026-01-01T00:00:00Z"
}
)";
  base::TestDir dir;
  ASSERT_TRUE(jsonfile::WriteAtomic(dir / "sharing.json", written));
  auto sh = openSharing(dir.path()).value();
  EXPECT_EQ(stateOf(*sh).Invites[0].To, "Sam <the & great>");
  EXPECT_THAT(stateOf(*sh).Invites[0].Devices, ElementsAre("nB"));
  ASSERT_TRUE(sh->withState([](sharingState&) { return true; }));
  EXPECT_EQ(readBack(sh->path()), written);

  // An emptied list is written as [], a list never held stays null.
  ASSERT_TRUE(sh->withState([](sharingState& st) {
    st.Invites.clear();
    return true;
  }));
  auto again = base::parseJSON(readBack(sh->path())).value();
  EXPECT_EQ(again["invites"], base::Json::array());
  EXPECT_TRUE(again["feedback"].is_null());
  sharingState st = stateOf(*sh);
  st.addFeedback({.ID = "f1", .At = at("2026-01-01T00:00:00Z"), .Note = "hi", .ScreenshotBytes = 12});
  EXPECT_EQ(
      st.toJSON()["feedback"][0].dump(),
      R"({"id":"f1","at":"2026-01-01T00:00:00Z","app":"","from":"","role":"","userId":"","device":"","note":"hi","screenshotBytes":12})");
}

TEST(SharingFile, ReadingIsLenientOnlyWhereTheFormAllows) {
  base::TestDir dir;
  // Member names in any case, unknown members, nulls and a null document all read.
  ASSERT_TRUE(jsonfile::WriteAtomic(dir / "sharing.json", R"({"GUESTS":[{"DeviceID":"d","app":"notes",
    "claimedAt":"2026-01-02T03:04:05Z","removedAt":null,"extra":{"x":1}}],"invites":[],"future":7})"));
  auto st = loadSharingState(dir / "sharing.json").value();
  ASSERT_EQ(st.Guests.size(), 1u);
  EXPECT_EQ(st.Guests[0].DeviceID, "d");
  EXPECT_TRUE(st.Guests[0].active());
  EXPECT_TRUE(st.hasInvites);
  EXPECT_FALSE(st.hasFeedback);

  ASSERT_TRUE(jsonfile::WriteAtomic(dir / "sharing.json", "null"));
  EXPECT_EQ(loadSharingState(dir / "sharing.json").value(), sharingState{});
  EXPECT_EQ(loadSharingState(dir / "missing.json").value(), sharingState{});
}

// Hostile or damaged texts in sharing.json: each refuses to open with the file's name and the
// reason, and the file stays as it was.
TEST(SharingFile, DamagedFilesAreRefused) {
  struct Case {
    std::string text, err;  // err follows "<path> is damaged ("
  } cases[] = {
      {"1e999999", "invalid JSON: number overflow parsing '1e999999'"},
      {R"({"guests":[{"deviceId":"d","lastOpened":1e400}]})", "invalid JSON: number overflow"},
      {R"({"guests":)" + std::string(1001, '['), "invalid JSON: nested more than 1000 levels deep"},
      {"{\"guests\":[{\"name\":\"\xe2\x28\xa1\"}]}", "invalid JSON: parse error"},
      {"[]", "json: cannot unmarshal array into value of type sharingState"},
      {R"({"invites":{}})", "json: cannot unmarshal object into field invites of type list"},
      {R"({"guests":"Ann"})", "json: cannot unmarshal string into field guests of type list"},
      {R"({"feedback":1})", "json: cannot unmarshal number 1 into field feedback of type list"},
      {R"({"guests":[5]})", "json: cannot unmarshal number 5 into field guests of type Guest"},
      {R"({"guests":[{"claimedAt":5}]})", "json: cannot unmarshal number 5 into field guests.claimedAt of type time"},
      {R"({"guests":[{"removedAt":"yesterday"}]})", "parsing time \"yesterday\""},
      {R"({"guests":[{"name":{}}]})", "json: cannot unmarshal object into field guests.name of type string"},
      {R"({"guests":[{"deviceGone":"yes"}]})",
       "json: cannot unmarshal string into field guests.deviceGone of type bool"},
      {R"({"invites":[{"devices":"nA"}]})", "json: cannot unmarshal string into field invites.devices of type list"},
      {R"({"invites":[{"expires":"2026-01-02"}]})", "parsing time \"2026-01-02\""},
      {R"({"feedback":[{"screenshotBytes":1.5}]})",
       "json: cannot unmarshal number 1.5 into field feedback.screenshotBytes"},
      {R"({"openedSince":true})", "json: cannot unmarshal bool into field openedSince of type time"},
      {R"({"invites":[{"state":"open"}]})", "json: unknown value \"open\" for field invites.state"},
      {R"({"invites":[{"state":"Sent"}]})", "json: unknown value \"Sent\" for field invites.state"},
      {R"({"invites":[{"state":""}]})", "json: unknown value \"\" for field invites.state"},
      {R"({"invites":[{"state":1}]})", "json: cannot unmarshal number 1 into field invites.state of type string"},
      {R"({"feedback":[{"role":"admin"}]})", "json: unknown value \"admin\" for field feedback.role"},
      {R"({"feedback":[{"role":"Owner"}]})", "json: unknown value \"Owner\" for field feedback.role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    base::TestDir dir;
    ASSERT_TRUE(jsonfile::WriteAtomic(dir / "sharing.json", c.text));
    base::Result<std::shared_ptr<sharing>> sh = nullptr;
    EXPECT_NO_THROW(sh = openSharing(dir.path()));
    ASSERT_FALSE(sh);
    EXPECT_TRUE(sh.error().message().starts_with(dir / "sharing.json" + " is damaged (" + c.err))
        << sh.error().message();
    EXPECT_TRUE(sh.error().message().ends_with("); fix or move it aside, then restart"));
    EXPECT_EQ(readBack(dir / "sharing.json"), c.text);
  }
}

TEST(SharingState, Queries) {
  sharingState st;
  st.addGuest(record("nA", "notes", "Ann", "2026-02-01T00:00:00Z"));
  st.addGuest(record("nA", "notes", "Ann"));  // p-Ann again, now active
  st.addGuest(record("nB", "blog", "Bo"));
  st.addGuest(record("nC", "notes", "Cy", "2026-02-01T00:00:00Z"));
  st.Guests[2].InviteID = "i2";
  st.addInvite(
      {.ID = "i3", .To = "Bo B.", .Person = "p-Bo", .App = "notes", .State = inviteState::sent, .KeyHash = "h3"});
  st.addInvite(
      {.ID = "i4", .To = "Dee", .Person = "p-Dee", .App = "notes", .State = inviteState::canceled, .KeyHash = "h4"});
  st.addInvite({.ID = "i5", .To = "Eve", .Person = "p-Eve", .App = "notes", .State = inviteState::sent});

  // The invite's name replaces the record's; removed records and closed invites are nobody.
  EXPECT_EQ(st.people(), (std::map<std::string, std::string>{{"p-Ann", "Ann"}, {"p-Bo", "Bo B."}, {"p-Eve", "Eve"}}));
  EXPECT_EQ(st.activeGuest("nA", "notes"), &st.Guests[1]);
  EXPECT_EQ(st.activeGuest("nC", "notes"), nullptr);
  EXPECT_EQ(st.personOfDevice("nB"), "p-Bo");
  EXPECT_EQ(st.personOfDevice("nC"), "");
  EXPECT_TRUE(st.removedFrom("nC", "notes"));
  EXPECT_FALSE(st.removedFrom("nA", "notes"));  // a later active record
  EXPECT_FALSE(st.removedFrom("nB", "notes"));  // never had one
  EXPECT_EQ(st.inviteByKey("h4"), &st.Invites[1]);
  EXPECT_EQ(st.inviteByKey(""), nullptr);  // an invite without a hash matches nothing
  EXPECT_THAT(st.claimants("i1"), ElementsAre("nA", "nC"));
  EXPECT_THAT(st.claimants("i2"), ElementsAre("nB"));
}

TEST(SharingState, InviteStateTextAndParsing) {
  const struct {
    inviteState state;
    std::string_view text;
  } known[] = {{inviteState::sent, "sent"},
               {inviteState::claimed, "claimed"},
               {inviteState::canceled, "canceled"},
               {inviteState::expired, "expired"}};
  for (const auto& k : known) {
    EXPECT_EQ(inviteStateText(k.state), k.text);
    EXPECT_EQ(parseInviteState(k.text), k.state) << k.text;
  }
  for (std::string_view unknown : {"", "Sent", "SENT", "cancelled", "open", "claimed "})
    EXPECT_EQ(parseInviteState(unknown), std::nullopt) << '"' << unknown << '"';
}

TEST(SharingState, InviteLifetimeRoundsToTheHour) {
  struct Case {
    const char* expires;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"2026-01-08T10:29:59Z", std::chrono::hours(7 * 24)},
      {"2026-01-08T10:30:00Z", std::chrono::hours(7 * 24 + 1)},
      {"2026-01-01T09:30:00Z", std::chrono::hours(-1)},  // halfway below zero: away from it
      {"2026-01-01T09:30:01Z", std::chrono::hours(0)},
  };
  for (const auto& c : cases) {
    Invite inv{.Created = at("2026-01-01T10:00:00Z"), .Expires = at(c.expires)};
    EXPECT_EQ(inv.lifetime(), c.want) << c.expires;
  }
}

TEST(SharingState, HashKeyIsLowercaseSHA256) {
  EXPECT_EQ(hashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashKey(std::string("a\0b", 3)).size(), 64u);
}

// The statuses come from the daemon's reply: whatever their shape, they are read, not thrown.
TEST(SharingAnchors, StatusesOfAnyShape) {
  std::vector<base::Json> statuses = {
      base::Json(5),
      base::Json::array({1, 2}),
      base::Json{{"deviceId", 7}, {"slug", "a"}},
      base::Json{{"deviceId", "n1"}, {"slug", 3}, {"shareable", "yes"}},
      base::Json{{"deviceId", "n2"}, {"slug", "b"}, {"tags", "tag:zantrobel-app-b"}},
  };
  auto plain = anchorNodes(statuses);
  EXPECT_EQ(plain.noun, "apps");
  ASSERT_EQ(plain.nodes.size(), 2u);
  EXPECT_EQ(plain.nodes[0]["deviceId"], "n1");

  statuses.push_back(
      base::Json{{"deviceId", "n3"}, {"slug", "c"}, {"shareable", true}, {"tags", {"tag:zantrobel-app-c", 4}}});
  auto shared = anchorNodes(statuses);
  EXPECT_EQ(shared.noun, "shareable apps");
  ASSERT_EQ(shared.nodes.size(), 1u);
  EXPECT_EQ(shared.nodes[0]["deviceId"], "n3");
}

}  // namespace
}  // namespace connector
