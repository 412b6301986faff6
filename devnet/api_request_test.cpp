#include "devnet/api_request.hpp"

#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "internal/httpx/client_testing.hpp"

namespace devnet {
namespace {

using namespace std::chrono_literals;

// The status of one request written as raw bytes, so that the target reaches the server exactly
// as given.
int send(const std::string& address, const std::string& method, const std::string& target) {
  auto c = httpx::dialTCP(address, 1s);
  if (!c || !(*c)->writeAll(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return 0;
  (*c)->setReadDeadline(httpx::Clock::now() + 3s);
  std::string raw;
  char buf[4096];
  for (;;) {
    auto n = (*c)->readSome(buf, sizeof buf);
    if (!n || *n == 0) break;
    raw.append(buf, *n);
  }
  return raw.size() < 12 ? 0 : std::stoi(raw.substr(9, 3));
}

// The path the APIs route on, from each form of target the server lets through: still escaped,
// so that splitPath keeps an escaped "/" inside its segment.
TEST(APIRequest, RoutesOnThePathAsSent) {
  std::mutex mu;
  std::optional<Request> seen;
  httpx::Serving srv([&](httpx::ResponseWriter&, httpx::Request& r) {
    std::lock_guard lock(mu);
    seen = apiRequest(r);
  });
  struct Case {
    std::string method, target;
    int status;  // 400: the server refused it, and no record was made
    std::string path, rawQuery;
  } cases[] = {
      {"GET", "/api/v2/device/a%2Fb?fields=all", 200, "/api/v2/device/a%2Fb", "fields=all"},
      {"GET", "/a%2fb", 200, "/a%2fb", ""},
      {"GET", "/a%00b", 200, "/a%00b", ""},
      {"GET", "/a%zz", 400, "", ""},
      {"GET", "/a%4", 400, "", ""},
      {"GET", "/x?q=%zz", 200, "/x", "q=%zz"},
      {"GET", "//double", 200, "//double", ""},
      {"GET", "http://127.0.0.1:9/x?y", 200, "/x", "y"},
      {"GET", "http://127.0.0.1:9", 200, "/", ""},
      {"GET", "http://127.0.0.1:9?q=/x", 200, "/", "q=/x"},  // a "/" in the query is no path
      {"OPTIONS", "*", 200, "*", ""},
      {"CONNECT", "127.0.0.1:9", 200, "", ""},  // an authority, no path
      {"GET", "", 400, "", ""},
      {"GET", "/a#frag", 400, "", ""},
      {"GET", "/a/../b", 200, "/a/../b", ""},
      {"GET", "/a/%2e%2e/b", 200, "/a/%2e%2e/b", ""},
      {"GET", "/x?q=1?2", 200, "/x", "q=1?2"},
      {"GET", "/a+b?q=a+b", 200, "/a+b", "q=a+b"},
      {"GET", "x/y", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    {
      std::lock_guard lock(mu);
      seen.reset();
    }
    EXPECT_EQ(send(srv.address(), c.method, c.target), c.status);
    std::lock_guard lock(mu);
    if (c.status != 200) {
      EXPECT_FALSE(seen);
      continue;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, c.method);
    EXPECT_EQ(seen->path, c.path);
    EXPECT_EQ(seen->rawQuery, c.rawQuery);
  }
}

}  // namespace
}  // namespace devnet
