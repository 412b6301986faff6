/*
 * Checks base::alignColumns by exact output string: first a table of cases padded with spaces,
 * then single checks of a minimum width, of padding with tabs, and of tabs of zero width.
 */
#include "internal/base/tabwriter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AlignCase {
  const char* name;
  std::string in;
  std::string want;
};

// Outputs of Go's text/tabwriter with minwidth 0, tabwidth 0, padding 2, ' ' and no flags: the
// table settings of the status report.
TEST(AlignColumns, MatchesGoTabwriterWithSpaces) {
  // tabWidth is 0 here, which space padding never reads. In "a\tb\nccc\ndddd\te\n" the line "ccc"
  // has no column, so "a" forms a block of its own, 1 + 2 = 3 wide, and "dddd" forms another, 4 +
  // 2 = 6 wide.
  const base::tabwriterOptions table{.minWidth = 0, .tabWidth = 0, .padding = 2, .padChar = ' '};
  const std::vector<AlignCase> cases = {
      {"header after an empty line", "\nAPP\tSLUG\tPORT\nNotes\tnotes\t3000\n",
       "\nAPP    SLUG   PORT\nNotes  notes  3000\n"},
      {"a line without a tab ends the block", "a\tb\nccc\ndddd\te\n", "a  b\nccc\ndddd  e\n"},
      {"a shorter line ends only the columns it lacks", "a\tb\tc\naa\tb\nx\ty\tz\n", "a   b  c\naa  b\nx   y  z\n"},
      {"a trailing tab makes an empty last cell", "a\t\nbb\t\n", "a   \nbb  \n"},
      {"no final line break", "a\tb\ncc\tdd", "a   b\ncc  dd"},
      {"a final tab without a line break ends no cell", "a\tb\ncc\t", "a  b\ncc"},
      {"code points, not bytes", "\xc3\xa9\tx\nab\ty\n", "\xc3\xa9   x\nab  y\n"},
      {"each invalid byte counts as one", "\xff\xfe\tx\nabc\ty\n", "\xff\xfe   x\nabc  y\n"},
      {"the last cell is never padded", "a\tlong text\nbbbb\tx\n", "a     long text\nbbbb  x\n"},
      {"empty cells", "\t\tx\na\t\ty\n", "     x\na    y\n"},
      {"nothing", "", ""},
      {"only a line break", "\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::alignColumns(c.in, table), c.want) << c.name;
}

// With tab stops of 8 and no padding, the fourth column's widest cell is 9 wide and rounds up to
// 16. So "d" gets (16 - 1 + 7) / 8 = 2 tabs and "123456789" gets (16 - 9 + 7) / 8 = 1.
TEST(AlignColumns, MinimumWidthAndTabPadding) {
  // The cell "a" needs only 1 + 1 = 2, so the minimum of 6 sets the column and five spaces follow
  // it.
  EXPECT_EQ(base::alignColumns("a\tb\n", {.minWidth = 6, .tabWidth = 0, .padding = 1, .padChar = ' '}), "a     b\n");
  // Go's ExampleWriter_Init: tab stops of 8, no padding.
  EXPECT_EQ(base::alignColumns("a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n\n",
                               {.minWidth = 0, .tabWidth = 8, .padding = 0, .padChar = '\t'}),
            "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n\n");
  // Tabs of no width can't pad at all.
  EXPECT_EQ(base::alignColumns("ab\tc\n", {.minWidth = 0, .tabWidth = 0, .padding = 2, .padChar = '\t'}), "abc\n");
}

}  // namespace
