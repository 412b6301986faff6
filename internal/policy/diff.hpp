#pragma once
// The unified line diff shown before every policy write: Myers' greedy O(ND) difference of whole
// lines, printed with three lines of context. Memory stays O((n + m)·√D) however far apart the
// texts are: the search keeps the diagonals of a pass only at checkpoints (and, when they are
// few, for the passes since the last one), and the way back recomputes the passes between two
// checkpoints, only on the diagonals it can still reach.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace policy {

// One line of the edit script.
struct diffOp {
  char kind = ' ';        // ' ' in both texts, '-' only in the first, '+' only in the second
  std::string_view text;  // the line without its line break, viewing the caller's lines
  int64_t ai = 0;         // ' ' and '-': its index in the first text; '+': lines of it before
  int64_t bi = 0;         // ' ' and '+': its index in the second text; '-': lines of it before

  bool operator==(const diffOp&) const = default;
};

// "--- current policy\n+++ proposed policy\n" and the hunks; "" when the texts are equal.
std::string Diff(std::string_view a, std::string_view b);

// The lines of s, viewing it: one final line break dropped, split at every line feed; "" is one
// empty line and carriage returns stay in their lines.
std::vector<std::string_view> splitLines(std::string_view s);

// The edit script from a to b, in the order of both; in a run of changes the '-' lines come
// before the '+' lines, and of two equally short paths the one that deletes first wins.
std::vector<diffOp> diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// The passes of one search that the way back needs, kept at checkpoints every `stride` passes
// and, while they are few, for the passes since the last checkpoint; the others are recomputed
// on demand.
class passTrace {
 public:
  // The furthest x reached on diagonals lo, lo + 2, ... of one pass.
  struct band {
    int64_t lo = 0;
    std::vector<int64_t> x;
    int64_t at(int64_t k) const { return x[static_cast<size_t>((k - lo) / 2)]; }
  };

  // The passes after the last checkpoint are kept when they hold at most recentBudget values, so
  // a short search redoes none; otherwise they are recomputed like the others.
  static constexpr double defaultRecentBudget = 1 << 16;

  passTrace(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, int64_t stride,
            double recentBudget = defaultRecentBudget);

  // Runs the passes until one reaches the end of both texts; the edit distance.
  int64_t forward();
  // Pass p as the way back reads it when it stands on diagonal k after pass p + 1. Calls must
  // come in falling order of p, as backtrack makes them.
  const band& pass(int64_t p, int64_t k);

 private:
  // Pass d over its diagonals lo..hi from pass d - 1; true when it reaches the end.
  bool run(int64_t d, const band* prev, int64_t lo, int64_t hi, band& out) const;

  const std::vector<std::string_view>& a_;
  const std::vector<std::string_view>& b_;
  int64_t stride_;
  double recentBudget_;
  std::vector<band> checkpoints_;  // passes 0, stride, 2·stride, ...
  std::vector<band> recent_;       // the passes after the last checkpoint, when recentKept_
  bool recentKept_ = false;
  int64_t lastCheckpoint_ = 0;
  std::vector<band> window_;  // recomputed passes windowFirst_ .. windowFirst_ + size - 1
  int64_t windowFirst_ = 0;
};

// The way back from the end of both texts over the d passes of trace: the script in order.
std::vector<diffOp> backtrack(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                              passTrace& trace, int64_t d);

// diffLines with checkpoints every stride passes and the given budget for the recent passes,
// for tests of the checkpoints and of the recomputation.
std::vector<diffOp> diffLinesWithStride(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                        int64_t stride, double recentBudget = passTrace::defaultRecentBudget);

}  // namespace policy
