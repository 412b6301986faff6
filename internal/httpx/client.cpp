#include "internal/httpx/client.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

// GCC 12 sees boost::optional in Beast's parser as maybe uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/beast_io.hpp"
#include "internal/httpx/fiber.hpp"
#include "internal/httpx/fields.hpp"

namespace httpx {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

constexpr uint32_t kMaxHeadBytes = 1 << 20;
constexpr size_t kBodyPiece = 32 * 1024;
constexpr auto kFreshIdle = std::chrono::milliseconds(100);  // see Pool::take
// Room for the answer's body in the read buffer. Beast reads only as much as the buffer has
// room for (at least 512 bytes, at most 64 KiB), and a buffer sized by the head alone would
// bring a large body in a few hundred bytes a read, each one passed on as a piece of its own.
// A body known to be shorter gets only the room it needs.
constexpr size_t kBodyReadAhead = 64 * 1024;

using Parser = http::response_parser<http::buffer_body>;

// A field value may hold tabs and any visible byte, never a line break or another control.
bool validValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool asksClose(const Header& h) {
  for (const auto& v : h.values("Connection"))
    if (hasToken(v, "close")) return true;
  return false;
}

// The request line and fields, or why they can't be sent.
base::Result<std::string> requestHead(const ClientRequest& req) {
  if (!isToken(req.method)) return base::fail(fmt::format("httpx: invalid method {}", base::quote(req.method)));
  if (req.target.empty() || std::any_of(req.target.begin(), req.target.end(),
                                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return base::fail(fmt::format("httpx: invalid request target {}", base::quote(req.target)));
  const std::string& host = req.host.empty() ? req.address : req.host;
  if (!validValue(host) || host.find(' ') != std::string::npos)
    return base::fail(fmt::format("httpx: invalid Host {}", base::quote(host)));
  if (req.contentLength != 0 && !req.body) return base::fail("httpx: request has a length but no body");

  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.target, host);
  for (const auto& [name, value] : req.header.fields()) {
    if (!isToken(name)) return base::fail(fmt::format("httpx: invalid header field name {}", base::quote(name)));
    if (!validValue(value))
      return base::fail(fmt::format("httpx: invalid header field value for {}", base::quote(name)));
    if (base::EqualFoldASCII(name, "Host") || base::EqualFoldASCII(name, "Content-Length") ||
        base::EqualFoldASCII(name, "Transfer-Encoding"))
      continue;
    out += name;
    out += ": ";
    out += trim(value);
    out += "\r\n";
  }
  if (req.contentLength > 0) {
    out += fmt::format("Content-Length: {}\r\n", req.contentLength);
  } else if (req.contentLength < 0) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: 0\r\n";  // servers may refuse these without a length
  }
  if (req.close && !asksClose(req.header)) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// An idle connection in the pool.
struct Idle {
  std::shared_ptr<Conn> conn;
  std::string address;
  Clock::time_point since;
};

// Whether an idle connection is still good for a request: a peer that closed it, or sent
// something unasked, makes it readable.
bool stillIdle(const Conn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

// ---- The pool ----

// Idle connections, oldest first. A thread closes each once it has been idle too long; it
// starts with the first connection kept and ends with the client.
//
// Requests on fibers keep maxIdle a fiber worker and take only their own worker's, as nginx's
// workers each keep theirs: a connection's socket sits in the epoll set of the worker that
// waited on it last, and moving it to another's costs two system calls, where a worker that
// has none dials one and keeps it. Each list has its own lock, which only its worker's
// requests take; requests off fibers share one more list.
struct Client::Pool {
  struct alignas(64) Home {  // apart: each worker takes its own lock
    base::Mutex mu;
    std::deque<Idle> idle GUARDED_BY(mu);
  };

  explicit Pool(ClientOptions o) : opts(o), homes(fiber::workers() + 1) {}

  Home& homeOf(size_t worker) { return homes[std::min(worker, homes.size() - 1)]; }

  // The most recently used connection to address in home (the likeliest to be alive).
  static std::optional<Idle> takeFrom(Home& home, const std::string& address) {
    base::MutexLock lock(home.mu);
    auto it = std::find_if(home.idle.rbegin(), home.idle.rend(), [&](const Idle& i) { return i.address == address; });
    if (it == home.idle.rend()) return std::nullopt;
    Idle taken = std::move(*it);
    home.idle.erase(std::next(it).base());
    return taken;
  }

  // replayable: the request has no body, so a failure before any answer sends it again on a
  // new connection. Such a request skips the poll of a connection idle for less than
  // kFreshIdle, a system call on every request under load: an app that has closed it shows as
  // that failure, and no server answers unasked that soon after its last answer.
  std::shared_ptr<Conn> take(const std::string& address, bool replayable) {
    Home& mine = homeOf(fiber::here());
    for (;;) {
      std::optional<Idle> got = takeFrom(mine, address);
      if (!got) return nullptr;
      if (replayable && Clock::now() - got->since < kFreshIdle) return std::move(got->conn);
      if (stillIdle(*got->conn)) return std::move(got->conn);
    }
  }

  void put(std::shared_ptr<Conn> c, const std::string& address) {
    // No idle time at all is no pooling: the connection closes as it drops here.
    if (opts.maxIdle == 0 || opts.idleTimeout <= Clock::duration::zero()) return;
    // Its socket's worker, where a request of a fiber left it.
    Home& home = homeOf(fiber::here() == fiber::kNoWorker ? fiber::kNoWorker : c->fiberHome());
    // Made before the lock, which every request takes twice: no allocation inside it.
    Idle entry{std::move(c), address, Clock::now()};
    std::shared_ptr<Conn> dropped;  // closed outside the lock
    {
      base::MutexLock lock(home.mu);
      // A closed pool keeps nothing; its close empties each list after it says so.
      if (closed) return;
      if (home.idle.size() >= opts.maxIdle) {
        dropped = std::move(home.idle.front().conn);
        home.idle.pop_front();
      }
      home.idle.push_back(std::move(entry));
    }
    if (!reaping.load(std::memory_order_acquire)) startReaper(home);
  }

  void startReaper(Home& home) {
    base::MutexLock lock(mu);
    if (reaping || closed) {
      if (closed) closeIdle();
      return;
    }
    try {
      reaper = std::thread([this] { reap(); });
      reaping = true;
    } catch (const std::system_error&) {
      // Without the thread nothing closes them in time: keep nothing.
      std::deque<Idle> dropped;
      base::MutexLock hold(home.mu);
      dropped.swap(home.idle);
    }
  }

  void closeIdle() {
    for (auto& home : homes) {
      std::deque<Idle> dropped;  // closed outside the lock
      base::MutexLock lock(home.mu);
      dropped.swap(home.idle);
    }
  }

  void shutdown() {
    std::thread ending;
    {
      base::MutexLock lock(mu);
      closed = true;
      ending = std::move(reaper);
    }
    cv.notify_all();
    if (ending.joinable()) ending.join();
    closeIdle();
  }

  // A connection put in needs no wake of this thread, which would cost a system call and a
  // turn at the lock for every request: with none idle it looks again after a whole idle
  // timeout, which is never later than the time of a connection put in meanwhile; else it
  // waits for the oldest one's time, which newer ones come after.
  void reap() {
    base::MutexLock lock(mu);
    while (!closed) {
      auto next = Clock::now() + opts.idleTimeout;
      for (auto& home : homes) {
        std::shared_ptr<Conn> expired;
        {
          base::MutexLock hold(home.mu);
          if (home.idle.empty()) continue;
          if (home.idle.front().since + opts.idleTimeout > Clock::now()) {
            next = std::min(next, home.idle.front().since + opts.idleTimeout);
            continue;
          }
          expired = std::move(home.idle.front().conn);
          home.idle.pop_front();
          next = Clock::now();  // look again at once: the next one may be due too
        }
        lock.unlock();
        expired.reset();
        lock.lock();
      }
      if (!closed && next > Clock::now()) cv.waitUntil(mu, next);
    }
  }

  const ClientOptions opts;
  std::vector<Home> homes;  // by fiber worker; the last for requests off fibers
  base::Mutex mu;           // the reaper's start and wait
  base::CondVar cv;
  std::atomic<bool> closed{false};
  std::atomic<bool> reaping{false};
  std::thread reaper GUARDED_BY(mu);
};

// ---- One exchange ----

struct ClientResponse::Impl {
  Impl(std::shared_ptr<Client::Pool> p, std::shared_ptr<Conn> c, std::string addr, base::Context context)
      : pool(std::move(p)), conn(std::move(c)), address(std::move(addr)), ctx(std::move(context)), reader(*conn) {}
  ~Impl() { release(); }

  // Sends the request and reads the answer's head into res.
  base::Status exchange(ClientRequest& req, const std::string& head, ClientResponse& res);
  void writeBody(int64_t length);
  // wait false: only what has come already, 0 when nothing has.
  base::Result<size_t> readBody(char* buf, size_t n, bool wait);
  // The answer's end: the connection goes back to the pool when it can.
  void finish();
  // Stops the context's watch, cuts the connection unless it was handed on, and waits for
  // the body's writer.
  void release();
  // Waits for the body's writer, cutting it short when it is not done.
  void stopWriter();
  base::Error readError(const beast::error_code& ec);

  std::shared_ptr<Client::Pool> pool;
  std::shared_ptr<Conn> conn;
  std::string address;
  base::Context ctx;
  uint64_t watch = 0;
  bool watching = false;
  ConnReader reader;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  bool reusable = false;
  Clock::time_point deadline{};  // the request's, on the connection; zero for none
  bool done = false;             // the answer has ended, or the connection was taken
  std::optional<base::Error> bodyErr;

  // The request body, written by its own thread.
  std::function<base::Result<size_t>(char*, size_t)> body;
  std::function<void()> stopBody;
  std::thread writer;
  std::atomic<bool> written{false};  // the whole request is out
  base::Mutex writeMu;
  std::optional<base::Error> sourceErr GUARDED_BY(writeMu);  // the body's own read failed, or fell short
};

base::Status ClientResponse::Impl::exchange(ClientRequest& req, const std::string& head, ClientResponse& res) {
  watching = true;
  watch = ctx.onDone([c = conn] { c->cancel(); });
  if (req.deadline != Clock::time_point{}) {
    deadline = req.deadline;
    conn->setDeadline(deadline);
  }
  reusable = !req.close && !asksClose(req.header);
  if (auto s = conn->writeAll(head); !s) return s;
  reader.waitFirst = true;  // the app has yet to see the request
  if (req.contentLength == 0) {
    written = true;
  } else {
    body = req.body;
    stopBody = req.stopBody;
    try {
      writer = std::thread([this, length = req.contentLength] { writeBody(length); });
    } catch (const std::system_error& e) {
      return base::fail(fmt::format("httpx: starting the body's writer: {}", e.what()));
    }
  }

  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    beast::error_code ec;
    try {
      http::read_header(reader, buffer, *parser, ec);
    } catch (const std::exception& e) {
      return base::fail(fmt::format("httpx: reading the answer: {}", e.what()));
    }
    if (ec) return base::fail(readError(ec));
    int status = static_cast<int>(parser->get().result_int());
    if (status >= 100 && status < 200 && status != 101) continue;  // a final answer follows
    break;
  }
  const auto& msg = parser->get();
  res.status = static_cast<int>(msg.result_int());
  res.reason = std::string(msg.reason());
  res.header.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) res.header.add(f.name_string(), f.value());
  if (auto cl = parser->content_length())
    res.contentLength = static_cast<int64_t>(*cl);
  else if (parser->chunked() || !parser->is_done())
    res.contentLength = -1;
  else
    res.contentLength = 0;
  reusable = reusable && parser->keep_alive() && res.status != 101;
  if (parser->is_done() && res.status != 101) finish();
  return {};
}

void ClientResponse::Impl::writeBody(int64_t length) {
  const bool chunked = length < 0;
  int64_t sent = 0;
  std::string out;
  std::vector<char> buf(kBodyPiece);
  auto sourceFailed = [&](base::Error e) {
    {
      base::MutexLock lock(writeMu);
      sourceErr = std::move(e);
    }
    // The app sees the stream end before the body does, never a body that looks whole; the
    // cut comes first, so no answer to the broken request is read.
    conn->cancel();
    conn->closeWrite();
  };
  for (;;) {
    size_t want = buf.size();
    if (!chunked) want = static_cast<size_t>(std::min<int64_t>(length - sent, static_cast<int64_t>(want)));
    if (want == 0) break;
    auto n = body(buf.data(), want);
    if (!n) return sourceFailed(n.error());
    if (*n == 0) {
      if (chunked) break;
      return sourceFailed(base::Error(fmt::format("http: ContentLength={} with Body length {}", length, sent)));
    }
    sent += static_cast<int64_t>(*n);
    out.clear();
    if (chunked) out = fmt::format("{:x}\r\n", *n);
    out.append(buf.data(), *n);
    if (chunked) out += "\r\n";
    if (!conn->writeAll(out)) return;  // the reader meets the same broken connection
  }
  if (chunked && !conn->writeAll("0\r\n\r\n")) return;
  written = true;
}

base::Error ClientResponse::Impl::readError(const beast::error_code& ec) {
  {
    // A body that broke cut the connection: that is the cause, not the cut.
    base::MutexLock lock(writeMu);
    if (sourceErr) return *sourceErr;
  }
  if (auto e = ctx.err()) return *e;
  if (reader.err) return *reader.err;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
    return base::Error("unexpected EOF");
  return base::Error(fmt::format("malformed HTTP response: {}", ec.message()));
}

base::Result<size_t> ClientResponse::Impl::readBody(char* buf, size_t n, bool wait) {
  if (bodyErr) return base::fail(*bodyErr);
  if (done) return size_t{0};
  if (parser->is_done()) {
    finish();
    return size_t{0};
  }
  if (n == 0) return size_t{0};
  const auto left = parser->content_length_remaining();
  const size_t room = left ? static_cast<size_t>(std::min<uint64_t>(*left, kBodyReadAhead)) : kBodyReadAhead;
  if (buffer.capacity() < room) buffer.reserve(room);
  reader.wait = wait;  // set for each read
  for (;;) {
    auto& b = parser->get().body();
    b.data = buf;
    b.size = n;
    beast::error_code ec;
    try {
      http::read_some(reader, buffer, *parser, ec);
    } catch (const std::exception& e) {
      bodyErr = base::Error(fmt::format("httpx: reading the answer's body: {}", e.what()));
    }
    size_t got = n - b.size;
    b.data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == asio::error::would_block) return got;  // no more has come yet
    if (ec && !bodyErr) bodyErr = readError(ec);
    if (bodyErr) reusable = false;
    // The last of the body is in: the connection goes back to the pool now, not after the
    // caller has passed these bytes on (to a slow client, perhaps), so that it is idle for
    // the next request rather than held, and another dialled in its place.
    if (got > 0 && !bodyErr && parser->is_done()) finish();
    if (got > 0) return got;  // a failure comes with the next read
    if (bodyErr) return base::fail(*bodyErr);
    if (parser->is_done()) {
      finish();
      return size_t{0};
    }
  }
}

void ClientResponse::Impl::finish() {
  if (done) return;
  done = true;
  if (watching) ctx.removeOnDone(watch);
  watching = false;
  // Once the watch is gone a context that has not ended can no longer cut the connection; one
  // that has may have cut it already. Bytes beyond the answer are no answer to anything.
  if (reusable && written && !ctx.done() && buffer.size() == 0) {
    if (writer.joinable()) writer.join();                        // done writing: it is returning
    if (deadline != Clock::time_point{}) conn->setDeadline({});  // the next exchange's own
    pool->put(std::move(conn), address);
    conn = nullptr;
  } else {
    conn->cancel();
    if (!written && stopBody) stopBody();
  }
}

void ClientResponse::Impl::release() {
  if (watching) ctx.removeOnDone(watch);
  watching = false;
  if (conn && !done) conn->cancel();
  done = true;
  stopWriter();
}

void ClientResponse::Impl::stopWriter() {
  if (!writer.joinable()) return;
  if (!written) {
    if (conn) conn->cancel();
    if (stopBody) stopBody();
  }
  writer.join();
}

// ---- Client and response ----

ClientResponse::ClientResponse() = default;
ClientResponse::~ClientResponse() = default;

base::Result<size_t> ClientResponse::readBody(char* buf, size_t n) {
  if (!impl) return size_t{0};
  return impl->readBody(buf, n, true);
}

base::Result<size_t> ClientResponse::readArrived(char* buf, size_t n) {
  if (!impl) return size_t{0};
  return impl->readBody(buf, n, false);
}

bool ClientResponse::ended() const { return !impl || impl->done || (impl->parser && impl->parser->is_done()); }

base::Result<std::pair<std::shared_ptr<Conn>, std::string>> ClientResponse::takeConn() {
  if (!impl || status != 101 || !impl->conn || impl->done)
    return base::fail("httpx: no connection to take: the answer was not 101 Switching Protocols");
  Impl& i = *impl;
  if (!i.written) {
    // A body still going out would interleave with the new protocol's bytes.
    i.release();
    return base::fail("httpx: no connection to take: the request body was not sent in full");
  }
  if (i.watching) i.ctx.removeOnDone(i.watch);
  i.watching = false;
  i.done = true;
  if (i.writer.joinable()) i.writer.join();  // done writing: it is returning
  // The context may have ended just before its watch went.
  if (auto e = i.ctx.err()) return base::fail(*e);
  auto data = i.buffer.data();
  std::string rest(static_cast<const char*>(data.data()), data.size());
  i.buffer.consume(data.size());
  return std::pair{std::exchange(i.conn, nullptr), std::move(rest)};
}

Client::Client(ClientOptions opts) : pool_(std::make_shared<Pool>(opts)) {}

Client::~Client() { pool_->shutdown(); }

void Client::closeIdle() { pool_->closeIdle(); }

base::Result<std::unique_ptr<ClientResponse>> Client::roundTrip(const base::Context& ctx, ClientRequest& req) {
  if (auto e = ctx.err()) return base::fail(*e);
  auto head = requestHead(req);
  if (!head) return base::fail(head.error());
  for (int attempt = 0;; ++attempt) {
    // The retry dials anew: another pooled connection could be as stale as the first.
    std::shared_ptr<Conn> conn = attempt == 0 ? pool_->take(req.address, req.contentLength == 0) : nullptr;
    const bool pooled = conn != nullptr;
    if (!conn) {
      Clock::duration timeout = pool_->opts.dialTimeout;
      auto noLaterThan = [&](Clock::time_point t) {
        timeout = std::min(timeout, std::max(Clock::duration::zero(), t - Clock::now()));
      };
      if (auto d = ctx.deadline()) noLaterThan(*d);
      if (req.deadline != Clock::time_point{}) noLaterThan(req.deadline);
      auto dialed = dialTCP(req.address, timeout);
      if (!dialed) return base::fail(ctx.err() ? *ctx.err() : dialed.error());
      conn = std::move(*dialed);
    }
    auto res = std::make_unique<ClientResponse>();
    res->impl = std::make_unique<ClientResponse::Impl>(pool_, std::move(conn), req.address, ctx);
    auto s = res->impl->exchange(req, *head, *res);
    if (s) return res;
    const bool answered = res->impl->reader.total > 0;
    // Taken first: stopping the body's reading below may end the context (a server ends a
    // request whose body read fails), which would hide why the exchange failed.
    auto ended = ctx.err();
    res.reset();  // cuts the connection and waits for the body's writer
    if (ended) return base::fail(*ended);
    if (pooled && !answered && req.contentLength == 0) continue;
    return base::fail(s.error());
  }
}

}  // namespace httpx
