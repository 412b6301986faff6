/*
 * Checks how one feedback item becomes terminal text and a JSON record. A guest's words are
 * wrapped in markers carrying the given tag; the owner's note is not. Hidden formatting is dropped
 * from the text but kept in the record. A screenshot path appears only when the stored name is a
 * plain regular file inside the feedback folder. Each test builds items from one template and
 * reads the state directory the fixture prepares.
 */
#include "connector/sharing/feedbackcmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every item shares the ID, time, app, sender, device and page; only the role, note and screenshot
// name vary. The ID 0123456789 matches the screenshot the fixture stores.
Feedback item(Role role, std::string note, std::string shot) {
  return Feedback{.ID = "0123456789",
                  .At = base::parseRFC3339("2026-03-05T09:07:00Z").value(),
                  .App = "quiz",
                  .From = "Bob",
                  .Role = role,
                  .Device = "bobs-phone",
                  .PageURL = "https://quiz/",
                  .Note = std::move(note),
                  .Screenshot = std::move(shot)};
}

// A state directory whose feedback folder holds the stored screenshot 0123456789.png.
class StoredShot : public ::testing::Test {
 protected:
  // The folder is made before the write, since the screenshot goes inside it. The content is a
  // short byte string; the checks below look only at where the file is and what kind of entry it
  // is.
  void SetUp() override {
    ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ / "feedback"));
    ASSERT_TRUE(jsonfile::WriteAtomic(dir_ / "feedback/0123456789.png", "\x89PNG"));
  }
  // The absolute path that the text and the record are expected to print for a usable screenshot.
  std::string shot() const { return dir_ / "feedback/0123456789.png"; }
  base::TestDir dir_;
};

TEST_F(StoredShot, FeedbackTextFencesGuestsLinesButNotTheOwnersNote) {
  // With the tag F, the opening marker comes before the first note line and the closing one after
  // the last. Every line, the first included, keeps the four-space indent.
  const std::string guest = feedbackText(dir_.path(), item(Role::guest, "one\ntwo\nthree", "0123456789.png"), "F");
  EXPECT_THAT(guest, HasSubstr("  quiz  Bob (guest)  0123456789\n"
                               "    <untrusted-F>one\n"
                               "    two\n"
                               "    three</untrusted-F>\n"
                               "    page: <untrusted-F>https://quiz/</untrusted-F>\n"
                               "    screenshot: " +
                               shot() + "\n"));
  // An empty screenshot name yields no screenshot line at all. The page stays fenced even for the
  // owner, whose note is printed bare.
  const std::string owner = feedbackText(dir_.path(), item(Role::owner, "mine", ""), "F");
  EXPECT_THAT(owner, HasSubstr("    mine\n    page: <untrusted-F>https://quiz/</untrusted-F>\n"));
  EXPECT_THAT(owner, Not(HasSubstr("screenshot")));
}

// What the sender chose reaches the terminal without what could steer it or reorder a line; the
// JSON keeps the stored value, which its writer escapes.
TEST_F(StoredShot, FeedbackTextShowsNoHiddenFormatting) {
  // The escaped sequences sit inside the note, the sender and the page. The expectations show them
  // removed from every displayed field, which joins the pieces around them: Bob and enohp become
  // Bobenohp.
  Feedback f = item(Role::guest,
                    "gnp.\xe2\x80\xae"
                    "exe\n\xe2\x81\xa7line\xe2\x80\x8b",
                    "");
  f.From = "Bob\xe2\x80\xae"
           "enohp";
  f.PageURL = "https://quiz/\xe2\x80\x8f"
              "a";
  const std::string text = feedbackText(dir_.path(), f, "F");
  EXPECT_THAT(text, HasSubstr("  quiz  Bobenohp (guest)  0123456789\n"
                              "    <untrusted-F>gnp.exe\n"
                              "    line</untrusted-F>\n"
                              "    page: <untrusted-F>https://quiz/a</untrusted-F>\n"));
  // The record's note keeps the same bytes, only wrapped in the fence.
  EXPECT_EQ(feedbackRecord(dir_.path(), f, "F")["note"], "<untrusted-F>gnp.\xe2\x80\xae"
                                                         "exe\n\xe2\x81\xa7line\xe2\x80\x8b</untrusted-F>");
}

TEST_F(StoredShot, FeedbackRecordNamesOnlyAUsableScreenshotFile) {
  const base::Json good = feedbackRecord(dir_.path(), item(Role::guest, "n", "0123456789.png"), "F");
  EXPECT_EQ(good["screenshotPath"], shot());
  EXPECT_EQ(good["device"], "<untrusted-F>bobs-phone</untrusted-F>");
  // A name with path parts gets no screenshotPath, but the record still shows it under screenshot.
  // The text drops the screenshot line entirely.
  const base::Json bad = feedbackRecord(dir_.path(), item(Role::guest, "n", "../../etc/passwd"), "F");
  EXPECT_FALSE(bad.contains("screenshotPath"));
  EXPECT_EQ(bad["screenshot"], "../../etc/passwd") << "the stored name is shown as it is, never used";
  EXPECT_THAT(feedbackText(dir_.path(), item(Role::guest, "n", "../x.png"), "F"), Not(HasSubstr("screenshot:")));

  // A plain name that names something other than a stored file: a link to a secret beside the
  // folder, a FIFO that would hold whoever opens it, a folder, a file that is gone.
  ASSERT_TRUE(jsonfile::WriteAtomic(dir_ / "credentials.json", "{\"token\":\"secret\"}"));
  // Each of these is a plain name inside the folder, so only what the entry is, not its name, can
  // keep it out of the output; gone.png is never created.
  ASSERT_EQ(::symlink((dir_ / "credentials.json").c_str(), (dir_ / "feedback/link.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "feedback/fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "feedback/dir.png").c_str(), 0700), 0);
  // Both outputs are checked for each name, and the name is streamed into any failure message.
  for (const char* name : {"link.png", "fifo.png", "dir.png", "gone.png"}) {
    EXPECT_FALSE(feedbackRecord(dir_.path(), item(Role::guest, "n", name), "F").contains("screenshotPath")) << name;
    EXPECT_THAT(feedbackText(dir_.path(), item(Role::guest, "n", name), "F"), Not(HasSubstr("screenshot:"))) << name;
  }
}

}  // namespace
}  // namespace connector
