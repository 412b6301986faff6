#include "internal/httpx/outbound.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/client_testing.hpp"
#include "internal/httpx/libcurl.hpp"
#include "internal/httpx/testca.hpp"
#include "internal/httpx/tls.hpp"

namespace httpx {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (base::EqualFoldASCII(n, name)) return v;
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) out.push_back(n);
    return out;
  }
};

// What the responder writes back: raw bytes, then either the end of the connection or, with
// hang, nothing more until the client goes away.
struct Reply {
  std::string raw;
  bool hang = false;
};

std::string answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A tiny HTTP/1.1 responder on 127.0.0.1: one request per connection, recorded, answered with
// the reply that `handler` makes for it.
class Responder {
 public:
  explicit Responder(std::function<Reply(const Recorded&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~Responder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until the head and its Content-Length body are in; false when the client went away.
  static bool readRequest(int c, Recorded& r) {
    std::string data;
    char buf[65536];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, n);
    }
    std::string head = data.substr(0, headEnd);
    std::string rest = data.substr(headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t contentLength = 0;
    for (size_t p = lineEnd; p != std::string::npos && p < head.size();) {
      size_t start = p + 2, end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (base::EqualFoldASCII(name, "Content-Length")) contentLength = std::stoul(value);
      r.headers.emplace_back(name, value);
      p = end;
    }
    while (rest.size() < contentLength) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rest.append(buf, n);
    }
    r.body = rest;
    return true;
  }

  void serve(int c) {
    Recorded r;
    if (readRequest(c, r)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      Reply reply = handler_(r);
      for (size_t off = 0; off < reply.raw.size();) {
        ssize_t n = ::send(c, reply.raw.data() + off, reply.raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      // Until the client hangs up (or the test ends): the answer never completes.
      while (reply.hang && !stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char b[4096];
          if (::recv(c, b, sizeof b, 0) <= 0) break;
        }
      }
    }
    ::close(c);
  }

  std::function<Reply(const Recorded&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, until it is joined
  std::mutex mu_;
  std::vector<Recorded> requests_;
};

// A port on 127.0.0.1 with nothing listening.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sets an environment variable for one test (no other thread reads the environment then).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Reply ok(const Recorded&) { return {answer(200, "", "ok")}; }

TEST(Outbound, SendsTheMethodHeadersAndBodyAsGiven) {
  std::string big(3000, 'b');
  big[10] = '\0';  // bodies are bytes, not C strings
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"GET", std::nullopt, {{"X-Second", "2"}, {"X-First", "1"}}},
      {"PUT", big, {{"Content-Type", "application/octet-stream"}, {"X-Empty", ""}}},
      {"POST", std::string("a=1"), {}},
      {"POST", std::nullopt, {}},
      {"DELETE", std::nullopt, {{"Accept", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Responder srv(ok);
    OutboundRequest req;
    req.method = c.method;
    req.url = srv.url("/a%2Fb/../c?x=1");
    for (const auto& [n, v] : c.headers) req.header.add(n, v);
    req.body = c.body;
    auto resp = OutboundClient().send(base::Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    const Recorded& r = got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/a%2Fb/../c?x=1");  // escapes and dot segments untouched
    // Only the caller's headers, in the caller's order, beside Host and Content-Length.
    std::vector<std::string> want = {"Host"};
    for (const auto& [n, v] : c.headers) want.push_back(n);
    if (c.body || c.method == "POST") want.push_back("Content-Length");
    EXPECT_EQ(r.names(), want);
    for (const auto& [n, v] : c.headers) EXPECT_EQ(r.header(n), v) << n;
    EXPECT_EQ(r.body, c.body.value_or(""));
    if (c.body || c.method == "POST") {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
  }
}

TEST(Outbound, RefusesHeaderFieldsThatWouldSplitTheRequest) {
  Responder srv(ok);
  for (auto [name, value] : {std::pair<std::string, std::string>{"X-A", "v\r\nX-Injected: 1"},
                             {"X-A\r\nX-B", "v"},
                             {"", "v"},
                             {"X A", "v"}}) {
    OutboundRequest req;
    req.url = srv.url("/");
    req.header.add(name, value);
    auto resp = OutboundClient().send(base::Context::background(), req);
    EXPECT_FALSE(resp) << base::quote(name);
  }
  OutboundRequest req;
  req.method = "GE T";
  req.url = srv.url("/");
  EXPECT_FALSE(OutboundClient().send(base::Context::background(), req));
  EXPECT_TRUE(srv.requests().empty());
}

TEST(Outbound, ReadsTheStatusHeadersAndBody) {
  Responder srv([](const Recorded&) {
    return Reply{"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" +
                 answer(404, "ETag: \"v1\"\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX-Spaced:   padded  \r\n",
                        "{\"message\":\"no\"}")};
  });
  OutboundRequest req;
  req.url = srv.url("/x");
  auto resp = OutboundClient().send(base::Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);  // an answer, not an error
  EXPECT_EQ(resp->header.get("etag"), "\"v1\"");
  EXPECT_EQ(resp->header.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->header.get("X-Spaced"), "padded");
  EXPECT_FALSE(resp->header.has("X-Interim"));  // the interim answer's headers are gone
  EXPECT_EQ(resp->body, "{\"message\":\"no\"}");
  EXPECT_FALSE(resp->truncated);
  EXPECT_FALSE(resp->bodyError);
}

TEST(Outbound, CutsALongAnswerAtTheCap) {
  struct Case {
    size_t bodySize, cap, want;
    bool truncated;
  } cases[] = {
      {5000, 1000, 1000, true}, {1000, 1000, 1000, false}, {3 << 20, 1 << 20, 1 << 20, true}, {10, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bodySize);
    Responder srv([&](const Recorded&) { return Reply{answer(200, "", std::string(c.bodySize, 'z'))}; });
    OutboundRequest req;
    req.url = srv.url("/");
    req.maxBody = c.cap;
    auto resp = OutboundClient().send(base::Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.want);
    EXPECT_EQ(resp->truncated, c.truncated);
    EXPECT_FALSE(resp->bodyError);
  }
}

TEST(Outbound, FollowsRedirectsOnlyWhenAsked) {
  Responder srv([](const Recorded& r) {
    if (r.target == "/old") return Reply{answer(302, "Location: /new\r\n", "")};
    return Reply{answer(200, "", "new")};
  });
  OutboundRequest req;
  req.url = srv.url("/old");
  auto resp = OutboundClient().send(base::Context::background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header.get("Location"), "/new");
  EXPECT_EQ(srv.requests().size(), 1u);

  resp = OutboundClient({.maxRedirects = 1}).send(base::Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "new");
  ASSERT_EQ(srv.requests().size(), 3u);
  EXPECT_EQ(srv.requests()[2].target, "/new");
}

TEST(Outbound, ACancelEndsAHangingAnswerAtOnce) {
  Responder srv([](const Recorded&) { return Reply{"", true}; });
  auto ctx = base::Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  OutboundRequest req;
  req.url = srv.url("/");
  auto start = base::Clock::now();
  auto resp = OutboundClient({.timeout = 30s}).send(ctx, req);
  auto took = base::Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), base::errCanceled())) << resp.error().message();
  // Woken by the cancel, not by curl's once-a-second progress tick.
  EXPECT_LT(took, 700ms);
}

TEST(Outbound, TheDeadlineAndTheTimeLimitBoundTheExchange) {
  Responder silent([](const Recorded&) { return Reply{"", true}; });
  OutboundRequest req;
  req.url = silent.url("/");

  auto start = base::Clock::now();
  auto resp = OutboundClient({.timeout = 30s}).send(base::Context::background().withTimeout(150ms), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), base::errDeadlineExceeded())) << resp.error().message();
  EXPECT_LT(base::Clock::now() - start, 700ms);

  resp = OutboundClient({.timeout = 150ms}).send(base::Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(base::is(resp.error(), base::errDeadlineExceeded()));
  EXPECT_NE(resp.error().message().find("timed out"), std::string::npos) << resp.error().message();

  // An ended Context sends nothing (to a server of its own: a busy machine may end the calls
  // above before their requests were whole).
  Responder unasked([](const Recorded&) { return Reply{"HTTP/1.1 204 No Content\r\n\r\n", false}; });
  req.url = unasked.url("/");
  auto done = base::Context::background().withCancel();
  done.cancel();
  resp = OutboundClient().send(done, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), base::errCanceled()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(unasked.requests().size(), 0u);

  // A body that stops coming: the head and what arrived are kept, with the reason it ended.
  Responder stalls([](const Recorded&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-A: 1\r\n\r\n0123456789", true};
  });
  req.url = stalls.url("/");
  resp = OutboundClient().send(base::Context::background().withTimeout(150ms), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.get("X-A"), "1");
  EXPECT_EQ(resp->body, "0123456789");
  ASSERT_TRUE(resp->bodyError);
  EXPECT_TRUE(base::is(*resp->bodyError, base::errDeadlineExceeded()));
}

TEST(Outbound, ATransportFailureNamesTheCauseButNotTheAddress) {
  OutboundRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/private/path?token=abc";
  auto resp = OutboundClient().send(base::Context::background(), req);
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_NE(msg.find("onnect"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("/private/path"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("token=abc"), std::string::npos) << msg;

  for (std::string bad : {"ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
    req.url = bad;
    EXPECT_FALSE(OutboundClient().send(base::Context::background(), req)) << bad;
  }
}

TEST(Outbound, LoopbackHostsAreNeverProxied) {
  Responder srv(ok);
  std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  ScopedEnv http("http_proxy", dead), all("ALL_PROXY", dead), no("no_proxy", "example.com");
  for (std::string host : {"127.0.0.1", "localhost"}) {
    OutboundRequest req;
    req.url = "http://" + host + ":" + std::to_string(srv.port()) + "/direct";
    auto resp = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
    ASSERT_TRUE(resp) << host << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  ASSERT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(srv.requests()[0].target, "/direct");  // origin form: no proxy in between
}

TEST(Outbound, OtherHostsGoThroughTheEnvironmentsProxyUnlessNoProxyNamesThem) {
  // A TEST-NET address: never reachable, and known not to be loopback.
  Responder proxy(ok);
  ScopedEnv http("http_proxy", proxy.url(""));
  OutboundRequest req;
  req.url = "http://192.0.2.1/via?x=1";
  auto resp = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://192.0.2.1/via?x=1");

  // The environment's no_proxy still counts beside the loopback names.
  ScopedEnv no("no_proxy", "192.0.2.1");
  resp = OutboundClient({.timeout = 300ms}).send(base::Context::background(), req);
  EXPECT_FALSE(resp);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Outbound, TheProxysConnectReplyReachesTheHook) {
  Responder proxy([](const Recorded& r) {
    if (r.method != "CONNECT") return Reply{answer(400, "", "")};
    return Reply{answer(407, "Proxy-Authenticate: Basic realm=\"x\"\r\n", "")};
  });
  ScopedEnv https("https_proxy", proxy.url(""));
  std::vector<int> seen;
  OutboundClient client({.timeout = 5s, .onProxyConnectResponse = [&](int status) { seen.push_back(status); }});
  OutboundRequest req;
  req.url = "https://zantrobel-test.invalid/x";
  auto resp = client.send(base::Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(seen, std::vector<int>{407});
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "zantrobel-test.invalid:443");
}

TEST(Outbound, TransportErrorsSayWhatKindTheyAre) {
  using Kind = TransportError::Kind;
  auto kindOf = [](const base::Result<OutboundResponse>& r) -> std::optional<TransportError> {
    if (r) return std::nullopt;
    const auto* t = base::as<TransportError>(r.error());
    return t ? std::optional<TransportError>(*t) : std::nullopt;
  };
  OutboundRequest req;

  Responder hang([](const Recorded&) { return Reply{"", true}; });
  req.url = hang.url("/slow");
  auto r = OutboundClient({.timeout = 200ms}).send(base::Context::background(), req);
  ASSERT_TRUE(kindOf(r));
  EXPECT_EQ(kindOf(r)->kind, Kind::timeout);

  req.url = "http://releases.invalid/latest.json";
  r = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
  ASSERT_TRUE(kindOf(r)) << (r ? "answered" : r.error().message());
  EXPECT_EQ(kindOf(r)->kind, Kind::nameResolution);

  TestCA stranger("a CA nobody trusts");
  auto ln = Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  (*ln)->useTLS(*TLSConfig::fromPEM(stranger.leaf("127.0.0.1")));
  Server tlsServer([](ResponseWriter& w, Request&) { (void)w.write("hi"); });
  std::thread serving([&] { (void)tlsServer.serve(**ln); });
  req.url = "https://" + (*ln)->address() + "/";
  r = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
  tlsServer.close();
  serving.join();
  ASSERT_TRUE(kindOf(r)) << (r ? "answered" : r.error().message());
  EXPECT_EQ(kindOf(r)->kind, Kind::certificate);

  req.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  r = OutboundClient().send(base::Context::background(), req);
  ASSERT_TRUE(kindOf(r));
  EXPECT_EQ(kindOf(r)->kind, Kind::other);

  // A refusal of the request itself carries no kind: nothing went out.
  req.url = "not a url";
  r = OutboundClient().send(base::Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(kindOf(r));
}

TEST(Outbound, AProxyMustAnswerCONNECTWith200) {
  for (int status : {407, 204}) {
    Responder proxy([status](const Recorded&) { return Reply{answer(status, "", "")}; });
    ScopedEnv https("https_proxy", proxy.url(""));
    OutboundRequest req;
    req.url = "https://zantrobel-test.invalid/x";
    auto r = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
    ASSERT_FALSE(r) << status;
    const auto* t = base::as<TransportError>(r.error());
    ASSERT_NE(t, nullptr) << r.error().message();
    EXPECT_EQ(t->kind, TransportError::proxyConnect);
    EXPECT_EQ(t->proxyStatus, status);
  }
}

TEST(Outbound, TheProxysCredentialsGoAsBasicAndNeverIntoAnError) {
  Responder proxy(ok);
  ScopedEnv http("http_proxy", "http://updater:p%40ss@" + proxy.url("").substr(7));
  OutboundRequest req;
  req.url = "http://192.0.2.1/via";
  auto r = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic dXBkYXRlcjpwQHNz");  // updater:p@ss

  for (std::string url :
       {std::string("foo://user:s3cret@127.0.0.1:9"), "http://user:s3cret@127.0.0.1:" + std::to_string(closedPort()),
        "user:s3cret@127.0.0.1:" + std::to_string(closedPort())}) {
    ScopedEnv bad("http_proxy", url);
    r = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("user:"), std::string::npos) << r.error().message();
  }
}

TEST(Outbound, ABodySinkTakesTheBodyChunkByChunk) {
  const std::string big(300000, 'b');
  Responder srv([&](const Recorded&) { return Reply{answer(201, "", big)}; });
  OutboundRequest req;
  req.url = srv.url("/big");
  std::string got;
  std::vector<int> statuses;
  req.bodySink = [&](int status, std::string_view chunk) {
    statuses.push_back(status);
    got += chunk;
    return true;
  };
  auto r = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(got, big);
  EXPECT_GT(statuses.size(), 1u);
  for (int s : statuses) EXPECT_EQ(s, 201);

  got.clear();
  req.bodySink = [&](int, std::string_view chunk) {
    got += chunk;
    return false;
  };
  r = OutboundClient({.timeout = 5s}).send(base::Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->truncated);
  EXPECT_LT(got.size(), big.size());
}

TEST(Outbound, LibcurlIsLoadedOnceAtFirstUseOrSaysWhyNot) {
  auto missing = loadLibCurl("libcurl-zantrobel-missing.so.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("outbound HTTPS needs libcurl (Debian package libcurl4), which "
                                                    "can't be loaded: libcurl-zantrobel-missing.so.4: "))
      << missing.error().message();
  auto other = loadLibCurl("libc.so.6");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "outbound HTTPS needs libcurl 7.68 or later (Debian package libcurl4); libc.so.6 has no curl_global_init");
  auto lib = libcurl();
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(*libcurl(), *lib);
}

}  // namespace
}  // namespace httpx
