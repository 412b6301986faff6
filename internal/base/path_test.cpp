/*
 * Checks the path helpers against fixed inputs and their expected results, covering cleaning,
 * joining, and splitting into folder and last element, with the empty, root-only and
 * trailing-separator cases.
 */
#include "internal/base/path.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Path, CleanResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"/a/./b/../c", "/a/c"},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"a/..", "."},
      {"//home//me/.local/", "/home/me/.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinDirAndBase) {
  EXPECT_EQ(joinPath({"", ".config", "zantrobel", "config.json"}), ".config/zantrobel/config.json");
  EXPECT_EQ(joinPath({"/tmp//x/", "zantrobel"}), "/tmp/x/zantrobel");
  // When every element is empty, joinPath skips the cleaning step, so the result is "" rather than
  // cleanPath's ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(dirName("/a/b/config.json"), "/a/b");
  EXPECT_EQ(dirName("config.json"), ".");
  EXPECT_EQ(dirName("/config.json"), "/");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName(".json"), ".json");
  EXPECT_EQ(baseName("/"), "/");
}

}  // namespace
}  // namespace base
