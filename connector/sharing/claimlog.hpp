#pragma once
// How much of a device's refused claims reaches the log. A device can try hundreds of keys a
// second; a line for each would turn the log over in minutes and take the owner's history with
// it. So the first few refusals of a device in a minute are written in full, and the rest of
// that minute as one count.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"

namespace connector {

// Refusals of one device written in full in a minute of its own.
inline constexpr int claimRefusalsLogged = 3;
inline constexpr std::chrono::minutes claimLogWindow{1};

class claimLogBudget {
 public:
  // now is read under the budget's lock, so the refusals are counted in the order of their times.
  explicit claimLogBudget(std::function<base::Clock::time_point()> now = base::Clock::now) : now_(std::move(now)) {}

  // What to write for one refusal.
  struct verdict {
    bool full = false;                // the refusal's own line
    std::vector<std::string> counts;  // count lines of minutes that have ended, to write first
  };

  // Counts one refusal of the device. A device's minute begins with its first refusal
  // after the last one ended; past claimRefusalsLogged the refusals are only counted, and the
  // count comes out as "N more claim refusals from <device> in the last minute" with the first
  // refusal, of any device, after that minute. A device is forgotten when its minute ends, so
  // only the devices refused in the last minute are held.
  verdict note(const std::string& deviceID, const std::string& deviceName);

  // The devices held, for the tests of that bound.
  size_t devices();

 private:
  struct window {
    std::string deviceID, deviceName;
    base::Clock::time_point start;
    int refusals = 0;
  };
  // Forgets the devices whose minute is over at now, adding to counts the line of each that had
  // refusals held back.
  void expire(base::Clock::time_point now, std::vector<std::string>& counts) REQUIRES(mu_);

  const std::function<base::Clock::time_point()> now_;
  base::Mutex mu_;
  std::list<window> windows_ GUARDED_BY(mu_);  // by start, the oldest first
  std::unordered_map<std::string, std::list<window>::iterator> byDevice_ GUARDED_BY(mu_);
};

// The process's budget, which the claim handler uses.
claimLogBudget& claimLog();

}  // namespace connector
