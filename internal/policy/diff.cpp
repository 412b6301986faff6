#include "internal/policy/diff.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace policy {

// A pass d reads only the diagonals -(d - 1)..d - 1 of pass d - 1 and writes -d..d, so one band
// per pass holds all the search ever looks at; the way back at pass d reads the same band.

passTrace::passTrace(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                     int64_t stride)
    : a_(a), b_(b), stride_(std::max<int64_t>(1, stride)) {}

bool passTrace::run(int64_t d, const band* prev, int64_t lo, int64_t hi, band& out) const {
  const int64_t n = static_cast<int64_t>(a_.size()), m = static_cast<int64_t>(b_.size());
  out.lo = lo;
  out.x.clear();
  out.x.reserve(static_cast<size_t>((hi - lo) / 2 + 1));
  const int64_t* pv = prev ? prev->x.data() : nullptr;
  const int64_t plo = prev ? prev->lo : 0;
  for (int64_t k = lo; k <= hi; k += 2) {
    int64_t x = 0;
    if (d > 0) {
      // pv[up] is diagonal k + 1 of the pass before, pv[up - 1] diagonal k - 1.
      const int64_t up = (k + 1 - plo) / 2;
      if (k == -d || (k != d && pv[up - 1] < pv[up])) x = pv[up];
      else x = pv[up - 1] + 1;
    }
    int64_t y = x - k;
    while (x < n && y < m && a_[static_cast<size_t>(x)] == b_[static_cast<size_t>(y)]) ++x, ++y;
    out.x.push_back(x);
    if (x >= n && y >= m) return true;
  }
  return false;
}

int64_t passTrace::forward() {
  const band* prev = nullptr;
  for (int64_t d = 0;; ++d) {
    band cur;
    if (run(d, prev, -d, d, cur)) return d;
    if (d % stride_ == 0) {
      checkpoints_.push_back(std::move(cur));
      recent_.clear();
      lastCheckpoint_ = d;
      prev = &checkpoints_.back();
    } else {
      recent_.push_back(std::move(cur));
      prev = &recent_.back();
    }
  }
}

const passTrace::band& passTrace::pass(int64_t p, int64_t k) {
  if (p % stride_ == 0) return checkpoints_[static_cast<size_t>(p / stride_)];
  if (p > lastCheckpoint_) return recent_[static_cast<size_t>(p - lastCheckpoint_ - 1)];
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
    const band* prev = q == c + 1 ? &checkpoints_[static_cast<size_t>(c / stride_)] : &window_[static_cast<size_t>(q - c - 2)];
    run(q, prev, std::max(-q, k - w), std::min(q, k + w), window_[static_cast<size_t>(q - c - 1)]);
  }
  // The checkpoints above c are behind the way back now.
  checkpoints_.resize(static_cast<size_t>(c / stride_) + 1);
  return window_.back();
}

std::vector<diffOp> backtrack(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                              passTrace& trace, int64_t d) {
  int64_t x = static_cast<int64_t>(a.size()), y = static_cast<int64_t>(b.size());
  std::vector<diffOp> ops;
  ops.reserve(a.size() + b.size());
  auto common = [&] {
    ops.push_back({' ', a[static_cast<size_t>(x - 1)], x - 1, y - 1});
    --x, --y;
  };
  for (; d > 0; --d) {
    const int64_t k = x - y;
    const passTrace::band& v = trace.pass(d - 1, k);
    const int64_t prevK = k == -d || (k != d && v.at(k - 1) < v.at(k + 1)) ? k + 1 : k - 1;
    const int64_t prevX = v.at(prevK), prevY = prevX - prevK;
    while (x > prevX && y > prevY) common();
    if (x == prevX) {
      ops.push_back({'+', b[static_cast<size_t>(y - 1)], x, y - 1});
      --y;
    } else {
      ops.push_back({'-', a[static_cast<size_t>(x - 1)], x - 1, y});
      --x;
    }
  }
  while (x > 0 && y > 0) common();
  std::reverse(ops.begin(), ops.end());
  return ops;
}

std::vector<diffOp> diffLinesWithStride(const std::vector<std::string_view>& a,
                                        const std::vector<std::string_view>& b, int64_t stride) {
  passTrace trace(a, b, stride);
  int64_t d = trace.forward();
  return backtrack(a, b, trace, d);
}

std::vector<diffOp> diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Every √(n + m) passes: at least √D, so the checkpoints hold O(D·√D) values, and the passes
  // kept since the last one or redone between two hold O((n + m)·√D).
  const auto total = static_cast<double>(a.size() + b.size());
  return diffLinesWithStride(a, b, static_cast<int64_t>(std::ceil(std::sqrt(total))));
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
  const std::vector<diffOp> ops = diffLines(al, bl);
  std::string out = "--- current policy\n+++ proposed policy\n";
  const size_t n = ops.size();
  size_t g = 0;
  while (true) {
    while (g < n && ops[g].kind == ' ') ++g;
    if (g == n) break;
    const size_t start = g >= 3 ? g - 3 : 0;
    size_t end = g;
    while (end < n) {
      if (ops[end].kind != ' ') {
        ++end;
        continue;
      }
      size_t t = end;
      while (t < n && ops[t].kind == ' ') ++t;
      // Six unchanged lines or fewer between two changes keep them in one hunk.
      if (t - end <= 6 && t < n) {
        end = t;
        continue;
      }
      end += std::min<size_t>(t - end, 3);
      break;
    }
    int64_t oldCount = 0, newCount = 0;
    for (size_t i = start; i < end; ++i) {
      oldCount += ops[i].kind != '+';
      newCount += ops[i].kind != '-';
    }
    fmt::format_to(std::back_inserter(out), "@@ -{},{} +{},{} @@\n", ops[start].ai + 1, oldCount, ops[start].bi + 1,
                   newCount);
    for (size_t i = start; i < end; ++i) {
      out += ops[i].kind;
      out += ops[i].text;
      out += '\n';
    }
    g = end;
  }
  return out;
}

}  // namespace policy
