#include "internal/httpx/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testfds.hpp"
#include "internal/httpx/fiber.hpp"

namespace httpx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A response as a client reads it off the wire.
struct Response {
  std::string statusLine;
  int status = 0;
  Header header;
  std::string body;
};

// A raw client: writes bytes, reads responses with a framing parser of its own, so the server's
// framing is checked byte by byte. Every read gives up after a few seconds.
class Client {
 public:
  explicit Client(std::unique_ptr<Conn> c) : c_(std::move(c)) {}

  void send(std::string_view bytes) { ASSERT_TRUE(c_->writeAll(bytes)); }

  // Bytes up to and including marker; nullopt when the stream ends or stalls first.
  std::optional<std::string> readUntil(std::string_view marker, Clock::duration wait = 3s) {
    c_->setReadDeadline(Clock::now() + wait);
    for (;;) {
      if (size_t at = buf_.find(marker); at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> readN(size_t n) {
    c_->setReadDeadline(Clock::now() + 3s);
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Everything until the server closes.
  std::string readToEnd() {
    c_->setReadDeadline(Clock::now() + 3s);
    while (fill()) {
    }
    return std::exchange(buf_, "");
  }
  // Whether the server ends the connection (rather than leaving it open) within wait.
  bool closedWithin(Clock::duration wait) {
    c_->setReadDeadline(Clock::now() + wait);
    char b[256];
    for (;;) {
      auto n = c_->readSome(b, sizeof b);
      if (!n) return !base::is(n.error(), errTimeout());  // a reset counts as closed
      if (*n == 0) return true;
    }
  }

  // One response; bodyless is for answers to HEAD.
  std::optional<Response> response(bool bodyless = false) {
    auto head = readUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    Response r;
    size_t eol = head->find("\r\n");
    r.statusLine = head->substr(0, eol);
    r.status = std::stoi(r.statusLine.substr(9, 3));
    for (size_t at = eol + 2; at + 2 < head->size();) {
      size_t end = head->find("\r\n", at);
      std::string line = head->substr(at, end - at);
      size_t colon = line.find(':');
      r.header.add(line.substr(0, colon), line.substr(colon + 2));
      at = end + 2;
    }
    if (bodyless || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.header.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto line = readUntil("\r\n");
        if (!line) return std::nullopt;
        size_t size = std::stoul(*line, nullptr, 16);
        if (size == 0) break;
        auto data = readN(size + 2);
        if (!data) return std::nullopt;
        r.body += data->substr(0, size);
      }
      if (!readUntil("\r\n")) return std::nullopt;
    } else if (r.header.has("Content-Length")) {
      auto data = readN(std::stoul(r.header.get("Content-Length")));
      if (!data) return std::nullopt;
      r.body = *data;
    } else {
      r.body = readToEnd();
    }
    return r;
  }

  Conn& conn() { return *c_; }

 private:
  bool fill() {
    char b[16384];
    auto n = c_->readSome(b, sizeof b);
    if (!n || *n == 0) return false;
    buf_.append(b, *n);
    return true;
  }
  std::unique_ptr<Conn> c_;
  std::string buf_;
};

class Serving : public ::testing::Test {
 protected:
  // Stops the server when the test's scope ends, before the state its handler uses goes.
  struct [[nodiscard]] Running {
    Serving* t;
    ~Running() { t->stop(); }
  };
  Running start(Handler h, ServerOptions opts = {}) {
    auto ln = Listener::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    if (ln) {
      ln_ = std::move(*ln);
      opts.fibers = fibers_;
      srv_ = std::make_unique<Server>(std::move(h), opts);
      thread_ = std::thread([this] { served_ = srv_->serve(*ln_); });
    }
    return Running{this};
  }
  // Serves one more listener with the same server, until it closes.
  void alsoServe(Listener& l, base::Status& out) {
    more_.emplace_back([this, &l, &out] { out = srv_->serve(l); });
  }
  void TearDown() override { stop(); }
  void stop() {
    if (srv_) srv_->close();
    if (thread_.joinable()) thread_.join();
    for (auto& t : more_) t.join();
    more_.clear();
    srv_.reset();
  }
  Client dial() {
    auto c = dialTCP(ln_->address(), 1s);
    EXPECT_TRUE(c) << c.error().message();
    return Client(c ? std::move(*c) : nullptr);
  }
  // Sends a request for path on a connection and reads the answer.
  std::optional<Response> get(Client& c, const std::string& path) {
    c.send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return c.response();
  }

  std::unique_ptr<Listener> ln_;
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  std::vector<std::thread> more_;
  base::Status served_;
  bool fibers_ = false;
};

// What a server does is the same whether its own workers or fibers serve the requests.
class EitherWay : public Serving, public ::testing::WithParamInterface<bool> {
 protected:
  EitherWay() { fibers_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Workers, EitherWay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fibers" : "threads"; });

// What handlers saw, read by the test after the response arrived.
struct Seen {
  std::mutex mu;
  std::vector<std::string> paths;
  std::optional<Request> last;

  void note(const Request& r) {
    std::lock_guard lock(mu);
    paths.push_back(r.path);
    last = r;
    last->bodyReader = nullptr;
  }
  std::vector<std::string> allPaths() {
    std::lock_guard lock(mu);
    return paths;
  }
};

TEST_P(EitherWay, ParsesTheRequestLineTargetAndFields) {
  Seen seen;
  auto running = start([&](ResponseWriter& w, Request& r) {
    seen.note(r);
    (void)w.write(r.query("y") + "|" + r.query("x") + "|" + r.query("missing") + "|" + r.query("bad"));
  });
  struct Case {
    std::string method, target, path, rawQuery, host;
    std::string answer;  // the query's y, x, missing and bad
  } cases[] = {
      {"GET", "/a%20b/c+d?x=1&y=a+b%26c&bad=%zz", "/a b/c+d", "x=1&y=a+b%26c&bad=%zz", "h.example", "a b&c|1||"},
      {"OPTIONS", "*", "*", "", "h.example", "|||"},
      // A proxy's absolute form: its authority is the host, whatever the field says.
      {"POST", "http://other.example:8080/p?x=2", "/p", "x=2", "other.example:8080", "|2||"},
      {"CONNECT", "tunnel.example:443", "", "", "tunnel.example:443", "|||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Client cl = dial();
    cl.send(c.method + " " + c.target +
            " HTTP/1.1\r\nHost: h.example\r\nX-Mixed: one\r\nx-MIXED: two\r\nContent-Length: 0\r\n\r\n");
    auto res = cl.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.answer);
    std::lock_guard lock(seen.mu);
    ASSERT_TRUE(seen.last);
    const Request& r = *seen.last;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.versionMinor, 1);
    EXPECT_EQ(r.header.get("x-mixed"), "one");
    EXPECT_EQ(r.header.values("X-MIXED"), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(r.header.has("Host"));  // it is in host, as in Go
    EXPECT_EQ(r.contentLength, 0);
    EXPECT_EQ(r.remoteAddr, cl.conn().localAddr());
  }
}

TEST_P(EitherWay, RefusesMalformedRequestsWithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  auto running = start([&](ResponseWriter&, Request&) { ++calls; });
  struct Case {
    std::string request, statusLine, body;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: invalid URL escape \"%zz\""},
      {"GET nonsense HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: invalid request target"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      // Framing the server cannot trust: the body's end would be unknown or ambiguous.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxx", "HTTP/1.1 501 Not Implemented",
       "501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      // A length beside any coding, whichever comes first, and lengths that disagree: a proxy in
      // front may have framed the body otherwise, and the rest would be read as a request.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxx",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: identity\r\n\r\nxx",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\nhello", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5, 6\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 417 Expectation Failed",
       "417 Expectation Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl = dial();
    cl.send(c.request);
    auto res = cl.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, c.statusLine);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header.get("Connection"), "close");
  }
  EXPECT_EQ(calls, 0);
}

TEST_P(EitherWay, KeepsConnectionsAliveAsTheVersionAndFieldsAsk) {
  auto running = start([](ResponseWriter& w, Request& r) { (void)w.write("at " + r.path); });
  // Two requests in one write: answered in order on the one connection.
  Client cl = dial();
  cl.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n");
  auto one = cl.response(), two = cl.response();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "at /one");
  EXPECT_EQ(two->body, "at /two");
  EXPECT_FALSE(one->header.has("Connection"));
  auto three = get(cl, "/three");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->body, "at /three");

  struct Case {
    std::string request;
    std::string connectionField;  // in the response
    bool closes;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /x HTTP/1.0\r\n\r\n", "", true},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client k = dial();
    k.send(c.request);
    auto res = k.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "at /x");
    EXPECT_EQ(res->header.get("Connection"), c.connectionField);
    if (c.closes) {
      EXPECT_TRUE(k.closedWithin(2s));
    } else {
      k.send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      auto again = k.response();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "at /again");
    }
  }
}

TEST_P(EitherWay, ReadsContentLengthAndChunkedBodies) {
  Seen seen;
  auto running = start([&](ResponseWriter& w, Request& r) {
    seen.note(r);
    if (r.path == "/pieces") {
      // Small reads see the body in order, then its end.
      std::string got;
      char buf[3];
      for (;;) {
        auto n = r.readBody(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      (void)w.write(got);
      return;
    }
    auto body = r.readAll(r.path == "/small" ? 4 : 1 << 20);
    (void)w.write(body ? "body " + *body : "error " + body.error().message());
  });
  struct Case {
    std::string request, answer;
    int64_t contentLength;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", "body hello world", 11},
      {"POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n "
       "world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "body hello world", -1},
      {"POST /pieces HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n",
       "abcdefg", -1},
      {"POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nfour", "body four", 4},
      {"POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nfive!", "error http: request body too large", 5},
      {"GET /p HTTP/1.1\r\nHost: a\r\n\r\n", "body ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl = dial();
    cl.send(c.request);
    auto res = cl.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.answer);
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.last->contentLength, c.contentLength);
      EXPECT_FALSE(seen.last->header.has("Transfer-Encoding"));
    }
    // The connection is still good for the next request.
    cl.send("GET /p HTTP/1.1\r\nHost: a\r\n\r\n");
    auto next = cl.response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "body ");
  }
}

TEST_P(EitherWay, ReadsALargeBodyInLargePieces) {
  // A body that is all here comes in a read or two, never a few hundred bytes at a time.
  constexpr size_t kSize = 32 * 1024;
  const std::string body(kSize, 'x');
  const std::string requests[] = {
      fmt::format("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", kSize, body),
      fmt::format("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", kSize,
                  body),
  };
  base::Event sent[std::size(requests)];
  std::atomic<size_t> handled{0};
  auto running = start([&](ResponseWriter& w, Request& r) {
    // Read once the whole request has been sent.
    if (!sent[handled++].waitFor(3s)) return;
    std::vector<char> buf(64 * 1024);
    size_t total = 0, reads = 0;
    for (;;) {
      auto n = r.readBody(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
      ++reads;
    }
    (void)w.write(fmt::format("{} {}", total, reads));
  });
  Client cl = dial();
  for (size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(i);
    cl.send(requests[i]);
    sent[i].set();
    auto res = cl.response();
    ASSERT_TRUE(res);
    size_t total = 0, reads = 0;
    ASSERT_EQ(std::sscanf(res->body.c_str(), "%zu %zu", &total, &reads), 2) << res->body;
    EXPECT_EQ(total, kSize);
    EXPECT_LE(reads, 4u);
  }
}

TEST_P(EitherWay, StreamsARequestBodyAndAsksForItAfter100Continue) {
  base::Event sawFirst;
  auto running = start([&](ResponseWriter& w, Request& r) {
    char buf[64];
    auto n = r.readBody(buf, sizeof buf);
    if (!n) return;
    std::string first(buf, *n);
    sawFirst.set();  // before the client has sent the rest
    auto rest = r.readAll(1 << 20);
    (void)w.write(first + "|" + (rest ? *rest : rest.error().message()));
  });
  Client cl = dial();
  cl.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  ASSERT_TRUE(sawFirst.waitFor(3s));
  cl.send("6\r\n world\r\n0\r\n\r\n");
  auto res = cl.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello| world");

  // The client holds its body back until asked, which the first read does.
  Client ex = dial();
  ex.send("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(ex.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ex.send("data");
  res = ex.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "data|");
}

// A thread of the handler's own may read the body while the handler writes: a client waiting
// for 100 Continue is not asked once the status has gone out, and what it sends anyway is read.
TEST_P(EitherWay, ReadsTheBodyOnAnotherThreadWhileTheHandlerWrites) {
  auto running = start([](ResponseWriter& w, Request& r) {
    w.writeHeader(200);
    if (!w.flush()) return;
    base::Result<std::string> body;
    std::thread reader([&] { body = r.readAll(1 << 20); });
    // Written while the reader waits: the client sends its body only once it has this.
    const bool sent = w.write("waiting|") && w.flush();
    reader.join();
    if (sent) (void)w.write(body ? *body : body.error().message());
  });
  Client cl = dial();
  cl.send("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto head = cl.readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Unasked, the client might have held its body back: what follows can't be trusted to start a
  // request.
  EXPECT_THAT(*head, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(cl.readUntil("waiting|\r\n"), "8\r\nwaiting|\r\n");
  cl.send("data");
  EXPECT_EQ(cl.readToEnd(), "4\r\ndata\r\n0\r\n\r\n");
}

TEST_P(EitherWay, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  Seen seen;
  auto running = start([&](ResponseWriter& w, Request& r) {
    seen.note(r);
    (void)w.write("ok");
  });
  // The body looks like a request; it must be skipped, not served.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string name, request;
  } cases[] = {
      {"length",
       fmt::format("POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", smuggled.size(), smuggled)},
      {"chunked",
       fmt::format("POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                   smuggled.size(), smuggled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(seen.mu);
      seen.paths.clear();
    }
    Client cl = dial();
    cl.send(c.request + "GET /second HTTP/1.1\r\nHost: a\r\n\r\n");
    auto first = cl.response(), second = cl.response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(seen.allPaths(), (std::vector<std::string>{"/first", "/second"}));
  }

  // A body too long to skip closes the connection after the answer, which still arrives whole.
  Client big = dial();
  const size_t size = 1 << 20;
  std::thread sender([&] {
    (void)big.conn().writeAll(fmt::format("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", size));
    (void)big.conn().writeAll(std::string(size, 'x'));
  });
  auto res = big.response();
  sender.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_TRUE(big.closedWithin(2s));
}

TEST_P(EitherWay, FramesResponsesAsTheHandlerWrites) {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> errors;  // by path: what writes returned
  auto note = [&](const std::string& path, const base::Status& s) {
    std::lock_guard lock(mu);
    errors[path].push_back(s ? "ok" : s.error().message());
  };
  std::map<std::string, Handler> handlers = {
      {"/nothing", [](ResponseWriter&, Request&) {}},
      {"/small", [](ResponseWriter& w, Request&) { (void)w.write("hello"); }},
      {"/status",
       [](ResponseWriter& w, Request&) {
         w.header().set("X-Multi", "a");
         w.header().add("x-multi", "b");
         w.writeHeader(404);
         w.writeHeader(500);  // too late: ignored
         (void)w.write("gone");
       }},
      {"/declared",
       [&](ResponseWriter& w, Request& r) {
         w.header().set("Content-Length", "3");
         note(r.path, w.write("abc"));
         note(r.path, w.write("d"));
       }},
      {"/large", [](ResponseWriter& w, Request&) { (void)w.write(std::string(10000, 'x')); }},
      {"/nocontent",
       [&](ResponseWriter& w, Request& r) {
         w.header().set("Content-Length", "5");
         w.writeHeader(204);
         note(r.path, w.write("x"));
       }},
      {"/injection", [](ResponseWriter& w, Request&) { w.header().set("X-Bad", "a\r\nSet-Cookie: evil"); }},
      {"/unknown", [](ResponseWriter& w, Request&) { w.writeHeader(599); }},
      {"/hints",
       [](ResponseWriter& w, Request&) {
         w.header().set("Link", "</style.css>; rel=preload");
         w.writeHeader(103);
         w.header().del("Link");
         (void)w.write("final");
       }},
  };
  auto running = start([&](ResponseWriter& w, Request& r) { handlers.at(r.path)(w, r); });

  struct Case {
    std::string path;
    std::string statusLine;
    std::map<std::string, std::string> fields;  // "" means absent
    std::string body;
  } cases[] = {
      {"/nothing", "HTTP/1.1 200 OK", {{"Content-Length", "0"}, {"Transfer-Encoding", ""}}, ""},
      // A short body that is complete when the handler returns gets its length.
      {"/small", "HTTP/1.1 200 OK", {{"Content-Length", "5"}, {"Transfer-Encoding", ""}}, "hello"},
      {"/status", "HTTP/1.1 404 Not Found", {{"X-Multi", "a"}}, "gone"},
      {"/declared", "HTTP/1.1 200 OK", {{"Content-Length", "3"}, {"Transfer-Encoding", ""}}, "abc"},
      {"/large",
       "HTTP/1.1 200 OK",
       {{"Content-Length", ""}, {"Transfer-Encoding", "chunked"}},
       std::string(10000, 'x')},
      {"/nocontent", "HTTP/1.1 204 No Content", {{"Content-Length", ""}, {"Transfer-Encoding", ""}}, ""},
      {"/injection", "HTTP/1.1 200 OK", {{"X-Bad", "a  Set-Cookie: evil"}, {"Set-Cookie", ""}}, ""},
      {"/unknown", "HTTP/1.1 599 status code 599", {}, ""},
  };
  Client cl = dial();  // one connection throughout: each answer must end exactly where it should
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(cl, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, c.statusLine);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(res->header.get(name), value) << name;
    EXPECT_EQ(res->body, c.body);
  }
  auto status = get(cl, "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header.values("x-multi"), (std::vector<std::string>{"a", "b"}));

  // An informational answer goes ahead of the final one, with the fields set at its time.
  cl.send("GET /hints HTTP/1.1\r\nHost: a\r\n\r\n");
  auto hints = cl.response(), final = cl.response();
  ASSERT_TRUE(hints && final);
  EXPECT_EQ(hints->statusLine, "HTTP/1.1 103 Early Hints");
  EXPECT_EQ(hints->header.get("Link"), "</style.css>; rel=preload");
  EXPECT_EQ(final->status, 200);
  EXPECT_FALSE(final->header.has("Link"));
  EXPECT_EQ(final->body, "final");

  std::lock_guard lock(mu);
  EXPECT_EQ(errors["/declared"], (std::vector<std::string>{"ok", errContentLength().message()}));
  EXPECT_EQ(errors["/nocontent"], (std::vector<std::string>{errBodyNotAllowed().message()}));
}

TEST_P(EitherWay, ABodyShortOfItsLengthOrWithoutOneOn10EndsTheConnection) {
  auto running = start([](ResponseWriter& w, Request& r) {
    if (r.path == "/short") w.header().set("Content-Length", "10");
    (void)w.write("abc");
    (void)w.flush();
    (void)w.write("def");
  });
  struct Case {
    std::string request, contentLength, raw;
  } cases[] = {
      // The client would wait for bytes that never come, or take the next answer for them.
      {"GET /short HTTP/1.1\r\nHost: a\r\n\r\n", "10", "abcdef"},
      // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
      {"GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "", "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl = dial();
    cl.send(c.request);
    auto head = cl.response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header.get("Content-Length"), c.contentLength);
    EXPECT_FALSE(head->header.has("Transfer-Encoding"));
    EXPECT_EQ(cl.readToEnd(), c.raw);
  }
}

TEST_P(EitherWay, HeadGetsTheFieldsButNoBody) {
  auto running = start([](ResponseWriter& w, Request& r) {
    if (r.path == "/large") {
      (void)w.write(std::string(10000, 'x'));
      return;
    }
    EXPECT_TRUE(w.write("hello"));
  });
  Client cl = dial();
  cl.send("HEAD /small HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = cl.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.get("Content-Length"), "5");
  cl.send("HEAD /large HTTP/1.1\r\nHost: a\r\n\r\n");
  head = cl.response(true);
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->header.has("Content-Length"));
  EXPECT_FALSE(head->header.has("Transfer-Encoding"));
  // Not a byte of either body came: the next answer starts right away.
  auto next = get(cl, "/small");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "hello");
}

TEST_P(EitherWay, FlushSendsWhatWasWrittenAtOnce) {
  base::Event sawFirst;
  std::atomic<bool> waited{false};
  auto running = start([&](ResponseWriter& w, Request&) {
    (void)w.write("first");
    (void)w.flush();
    waited = sawFirst.waitFor(5s);  // the client sees the first chunk while the handler waits
    (void)w.write("second");
  });
  Client cl = dial();
  cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = cl.readUntil("\r\n\r\n", 2s);
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(*head, ::testing::Not(HasSubstr("Content-Length")));
  EXPECT_EQ(cl.readUntil("first\r\n", 2s), "5\r\nfirst\r\n");
  sawFirst.set();
  EXPECT_EQ(cl.readUntil("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
  EXPECT_TRUE(waited);
}

TEST_P(EitherWay, AnswersAnOversizedHead431) {
  auto running =
      start([](ResponseWriter& w, Request& r) { (void)w.write(std::to_string(r.header.get("X-Big").size())); });
  struct Case {
    size_t size;
    std::string statusLine;
  } cases[] = {{60 * 1024, "HTTP/1.1 200 OK"}, {70 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Client cl = dial();
    cl.send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(c.size, 'b') + "\r\n\r\n");
    auto res = cl.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, c.statusLine);
    if (res->status == 200) {
      EXPECT_EQ(res->body, std::to_string(c.size));
    } else {
      EXPECT_TRUE(cl.closedWithin(2s));
    }
  }
}

TEST_P(EitherWay, TheWholeHeadMustArriveInTime) {
  ServerOptions opts;
  opts.headerTimeout = 200ms;
  auto running = start([](ResponseWriter&, Request&) {}, opts);
  // Silent from the start, or trickling a field at a time: either way cut at the deadline.
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silent");
    Client cl = dial();
    auto start = Clock::now();
    bool closed = false;
    if (trickle) cl.send("GET / HTTP/1.1\r\nHost: a\r\n");
    while (!closed && Clock::now() - start < 2s) {
      if (trickle) (void)cl.conn().writeAll("X-A: b\r\n");
      closed = cl.closedWithin(50ms);
    }
    EXPECT_TRUE(closed);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1s);
  }
}

TEST_P(EitherWay, AKeptConnectionWaitsOnlyTheIdleTimeout) {
  ServerOptions opts;
  opts.idleTimeout = 300ms;
  opts.headerTimeout = 300ms;
  auto running = start([](ResponseWriter& w, Request& r) { (void)w.write(r.path); }, opts);

  Client idle = dial();
  ASSERT_TRUE(get(idle, "/a"));
  auto start = Clock::now();
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_GE(Clock::now() - start, 250ms);

  // The head's time runs from its first byte, not from the previous answer.
  Client slow = dial();
  ASSERT_TRUE(get(slow, "/a"));
  std::this_thread::sleep_for(200ms);
  slow.send("GET /b HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  slow.send("Host: a\r\n\r\n");
  auto res = slow.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/b");
}

TEST_P(EitherWay, HijackHandsOverTheConnectionAndBytesReadAhead) {
  struct Taken {
    std::shared_ptr<Conn> conn;
    std::string rest;
    std::vector<std::string> after;  // what the writer said once the connection was taken
  } taken;
  base::Event done;
  auto running = start([&](ResponseWriter& w, Request& r) {
    if (r.header.get("Upgrade") != "echo") return;
    w.header().set("Upgrade", "echo");
    w.header().set("Connection", "Upgrade");
    w.writeHeader(101);
    auto h = w.hijack();
    if (!h) return;
    taken.conn = h->first;
    taken.rest = h->second;
    auto again = w.hijack();
    taken.after.push_back(again ? "ok" : again.error().message());
    auto s = w.write("x");
    taken.after.push_back(s ? "ok" : s.error().message());
    done.set();  // and return: the connection stays the handler's
  });
  Client cl = dial();
  cl.send("GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly bytes");
  auto res = cl.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(res->header.get("Upgrade"), "echo");
  EXPECT_EQ(res->header.get("Connection"), "Upgrade");
  EXPECT_FALSE(res->header.has("Content-Length"));
  EXPECT_FALSE(res->header.has("Transfer-Encoding"));
  ASSERT_TRUE(done.waitFor(2s));
  EXPECT_EQ(taken.rest, "early bytes");
  EXPECT_EQ(taken.after, (std::vector<std::string>{errHijacked().message(), errHijacked().message()}));

  // Bytes both ways, with the handler returned and even after the server closed: the server
  // neither reads nor closes a connection it gave away.
  for (bool closed : {false, true}) {
    if (closed) srv_->close();
    cl.send("ping\r\n");
    char buf[6];
    size_t got = 0;
    taken.conn->setReadDeadline(Clock::now() + 2s);
    while (got < sizeof buf) {
      auto n = taken.conn->readSome(buf + got, sizeof buf - got);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_EQ(std::string(buf, got), "ping\r\n");
    ASSERT_TRUE(taken.conn->writeAll("pong\r\n"));
    EXPECT_EQ(cl.readUntil("\r\n"), "pong\r\n");
  }
}

TEST_P(EitherWay, TheRequestContextEndsWhenTheClientLeaves) {
  struct Outcome {
    base::Event started, finished;
    std::atomic<bool> ended{false};
    std::string readError;
  };
  std::map<std::string, Outcome> outcomes;
  outcomes["/wait"];
  outcomes["/read"];
  outcomes["/later"];
  auto running = start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/quick") {
      (void)w.write("ok");
      return;
    }
    Outcome& o = outcomes.at(r.path);
    o.started.set();
    if (r.path == "/read") {
      auto body = r.readAll(1 << 20);
      o.readError = body ? "" : body.error().message();
    }
    o.ended = r.ctx.waitUntil(Clock::now() + 5s);
    o.finished.set();
  });
  struct Case {
    std::string path, request, readError;
    std::string before = "";  // a request answered first on the same connection
  } cases[] = {
      // Nothing left to read: the hang-up is seen while the handler waits.
      {"/wait", "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      // Mid-body: the read fails and the context ends with it.
      {"/read", "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\npart", "unexpected EOF"},
      // On a kept connection, the later request is watched as the first was.
      {"/later", "GET /later HTTP/1.1\r\nHost: a\r\n\r\n", "", "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome& o = outcomes.at(c.path);
    {
      Client cl = dial();
      if (!c.before.empty()) {
        cl.send(c.before);
        auto first = cl.response();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "ok");
      }
      cl.send(c.request);
      ASSERT_TRUE(o.started.waitFor(2s));
    }  // the client goes away
    auto start = Clock::now();
    ASSERT_TRUE(o.finished.waitFor(3s));
    EXPECT_TRUE(o.ended);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(o.readError, c.readError);
  }
}

TEST_P(EitherWay, AClientThatEndsItsSideAfterPipelinedRequestsIsStillAnswered) {
  auto running = start([&](ResponseWriter& w, Request& r) { (void)w.write(r.path); });
  Client cl = dial();
  cl.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
  cl.conn().closeWrite();
  auto one = cl.response(), two = cl.response();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "/1");
  EXPECT_EQ(two->body, "/2");
  EXPECT_TRUE(cl.closedWithin(2s));
}

TEST_P(EitherWay, CloseEndsServeRequestsAndConnections) {
  base::Event started;
  std::atomic<bool> ended{false};
  auto running = start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      started.set();
      ended = r.ctx.waitUntil(Clock::now() + 5s);
      return;
    }
    (void)w.write("ok");
  });
  // A second listener served at the same time ends with the first.
  auto other = Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(other);
  base::Status servedOther;
  alsoServe(**other, servedOther);
  auto viaOther = dialTCP((*other)->address(), 1s);
  ASSERT_TRUE(viaOther);
  Client idle(std::move(*viaOther));
  ASSERT_TRUE(get(idle, "/quick"));  // kept alive, waiting for its next request
  Client busy = dial();
  busy.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(started.waitFor(2s));

  auto start = Clock::now();
  srv_->close();
  stop();
  EXPECT_LT(Clock::now() - start, 1s);
  for (const auto* s : {&served_, &servedOther}) {
    ASSERT_FALSE(*s);
    EXPECT_TRUE(base::is(s->error(), errServerClosed()));
  }
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_TRUE(busy.closedWithin(2s));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(dialTCP(ln_->address(), 1s));  // nothing listens any more
}

TEST(Server, AClosedServerServesNothing) {
  Server srv([](ResponseWriter&, Request&) {});
  srv.close();
  auto ln = Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto s = srv.serve(**ln);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), errServerClosed()));
}

TEST_F(Serving, TheAcceptLoopOutlastsRunningOutOfDescriptors) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.errorLog = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  };
  auto running = start([](ResponseWriter& w, Request&) { (void)w.write("served"); }, opts);
  Client warm = dial();  // the server is up, its own descriptors made; kept, so none is freed
  ASSERT_TRUE(get(warm, "/"));
  // The socket is made before the limit and connected under it: the server can't accept it
  // while no descriptor is free.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(ln_->address().substr(10))));
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  // Below the lowest free number: descriptors kept from earlier tests (the fiber workers' sets)
  // may sit above holes.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Client cl(std::make_unique<Conn>(fd));
  cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  ::setrlimit(RLIMIT_NOFILE, &old);
  auto res = cl.response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "served");
  // Every retry met the same shortage; it is told once.
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("http: Accept error: accept"));
  EXPECT_THAT(logged[0], HasSubstr("too many open files"));
}

// On fibers a handler waiting for a socket holds no thread: more requests wait at once than
// there are workers, and all are answered once their sockets are.
TEST_F(Serving, OnFibersMoreHandlersWaitAtOnceThanThereAreWorkers) {
  fibers_ = true;
  const int kRequests = static_cast<int>(3 * fiber::workers() + 2);
  std::vector<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> gates;
  for (int i = 0; i < kRequests; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    gates.emplace_back(std::make_unique<Conn>(sv[0]), std::make_unique<Conn>(sv[1]));
  }
  std::atomic<int> waiting{0}, onFiber{0};
  auto running = start([&](ResponseWriter& w, Request& r) {
    if (fiber::onFiber()) ++onFiber;
    auto& gate = *gates[std::stoi(r.path.substr(1))].second;
    gate.setReadDeadline(Clock::now() + 10s);
    ++waiting;
    char b = 0;
    auto n = gate.readSome(&b, 1);
    (void)w.write(n && *n == 1 ? std::string(1, b) : "none");
  });
  std::vector<Client> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(dial());
    clients.back().send(fmt::format("GET /{} HTTP/1.1\r\nHost: a\r\n\r\n", i));
  }
  const auto deadline = Clock::now() + 10s;
  while (waiting < kRequests && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting, kRequests);
  for (auto& g : gates) ASSERT_TRUE(g.first->writeAll("k"));
  for (auto& c : clients) {
    auto res = c.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "k");
  }
  EXPECT_EQ(onFiber, kRequests);
}

int threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Kept connections between requests cost their descriptor and no thread: the workers end
// once there is nothing to do, and come back for the next requests.
TEST_F(Serving, IdleConnectionsWaitWithoutAThread) {
  constexpr int kConns = 200;
  ServerOptions opts;
  opts.workerLinger = 50ms;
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
  const int threadsBefore = threads();  // more, not fewer, while threads of earlier tests end
  const int fdsBefore = base::openDescriptors();
  auto running = start([](ResponseWriter& w, Request& r) { (void)w.write(r.path); }, opts);
  std::vector<Client> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(dial());
    clients.back().send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  for (auto& c : clients) {
    auto res = c.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/first");
  }
  // The serving thread and the poller are all that stay.
  auto deadline = Clock::now() + 3s;
  while (threads() > threadsBefore + 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_LE(threads(), threadsBefore + 2);
  // Both ends of each connection; the listener and its wake-up; the server's set, its wake-up
  // and the hang-up watch.
  EXPECT_EQ(base::openDescriptors(), fdsBefore + 2 * kConns + 2 + 3);
  for (auto& c : clients) c.send("GET /second HTTP/1.1\r\nHost: a\r\n\r\n");
  for (auto& c : clients) {
    auto res = c.response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/second");
  }
}

// A handler that throws never leaves the client with nothing: a 500 when nothing went out
// yet, and the connection closes either way; the server serves on.
TEST_P(EitherWay, AHandlerThatThrowsAnswers500AndCloses) {
  auto running = start([](ResponseWriter& w, Request& r) {
    if (r.path == "/at-once") throw std::runtime_error("broken");
    if (r.path == "/not-std") throw 42;
    if (r.path == "/held") {
      w.header().set("X-Half", "done");
      w.writeHeader(201);
      (void)w.write("part of it");
      throw std::runtime_error("broken later");
    }
    if (r.path == "/streamed") {
      (void)w.write("begun");
      (void)w.flush();
      throw std::runtime_error("broken midway");
    }
    (void)w.write("fine");
  });
  for (std::string path : {"/at-once", "/not-std", "/held"}) {
    SCOPED_TRACE(path);
    Client cl = dial();
    auto res = get(cl, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(res->header.get("Connection"), "close");
    EXPECT_FALSE(res->header.has("X-Half"));
    EXPECT_EQ(res->body, "500 Internal Server Error");
    EXPECT_TRUE(cl.closedWithin(2s));
  }
  Client cl = dial();
  cl.send("GET /streamed HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = cl.readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(*head, HasSubstr("Transfer-Encoding: chunked"));
  // The body is cut short: no last chunk comes, only the end.
  EXPECT_EQ(cl.readToEnd(), "5\r\nbegun\r\n");
  Client after = dial();
  auto res = get(after, "/fine");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
}

TEST(TCP, ListensOnAFreePortAndKnowsBothEnds) {
  auto ln = Listener::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  const std::string addr = (*ln)->address();
  ASSERT_THAT(addr, StartsWith("127.0.0.1:"));
  EXPECT_GT(std::stoi(addr.substr(10)), 0);

  auto client = dialTCP(addr, 1s);
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*ln)->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ((*client)->remoteAddr(), addr);
  EXPECT_EQ((*server)->localAddr(), addr);
  EXPECT_EQ((*server)->remoteAddr(), (*client)->localAddr());
  EXPECT_THAT((*client)->localAddr(), StartsWith("127.0.0.1:"));
  for (int fd : {(*client)->fd(), (*server)->fd()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  ASSERT_TRUE((*client)->writeAll("hi"));
  char buf[2];
  (*server)->setReadDeadline(Clock::now() + 1s);
  auto n = (*server)->readSome(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hi");

  // A close wakes a waiting accept.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*ln)->close();
  });
  auto none = (*ln)->accept();
  closer.join();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), errClosed()));
}

TEST(TCP, IPv6AddressesAreBracketed) {
  auto ln = Listener::listenTCP("[::1]:0");
  if (!ln) GTEST_SKIP() << "no IPv6 loopback: " << ln.error().message();
  ASSERT_THAT((*ln)->address(), StartsWith("[::1]:"));
  auto client = dialTCP((*ln)->address(), 1s);
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*ln)->accept();
  ASSERT_TRUE(server);
  EXPECT_THAT((*server)->remoteAddr(), StartsWith("[::1]:"));
  EXPECT_EQ((*server)->remoteAddr(), (*client)->localAddr());

  // Every address, IPv4 included, when the host is left out.
  auto any = Listener::listenTCP(":0");
  ASSERT_TRUE(any) << any.error().message();
  std::string port = (*any)->address().substr((*any)->address().rfind(':'));
  auto v4 = dialTCP("127.0.0.1" + port, 1s);
  ASSERT_TRUE(v4) << v4.error().message();
  auto took = (*any)->accept();
  ASSERT_TRUE(took);
  EXPECT_EQ((*took)->remoteAddr(), (*v4)->localAddr());  // not as ::ffff:127.0.0.1
}

TEST(TCP, BadAddressesAndRefusedDialsFail) {
  for (const char* bad : {"127.0.0.1", "1:2:3:0", "[::1:0", "127.0.0.1:"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Listener::listenTCP(bad));
    EXPECT_FALSE(dialTCP(bad, 1s));
  }
  // A port nobody listens on: refused at once.
  std::string addr;
  {
    auto ln = Listener::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    addr = (*ln)->address();
  }
  auto start = Clock::now();
  auto c = dialTCP(addr, 1s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::hasErrno(c.error(), ECONNREFUSED)) << c.error().message();
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(Text, UnescapeDecodesPercentAndPlusInQueries) {
  struct Case {
    std::string in;
    bool query;
    std::optional<std::string> out;
  } cases[] = {
      {"/a%20b%2Fc", false, "/a b/c"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%e2%82%AC", true, "\xe2\x82\xac"},
      {"", true, ""},
      {"%zz", false, std::nullopt},
      {"abc%4", true, std::nullopt},
      {"%", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = unescape(c.in, c.query);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith("invalid URL escape \"%"));
    }
  }
}

TEST(Text, StatusTextFollowsGo) {
  std::pair<int, std::string_view> cases[] = {
      {101, "Switching Protocols"},
      {204, "No Content"},
      {413, "Request Entity Too Large"},
      {421, "Misdirected Request"},
      {431, "Request Header Fields Too Large"},
      {502, "Bad Gateway"},
      {299, ""},
      {0, ""},
  };
  for (auto [code, text] : cases) EXPECT_EQ(statusText(code), text) << code;
}

TEST(HeaderFields, SetReplacesEveryValueInPlace) {
  Header h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.set("A", "new");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], (std::pair<std::string, std::string>{"A", "new"}));
  EXPECT_EQ(h.values("a"), (std::vector<std::string>{"new"}));
  h.del("b");
  EXPECT_FALSE(h.has("B"));
  EXPECT_EQ(h.get("missing"), "");
}

}  // namespace
}  // namespace httpx
