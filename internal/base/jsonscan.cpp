/*
 * Finds where the first JSON value ends with a byte-at-a-time state machine: whitespace is
 * skipped, then the first other byte picks a bracketed or quoted value, tracked by depth and
 * string state, or a scalar run. State persists between feed calls, so any split of the stream
 * gives one answer.
 */
#include "internal/base/jsonscan.hpp"

namespace base {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A number, true, false or null ends at the first character that can't continue one.
bool isScalar(char c) { return std::string_view("0123456789+-.eEtruefalsn").find(c) != std::string_view::npos; }

}  // namespace

size_t JsonValueScanner::feed(std::string_view more, bool eof) {
  constexpr size_t npos = std::string_view::npos;
  for (size_t i = 0; i < more.size() && phase_ != Phase::done && phase_ != Phase::bad; ++i) {
    const char c = more[i];
    const size_t at = fed_ + i;
    if (phase_ == Phase::space) {
      if (isSpace(c)) continue;
      // The opening byte falls through to the nested handling below, so a bracket is counted in
      // depth_ and a quote opens the string.
      if (c == '{' || c == '[' || c == '"') {
        phase_ = Phase::nested;
      } else {
        phase_ = isScalar(c) ? Phase::scalar : Phase::bad;
        continue;
      }
    }
    if (phase_ == Phase::scalar) {
      if (!isScalar(c)) {
        phase_ = Phase::done;
        // The ending byte isn't part of the value: " true}" ends at 5.
        end_ = at;
      }
      continue;
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) {
          phase_ = Phase::done;
          end_ = at + 1;
        }
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        phase_ = Phase::done;
        end_ = at + 1;
      }
    }
  }
  if (phase_ == Phase::done) return end_;
  if (phase_ == Phase::bad) return npos;
  fed_ += more.size();
  if (!eof) return 0;
  // At eof a value still open, or only whitespace, can never complete.
  if (phase_ != Phase::scalar) {
    phase_ = Phase::bad;
    return npos;
  }
  phase_ = Phase::done;
  end_ = fed_;
  return end_;
}

}  // namespace base
