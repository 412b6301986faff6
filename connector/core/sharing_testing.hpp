#pragma once
// For tests: the sharing record's state read or set up in one call, each under the record's lock
// as the daemon's own withState calls are.

#include <utility>

#include "connector/core/sharingstate.hpp"

namespace connector {

// A copy of the whole state as it is now.
inline sharingState stateOf(const sharing& sh) {
  return sh.withState([](const sharingState& st) { return st; });
}

// Changes the state in memory only, as a test puts in place what the daemon would have recorded:
// nothing is saved, so sharing.json stays as it was until the daemon's next save.
template <class F>
void seed(sharing& sh, F&& f) {
  // Never saved, so never a failure to report.
  (void)sh.withState([&](sharingState& st) {
    std::forward<F>(f)(st);
    return false;
  });
}

}  // namespace connector
