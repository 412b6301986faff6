#pragma once
// Test helpers for the checks: an app on a loopback address that records what it receives, and
// findings compared by their JSON form and note, so that a difference reads as text.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/checks/probe.hpp"
#include "connector/core/check.hpp"
#include "connector/core/config.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

inline constexpr const char* kName = "notes.example.ts.net";  // the tailnet name the probes present

// A client whose limit keeps the tests of a hung app short.
inline const probeClient& quickClient() {
  using namespace std::chrono_literals;
  static const probeClient c(300ms);
  return c;
}

inline void answer(httpx::ResponseWriter& w, int status, std::string_view body = "") {
  w.writeHeader(status);
  if (!body.empty()) (void)w.write(body);
}

// One answer of a scripted app: status, Content-Type (none when empty), further fields, body.
struct Route {
  int status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;
};

// An app that answers each request-target from its table, and 404 with no body for the rest.
inline httpx::Handler routeTable(std::map<std::string, Route> routes) {
  return [routes = std::move(routes)](httpx::ResponseWriter& w, httpx::Request& r) {
    auto it = routes.find(r.target);
    if (it == routes.end()) return answer(w, 404);
    const Route& rt = it->second;
    if (!rt.type.empty()) w.header().set("Content-Type", rt.type);
    for (const auto& [k, v] : rt.fields) w.header().add(k, v);
    answer(w, rt.status, rt.body);
  };
}

// A redirect answer to location.
inline Route redirectTo(std::string location, int status = 302) {
  return Route{status, "", "", {{"Location", location}}};
}

inline std::string show(const Check& c) {
  return c.toJSON().dump() + (c.unanswered.empty() ? "" : " unanswered: " + c.unanswered);
}
inline std::string show(const std::optional<Check>& c) { return c ? show(*c) : "none"; }

inline void expectCheck(const std::optional<Check>& got, const Check& want, const std::string& what = "") {
  EXPECT_EQ(show(got), show(want)) << what;
}

// An app listening on addr ("127.0.0.1:0", "[::1]:0"); ok() is false when it couldn't listen.
class TestApp {
 public:
  explicit TestApp(httpx::Handler h, const std::string& addr = "127.0.0.1:0") {
    auto ln = httpx::Listener::listenTCP(addr);
    if (!ln) return;
    ln_ = std::move(*ln);
    srv_ = std::make_unique<httpx::Server>([this, h = std::move(h)](httpx::ResponseWriter& w, httpx::Request& r) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({r.method, r.target, r.host, r.header});
      }
      h(w, r);
    });
    thread_ = std::thread([this] { (void)srv_->serve(*ln_); });
  }
  ~TestApp() {
    if (!srv_) return;
    srv_->close();
    thread_.join();
  }
  bool ok() const { return srv_ != nullptr; }
  int port() const { return std::stoi(ln_->address().substr(ln_->address().rfind(':') + 1)); }
  App app(std::string owner = "", std::string ownerName = "") const {
    App a;
    a.Name = "Notes";
    a.Slug = "notes";
    a.Port = port();
    a.owner = std::move(owner);
    a.ownerName = std::move(ownerName);
    return a;
  }
  struct request {
    std::string method, target, host;
    httpx::Header header;
  };
  std::vector<request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<httpx::Listener> ln_;
  std::unique_ptr<httpx::Server> srv_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<request> seen_;
};

}  // namespace connector
