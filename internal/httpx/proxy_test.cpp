/*
 * Tests the reverse proxy end to end. Each test starts an app on a real server and puts a second
 * server in front of it, running ReverseProxy::serve through Proxied, then drives the pair with a
 * Client or a raw TCP connection. Proxied keeps the proxy's error log and every request context
 * the front made, so a test can check what was logged and end exchanges as a revoked caller would.
 * Timing is checked with events: an app waits on one, sets a flag if its wait runs out, and the
 * test expects that flag false.
 */
#include "internal/httpx/proxy.hpp"
#include "internal/httpx/client_testing.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace httpx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An app behind a proxy in front of it, with what the proxy logged and the errors it met.
class Proxied {
 public:
  // A non-empty upstream replaces the app's own address as the proxy's target, so a test can point
  // the proxy at a port where nothing listens.
  explicit Proxied(Handler app, ProxyOptions opts = {}, std::string upstream = "")
      : app_(std::move(app)), proxy_(withLog(std::move(opts))) {
    const std::string target = upstream.empty() ? app_.address() : upstream;
    // front_ is built here, after app_ and proxy_ are ready, because its handler captures this and
    // uses both.
    front_.emplace([this, target](ResponseWriter& w, Request& r) {
      // The request's context, for the test to end as the daemon does when it revokes a caller.
      r.ctx = r.ctx.withCancel();
      {
        std::lock_guard lock(mu_);
        contexts_.push_back(r.ctx);
      }
      // The rewrite sets only the target and X-Forwarded-For. Everything else in the outgoing
      // request is what the proxy copied from the incoming one.
      proxy_.serve(w, r, [&](ClientRequest& out, const Request& in) {
        out.address = target;
        out.header.set("X-Forwarded-For", in.remoteAddr.substr(0, in.remoteAddr.rfind(':')));
      });
    });
  }
  std::string address() const { return front_->address(); }
  // A copy taken under the lock, since the proxy's log callback may append from a server thread at
  // the same moment.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Cancels every context seen so far, including those of exchanges that have already ended.
  void cancelAll() {
    std::lock_guard lock(mu_);
    for (auto& c : contexts_) c.cancel();
  }

 private:
  // Replaces any errorLog the test set, so every complaint the proxy makes lands in log_.
  ProxyOptions withLog(ProxyOptions o) {
    o.errorLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    return o;
  }
  // Declared first, so it is destroyed last: the app outlives the proxy and the front server that
  // forward to it.
  Serving app_;
  ReverseProxy proxy_;
  // Guards log_ and contexts_, which the front server's handler threads write and the test reads.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<base::Context> contexts_;
  std::optional<Serving> front_;  // last: it stops first
};

// A request whose Host is front.example; the first test expects the app to see that host
// unchanged.
ClientRequest to(const std::string& address, const std::string& target = "/") {
  ClientRequest req;
  req.address = address;
  req.target = target;
  req.host = "front.example";
  return req;
}

TEST(ReverseProxy, PassesOnlyEndToEndFieldsBothWaysOverAKeptConnection) {
  std::mutex mu;
  std::optional<Request> seen;
  std::set<std::string> peers;
  // The copy drops its bodyReader, so only the head's fields are kept past the handler.
  Proxied p([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r;
      seen->bodyReader = nullptr;
      peers.insert(r.remoteAddr);
    }
    // The answer names X-Resp-Named in its Connection field, so the proxy must drop that field
    // along with the standard hop-by-hop ones. Of these fields, only X-Public may reach the
    // client.
    for (auto [k, v] : {std::pair{"Connection", "X-Resp-Named"},
                        {"X-Resp-Named", "1"},
                        {"Keep-Alive", "timeout=5"},
                        {"Proxy-Authenticate", "Basic"},
                        {"Upgrade", "foo"},
                        {"Trailer", "X-T"},
                        {"X-Public", "1"}})
      w.header().add(k, v);
    (void)w.write("body");
  });
  Client client;
  // Two rounds over one Client, so the second can reuse the proxy's connection to the app, which
  // peers checks.
  for (int i = 0; i < 2; ++i) {
    auto req = to(p.address(), "/a%20b?q=1");
    // Hop-by-hop fields, a field named by Connection, and client-made Forwarded and X-Forwarded-*
    // values that the proxy must drop before the rewrite runs. Only X-Kept and a trimmed Te should
    // pass.
    for (auto [k, v] : {std::pair{"Connection", "keep-alive, x-conn-named"},
                        {"X-Conn-Named", "secret"},
                        {"Keep-Alive", "300"},
                        {"Proxy-Authorization", "Basic eA=="},
                        {"Proxy-Connection", "keep-alive"},
                        {"Te", "deflate, Trailers"},
                        {"Upgrade", "h2c"},
                        {"Trailer", "X-T"},
                        {"Forwarded", "for=6.6.6.6"},
                        {"X-Forwarded-For", "6.6.6.6"},
                        {"X-Forwarded-Host", "evil"},
                        {"X-Forwarded-Proto", "gopher"},
                        {"X-Kept", "yes"}})
      req.header.add(k, v);
    Got g = fetch(client, req);
    ASSERT_EQ(g.err, std::nullopt);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "body");
    EXPECT_EQ(g.header.get("X-Public"), "1");
    for (auto name : {"X-Resp-Named", "Keep-Alive", "Proxy-Authenticate", "Upgrade", "Trailer"})
      EXPECT_FALSE(g.header.has(name)) << name;
  }
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/a%20b?q=1");
  EXPECT_EQ(seen->host, "front.example");
  EXPECT_EQ(seen->header.get("X-Kept"), "yes");
  // Of "deflate, Trailers" only "trailers" is passed on, lowercased; deflate is dropped.
  EXPECT_EQ(seen->header.values("Te"), std::vector<std::string>{"trailers"});
  EXPECT_EQ(seen->header.values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});  // the rewrite's
  for (auto name : {"Connection", "X-Conn-Named", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "Upgrade",
                    "Trailer", "Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto"})
    EXPECT_FALSE(seen->header.has(name)) << name;
  EXPECT_EQ(peers.size(), 1u);  // both requests came over one connection from the proxy
}

TEST(ReverseProxy, StreamsARequestBodyThroughWhileTheAnswerComesBack) {
  std::atomic<int64_t> appLength{0};
  Proxied p([&](ResponseWriter& w, Request& r) {
    appLength = r.contentLength;
    // The app echoes each piece it reads and flushes it, so answer bytes flow while the upload is
    // still going.
    char buf[16384];
    for (;;) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n || *n == 0) return;
      if (!w.write(std::string_view(buf, *n)) || !w.flush()) return;
    }
  });
  // 2 << 20 is 2097152 bytes.
  const size_t size = 2 << 20;
  auto byteAt = [](size_t i) { return static_cast<char>('a' + (i * 13 + i / 509) % 26); };
  // Once with a declared length and once with -1; appLength checks that the app sees the same
  // value the client sent.
  for (int64_t length : {static_cast<int64_t>(size), int64_t{-1}}) {
    SCOPED_TRACE(length);
    Client client;
    auto req = to(p.address());
    req.method = "POST";
    req.contentLength = length;
    // After its first piece the body waits for the echo: the whole way through is a stream.
    base::Event echoed;
    size_t sent = 0;
    req.body = [&](char* buf, size_t n) -> base::Result<size_t> {
      // Each piece after the first waits for an echo. If the proxy held back the body or the
      // answer, no echo would come, and the upload fails after 2 s.
      if (sent > 0 && !echoed.waitFor(2s)) return base::fail("no echo while sending");
      // At most 5000 bytes per call and never past size: after 419 full pieces the last call gives
      // 2097152 - 2095000 = 2152 bytes, and the next returns 0.
      size_t k = std::min({n, size - sent, size_t{5000}});
      for (size_t i = 0; i < k; ++i) buf[i] = byteAt(sent + i);
      sent += k;
      return k;
    };
    auto res = client.roundTrip(base::Context::background(), req);
    ASSERT_TRUE(res) << res.error().message();
    std::string body;
    std::vector<char> buf(65536);
    for (;;) {
      auto n = (*res)->readBody(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      body.append(buf.data(), *n);
      // Each piece read releases the body's next call.
      echoed.set();
    }
    ASSERT_EQ(body.size(), size);
    bool same = true;
    for (size_t i = 0; i < size && same; ++i) same = body[i] == byteAt(i);
    EXPECT_TRUE(same);
    EXPECT_EQ(appLength, length);
  }
}

TEST(ReverseProxy, AnAnswerThatComesBeforeTheWholeBodyEndsTheUpload) {
  // The app refuses after the body's first byte, with an answer that only ends once the
  // proxy is done; the client's body stalls after that byte.
  Proxied p([](ResponseWriter& w, Request& r) {
    char c;
    (void)r.readBody(&c, 1);
    // The app refuses after one byte, while the client still holds an open, unfinished body.
    w.writeHeader(413);
    (void)w.write("no");
    (void)w.flush();
  });
  Client client;
  auto req = to(p.address());
  req.method = "POST";
  req.contentLength = -1;
  base::Event stop;
  bool first = true;
  req.body = [&](char* buf, size_t) -> base::Result<size_t> {
    // The first call gives one byte; later calls wait up to 3 s for stopBody, then end the body
    // with 0.
    if (!std::exchange(first, false) && !stop.waitFor(3s)) return size_t{0};
    // Once stopBody has run, the body fails instead of giving more bytes.
    if (stop.isSet()) return base::fail("stopped");
    buf[0] = 'x';
    return size_t{1};
  };
  req.stopBody = [&] { stop.set(); };
  auto start = Clock::now();
  Got g = fetch(client, req);
  EXPECT_EQ(g.err, std::nullopt);
  EXPECT_EQ(g.status, 413);
  EXPECT_EQ(g.body, "no");
  // Under 1 s, well inside the body's 3 s wait: the answer reached the client while its upload was
  // still open.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(ReverseProxy, EachPieceReachesTheClientBeforeTheAppWritesTheNext) {
  base::Event firstArrived;
  std::atomic<bool> waitedInVain{false};
  Proxied p([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    (void)w.write("data: 1\n\n");
    (void)w.flush();
    // The second piece is written only after the client has read the first, or after 2 s, which
    // fails the test.
    if (!firstArrived.waitFor(2s)) waitedInVain = true;
    (void)w.write("data: 2\n\n");
  });
  Client client;
  auto req = to(p.address(), "/events");
  auto res = client.roundTrip(base::Context::background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->header.get("Content-Type"), "text/event-stream");
  std::string got;
  char buf[64];
  // 9 is the length of "data: 1\n\n".
  while (got.size() < 9) {
    auto n = (*res)->readBody(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: 1\n\n");
  firstArrived.set();
  for (;;) {
    auto n = (*res)->readBody(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\n");
  EXPECT_FALSE(waitedInVain);
}

// A raw client's view of a tunnel: it reads exactly what it expects, or fails after a while.
std::string readExactly(Conn& c, size_t n, std::string& buffered) {
  // Each read ends by the 2 s deadline at the latest. On a timeout or end, fewer than n bytes are
  // returned, and bytes read past n stay in buffered for the next call.
  c.setReadDeadline(Clock::now() + 2s);
  char b[4096];
  while (buffered.size() < n) {
    auto got = c.readSome(b, sizeof b);
    if (!got || *got == 0) break;
    buffered.append(b, *got);
  }
  std::string out = buffered.substr(0, n);
  buffered.erase(0, out.size());
  return out;
}

TEST(ReverseProxy, TunnelsAnUpgradeBothWaysUntilEitherEndCloses) {
  std::mutex mu;
  std::optional<Request> seen;
  // The app switches to a protocol that echoes bytes, and says hello first.
  Proxied p([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r;
      seen->bodyReader = nullptr;
    }
    // The request asked for "Echo"; the proxy must match the protocol without regard to case.
    w.header().set("Upgrade", "echo");  // the same protocol, in other letters
    w.header().set("Connection", "Upgrade");
    w.writeHeader(101);
    auto h = w.hijack();
    if (!h) return;
    // rest holds bytes the server read past the request's head: here the client's "early;", which
    // the app echoes after its hello.
    auto& [c, rest] = *h;
    if (!c->writeAll("hi;" + rest)) return;
    char b[4096];
    for (;;) {
      auto n = c->readSome(b, sizeof b);
      if (!n || *n == 0) break;
      if (!c->writeAll(std::string_view(b, *n))) break;
    }
    c->closeWrite();
  });

  for (bool appCloses : {true, false}) {
    SCOPED_TRACE(appCloses ? "the client ends its side" : "the request's context ends");
    auto dialed = dialTCP(p.address(), 1s);
    ASSERT_TRUE(dialed);
    Conn& c = **dialed;
    // The request asks for an upgrade and sends bytes right after its head, before any answer
    // comes.
    ASSERT_TRUE(c.writeAll("GET /ws HTTP/1.1\r\nHost: front\r\nConnection: keep-alive, Upgrade\r\nUpgrade: Echo\r\n"
                           "X-Kept: 1\r\n\r\nearly;"));
    std::string buffered;
    std::string head;
    // The head is read byte by byte up to its blank line; tunnel bytes read with it stay in
    // buffered.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string more = readExactly(c, 1, buffered);
      ASSERT_FALSE(more.empty()) << head;
      head += more;
    }
    EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nUpgrade: echo\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nConnection: Upgrade\r\n"));
    // The hello first, then the early bytes that came with the request.
    EXPECT_EQ(readExactly(c, 9, buffered), "hi;early;");
    ASSERT_TRUE(c.writeAll("ping;"));
    EXPECT_EQ(readExactly(c, 5, buffered), "ping;");
    if (appCloses)
      c.closeWrite();  // passed on to the app, whose close comes back
    else
      p.cancelAll();
    c.setReadDeadline(Clock::now() + 2s);
    char b[16];
    auto n = c.readSome(b, sizeof b);
    // The connection must end, either cleanly (0) or with an error other than the 2 s read
    // timeout.
    EXPECT_TRUE(!n ? !base::is(n.error(), errTimeout()) : *n == 0);
  }
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  // The app sees the upgrade's Connection and Upgrade fields, kept by the proxy with keep-alive
  // taken out of Connection.
  EXPECT_EQ(seen->header.get("Connection"), "Upgrade");
  EXPECT_EQ(seen->header.get("Upgrade"), "Echo");
  EXPECT_EQ(seen->header.get("X-Kept"), "1");
}

TEST(ReverseProxy, FailuresBeforeTheAnswerGoToTheErrorHandler) {
  std::string downAddress;
  {
    // Nothing listens at this address once ln leaves the scope, so dialing it fails.
    auto ln = Listener::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    downAddress = (*ln)->address();
  }
  // Answers 101 with protocol "other", whatever the request asked for.
  auto wrongSwitch = [](ResponseWriter& w, Request&) {
    w.header().set("Upgrade", "other");
    w.header().set("Connection", "Upgrade");
    w.writeHeader(101);
    if (auto h = w.hijack()) h->first->closeWrite();
  };
  struct Case {
    std::string name;
    bool customHandler, down;
    std::string upgrade;  // the protocol the request asks for, "" for none
    // A prefix: the logged or handled message may go on past it.
    std::string err;      // what the handler or the log saw
  } cases[] = {
      {"app down, default handler", false, true, "echo", "http: proxy error: dial tcp " + downAddress},
      {"app down, own handler", true, true, "echo", "dial tcp " + downAddress},
      {"switch to another protocol", true, false, "echo",
       "backend tried to switch protocol \"other\" when \"echo\" was requested"},
      // An app can't turn a plain request into a raw connection to the client.
      {"switch unasked", false, false, "",
       "http: proxy error: backend tried to switch protocol \"other\" when \"\" was requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> handled;
    ProxyOptions opts;
    if (c.customHandler)
      opts.onError = [&](ResponseWriter& w, Request&, const base::Error& err) {
        std::lock_guard lock(mu);
        handled.push_back(err.message());
        w.writeHeader(502);
      };
    // The "down" cases point the proxy at downAddress; the others use the app's own address.
    Proxied p(wrongSwitch, opts, c.down ? downAddress : "");
    Client client;
    auto req = to(p.address());
    if (!c.upgrade.empty()) {
      req.header.set("Connection", "Upgrade");
      req.header.set("Upgrade", c.upgrade);
    }
    Got g = fetch(client, req);
    EXPECT_EQ(g.err, std::nullopt);
    EXPECT_EQ(g.status, 502);
    EXPECT_EQ(g.body, "");
    std::lock_guard lock(mu);
    // With its own handler the error lands in handled. With the default, it is logged and answered
    // with 502 and an empty body, as checked above.
    auto seen = c.customHandler ? handled : p.log();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], ::testing::StartsWith(c.err));
  }
}

TEST(ReverseProxy, AClientBodyThatBreaksIsTheClientsFault) {
  // The app waits for the whole body before it answers, so the break comes first.
  auto app = [](ResponseWriter& w, Request& r) {
    auto body = r.readAll(1 << 20);
    (void)w.write(body ? *body : "");
  };
  // "-1" is not a hex chunk size, so the proxy's read of the client's body fails while it forwards
  // it.
  const std::string malformed =
      "POST / HTTP/1.1\r\nHost: front\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nA\r\n0\r\n\r\n";
  for (bool customHandler : {false, true}) {
    SCOPED_TRACE(customHandler ? "own handler" : "default handler");
    std::mutex mu;
    std::vector<std::string> handled;
    ProxyOptions opts;
    opts.onError = [&](ResponseWriter& w, Request&, const base::Error& err) {
      std::lock_guard lock(mu);
      handled.push_back("onError: " + err.message());
      w.writeHeader(502);
    };
    if (customHandler)
      opts.onBodyError = [&](ResponseWriter& w, Request&, const base::Error& err) {
        std::lock_guard lock(mu);
        handled.push_back("onBodyError: " + err.message());
        w.writeHeader(400);
      };
    Proxied p(app, opts);
    auto dialed = dialTCP(p.address(), 1s);
    ASSERT_TRUE(dialed);
    ASSERT_TRUE((*dialed)->writeAll(malformed));
    std::string buffered;
    // 400 either way, from the default onBodyError or the test's own; onError must not be called.
    EXPECT_EQ(readExactly(**dialed, 12, buffered), "HTTP/1.1 400");
    std::lock_guard lock(mu);
    if (customHandler)
      EXPECT_EQ(handled, std::vector<std::string>{"onBodyError: malformed request body: bad chunk"});
    else
      EXPECT_EQ(handled, std::vector<std::string>{});
    // A client's broken body is not logged.
    EXPECT_EQ(p.log(), std::vector<std::string>{});
  }

  // A body read that the proxy itself stops, once the app has failed, is no fault of the
  // client's: the app that hung up without an answer is.
  Proxied p([](ResponseWriter& w, Request& r) {
    char c;
    (void)r.readBody(&c, 1);
    // The app takes one byte and hangs up without an answer. The proxy then stops the client's
    // body itself, and that failure goes to onError as a logged 502, not to onBodyError.
    if (auto h = w.hijack()) h->first->closeWrite();
  });
  Client client;
  auto req = to(p.address());
  req.method = "POST";
  req.contentLength = -1;
  base::Event stop;
  bool first = true;
  req.body = [&](char* buf, size_t) -> base::Result<size_t> {
    if (!std::exchange(first, false) && !stop.waitFor(3s)) return size_t{0};
    if (stop.isSet()) return base::fail("stopped");
    buf[0] = 'x';
    return size_t{1};
  };
  req.stopBody = [&] { stop.set(); };
  Got g = fetch(client, req);
  EXPECT_EQ(g.status, 502);
  auto log = p.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::StartsWith("http: proxy error: "));
}

TEST(ReverseProxy, AnAnswerCutShortIsCutShortForTheClientToo) {
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "length" : "chunked");
    Proxied p([&](ResponseWriter& w, Request&) {
      // Either Content-Length 100000 with 1000 bytes sent, or chunked with no final chunk.
      if (withLength) w.header().set("Content-Length", "100000");
      (void)w.write(std::string(1000, 'x'));
      (void)w.flush();
      // The app dies: its connection ends in the middle of the body.
      if (auto h = w.hijack()) h->first->closeWrite();
    });
    Client client;
    auto req = to(p.address());
    Got g = fetch(client, req);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, std::string(1000, 'x'));
    EXPECT_EQ(g.err, "unexpected EOF");  // never a clean end
    auto log = p.log();
    ASSERT_EQ(log.size(), 1u);
    // The proxy logs the cut once, in the form Go's httputil uses.
    EXPECT_EQ(log[0], "httputil: ReverseProxy read error during body copy: unexpected EOF");
  }
}

// An app that writes its answer by hand, to frame it as a server of ours never would.
void answerRaw(ResponseWriter& w, std::string_view bytes) {
  // Takes the raw connection and half-closes it after writing, so the answer ends exactly where
  // its bytes do.
  auto taken = w.hijack();
  ASSERT_TRUE(taken);
  (void)taken->first->writeAll(bytes);
  taken->first->closeWrite();
}

TEST(ReverseProxy, TheHeadGoesOutAtOnceThoughPartOfAChunkCameWithIt) {
  // The start of a chunk is no body yet: the client must not wait for the rest to get the head.
  base::Event headIn;
  std::atomic<bool> waitedInVain{false};
  Proxied p([&](ResponseWriter& w, Request&) {
    auto taken = w.hijack();
    ASSERT_TRUE(taken);
    Conn& c = *taken->first;
    (void)c.writeAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n");
    if (!headIn.waitFor(2s)) waitedInVain = true;
    (void)c.writeAll("hello\r\n0\r\n\r\n");
    c.closeWrite();
  });
  Client client;
  auto req = to(p.address());
  // fetch sets headIn once the answer's head is in, which releases the app's remaining bytes.
  Got g = fetch(client, req, base::Context::background(), &headIn);
  EXPECT_EQ(g.err, std::nullopt);
  EXPECT_EQ(g.body, "hello");
  EXPECT_FALSE(waitedInVain);
}

TEST(ReverseProxy, ChunksThatCameTogetherGoOnAsOneAndNoneWaitsForMore) {
  // The app's two chunks come in one read: the client gets them as one chunk, at once, while
  // the app still holds its answer open.
  base::Event bothIn;
  std::atomic<bool> waitedInVain{false};
  Proxied p([&](ResponseWriter& w, Request&) {
    auto taken = w.hijack();
    ASSERT_TRUE(taken);
    Conn& c = *taken->first;
    (void)c.writeAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n");
    if (!bothIn.waitFor(2s)) waitedInVain = true;
    (void)c.writeAll("1\r\n!\r\n0\r\n\r\n");
    c.closeWrite();
  });
  auto dialed = dialTCP(p.address(), 1s);
  ASSERT_TRUE(dialed);
  Conn& c = **dialed;
  ASSERT_TRUE(c.writeAll("GET / HTTP/1.1\r\nHost: front\r\n\r\n"));
  std::string buffered;
  std::string got;
  while (got.find("hello world\r\n") == std::string::npos) {
    std::string more = readExactly(c, 1, buffered);
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  bothIn.set();
  // "b" is hex for 11 = 5 + 6: what came in one read goes on as one chunk.
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nb\r\nhello world\r\n"));
  while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
    std::string more = readExactly(c, 1, buffered);
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  EXPECT_THAT(got, ::testing::EndsWith("b\r\nhello world\r\n1\r\n!\r\n0\r\n\r\n"));
  EXPECT_FALSE(waitedInVain);
}

TEST(ReverseProxy, ABodyThatBreaksBeforeItsFirstByteIsCutForTheClient) {
  // Whether the head went out before the break or not, the client sees a cut, never a whole
  // empty body.
  struct Case {
    const char* name;
    const char* answer;
    const char* logged;
  } cases[] = {
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "httputil: ReverseProxy read error during body copy: malformed HTTP response: bad chunk"},
      {"end before the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "httputil: ReverseProxy read error during body copy: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxied p([&](ResponseWriter& w, Request&) { answerRaw(w, c.answer); });
    Client client;
    auto req = to(p.address());
    Got g = fetch(client, req);
    EXPECT_EQ(g.status, 200);
    // An empty body that ends with "unexpected EOF", never a clean empty one.
    EXPECT_EQ(g.body, "");
    EXPECT_EQ(g.err, "unexpected EOF");
    EXPECT_EQ(p.log(), std::vector<std::string>{c.logged});
  }
}

TEST(ReverseProxy, AClientThatLeavesEndsTheAppsLongPoll) {
  std::atomic<int> appStarted{0}, appCut{0};
  Proxied p([&](ResponseWriter& w, Request& r) {
    // With head=1 the app flushes its head before waiting, so the cancel comes after the client
    // has the head.
    if (r.query("head") == "1") (void)w.flush();
    ++appStarted;
    // appCut counts apps whose context ended before their 3 s wait ran out.
    if (r.ctx.waitUntil(Clock::now() + 3s)) ++appCut;
  });
  int cuts = 0;
  for (bool head : {false, true}) {
    SCOPED_TRACE(head ? "after the head" : "before the head");
    Client client;
    auto ctx = base::Context::background().withCancel();
    // Once the app is in its wait, and the head is in when it sends one.
    base::Event headIn;
    std::thread canceller([&] {
      // Waits until this round's app has started (appStarted passes cuts, the rounds done so far)
      // and, when head is set, until the head is in. Then 20 ms more, so the app is inside its
      // wait.
      eventually([&] { return appStarted > cuts && (!head || headIn.isSet()); });
      std::this_thread::sleep_for(20ms);
      ctx.cancel();
    });
    auto start = Clock::now();
    auto req = to(p.address(), head ? "/poll?head=1" : "/poll");
    Got g = fetch(client, req, ctx, &headIn);
    canceller.join();
    EXPECT_EQ(g.err, base::errCanceled().message());
    EXPECT_LT(Clock::now() - start, 2s);  // not the app's 3 s
    ++cuts;
    // The client's cancel must reach the app's context, through the proxy, for every round.
    EXPECT_TRUE(eventually([&] { return appCut == cuts; }));
  }
  EXPECT_EQ(p.log(), std::vector<std::string>{});  // a client that leaves is no complaint
}

}  // namespace
}  // namespace httpx
