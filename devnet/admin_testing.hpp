#pragma once
// loopctl's admin API served over HTTP inside the test's own process, so a test can drive the
// real admin API client against it and still reach into the tailnet state directly.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "devnet/admin_api.hpp"
#include "devnet/tailnet_state.hpp"
#include "internal/httpx/server.hpp"

namespace devnet {

class ServedAdminAPI {
 public:
  // Opens the tailnet state in dir and serves its admin API on a free loopback port. Call it
  // inside ASSERT_NO_FATAL_FAILURE: a failure is a test failure.
  void start(const std::string& dir) {
    auto st = TailnetState::open(dir);
    ASSERT_TRUE(st) << st.error().message();
    state = std::move(*st);
    admin = std::make_unique<AdminAPI>(*state);
    auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    listener_ = std::move(*ln);
    server_ = std::make_unique<httpx::Server>([this](httpx::ResponseWriter& w, httpx::Request& r) {
      Request req{.method = r.method,
                  .path = r.target.substr(0, r.target.find('?')),
                  .rawQuery = r.rawQuery,
                  .headers = r.header.fields(),
                  .ctx = r.ctx};
      req.body = r.readAll(1 << 20).value_or("");
      Response resp = admin->handle(req);
      for (const auto& [k, v] : resp.headers) w.header().add(k, v);
      w.writeHeader(resp.status);
      (void)w.write(resp.body);
    });
    serving_ = std::jthread([this] { (void)server_->serve(*listener_); });
  }
  // Releases held answers, then stops serving.
  ~ServedAdminAPI() {
    if (admin) admin->shutdown();
    if (server_) server_->close();
    if (serving_.joinable()) serving_.join();
  }

  // The address the admin API client takes as its base URL.
  std::string baseURL() const { return "http://" + listener_->address(); }

  std::unique_ptr<TailnetState> state;
  std::unique_ptr<AdminAPI> admin;

 private:
  std::unique_ptr<httpx::Listener> listener_;
  std::unique_ptr<httpx::Server> server_;
  std::jthread serving_;
};

}  // namespace devnet
