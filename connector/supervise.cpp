#include "connector/supervise.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/log.hpp"

namespace connector {

// This build doesn't run app commands yet: it says so once for each app that gets one, so
// that nobody waits for a process that never starts.
void supervisors::apply(const std::vector<App>& apps) {
  std::vector<std::string> now;
  for (const auto& a : apps)
    if (!a.Run.empty()) now.push_back(a.Slug);
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& s : now)
      if (std::find(withCommand_.begin(), withCommand_.end(), s) == withCommand_.end()) fresh.push_back(s);
    withCommand_ = now;
  }
  for (const auto& s : fresh) base::logf("[{}] running its command isn't available in this build", s);
}

base::Status supervisors::restart(const std::string& slug) {
  return base::fail(fmt::format("this build can't run {}'s command, so it has nothing to restart", slug));
}

std::map<std::string, base::Json> supervisors::status() const { return {}; }

std::string supervisors::envError() const { return ""; }

void supervisors::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace connector
