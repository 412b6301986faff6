#pragma once
// For tests: the daemon log's lines while it lives, without their date and time.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.hpp"

namespace connector {

class logLines {
 public:
  logLines() {
    base::setLogOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l.substr(std::min<size_t>(20, l.size())));
    });
  }
  ~logLines() { base::setLogOutput(nullptr); }
  logLines(const logLines&) = delete;
  logLines& operator=(const logLines&) = delete;

  // Each line with its newline.
  std::vector<std::string> lines() {
    base::flushLog();
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that start with the prefix.
  std::vector<std::string> starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace connector
