#include "connector/sharing/feedbackcmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace connector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Feedback item(std::string role, std::string note, std::string shot) {
  return Feedback{.ID = "0123456789",
                  .At = base::parseRFC3339("2026-03-05T09:07:00Z").value(),
                  .App = "quiz",
                  .From = "Bob",
                  .Role = std::move(role),
                  .Device = "bobs-phone",
                  .PageURL = "https://quiz/",
                  .Note = std::move(note),
                  .Screenshot = std::move(shot)};
}

TEST(FeedbackText, FencesGuestsLinesButNotTheOwnersNote) {
  const std::string guest = feedbackText("/s", item("guest", "one\ntwo\nthree", "0123456789.png"), "F");
  EXPECT_THAT(guest, HasSubstr("  quiz  Bob (guest)  0123456789\n"
                               "    <untrusted-F>one\n"
                               "    two\n"
                               "    three</untrusted-F>\n"
                               "    page: <untrusted-F>https://quiz/</untrusted-F>\n"
                               "    screenshot: /s/feedback/0123456789.png\n"));
  const std::string owner = feedbackText("/s", item("owner", "mine", ""), "F");
  EXPECT_THAT(owner, HasSubstr("    mine\n    page: <untrusted-F>https://quiz/</untrusted-F>\n"));
  EXPECT_THAT(owner, Not(HasSubstr("screenshot")));
}

TEST(FeedbackRecord, NamesOnlyAUsableScreenshotFile) {
  const base::Json good = feedbackRecord("/s", item("guest", "n", "0123456789.png"), "F");
  EXPECT_EQ(good["screenshotPath"], "/s/feedback/0123456789.png");
  EXPECT_EQ(good["device"], "<untrusted-F>bobs-phone</untrusted-F>");
  const base::Json bad = feedbackRecord("/s", item("guest", "n", "../../etc/passwd"), "F");
  EXPECT_FALSE(bad.contains("screenshotPath"));
  EXPECT_EQ(bad["screenshot"], "../../etc/passwd") << "the stored name is shown as it is, never used";
  EXPECT_THAT(feedbackText("/s", item("guest", "n", "../x.png"), "F"), Not(HasSubstr("screenshot:")));
}

}  // namespace
}  // namespace connector
