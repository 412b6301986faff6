/*
 * Checks versionFrom against a table of release texts and build records, then that version()
 * returns the same stored, non-empty string each call.
 */
#include "connector/core/version.hpp"

#include <gtest/gtest.h>

namespace connector {
namespace {

TEST(Version, ReleaseThenDevelopmentForms) {
  struct Case {
    std::string_view release;
    BuildInfo info;
    std::string want;
  } cases[] = {
      {"1.1.3", {true, "0123456789abcdef", true}, "1.1.3"},
      {"", {false, "", false}, "unknown"},
      {"", {true, "", false}, "devel"},
      {"", {true, "0123456789abcdef", false}, "devel-0123456789ab"},
      {"", {true, "0123456789abcdef", true}, "devel-0123456789ab-modified"},
  };
  // A release wins even over a modified build; a revision is cut to 12 characters, so
  // "0123456789abcdef" becomes "0123456789ab".
  for (const auto& c : cases) EXPECT_EQ(versionFrom(c.release, c.info), c.want);
  EXPECT_EQ(&version(), &version());  // computed once
  EXPECT_FALSE(version().empty());
}

}  // namespace
}  // namespace connector
