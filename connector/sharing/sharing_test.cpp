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

}  // namespace
}  // namespace connector
