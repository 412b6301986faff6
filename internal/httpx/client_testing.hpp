#pragma once
// Test helpers for the loopback client and the reverse proxy: a real server on 127.0.0.1, a
// wait for a condition, and one exchange with its answer read to the end.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {

// A real server on 127.0.0.1, stopped when it goes out of scope.
class Serving {
 public:
  explicit Serving(Handler h) {
    auto ln = Listener::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    srv_ = std::make_unique<Server>(std::move(h));
    thread_ = std::thread([this] { (void)srv_->serve(*ln_); });
  }
  ~Serving() {
    srv_->close();
    thread_.join();
  }
  std::string address() const { return ln_->address(); }

 private:
  std::unique_ptr<Listener> ln_;
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

// Whether pred comes true within a couple of seconds.
inline bool eventually(const std::function<bool()>& pred) {
  using namespace std::chrono_literals;
  for (auto deadline = Clock::now() + 2s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
    if (pred()) return true;
  return pred();
}

struct Got {
  int status = 0;
  Header header;
  std::string body;
  std::optional<std::string> err;  // of the round trip or the body
};

// The answer and its body read to the end; headIn, when given, is set once the head is in.
inline Got fetch(Client& c, ClientRequest& req, const base::Context& ctx = base::Context::background(),
                 base::Event* headIn = nullptr) {
  Got g;
  auto res = c.roundTrip(ctx, req);
  if (!res) {
    g.err = res.error().message();
    return g;
  }
  if (headIn) headIn->set();
  g.status = (*res)->status;
  g.header = (*res)->header;
  char buf[8192];
  for (;;) {
    auto n = (*res)->readBody(buf, sizeof buf);
    if (!n) {
      g.err = n.error().message();
      return g;
    }
    if (*n == 0) return g;
    g.body.append(buf, *n);
  }
}

}  // namespace httpx
