#include "internal/httpx/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testfds.hpp"
#include "internal/httpx/client_testing.hpp"
#include "internal/httpx/fiber.hpp"

namespace httpx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The connections an app's requests came on, by their peer's address.
struct Peers {
  std::mutex mu;
  std::vector<std::string> seen;
  void note(const Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.remoteAddr);
  }
  size_t distinct() {
    std::lock_guard lock(mu);
    return std::set<std::string>(seen.begin(), seen.end()).size();
  }
};

// An app that answers by hand, for framings and failures a well-behaved server never sends:
// for each request head read on its n-th connection, answer(n, head) gives the bytes to write
// back, or nullopt to close the connection instead. "Connection: close" in them closes it after,
// and so does every answer with closeAfterAnswer, which doesn't say so.
class RawApp {
 public:
  using Answer = std::function<std::optional<std::string>(int conn, const std::string& head)>;
  explicit RawApp(Answer answer, bool closeAfterAnswer = false)
      : answer_(std::move(answer)), closeAfterAnswer_(closeAfterAnswer) {
    auto ln = Listener::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accepter_ = std::thread([this] {
      for (int n = 0;; ++n) {
        auto c = ln_->accept();
        if (!c) return;
        std::shared_ptr<Conn> conn = std::move(*c);
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([this, conn, n] { serve(*conn, n); });
      }
    });
  }
  ~RawApp() {
    ln_->close();
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->cancel();
    for (auto& t : threads_) t.join();
  }
  std::string address() const { return ln_->address(); }

 private:
  void serve(Conn& c, int n) {
    answerAll(c, n);
    c.closeWrite();  // the descriptor stays open until the app goes: the peer must see the end
  }
  void answerAll(Conn& c, int n) {
    std::string buf;
    char b[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto got = c.readSome(b, sizeof b);
        if (!got || *got == 0) return;
        buf.append(b, *got);
      }
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      auto out = answer_(n, head);
      if (!out || !c.writeAll(*out) || closeAfterAnswer_ || out->find("Connection: close") != std::string::npos) return;
    }
  }
  Answer answer_;
  const bool closeAfterAnswer_;
  std::unique_ptr<Listener> ln_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

ClientRequest get(const std::string& address, const std::string& target = "/") {
  ClientRequest req;
  req.address = address;
  req.target = target;
  return req;
}

// A body source that gives size bytes of a known pattern in pieces; it fails after failAt
// bytes when set, and waits after its first piece for started when set.
struct Source {
  size_t size;
  std::optional<size_t> failAt;
  const base::Event* started = nullptr;
  size_t sent = 0;
  static char byteAt(size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }
  static std::string expected(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = byteAt(i);
    return s;
  }
  base::Result<size_t> operator()(char* buf, size_t n) {
    if (failAt && sent >= *failAt) return base::fail("source broke");
    if (started && sent > 0 && !started->waitFor(2s)) return base::fail("the answer never started");
    size_t k = std::min({n, size - sent, size_t{7000}});
    if (failAt) k = std::min(k, *failAt - sent);
    for (size_t i = 0; i < k; ++i) buf[i] = byteAt(sent + i);
    sent += k;
    return k;
  }
};

TEST(Client, KeepsConnectionsAliveOnlyWhenBothSidesAndTheBodyAllow) {
  Peers peers;
  Serving app([&](ResponseWriter& w, Request& r) {
    peers.note(r);
    if (r.query("close") == "1") w.header().set("Connection", "close");
    if (r.query("big") == "1") {
      (void)w.write(std::string(100000, 'x'));
      return;
    }
    (void)w.write("hi " + r.header.get("Connection"));
  });
  struct Case {
    std::string name, target;
    bool close, readAll;
    size_t conns;  // what the app sees for two requests
  } cases[] = {
      {"kept", "/", false, true, 1},
      {"client says close", "/", true, true, 2},
      {"app says close", "/?close=1", false, true, 2},
      {"body left unread", "/?big=1", false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    {
      std::lock_guard lock(peers.mu);
      peers.seen.clear();
    }
    for (int i = 0; i < 2; ++i) {
      auto req = get(app.address(), c.target);
      req.close = c.close;
      if (c.readAll) {
        Got g = fetch(client, req);
        EXPECT_EQ(g.err, std::nullopt);
        EXPECT_EQ(g.status, 200);
        if (c.target == "/") {
          EXPECT_EQ(g.body, c.close ? "hi close" : "hi ");
        }
      } else {
        auto res = client.roundTrip(base::Context::background(), req);
        ASSERT_TRUE(res);
        char b[10];
        ASSERT_TRUE((*res)->readBody(b, sizeof b));
      }
    }
    EXPECT_EQ(peers.distinct(), c.conns);
  }
}

TEST(Client, KeepsAtMostMaxIdleAndClosesThemWhenIdleTooLong) {
  {
    // This thread's waits keep an eventfd from its first on: have it before counting.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Conn c(sv[0]);
    c.setReadDeadline(Clock::now());
    char b;
    (void)c.readSome(&b, 1);
    ::close(sv[1]);
  }
  const int baseline = base::openDescriptors();
  Client client(ClientOptions{.maxIdle = 1, .idleTimeout = 150ms});
  {
    Peers peers;
    Serving app([&](ResponseWriter& w, Request& r) {
      peers.note(r);
      (void)w.write("ok");
    });
    // Two answers at once need two connections; only one of them is kept.
    auto both = [&] {
      std::vector<std::unique_ptr<ClientResponse>> open;
      for (int i = 0; i < 2; ++i) {
        auto req = get(app.address());
        auto res = client.roundTrip(base::Context::background(), req);
        ASSERT_TRUE(res);
        open.push_back(std::move(*res));
      }
      char b[8];
      for (auto& r : open) {
        ASSERT_EQ(r->readBody(b, sizeof b).value_or(0), 2u);
        ASSERT_EQ(r->readBody(b, sizeof b).value_or(1), 0u);
      }
    };
    both();
    EXPECT_EQ(peers.distinct(), 2u);
    both();
    EXPECT_EQ(peers.distinct(), 3u);  // one reused, one new
  }
  // With the app gone, only the client's kept connection is left open, until it has been
  // idle too long: nothing but the client's own timer closes it.
  EXPECT_GT(base::openDescriptors(), baseline);
  EXPECT_TRUE(eventually([&] { return base::openDescriptors() == baseline; }));

  // The same for a connection kept once none was left.
  {
    Serving app([&](ResponseWriter& w, Request&) { (void)w.write("ok"); });
    auto req = get(app.address());
    EXPECT_EQ(fetch(client, req).body, "ok");
  }
  EXPECT_GT(base::openDescriptors(), baseline);
  EXPECT_TRUE(eventually([&] { return base::openDescriptors() == baseline; }));
}

// Requests on fibers keep maxIdle a fiber worker, and take only their own worker's: two
// workers' requests at once keep two where the limit is one, each gets its own back the next
// time, and a third worker dials its own.
TEST(Client, EachFiberWorkerKeepsItsOwnIdleConnections) {
  if (fiber::workers() < 2) GTEST_SKIP() << "one worker";
  Client client(ClientOptions{.maxIdle = 1});
  Serving app([](ResponseWriter& w, Request& r) { (void)w.write(r.remoteAddr); });
  auto round = [&]() -> std::array<std::string, 2> {
    std::array<std::string, 2> peer;
    std::atomic<int> open{0}, finished{0};
    for (uint64_t worker = 0; worker < 2; ++worker) {
      EXPECT_TRUE(fiber::spawn(
          [&, worker] {
            auto req = get(app.address());
            auto res = client.roundTrip(base::Context::background(), req);
            // Both answers open at once: neither connection is idle while the other is taken.
            ++open;
            while (open < 2) std::this_thread::sleep_for(1ms);
            char b[64];
            size_t n = res ? (*res)->readBody(b, sizeof b).value_or(0) : 0;
            peer[worker].assign(b, n);
            if (res) (void)(*res)->readBody(b, sizeof b);  // its end gives the connection back
            ++finished;
          },
          worker));
    }
    EXPECT_TRUE(eventually([&] { return finished == 2; }));
    return peer;
  };
  const auto first = round();
  EXPECT_NE(first[0], first[1]);
  const auto second = round();
  EXPECT_EQ(second, first);
  if (fiber::workers() < 3) return;
  std::string third;
  std::atomic<bool> done{false};
  ASSERT_TRUE(fiber::spawn(
      [&] {
        auto req = get(app.address());
        third = fetch(client, req).body;
        done = true;
      },
      2));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_NE(third, first[0]);
  EXPECT_NE(third, first[1]);
  EXPECT_EQ(round(), first);  // the others' are still theirs
}

TEST(Client, AConnectionIsIdleAgainOnceTheLastOfItsBodyIsRead) {
  // Not only once the caller asks for more and hears of the end: a proxy passes the last piece
  // on first, and meanwhile the next request would have to dial.
  Peers peers;
  Serving app([&](ResponseWriter& w, Request& r) {
    peers.note(r);
    (void)w.write("ok");
  });
  Client client;
  auto req = get(app.address());
  auto first = client.roundTrip(base::Context::background(), req);
  ASSERT_TRUE(first);
  char b[8];
  ASSERT_EQ((*first)->readBody(b, sizeof b).value_or(0), 2u);
  EXPECT_TRUE((*first)->ended());
  auto again = get(app.address());
  EXPECT_EQ(fetch(client, again).body, "ok");
  EXPECT_EQ(peers.distinct(), 1u);
  EXPECT_EQ((*first)->readBody(b, sizeof b).value_or(1), 0u);
}

TEST(Client, StreamsRequestBodiesWhileTheAnswerComesBack) {
  // The app echoes each piece as it reads it.
  Serving app([](ResponseWriter& w, Request& r) {
    char buf[16384];
    for (;;) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n || *n == 0) return;
      if (!w.write(std::string_view(buf, *n)) || !w.flush()) return;
    }
  });
  const size_t size = 3 << 20;
  for (int64_t length : {static_cast<int64_t>(size), int64_t{-1}}) {
    SCOPED_TRACE(length);
    Client client;
    ClientRequest req = get(app.address());
    req.method = "POST";
    req.contentLength = length;
    // The body goes on only once the echo of its first piece is back: a client that sent it
    // all before reading the answer would never get there.
    base::Event started;
    req.body = Source{size, std::nullopt, &started};
    auto res = client.roundTrip(base::Context::background(), req);
    ASSERT_TRUE(res) << res.error().message();
    std::string body;
    std::vector<char> buf(65536);
    for (;;) {
      auto n = (*res)->readBody(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      body.append(buf.data(), *n);
      started.set();
    }
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(body == Source::expected(size));
  }
}

TEST(Client, ABodyThatBreaksOrFallsShortNeverReachesTheAppWhole) {
  std::mutex mu;
  std::vector<std::string> appSaw;
  Serving app([&](ResponseWriter& w, Request& r) {
    auto all = r.readAll(1 << 20);
    std::lock_guard lock(mu);
    appSaw.push_back(all ? "whole" : all.error().message());
    (void)w.write("done");
  });
  struct Case {
    int64_t length;
    Source source;
    std::string err;
  } cases[] = {
      {100000, Source{100000, 30000}, "source broke"},
      {-1, Source{100000, 30000}, "source broke"},
      {100000, Source{40000, std::nullopt}, "http: ContentLength=100000 with Body length 40000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.err);
    Client client;
    auto req = get(app.address());
    req.method = "PUT";
    req.contentLength = c.length;
    req.body = c.source;
    Got g = fetch(client, req);
    EXPECT_EQ(g.err, c.err);
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return appSaw.size() == std::size(cases);
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(appSaw, ::testing::Each("unexpected EOF"));
}

TEST(Client, ReadsEveryFramingAndPassesOverInformationalAnswers) {
  struct Case {
    std::string name, method, answer;
    int status;
    int64_t contentLength;
    std::string body;
    std::optional<std::string> err;
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, 5, "hello", {}},
      {"chunked",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200,
       -1,
       "abcde",
       {}},
      {"until close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200, -1, "to the end", {}},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200, 99, "", {}},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0, "", {}},
      {"informational first",
       "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       404,
       2,
       "no",
       {}},
      {"cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nshort", 200, 10, "short",
       "unexpected EOF"},
      {"malformed", "GET", "HTTP/1.1 two hundred\r\n\r\n", 0, -1, "", "malformed HTTP response: bad status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawApp app([&](int, const std::string&) { return c.answer; });
    Client client;
    auto req = get(app.address());
    req.method = c.method;
    auto res = client.roundTrip(base::Context::background(), req);
    if (!res) {
      EXPECT_EQ(res.error().message(), c.err);
      continue;
    }
    EXPECT_EQ((*res)->status, c.status);
    EXPECT_EQ((*res)->contentLength, c.contentLength);
    std::string body;
    char b[3];
    std::optional<std::string> err;
    for (;;) {
      auto n = (*res)->readBody(b, sizeof b);
      if (!n) err = n.error().message();
      if (!n || *n == 0) break;
      body.append(b, *n);
    }
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Client, ReadsALargeBodyInLargePieces) {
  // However the body is framed, a read takes as much of it as has come: 32 KiB that are all
  // here come in a read or two, never a few hundred bytes at a time.
  constexpr size_t kSize = 32 * 1024;
  std::atomic<int> written{0};
  Serving app([&](ResponseWriter& w, Request& r) {
    if (r.query("chunked") != "1") w.header().set("Content-Length", std::to_string(kSize));
    (void)w.write(std::string(kSize, 'x'));
    (void)w.flush();
    ++written;
  });
  int fetched = 0;
  for (const char* target : {"/", "/?chunked=1"}) {
    SCOPED_TRACE(target);
    Client client;
    auto req = get(app.address(), target);
    auto res = client.roundTrip(base::Context::background(), req);
    ASSERT_TRUE(res) << res.error().message();
    ++fetched;
    ASSERT_TRUE(eventually([&] { return written == fetched; }));
    std::vector<char> buf(64 * 1024);
    size_t total = 0, reads = 0;
    for (;;) {
      auto n = (*res)->readBody(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      total += *n;
      ++reads;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_LE(reads, 4u);
  }
}

TEST(Client, ReadArrivedNeverWaitsAndEndedTellsAWholeBody) {
  base::Event more;
  Serving app([&](ResponseWriter& w, Request& r) {
    if (r.path == "/none") {
      w.writeHeader(204);
    } else if (r.path == "/small") {
      (void)w.write("hello");  // held, and sent with the head as the handler returns
    } else {
      (void)w.write("hello");
      (void)w.flush();
      if (!more.waitFor(3s)) return;
      (void)w.write(" world");
    }
  });
  Client client;
  char buf[64];
  auto readAll = [&](ClientResponse& res) {
    std::string got;
    for (;;) {
      auto n = res.readBody(buf, sizeof buf);
      if (!n || *n == 0) return got;
      got.append(buf, *n);
    }
  };

  // A body that came with the head is read without a wait, and is whole.
  auto req = get(app.address(), "/small");
  auto res = client.roundTrip(base::Context::background(), req);
  ASSERT_TRUE(res) << res.error().message();
  auto n = (*res)->readArrived(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_TRUE((*res)->ended());
  EXPECT_EQ(readAll(**res), "");

  // No body at all: ended from the head on.
  req = get(app.address(), "/none");
  res = client.roundTrip(base::Context::background(), req);
  ASSERT_TRUE(res);
  EXPECT_TRUE((*res)->ended());
  n = (*res)->readArrived(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // A stream the app holds open: what has come, then 0 at once while the app waits.
  req = get(app.address(), "/stream");
  res = client.roundTrip(base::Context::background(), req);
  ASSERT_TRUE(res);
  std::string got;
  while (got.size() < 5) {
    auto k = (*res)->readBody(buf, 5 - got.size());
    ASSERT_TRUE(k && *k > 0);
    got.append(buf, *k);
  }
  EXPECT_EQ(got, "hello");
  const auto start = Clock::now();
  n = (*res)->readArrived(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE((*res)->ended());
  more.set();
  EXPECT_EQ(readAll(**res), " world");
  EXPECT_TRUE((*res)->ended());
}

// A POST of four bytes: a request that is never sent twice.
ClientRequest postOf4(const std::string& address) {
  auto req = get(address);
  req.method = "POST";
  req.contentLength = 4;
  req.body = Source{4, std::nullopt};
  return req;
}

TEST(Client, RetriesAStalePooledConnectionOnlyForARequestWithoutBody) {
  for (bool withBody : {false, true}) {
    SCOPED_TRACE(withBody);
    // The app's first connection answers once, then closes on the next request without a
    // word, as a server does whose idle timeout ran out just then.
    std::mutex mu;
    std::vector<int> conns;  // the connection of each request
    RawApp app([&](int conn, const std::string&) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      conns.push_back(conn);
      if (conns.size() == 2) return std::nullopt;
      return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    });
    Client client;
    auto first = get(app.address());
    ASSERT_EQ(fetch(client, first).body, "ok");
    auto req = withBody ? postOf4(app.address()) : get(app.address());
    Got g = fetch(client, req);
    // A request with a body may have had effects: it is never sent twice.
    EXPECT_EQ(g.err.has_value(), withBody);
    EXPECT_EQ(g.body, withBody ? "" : "ok");
    std::lock_guard lock(mu);
    EXPECT_EQ(conns, withBody ? (std::vector<int>{0, 0}) : (std::vector<int>{0, 0, 1}));
  }
}

TEST(Client, ARequestNeverGoesOutOnAPooledConnectionTheAppHasClosed) {
  for (bool withBody : {false, true}) {
    SCOPED_TRACE(withBody);
    // Every connection answers once and closes, without a Connection: close to say so.
    std::mutex mu;
    std::vector<int> conns;
    RawApp app(
        [&](int conn, const std::string&) -> std::optional<std::string> {
          std::lock_guard lock(mu);
          conns.push_back(conn);
          return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        },
        true);
    Client client;
    auto first = get(app.address());
    ASSERT_EQ(fetch(client, first).body, "ok");
    // The app's end has come by now, while the pooled connection is still fresh.
    std::this_thread::sleep_for(20ms);
    auto req = withBody ? postOf4(app.address()) : get(app.address());
    // A bodiless request may go out on it and is sent again; one with a body, which never is,
    // must see the end first.
    Got g = fetch(client, req);
    EXPECT_EQ(g.err, std::nullopt);
    EXPECT_EQ(g.body, "ok");
    std::lock_guard lock(mu);
    EXPECT_EQ(conns, (std::vector<int>{0, 1}));
  }
}

TEST(Client, NeverTakesBytesAConnectionSentUnaskedWhileIdleForAnAnswer) {
  // The first connection answers, then says 408 on its own while idle, as some servers do
  // before they close; the second answers.
  auto ln = Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread app([&] {
    std::vector<std::shared_ptr<Conn>> kept;
    for (const char* answer :
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"}) {
      auto c = (*ln)->accept();
      if (!c) return;
      std::shared_ptr<Conn> conn = std::move(*c);
      kept.push_back(conn);
      std::string head;
      char b[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto got = conn->readSome(b, sizeof b);
        if (!got || *got == 0) return;
        head.append(b, *got);
      }
      if (!conn->writeAll(answer)) return;
      if (kept.size() == 1) {
        std::this_thread::sleep_for(150ms);
        (void)conn->writeAll("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
      }
    }
  });
  Client client;
  const std::string address = (*ln)->address();
  auto first = get(address), second = get(address);
  EXPECT_EQ(fetch(client, first).body, "first");
  std::this_thread::sleep_for(300ms);
  Got g = fetch(client, second);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "second");
  (*ln)->close();  // an app still waiting for the second connection stops
  app.join();
}

TEST(Client, TheContextCutsTheExchangeBeforeAndAfterTheHead) {
  std::atomic<int> appStarted{0}, appCut{0};
  Serving app([&](ResponseWriter& w, Request& r) {
    if (r.query("head") == "1") (void)w.flush();
    ++appStarted;
    if (r.ctx.waitUntil(Clock::now() + 3s)) ++appCut;  // a long poll
  });
  int cuts = 0;
  for (bool head : {false, true}) {
    SCOPED_TRACE(head);
    Client client;
    auto ctx = base::Context::background().withCancel();
    // Once the app is in its wait, and the head is in when it sends one.
    base::Event headIn;
    std::thread canceller([&] {
      eventually([&] { return appStarted > cuts && (!head || headIn.isSet()); });
      std::this_thread::sleep_for(20ms);
      ctx.cancel();
    });
    auto start = Clock::now();
    auto req = get(app.address(), head ? "/?head=1" : "/");
    Got g = fetch(client, req, ctx, &headIn);
    canceller.join();
    EXPECT_EQ(g.err, base::errCanceled().message());
    EXPECT_EQ(g.status, head ? 200 : 0);
    EXPECT_LT(Clock::now() - start, 2s);  // not the app's 3 s
    ++cuts;
    EXPECT_TRUE(eventually([&] { return appCut == cuts; }));  // the app saw its client go
  }
  Client client;
  auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto req = get(app.address());
  EXPECT_EQ(fetch(client, req, ctx).err, base::errCanceled().message());
}

TEST(Client, TheRequestsDeadlineEndsEveryWaitAndStaysOffTheConnectionPooledAfter) {
  // "/ok" answers at once; "/head" never answers; "/body" sends the head and 2 of 10 bytes.
  base::Event done;
  std::mutex mu;
  std::vector<int> conns;  // the connection of each request
  RawApp app([&](int conn, const std::string& head) -> std::optional<std::string> {
    {
      std::lock_guard lock(mu);
      conns.push_back(conn);
    }
    if (head.starts_with("GET /ok ")) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (head.starts_with("GET /body ")) return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";
    done.waitFor(5s);
    return std::nullopt;
  });
  Client client;
  for (const char* target : {"/head", "/body"}) {
    SCOPED_TRACE(target);
    auto req = get(app.address(), target);
    req.deadline = Clock::now() + 150ms;
    auto start = Clock::now();
    Got g = fetch(client, req);
    EXPECT_EQ(g.err, errTimeout().message());
    EXPECT_EQ(g.body, std::string_view(target) == "/body" ? "ab" : "");
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_LT(Clock::now() - start, 2s);  // not the app's 5 s
  }
  // A connection that answered within its request's deadline goes back to the pool without it:
  // the next request on it waits past that time and still gets its answer.
  auto quick = get(app.address(), "/ok");
  quick.deadline = Clock::now() + 400ms;  // room for a busy machine's answer
  ASSERT_EQ(fetch(client, quick).body, "ok");
  std::this_thread::sleep_for(500ms);
  auto later = get(app.address(), "/ok");
  Got g = fetch(client, later);
  EXPECT_EQ(g.err, std::nullopt);
  EXPECT_EQ(g.body, "ok");
  done.set();
  std::lock_guard lock(mu);
  ASSERT_EQ(conns.size(), 4u);
  EXPECT_EQ(conns[2], conns[3]);  // the pooled one
}

TEST(Client, TakesTheConnectionOverAfterA101WithTheBytesReadAhead) {
  RawApp app([](int, const std::string& head) -> std::optional<std::string> {
    if (head.find("Upgrade: x\r\n") == std::string::npos)
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nearly";
  });
  Client client;
  auto req = get(app.address());
  req.header.set("Connection", "Upgrade");
  req.header.set("Upgrade", "x");
  auto res = client.roundTrip(base::Context::background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->status, 101);
  EXPECT_EQ((*res)->header.get("Upgrade"), "x");
  auto taken = (*res)->takeConn();
  ASSERT_TRUE(taken);
  EXPECT_FALSE((*res)->takeConn());
  // What the client read beyond the head comes with the connection, the rest from it.
  std::string early = taken->second;
  taken->first->setReadDeadline(Clock::now() + 2s);
  char b[16];
  while (early.size() < 5) {
    auto n = taken->first->readSome(b, sizeof b);
    ASSERT_TRUE(n && *n > 0);
    early.append(b, *n);
  }
  EXPECT_EQ(early, "early");

  auto plain = get(app.address());
  auto other = client.roundTrip(base::Context::background(), plain);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->status, 400);
  EXPECT_FALSE((*other)->takeConn());
}

TEST(Client, SendsTheHeadAsSetAndRefusesFieldsThatWouldBreakIt) {
  std::mutex mu;
  std::string seen;
  RawApp app([&](int, const std::string& head) {
    std::lock_guard lock(mu);
    seen = head;
    return std::string("HTTP/1.1 204 No Content\r\n\r\n");
  });
  Client client;
  auto req = get(app.address(), "/a%20b?x=1");
  req.method = "POST";
  req.header.add("X-B", "2");
  req.header.add("x-a", "1");
  req.header.add("Content-Length", "99");  // the client frames the body itself
  req.header.add("Host", "ignored");
  req.host = "app.example";
  EXPECT_EQ(fetch(client, req).status, 204);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "POST /a%20b?x=1 HTTP/1.1\r\nHost: app.example\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 0\r\n\r\n");
    seen.clear();
  }

  struct Case {
    std::string name;
    std::function<void(ClientRequest&)> spoil;
    std::string err;
  } cases[] = {
      {"value", [](ClientRequest& r) { r.header.set("X", "a\r\nInjected: 1"); },
       "httpx: invalid header field value for \"X\""},
      {"name", [](ClientRequest& r) { r.header.set("Bad Name", "1"); },
       "httpx: invalid header field name \"Bad Name\""},
      {"target", [](ClientRequest& r) { r.target = "/ HTTP/1.1\r\n"; },
       "httpx: invalid request target \"/ HTTP/1.1\\r\\n\""},
      {"method", [](ClientRequest& r) { r.method = "G T"; }, "httpx: invalid method \"G T\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = get(app.address());
    c.spoil(bad);
    EXPECT_EQ(fetch(client, bad).err, c.err);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace httpx
