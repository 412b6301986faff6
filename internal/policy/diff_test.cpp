/*
 * Checks the checkpointed diff against a plain reference search that copies the whole diagonal
 * array before every pass and walks back over those copies. fullTraceDiff prints hunks from that
 * script with the same context rules. Fixed cases pin the printed format, and random and long
 * texts must give the same script and text from both, across several strides and with no budget
 * for recent passes.
 */
#include "internal/policy/diff.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace policy {
namespace {

using Lines = std::vector<std::string_view>;

// The plain search: a full copy of v before every pass, and the way back over those copies.
std::vector<diffOp> fullTraceLines(const Lines& a, const Lines& b) {
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size()), maxD = n + m;
  // Diagonal k is stored at k + maxD, so k from -maxD to maxD indexes from zero.
  std::vector<int64_t> v(static_cast<size_t>(2 * maxD + 2), 0);
  std::vector<std::vector<int64_t>> trace;
  int64_t found = -1;
  for (int64_t d = 0; d <= maxD && found < 0; ++d) {
    // The copy comes before pass d writes, so trace[d] holds the results of pass d - 1, which the
    // way back at d reads.
    trace.push_back(v);
    for (int64_t k = -d; k <= d; k += 2) {
      auto at = [&](int64_t kk) -> int64_t& { return v[static_cast<size_t>(kk + maxD)]; };
      // Extend from diagonal k + 1 (an insertion) when it reached further, else from k - 1 (a
      // deletion); on a tie the deletion wins.
      int64_t x = k == -d || (k != d && at(k - 1) < at(k + 1)) ? at(k + 1) : at(k - 1) + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  std::vector<diffOp> ops;
  int64_t x = n, y = m;
  for (int64_t d = found; d > 0; --d) {
    const auto& V = trace[static_cast<size_t>(d)];
    auto at = [&](int64_t kk) { return V[static_cast<size_t>(kk + maxD)]; };
    int64_t k = x - y;
    // The same choice as the search recovers which diagonal pass d came from.
    int64_t prevK = k == -d || (k != d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    int64_t prevX = at(prevK), prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      ops.push_back({' ', a[x - 1], x - 1, y - 1});
      --x, --y;
    }
    // An unchanged x means the step came down from k + 1, an insertion of b[y - 1], whose ai
    // counts the x lines of a before it.
    if (x == prevX) {
      ops.push_back({'+', b[y - 1], x, y - 1});
      --y;
    } else {
      ops.push_back({'-', a[x - 1], x - 1, y});
      --x;
    }
  }
  // What remains is the snake of pass 0 from the origin.
  while (x > 0 && y > 0) {
    ops.push_back({' ', a[x - 1], x - 1, y - 1});
    --x, --y;
  }
  std::reverse(ops.begin(), ops.end());
  return ops;
}

// The printing over the plain search.
std::string fullTraceDiff(std::string_view a, std::string_view b) {
  if (a == b) return "";
  Lines al = splitLines(a), bl = splitLines(b);
  auto ops = fullTraceLines(al, bl);
  std::string out = "--- current policy\n+++ proposed policy\n";
  size_t g = 0, n = ops.size();
  while (true) {
    while (g < n && ops[g].kind == ' ') ++g;
    if (g == n) return out;
    // A hunk opens with three lines of context before its first change, or at the start of the
    // script.
    size_t start = g < 3 ? 0 : g - 3, i = g;
    while (i < n) {
      if (ops[i].kind != ' ') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && ops[j].kind == ' ') ++j;
      // Six or fewer unchanged lines between two changes stay inside the hunk; a longer or final
      // stretch adds three lines of trailing context and closes it.
      if (j - i <= 6 && j < n) {
        i = j;
      } else {
        i += std::min<size_t>(j - i, 3);
        break;
      }
    }
    int64_t oldN = 0, newN = 0;
    for (size_t k = start; k < i; ++k) oldN += ops[k].kind != '+', newN += ops[k].kind != '-';
    out += fmt::format("@@ -{},{} +{},{} @@\n", ops[start].ai + 1, oldN, ops[start].bi + 1, newN);
    for (size_t k = start; k < i; ++k) out += ops[k].kind + std::string(ops[k].text) + "\n";
    g = i;
  }
}

// Lines from..to, each after prefix and ending in a line break; numbered(1, 3, " ") gives " 1\n
// 2\n 3\n".
std::string numbered(int from, int to, std::string_view prefix = "") {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("{}{}\n", prefix, i);
  return s;
}

TEST(Diff, EdgeCases) {
  const std::string head = "--- current policy\n+++ proposed policy\n";
  struct Case {
    std::string name, a, b, want;
  };
  // A text differing only in its final line break gives the header and no hunk, since splitLines
  // drops that break; "" is one empty line, so going from empty shows it as "-".
  const std::vector<Case> cases = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"equal empty", "", "", ""},
      {"final line break only", "a\nb", "a\nb\n", head},
      {"first line", "x\nb\nc\nd\ne\n", "y\nb\nc\nd\ne\n", head + "@@ -1,4 +1,4 @@\n-x\n+y\n b\n c\n d\n"},
      {"in place", "a\nb\nc\n", "a\nB\nc\n", head + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"block", "a\nb\nc\nd\n", "a\nX\nY\nd\n", head + "@@ -1,4 +1,4 @@\n a\n-b\n-c\n+X\n+Y\n d\n"},
      {"six between", "c\n" + numbered(1, 6) + "c\n", "C\n" + numbered(1, 6) + "C\n",
       head + "@@ -1,8 +1,8 @@\n-c\n+C\n" + numbered(1, 6, " ") + "-c\n+C\n"},
      {"seven between", "c\n" + numbered(1, 7) + "c\n", "C\n" + numbered(1, 7) + "C\n",
       head + "@@ -1,4 +1,4 @@\n-c\n+C\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-c\n+C\n"},
      {"gains at the end", numbered(1, 10), numbered(1, 12), head + "@@ -8,3 +8,5 @@\n 8\n 9\n 10\n+11\n+12\n"},
      {"loses at the start", numbered(1, 10), numbered(3, 10), head + "@@ -1,5 +1,3 @@\n-1\n-2\n 3\n 4\n 5\n"},
      {"from empty", "", "a\nb\n", head + "@@ -1,1 +1,2 @@\n-\n+a\n+b\n"},
      {"carriage returns stay", "a\r\nb\r\n", "a\nb\r\n", head + "@@ -1,2 +1,2 @@\n-a\r\n+a\n b\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Diff(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(fullTraceDiff(c.a, c.b), c.want) << c.name;
  }
}

TEST(Diff, SplitLines) {
  EXPECT_EQ(splitLines(""), (Lines{""}));
  EXPECT_EQ(splitLines("\n"), (Lines{""}));
  EXPECT_EQ(splitLines("a"), (Lines{"a"}));
  EXPECT_EQ(splitLines("a\n"), (Lines{"a"}));
  EXPECT_EQ(splitLines("a\n\n"), (Lines{"a", ""}));
  EXPECT_EQ(splitLines("a\r\nb"), (Lines{"a\r", "b"}));
}

TEST(Diff, ScriptOrderAndIndices) {
  Lines a = {"a", "b", "c"}, b = {"b", "x", "c", "d"};
  // A '-' op's bi and a '+' op's ai count the lines of the other text before it: "x" follows "a"
  // and "b" of the first text, so its ai is 2.
  std::vector<diffOp> want = {{'-', "a", 0, 0}, {' ', "b", 1, 0}, {'+', "x", 2, 1}, {' ', "c", 2, 2}, {'+', "d", 3, 3}};
  EXPECT_EQ(diffLines(a, b), want);
  EXPECT_TRUE(diffLines({}, {}).empty());
  // Of two equally short scripts the deletion comes first.
  EXPECT_EQ(diffLines({"a"}, {"b"}), (std::vector<diffOp>{{'-', "a", 0, 0}, {'+', "b", 1, 0}}));
}

// Texts of a few distinct lines, so that common lines, repeats and ties all occur.
std::string randomText(std::mt19937& rng, int maxLines) {
  // Seven short lines, one of them empty, so equal lines repeat and ties occur often.
  static const char* pool[] = {"a", "b", "c", "{", "}", "", "\t\"x\": 1,"};
  std::uniform_int_distribution<int> len(0, maxLines), pick(0, 6), end(0, 3);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += '\n';
    s += pool[pick(rng)];
  }
  // Three in four texts end with a line break.
  if (end(rng) != 0) s += '\n';
  return s;
}

TEST(Diff, BoundedSearchMatchesFullTrace) {
  // A fixed seed keeps failures reproducible.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 1000; ++i) {
    std::string a = randomText(rng, 14), b = randomText(rng, 14);
    ASSERT_EQ(Diff(a, b), fullTraceDiff(a, b)) << a << "\n----\n" << b;
    Lines al = splitLines(a), bl = splitLines(b);
    auto want = fullTraceLines(al, bl);
    // Every stride puts the checkpoints somewhere else along the way back.
    for (int64_t stride : {1, 2, 3, 5, 100}) {
      ASSERT_EQ(diffLinesWithStride(al, bl, stride), want) << "stride " << stride << "\n" << a << "\n----\n" << b;
      // Nothing kept after the last checkpoint: that stretch is recomputed too.
      ASSERT_EQ(diffLinesWithStride(al, bl, stride, 0), want) << "stride " << stride << "\n" << a << "\n----\n" << b;
    }
  }
}

TEST(Diff, BoundedSearchMatchesFullTraceOnLongTexts) {
  std::mt19937 rng(7);
  // No common line (the longest search), and a text with scattered edits.
  std::string a = numbered(1, 300, "a"), b = numbered(1, 300, "b");
  // With no line in common the search runs all 600 passes.
  EXPECT_EQ(Diff(a, b), fullTraceDiff(a, b));
  std::string edited;
  std::uniform_int_distribution<int> roll(0, 9);
  // A roll of 0 deletes line i, 1 replaces it, 2 keeps it and inserts a line after it, and any
  // other value keeps it.
  for (int i = 1; i <= 400; ++i) {
    int r = roll(rng);
    if (r == 0) continue;  // deleted
    if (r == 1)
      edited += fmt::format("new {}\n", i);  // replaced
    else
      edited += fmt::format("{}\n", i);
    if (r == 2) edited += "inserted\n";
  }
  std::string original = numbered(1, 400);
  EXPECT_EQ(Diff(original, edited), fullTraceDiff(original, edited));
  Lines ol = splitLines(original), el = splitLines(edited);
  auto want = fullTraceLines(ol, el);
  for (int64_t stride : {1, 4, 9, 28}) {
    EXPECT_EQ(diffLinesWithStride(ol, el, stride), want) << "stride " << stride;
    EXPECT_EQ(diffLinesWithStride(ol, el, stride, 0), want) << "stride " << stride;
  }
  Lines al = splitLines(a), bl = splitLines(b);
  // Budget 0 makes the way back recompute every pass that is not one of the checkpoints every 25
  // passes.
  EXPECT_EQ(diffLinesWithStride(al, bl, 25, 0), fullTraceLines(al, bl));
}

}  // namespace
}  // namespace policy
