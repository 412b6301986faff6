#include "connector/sharing/sharing.hpp"

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

base::Json record(const char* device, const char* app, const char* name, const char* removedAt = nullptr) {
  base::Json g = base::Json::object();
  g["deviceId"] = device;
  g["person"] = std::string("p-") + name;
  g["name"] = name;
  g["app"] = app;
  g["deviceName"] = std::string(name) + "-phone";
  g["inviteId"] = "i1";
  g["claimedAt"] = "2026-01-02T03:04:05Z";
  if (removedAt) g["removedAt"] = removedAt;
  return g;
}

class GuestRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openSharing(dir_.path());
    ASSERT_TRUE(opened);
    sh_ = *opened;
    sh_->state["guests"] = base::Json::array({
        record("nA", "notes", "Ann", "2026-02-01T00:00:00Z"),
        record("nA", "notes", "Ann2"),
        record("nB", "notes", "Bo", "2026-02-01T00:00:00Z"),
        record("nC", "blog", "Cy"),
    });
  }
  base::Json& guest(size_t i) { return sh_->state["guests"][i]; }

  base::TestDir dir_;
  std::shared_ptr<sharing> sh_;
};

TEST_F(GuestRecords, GuestForFindsTheActiveRecordOfThatDeviceAndApp) {
  auto g = guestFor(*sh_, "nA", "notes");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "Ann2");
  EXPECT_EQ(g->Person, "p-Ann2");
  EXPECT_EQ(g->DeviceName, "Ann2-phone");
  EXPECT_TRUE(g->active());

  EXPECT_FALSE(guestFor(*sh_, "nB", "notes"));  // only a removed record
  EXPECT_FALSE(guestFor(*sh_, "nC", "notes"));  // another app's guest
  EXPECT_FALSE(guestFor(*sh_, "nC", "Blog"));   // compared exactly
  EXPECT_FALSE(guestFor(*sh_, "nc", "blog"));
  EXPECT_TRUE(guestFor(*sh_, "nC", "blog"));

  // The copy is the caller's: later changes to the state don't reach it.
  guest(1)["name"] = "Changed";
  EXPECT_EQ(g->Name, "Ann2");
}

TEST(Guest, ReadFromItsStoredForm) {
  Guest g = Guest::fromJSON(record("nA", "notes", "Ann", "2026-02-01T00:00:00Z"));
  ASSERT_TRUE(g.RemovedAt);
  EXPECT_EQ(*g.RemovedAt, base::parseRFC3339("2026-02-01T00:00:00Z").value());
  // A removal time that can't be read still removes.
  EXPECT_FALSE(Guest::fromJSON(record("nA", "notes", "Ann", "yesterday")).active());
  base::Json nulled = record("nA", "notes", "Ann");
  nulled["removedAt"] = nullptr;
  EXPECT_TRUE(Guest::fromJSON(nulled).active());
  // Members of the wrong type read as empty.
  base::Json odd = record("nA", "notes", "Ann");
  odd["name"] = 7;
  EXPECT_EQ(Guest::fromJSON(odd).Name, "");
}

TEST_F(GuestRecords, NoteOpenedKeepsTheLatestDayAndSaveOpenedWritesIt) {
  const base::Time day1 = base::parseRFC3339("2026-03-10T12:00:00Z").value();
  const base::Time day3 = day1.add(std::chrono::hours(48));
  const std::string d1 = base::formatDay(day1.local());
  const std::string d3 = base::formatDay(day3.local());

  // Nothing noted, nothing written.
  ASSERT_TRUE(saveOpened(*sh_));
  EXPECT_FALSE(jsonfile::ReadFile(sh_->path));

  noteOpened(*sh_, "nB", "notes", day1);  // only removed records
  noteOpened(*sh_, "nA", "blog", day1);   // no record for that app
  EXPECT_FALSE(sh_->opened);

  noteOpened(*sh_, "nA", "notes", day1);
  EXPECT_TRUE(sh_->opened);
  EXPECT_EQ(guest(1)["lastOpened"], d1);
  EXPECT_FALSE(guest(0).contains("lastOpened"));  // the removed record stays as it was
  // "lastOpened" is the record's last member.
  EXPECT_EQ(std::prev(guest(1).end()).key(), "lastOpened");

  ASSERT_TRUE(saveOpened(*sh_));
  EXPECT_FALSE(sh_->opened);
  auto saved = base::parseJSON(jsonfile::ReadFile(sh_->path).value()).value();
  EXPECT_EQ(saved["guests"][1]["lastOpened"], d1);

  // The same day again, or a clock set back, notes nothing.
  noteOpened(*sh_, "nA", "notes", day1);
  noteOpened(*sh_, "nA", "notes", day1.add(-std::chrono::hours(48)));
  EXPECT_FALSE(sh_->opened);
  noteOpened(*sh_, "nA", "notes", day3);
  EXPECT_TRUE(sh_->opened);
  EXPECT_EQ(guest(1)["lastOpened"], d3);
}

TEST_F(GuestRecords, AFailedSaveIsTriedAgainNextTime) {
  const std::string good = sh_->path;
  // A plain file where the folder should be: nothing can be written below it.
  ASSERT_TRUE(jsonfile::SaveEncoded(dir_ / "plain", "{}"));
  sh_->path = dir_ / "plain/sharing.json";
  noteOpened(*sh_, "nA", "notes", base::Time::now());
  EXPECT_FALSE(saveOpened(*sh_));
  EXPECT_TRUE(sh_->opened);
  sh_->path = good;
  ASSERT_TRUE(saveOpened(*sh_));
  EXPECT_FALSE(sh_->opened);
  EXPECT_TRUE(jsonfile::ReadFile(good));
}

// Hostile texts in sharing.json: each refuses to open with the file's name and the reason.
TEST(SharingFile, HostileFilesAreRefused) {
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
  }
}

// A record's members of the wrong type read as missing, and a guest list of anything but
// records is passed over.
TEST(SharingFile, RecordsOfTheWrongShapeReadAsEmpty) {
  base::TestDir dir;
  ASSERT_TRUE(jsonfile::WriteAtomic(dir / "sharing.json", R"({"guests":[5,"x",null,[],
    {"deviceId":1,"app":"notes"},
    {"deviceId":"d","app":"notes","person":[],"name":{},"deviceName":true,"lastOpened":7,"removedAt":false},
    {"deviceId":"d","app":"blog","name":"Bo","lastOpened":["2026-01-01"]}]})"));
  auto sh = openSharing(dir.path());
  ASSERT_TRUE(sh) << sh.error().message();
  Guest removed = Guest::fromJSON((*sh)->state["guests"][5]);
  EXPECT_EQ(removed.DeviceID, "d");
  EXPECT_EQ(removed.Person, "");
  EXPECT_EQ(removed.Name, "");
  EXPECT_FALSE(removed.active());  // a removedAt that isn't null counts as removed
  EXPECT_FALSE(guestFor(**sh, "d", "notes"));
  auto bo = guestFor(**sh, "d", "blog");
  ASSERT_TRUE(bo);
  EXPECT_EQ(bo->Name, "Bo");
  EXPECT_EQ(bo->LastOpened, "");
  noteOpened(**sh, "d", "blog", base::Time::now());
  EXPECT_TRUE((*sh)->opened);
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

  statuses.push_back(base::Json{{"deviceId", "n3"}, {"slug", "c"}, {"shareable", true}, {"tags", {"tag:zantrobel-app-c", 4}}});
  auto shared = anchorNodes(statuses);
  EXPECT_EQ(shared.noun, "shareable apps");
  ASSERT_EQ(shared.nodes.size(), 1u);
  EXPECT_EQ(shared.nodes[0]["deviceId"], "n3");
}

}  // namespace
}  // namespace connector
