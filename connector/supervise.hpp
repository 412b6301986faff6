#pragma once
// The supervision of app processes: each app with a command keeps running under the daemon.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connector/config.hpp"
#include "internal/base/json.hpp"

namespace connector {

class supervisors {
 public:
  explicit supervisors(std::string stateDir) : stateDir_(std::move(stateDir)) {}

  // Brings the supervised set in line with the configuration's apps.
  void apply(const std::vector<App>& apps);
  // Stops an app's command and starts it again.
  base::Status restart(const std::string& slug);
  // Each supervised app's process status, by slug.
  std::map<std::string, base::Json> status() const;
  // Why the login environment can't be read, or empty.
  std::string envError() const;
  // Stops every process for good.
  void close();

 private:
  const std::string stateDir_;
  mutable std::mutex mu_;
  std::vector<std::string> withCommand_;  // slugs of the apps that have a command
  bool closed_ = false;
};

}  // namespace connector
