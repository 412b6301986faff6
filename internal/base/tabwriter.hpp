#pragma once
// Column-aligned text as Go's text/tabwriter lays it out (without its flags), so that tables
// come out exactly as the Go tools print them.
//
// A tab ends a cell; a line break ends a line. The text after a line's last tab belongs to no
// column and is never padded. A column is aligned over a block of consecutive lines that all
// have a cell in it: a line with fewer cells ends the block, so the columns on either side of
// such a line are laid out independently. A cell is as wide as its code points (each byte of
// invalid UTF-8 counting as one); a column as its widest cell plus the padding, and at least
// the minimum width.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct tabwriterOptions {
  std::size_t minWidth = 0;  // the narrowest a column may be, padding included
  std::size_t tabWidth = 8;  // the width of a tab, when padding with tabs
  std::size_t padding = 1;   // added to the widest cell of a column
  // ' ' pads with spaces; '\t' pads with tabs, as many as reach the next multiple of tabWidth
  // (none at all when tabWidth is 0).
  char padChar = ' ';
};

// The text laid out in columns. A last line without a line break stays without one.
std::string alignColumns(std::string_view text, const tabwriterOptions& opts);

}  // namespace base
