// How the server reads a request-target into the Request: its path as sent and decoded, its
// query as sent, the host of the absolute form, and which targets it refuses before any handler
// runs.

#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/httpx/client_testing.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Answer {
  int status = 0;
  std::string body;
};

// One request written as raw bytes, so that the target reaches the server exactly as given.
Answer send(const std::string& address, const std::string& method, const std::string& target) {
  auto c = dialTCP(address, 1s);
  if (!c) return {0, c.error().message()};
  if (!(*c)->writeAll(method + " " + target + " HTTP/1.1\r\nHost: h.example\r\nConnection: close\r\n\r\n"))
    return {0, "write failed"};
  (*c)->setReadDeadline(Clock::now() + 3s);
  std::string raw;
  char buf[4096];
  for (;;) {
    auto n = (*c)->readSome(buf, sizeof buf);
    if (!n || *n == 0) break;
    raw.append(buf, *n);
  }
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return {0, raw};
  return {std::stoi(raw.substr(9, 3)), raw.substr(end + 4)};
}

TEST(RequestTarget, ReadsEachFormAndRefusesWhatIsNoTarget) {
  std::mutex mu;
  std::optional<Request> seen;
  Serving srv([&](ResponseWriter&, Request& r) {
    std::lock_guard lock(mu);
    seen = r;
    seen->bodyReader = nullptr;
  });
  struct Case {
    std::string method, target;
    std::string refused;  // the refusal's body; empty when the handler ran and saw what follows
    std::string rawPath, path, rawQuery, host, q;  // q: query("q")
  } cases[] = {
      {"GET", "/a/b?q=1", "", "/a/b", "/a/b", "q=1", "h.example", "1"},
      // An escaped slash stays escaped in rawPath, and is decoded into path like any other byte.
      {"GET", "/a%2Fb/c", "", "/a%2Fb/c", "/a/b/c", "", "h.example", ""},
      {"GET", "/a%2fb", "", "/a%2fb", "/a/b", "", "h.example", ""},
      {"GET", "/a%00b", "", "/a%00b", "/a\0b"s, "", "h.example", ""},
      {"GET", "/%41", "", "/%41", "/A", "", "h.example", ""},
      // A bad escape in the path is refused; in the query it only hides its own pair.
      {"GET", "/a%zz", "400 Bad Request: invalid URL escape \"%zz\""},
      {"GET", "/a%4", "400 Bad Request: invalid URL escape \"%4\""},
      {"GET", "/a%", "400 Bad Request: invalid URL escape \"%\""},
      {"GET", "/a%4z", "400 Bad Request: invalid URL escape \"%4z\""},
      {"GET", "/a%41%z", "400 Bad Request: invalid URL escape \"%z\""},
      {"GET", "/x?q=%zz", "", "/x", "/x", "q=%zz", "h.example", ""},
      {"GET", "//double", "", "//double", "//double", "", "h.example", ""},
      {"GET", "/a//b/", "", "/a//b/", "/a//b/", "", "h.example", ""},
      // The absolute form: its authority is the host, without any user part, and an empty path
      // is "/", as a client sends it in origin form (RFC 9112, section 3.2.1).
      {"GET", "http://other.example/x?y", "", "/x", "/x", "y", "other.example", ""},
      {"GET", "HTTP://u:p@other.example:8080/x?q=2", "", "/x", "/x", "q=2", "other.example:8080", "2"},
      {"GET", "http://other.example", "", "/", "/", "", "other.example", ""},
      {"GET", "http://other.example?q=/x", "", "/", "/", "q=/x", "other.example", "/x"},
      {"GET", "http:///x", "", "/x", "/x", "", "h.example", ""},
      {"GET", "ftp://other.example/x", "", "/x", "/x", "", "other.example", ""},
      {"GET", "http://[::1]:8080/x", "", "/x", "/x", "", "[::1]:8080", ""},
      {"GET", "http://ex%41mple/x", "", "/x", "/x", "", "ex%41mple", ""},
      {"GET", "http://other.example/a%zz", "400 Bad Request: invalid URL escape \"%zz\""},
      {"GET", "://other.example/x", "400 Bad Request: invalid request target"},
      {"GET", "ht%tp://other.example/x", "400 Bad Request: invalid request target"},
      // An authority that is none: the host judged would not be the one a proxy or the app reads.
      {"GET", "http://bad|host/x", "400 Bad Request: invalid request target"},
      {"GET", "http://a@b@c.example/x", "400 Bad Request: invalid request target"},
      {"OPTIONS", "*", "", "*", "*", "", "h.example", ""},
      {"OPTIONS", "*?q=1", "400 Bad Request: invalid request target"},
      {"CONNECT", "tunnel.example:443", "", "", "", "", "tunnel.example:443", ""},
      {"GET", "", "400 Bad Request"},
      // A fragment is no part of a target (RFC 9112, section 3.2): an app behind a proxy would
      // take it for one, and route on less than what was judged here.
      {"GET", "/a#frag", "400 Bad Request: invalid request target"},
      {"GET", "/a?q=1#frag", "400 Bad Request: invalid request target"},
      {"GET", "http://other.example/a#frag", "400 Bad Request: invalid request target"},
      // Dot segments are left as sent, escaped or not.
      {"GET", "/a/../b", "", "/a/../b", "/a/../b", "", "h.example", ""},
      {"GET", "/a/%2e%2e/b", "", "/a/%2e%2e/b", "/a/../b", "", "h.example", ""},
      {"GET", "/a/./b", "", "/a/./b", "/a/./b", "", "h.example", ""},
      // The first "?" ends the path; later ones are the query's.
      {"GET", "/x?q=1?2", "", "/x", "/x", "q=1?2", "h.example", "1?2"},
      {"GET", "/x?", "", "/x", "/x", "", "h.example", ""},
      {"GET", "/x??q", "", "/x", "/x", "?q", "h.example", ""},
      // "+" is a space only in the query.
      {"GET", "/a+b?q=a+b%2B", "", "/a+b", "/a+b", "q=a+b%2B", "h.example", "a b+"},
      // Bytes RFC 3986 wants escaped that browsers and other clients send raw.
      {"GET", "/a|b[0]^`{}?q={\"k\":[1]}|^", "", "/a|b[0]^`{}", "/a|b[0]^`{}", "q={\"k\":[1]}|^", "h.example",
       "{\"k\":[1]}|^"},
      {"GET", "/caf\xc3\xa9?q=\xc3\xa9", "", "/caf\xc3\xa9", "/caf\xc3\xa9", "q=\xc3\xa9", "h.example", "\xc3\xa9"},
      // Without a leading "/" a target is neither a path nor an absolute URL.
      {"GET", "x/y", "400 Bad Request: invalid request target"},
      {"GET", "x?y", "400 Bad Request: invalid request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    {
      std::lock_guard lock(mu);
      seen.reset();
    }
    Answer a = send(srv.address(), c.method, c.target);
    std::lock_guard lock(mu);
    if (!c.refused.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, c.refused);
      EXPECT_FALSE(seen);
      continue;
    }
    EXPECT_EQ(a.status, 200) << a.body;
    if (!seen) {
      ADD_FAILURE() << "the handler didn't run";
      continue;
    }
    EXPECT_EQ(seen->target, c.target);
    EXPECT_EQ(seen->rawPath, c.rawPath);
    EXPECT_EQ(seen->path, c.path);
    EXPECT_EQ(seen->rawQuery, c.rawQuery);
    EXPECT_EQ(seen->host, c.host);
    EXPECT_EQ(seen->query("q"), c.q);
  }
}

}  // namespace
}  // namespace httpx
