#include "internal/policy/diff.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace policy {
namespace {

// A stretch of the script: len lines of one kind, the first of them at ai and bi.
struct diffRun {
  char kind;
  int64_t ai, bi, len;
};

std::vector<diffRun> backtrackRuns(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                   passTrace& trace, int64_t d) {
  int64_t x = static_cast<int64_t>(a.size()), y = static_cast<int64_t>(b.size());
  std::vector<diffRun> runs;  // from the end backwards, neighbours of one kind merged
  auto add = [&](char kind, int64_t ai, int64_t bi, int64_t len) {
    if (len == 0) return;
    if (!runs.empty() && runs.back().kind == kind) {
      runs.back().ai = ai;
      runs.back().bi = bi;
      runs.back().len += len;
    } else {
      runs.push_back({kind, ai, bi, len});
    }
  };
  for (; d > 0; --d) {
    const int64_t k = x - y;
    const passTrace::band& v = trace.pass(d - 1, k);
    const int64_t prevK = k == -d || (k != d && v.at(k - 1) < v.at(k + 1)) ? k + 1 : k - 1;
    const int64_t prevX = v.at(prevK), prevY = prevX - prevK;
    const int64_t common = std::min(x - prevX, y - prevY);
    if (common > 0) {
      x -= common, y -= common;
      add(' ', x, y, common);
    }
    if (x == prevX) {
      add('+', x, --y, 1);
    } else {
      add('-', --x, y, 1);
    }
  }
  const int64_t common = std::min(x, y);
  add(' ', x - common, y - common, common);
  std::reverse(runs.begin(), runs.end());
  return runs;
}

diffOp opOf(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, const diffRun& r,
            int64_t i) {
  switch (r.kind) {
    case ' ':
      return {' ', a[static_cast<size_t>(r.ai + i)], r.ai + i, r.bi + i};
    case '-':
      return {'-', a[static_cast<size_t>(r.ai + i)], r.ai + i, r.bi};
    default:
      return {'+', b[static_cast<size_t>(r.bi + i)], r.ai, r.bi + i};
  }
}

int64_t strideFor(size_t lines) {
  // Every √(n + m) passes: at least √D, so the checkpoints hold O(D·√D) values, and the passes
  // kept since the last one or redone between two hold O((n + m)·√D).
  // ⌈√lines⌉ in integers: one more than the largest r with r² < lines.
  if (lines == 0) return 0;
  uint64_t r = 0;
  for (uint64_t step = uint64_t{1} << 31; step != 0; step >>= 1)
    if ((r + step) * (r + step) < lines) r += step;
  return static_cast<int64_t>(r + 1);
}

}  // namespace

// A pass d reads only the diagonals -(d - 1)..d - 1 of pass d - 1 and writes -d..d, so one band
// per pass holds all the search ever looks at; the way back at pass d reads the same band.

passTrace::passTrace(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, int64_t stride,
                     double recentBudget)
    : a_(a), b_(b), stride_(std::max<int64_t>(1, stride)), recentBudget_(recentBudget) {}

bool passTrace::run(int64_t d, const band* prev, int64_t lo, int64_t hi, band& out) const {
  const int64_t n = static_cast<int64_t>(a_.size()), m = static_cast<int64_t>(b_.size());
  const std::string_view *a = a_.data(), *b = b_.data();
  const size_t count = static_cast<size_t>((hi - lo) / 2 + 1);
  out.lo = lo;
  out.x.resize(count);
  int64_t* x = out.x.data();
  const int64_t* pv = prev ? prev->x.data() : nullptr;
  // pv[up] is diagonal k + 1 of the pass before, pv[up - 1] diagonal k - 1.
  int64_t up = prev ? (lo + 1 - prev->lo) / 2 : 0;
  int64_t k = lo;
  for (size_t j = 0; j < count; ++j, ++up, k += 2) {
    int64_t xk = 0;
    if (d > 0) xk = k == -d || (k != d && pv[up - 1] < pv[up]) ? pv[up] : pv[up - 1] + 1;
    int64_t yk = xk - k;
    while (xk < n && yk < m && a[xk] == b[yk]) ++xk, ++yk;
    x[j] = xk;
    if (xk >= n && yk >= m) {
      out.x.resize(j + 1);
      return true;
    }
  }
  return false;
}

int64_t passTrace::forward() {
  // One array over all diagonals, as a pass writes only diagonals of its own parity and reads
  // only the other's; the passes that are kept are copied out of it.
  const int64_t n = static_cast<int64_t>(a_.size()), m = static_cast<int64_t>(b_.size()), maxD = n + m;
  const std::string_view *a = a_.data(), *b = b_.data();
  std::vector<int64_t> store(static_cast<size_t>(2 * maxD + 2), 0);
  int64_t* v = store.data() + maxD;
  auto keep = [&](std::vector<band>& to, int64_t d) {
    band& kept = to.emplace_back();
    kept.lo = -d;
    kept.x.reserve(static_cast<size_t>(d + 1));
    for (int64_t k = -d; k <= d; k += 2) kept.x.push_back(v[k]);
  };
  for (int64_t d = 0; d <= maxD; ++d) {
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = k == -d || (k != d && v[k - 1] < v[k + 1]) ? v[k + 1] : v[k - 1] + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[k] = x;
      if (x >= n && y >= m) return d;
    }
    if (d % stride_ == 0) {
      keep(checkpoints_, d);
      recent_.clear();
      lastCheckpoint_ = d;
      // The passes up to the next checkpoint hold fewer than stride · (d + stride) values.
      recentKept_ = static_cast<double>(stride_) * static_cast<double>(d + stride_) <= recentBudget_;
    } else if (recentKept_) {
      keep(recent_, d);
    }
  }
  return maxD;  // not reached: pass n + m always ends at the far corner
}

const passTrace::band& passTrace::pass(int64_t p, int64_t k) {
  if (p % stride_ == 0) return checkpoints_[static_cast<size_t>(p / stride_)];
  if (p > lastCheckpoint_ && recentKept_) return recent_[static_cast<size_t>(p - lastCheckpoint_ - 1)];
  if (!window_.empty() && p >= windowFirst_ && p < windowFirst_ + static_cast<int64_t>(window_.size()))
    return window_[static_cast<size_t>(p - windowFirst_)];
  // Redo the passes from the checkpoint below up to p. Standing on diagonal k after pass p + 1,
  // the way back can be at most p + 1 - q diagonals away from k after pass q and reads the two
  // diagonals next to it, so pass q is needed on k ± (p + 1 - q) only; those values need the
  // same cone of the pass before, one wider, which the checkpoint holds whole.
  const int64_t c = p / stride_ * stride_;
  window_.assign(static_cast<size_t>(p - c), band{});
  windowFirst_ = c + 1;
  for (int64_t q = c + 1; q <= p; ++q) {
    const int64_t w = p + 1 - q;
    const band* prev =
        q == c + 1 ? &checkpoints_[static_cast<size_t>(c / stride_)] : &window_[static_cast<size_t>(q - c - 2)];
    run(q, prev, std::max(-q, k - w), std::min(q, k + w), window_[static_cast<size_t>(q - c - 1)]);
  }
  // The checkpoints above c are behind the way back now.
  checkpoints_.resize(static_cast<size_t>(c / stride_) + 1);
  return window_.back();
}

std::vector<diffOp> backtrack(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                              passTrace& trace, int64_t d) {
  std::vector<diffOp> ops;
  ops.reserve((a.size() + b.size() + static_cast<size_t>(d)) / 2);
  for (const diffRun& r : backtrackRuns(a, b, trace, d))
    for (int64_t i = 0; i < r.len; ++i) ops.push_back(opOf(a, b, r, i));
  return ops;
}

std::vector<diffOp> diffLinesWithStride(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                        int64_t stride, double recentBudget) {
  passTrace trace(a, b, stride, recentBudget);
  int64_t d = trace.forward();
  return backtrack(a, b, trace, d);
}

std::vector<diffOp> diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return diffLinesWithStride(a, b, strideFor(a.size() + b.size()));
}

std::vector<std::string_view> splitLines(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

std::string Diff(std::string_view a, std::string_view b) {
  if (a == b) return "";
  const auto al = splitLines(a), bl = splitLines(b);
  passTrace trace(al, bl, strideFor(al.size() + bl.size()));
  // The script as runs, so that long unchanged stretches cost nothing beyond the search.
  const std::vector<diffRun> runs = backtrackRuns(al, bl, trace, trace.forward());
  std::vector<size_t> first = {0};  // the position in the script of each run's first line
  for (const diffRun& r : runs) first.push_back(first.back() + static_cast<size_t>(r.len));
  const size_t n = first.back();
  auto runAt = [&](size_t i) {
    return static_cast<size_t>(std::upper_bound(first.begin(), first.end(), i) - first.begin()) - 1;
  };

  std::string out = "--- current policy\n+++ proposed policy\n";
  size_t g = 0;
  while (true) {
    // Neighbouring runs differ in kind, so an unchanged run ends at a change or the end.
    if (g < n && runs[runAt(g)].kind == ' ') g = first[runAt(g) + 1];
    if (g >= n) break;
    const size_t start = g >= 3 ? g - 3 : 0;
    size_t end = g;
    while (end < n) {
      const size_t r = runAt(end);
      const size_t t = first[r + 1];
      if (runs[r].kind != ' ') {
        end = t;
        continue;
      }
      // Six unchanged lines or fewer between two changes keep them in one hunk.
      if (t - end <= 6 && t < n) {
        end = t;
        continue;
      }
      end += std::min<size_t>(t - end, 3);
      break;
    }
    std::vector<diffOp> hunk;
    int64_t oldCount = 0, newCount = 0;
    for (size_t i = start, r = runAt(start); i < end; ++i) {
      while (i >= first[r + 1]) ++r;
      hunk.push_back(opOf(al, bl, runs[r], static_cast<int64_t>(i - first[r])));
      oldCount += hunk.back().kind != '+';
      newCount += hunk.back().kind != '-';
    }
    fmt::format_to(std::back_inserter(out), "@@ -{},{} +{},{} @@\n", hunk.front().ai + 1, oldCount, hunk.front().bi + 1,
                   newCount);
    for (const diffOp& op : hunk) {
      out += op.kind;
      out += op.text;
      out += '\n';
    }
    g = end;
  }
  return out;
}

}  // namespace policy
