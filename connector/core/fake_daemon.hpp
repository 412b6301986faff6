#pragma once
// For tests: a stand-in daemon on the control socket of a state directory. It answers each
// request with whatever the test's handler returns (nothing at all for none: the connection is
// closed unanswered) and keeps every request it was sent.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/core/control.hpp"
#include "internal/base/json.hpp"
#include "internal/httpx/conn.hpp"

namespace connector {

class fakeDaemon {
 public:
  using Handler = std::function<std::optional<base::Json>(const controlRequest&)>;

  // Listening once the constructor returns; ok() tells whether it could.
  fakeDaemon(const std::string& stateDir, Handler h) : handler_(std::move(h)) {
    auto ln = httpx::Listener::listenUnix(socketPath(stateDir));
    if (!ln) return;
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeDaemon() {
    if (!ln_) return;
    ln_->close();
    thread_.join();
  }
  fakeDaemon(const fakeDaemon&) = delete;
  fakeDaemon& operator=(const fakeDaemon&) = delete;

  bool ok() const { return ln_ != nullptr; }
  std::vector<controlRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      auto conn = ln_->accept();
      if (!conn) return;
      answer(**conn);
    }
  }
  void answer(httpx::Conn& c) {
    c.setDeadline(httpx::Clock::now() + std::chrono::seconds(5));
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
      auto n = c.readSome(buf, sizeof buf);
      if (!n || *n == 0) return;
      line.append(buf, *n);
    }
    auto parsed = base::parseJSON(line.substr(0, line.find('\n')));
    if (!parsed) return;
    auto req = controlRequest::fromJSON(*parsed);
    if (!req) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    if (auto reply = handler_(*req)) (void)c.writeAll(base::encodeCompact(*reply) + "\n");
  }

  Handler handler_;
  std::unique_ptr<httpx::Listener> ln_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<controlRequest> requests_;
};

}  // namespace connector
