#include "internal/base/tabwriter.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace base {

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0 when its first byte begins
// none (Go's utf8.DecodeRune reading RuneError of width 1).
std::size_t runeLength(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

// Go's utf8.RuneCountInString: each byte that begins no valid sequence counts as one.
std::size_t runeCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::size_t>(runeLength(s), 1));
    ++count;
  }
  return count;
}

struct cell {
  std::string_view text;
  std::size_t width = 0;
};
using line = std::vector<cell>;

class layout {
 public:
  layout(std::vector<line> lines, const tabwriterOptions& opts) : lines_(std::move(lines)), opts_(opts) {}

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // How many cells of the line lie in a column: all but the last.
  static std::ptrdiff_t columns(const line& l) { return static_cast<std::ptrdiff_t>(l.size()) - 1; }

  // Lays out lines [line0, line1) given the widths of the columns to the left of `column`.
  void format(std::size_t line0, std::size_t line1) {
    const auto column = static_cast<std::ptrdiff_t>(widths_.size());
    for (std::size_t i = line0; i < line1; ++i) {
      if (column >= columns(lines_[i])) continue;
      // A block of this column begins here: the lines before it are done.
      writeLines(line0, i);
      line0 = i;
      std::size_t width = opts_.minWidth;
      for (; i < line1 && column < columns(lines_[i]); ++i)
        width = std::max(width, lines_[i][static_cast<std::size_t>(column)].width + opts_.padding);
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      // Line i ended the block: it has no cell in this column, so the loop's step may pass it.
      line0 = i;
    }
    writeLines(line0, line1);
  }

  void pad(std::size_t textWidth, std::size_t cellWidth) {
    if (opts_.padChar == '\t') {
      if (opts_.tabWidth == 0) return;  // tabs without a width can't pad
      const std::size_t w = (cellWidth + opts_.tabWidth - 1) / opts_.tabWidth * opts_.tabWidth;
      out_.append((w - textWidth + opts_.tabWidth - 1) / opts_.tabWidth, '\t');
      return;
    }
    out_.append(cellWidth - textWidth, opts_.padChar);
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const line& l = lines_[i];
      for (std::size_t j = 0; j < l.size(); ++j) {
        out_ += l[j].text;
        if (j < widths_.size()) pad(l[j].width, widths_[j]);
      }
      // The last line has no line break of its own.
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  std::vector<line> lines_;
  const tabwriterOptions opts_;
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(std::string_view text, const tabwriterOptions& opts) {
  std::vector<line> lines(1);
  std::size_t start = 0;
  auto endCell = [&](std::size_t end) {
    const std::string_view t = text.substr(start, end - start);
    lines.back().push_back(cell{t, runeCount(t)});
    start = end + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t') {
      endCell(i);
    } else if (text[i] == '\n') {
      endCell(i);
      lines.emplace_back();
    }
  }
  // Text after the last break is a cell only when there is some: a final tab ends no cell of
  // its own.
  if (start < text.size()) endCell(text.size());
  return layout(std::move(lines), opts).run();
}

}  // namespace base
