/*
 * Rations the claim-refusal log lines per device. Each device refused within the last minute has a
 * window in a list ordered by start time, indexed by device ID. note() first expires ended
 * windows, turning any held-back refusals into count lines, then counts the new refusal.
 */
#include "connector/sharing/claimlog.hpp"

#include <fmt/format.h>

namespace connector {

// Example: refusals at 0, 1, 2, 3, 4 and 59.999 s make six. At 60 s the window is expired with "3
// more".
void claimLogBudget::expire(base::Clock::time_point now, std::vector<std::string>& counts) {
  // Windows start in the order of their first refusals, so the ended ones are at the front.
  while (!windows_.empty() && now - windows_.front().start >= claimLogWindow) {
    const window& w = windows_.front();
    if (w.refusals > claimRefusalsLogged)
      counts.push_back(fmt::format("{} more claim refusals from {} in the last minute",
                                   w.refusals - claimRefusalsLogged, w.deviceName));
    // Erase the index first, while w still refers to the front element.
    byDevice_.erase(w.deviceID);
    windows_.pop_front();
  }
}

claimLogBudget::verdict claimLogBudget::note(const std::string& deviceID, const std::string& deviceName) {
  verdict v;
  base::MutexLock lock(mu_);
  const base::Clock::time_point now = now_();
  expire(now, v.counts);
  auto it = byDevice_.find(deviceID);
  if (it == byDevice_.end()) {
    // Appending at the back keeps start order, because now is read under the lock. std::list
    // iterators stay valid as other windows are erased.
    windows_.push_back(window{deviceID, deviceName, now, 0});
    it = byDevice_.emplace(deviceID, std::prev(windows_.end())).first;
  }
  window& w = *it->second;
  ++w.refusals;
  // True for a window's first three refusals only.
  v.full = w.refusals <= claimRefusalsLogged;
  return v;
}

size_t claimLogBudget::devices() {
  base::MutexLock lock(mu_);
  return windows_.size();
}

claimLogBudget& claimLog() {
  static claimLogBudget b;
  return b;
}

}  // namespace connector
