#include "internal/httpx/server.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

// GCC 12 sees boost::optional in Beast's parser as maybe uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "internal/base/log.hpp"
#include "internal/httpx/beast_io.hpp"
#include "internal/httpx/exchange.hpp"
#include "internal/httpx/fiber.hpp"
#include "internal/httpx/tls.hpp"
#include "internal/httpx/watcher.hpp"

namespace httpx {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kAcceptPause = 5ms;       // after a failed accept, doubling each time up to
constexpr auto kAcceptPauseMax = 100ms;  // this: descriptors may be free again any moment
constexpr size_t kHeadRead = 4096;       // room for a head's first read
constexpr auto kNextRequestWait = 5ms;   // how long a worker waits for a kept connection's next request
constexpr auto kQueueWait = 2ms;         // a session waits this long for a busy pool, then gets a worker
constexpr auto kLinger = 500ms;          // a closing connection reads what the peer still sends this long
// Memory is given back (malloc_trim) when the connections, having been this many at once,
// are all gone, and when the last worker ends.
constexpr size_t kTrimAfter = 64;
// The keys of the set's own members; the sessions' ids come after them.
constexpr uint64_t kWakeID = 0, kWatchID = 1;

// Whether bytes come on conn within kNextRequestWait.
bool comesSoon(const Conn& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kNextRequestWait).count();
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(ms))) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// As comesSoon; on a fiber the wait yields to the worker's other fibers.
bool nextComesSoon(Conn& conn) {
  if (!fiber::onFiber()) return comesSoon(conn);
  conn.setReadDeadline(Clock::now() + kNextRequestWait);
  auto s = conn.waitReadable();
  conn.setReadDeadline({});
  return s || !base::is(s.error(), errTimeout());  // a cancel is seen at the read
}

// epoll's timeout until t: milliseconds rounded up, 0 once it has passed.
int msUntil(Clock::time_point t) {
  auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

// Closes after a response while the peer may still be sending: our side ends first and what
// the peer still sends is read for a moment, because closing with unread bytes resets the
// connection, which can destroy the response before the peer has read it.
void lingerClose(Conn& c) {
  c.closeWrite();
  c.setReadDeadline(Clock::now() + kLinger);
  char buf[8192];
  for (size_t total = 0; total < (1u << 20);) {
    auto n = c.readSome(buf, sizeof buf);
    if (!n || *n == 0) return;
    total += *n;
  }
}

// The answer to a request that never reaches a handler; the connection closes after it.
void replyError(Conn& c, int code, std::string_view detail) {
  std::string body = fmt::format("{} {}", code, statusText(code));
  if (!detail.empty()) body += fmt::format(": {}", detail);
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", code,
                  statusText(code), body);
  if (c.writeAll(out)) lingerClose(c);
}

// Beast parses HTTP/1.0 and 1.1 only. A well-formed request line of another major version is
// answered as Go does; anything else Beast refused is a bad request.
Refusal headRefusal(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.data().size());
  std::string_view line = data.substr(0, data.find("\r\n"));
  std::string_view version = line.substr(line.rfind(' ') + 1);
  if (version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
      version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) && version[5] != '1')
    return Refusal{505, "unsupported protocol version"};
  return Refusal{400, ""};
}

}  // namespace

// A connection the server has, with what it keeps between the requests and between the
// pieces of a head.
struct Server::Session {
  explicit Session(std::shared_ptr<Conn> c) : conn(std::move(c)), io(*conn), remote(conn->remoteAddr()) {}
  std::shared_ptr<Conn> conn;
  ConnIO io;
  const std::string remote;
  uint64_t id = 0;
  std::shared_ptr<Watcher::Watch> watch;
  std::optional<Parser> parser;  // the head read so far
  Clock::time_point deadline;    // its head must be in by then, or its next request begun
  Clock::time_point queuedAt;    // when it was handed to the workers
  bool idle = false;             // between requests: no byte of the next one yet
  bool added = false;            // registered in the set
  bool parked = false;           // waiting in the set; guarded by the server's lock
};

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(opts), base_(base::Context::background().withCancel()) {
  for (int i = 0; i < 16; ++i) branches_.push_back(base_.withCancel());
  if (opts_.fibers) blocking_ = std::make_unique<fiber::BlockingPool>();
}

Server::~Server() {
  close();
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  if (poller_.joinable()) {
    ::eventfd_write(wake_.get(), 1);
    poller_.join();
  }
  std::list<std::thread> ended;
  {
    base::MutexLock lock(mu_);
    work_.notify_all();
    done_.wait(mu_, [&]() REQUIRES(mu_) { return workers_ == 0 && fibers_ == 0; });
    ended.swap(ended_);
  }
  joinAll(ended);
  // No handler is left to hand it work.
  if (blocking_) blocking_->close();
}

void Server::close() {
  std::vector<std::shared_ptr<Session>> parked, busy;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (Listener* l : listeners_) l->close();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      if (!s.parked) {
        busy.push_back(it->second);
        ++it;
        continue;
      }
      s.parked = false;
      timers_.erase({s.deadline, s.id});
      parked.push_back(it->second);
      it = sessions_.erase(it);
    }
  }
  base_.cancel();
  for (auto& s : busy) s->conn->cancel();
  // No worker has these: they close here, once out of the watch.
  for (auto& s : parked)
    if (watcher_) watcher_->remove(s->watch);
}

base::Status Server::start() {
  if (poller_.joinable()) return {};
  if (!ep_) ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep_) return base::fail(base::sysError("epoll_create1", "", errno));
  if (!wake_) {
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return base::fail(base::sysError("eventfd", "", errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeID;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0)
      return base::fail(base::sysError("epoll_ctl", "", errno));
    wake_ = std::move(wake);
  }
  if (!watcher_) {
    watcher_ = std::make_unique<Watcher>();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWatchID;
    // Without the watch a departure is still noticed at the next read or write.
    if (watcher_->fd() < 0 || ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, watcher_->fd(), &ev) != 0) watcher_.reset();
  }
  try {
    poller_ = std::thread([this] { poll(); });
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("http: starting the poller: {}", e.what()));
  }
  return {};
}

void Server::poll() {
  epoll_event evs[128];
  std::vector<std::shared_ptr<Session>> ready;
  std::list<std::thread> ended;
  for (;;) {
    int timeout = -1;
    joinAll(ended);
    {
      base::MutexLock lock(mu_);
      if (stopping_) return;
      ended.swap(ended_);
      pollUntil_ = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first;
      // Sessions waiting for a worker are looked at again after kQueueWait.
      if (!queue_.empty())
        pollUntil_ = std::min(pollUntil_, std::max(queue_.front()->queuedAt + kQueueWait, Clock::now() + 1ms));
      if (pollUntil_ != Clock::time_point::max()) timeout = msUntil(pollUntil_);
    }
    int n = ::epoll_wait(ep_.get(), evs, static_cast<int>(std::size(evs)), timeout);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(10ms);  // nothing else befalls a set of ours
      n = 0;
    }
    bool hangUps = false;
    {
      base::MutexLock lock(mu_);
      auto take = [&](const std::shared_ptr<Session>& s) REQUIRES(mu_) {
        s->parked = false;
        timers_.erase({s->deadline, s->id});
        ready.push_back(s);
      };
      for (int i = 0; i < n; ++i) {
        const uint64_t id = evs[i].data.u64;
        if (id == kWakeID) {
          eventfd_t v;
          ::eventfd_read(wake_.get(), &v);
        } else if (id == kWatchID) {
          hangUps = true;
        } else if (auto it = sessions_.find(id); it != sessions_.end() && it->second->parked) {
          take(it->second);
        }
      }
      // Those out of time go to a worker too: it ends them as a read at its deadline ends.
      for (const auto now = Clock::now(); !timers_.empty() && timers_.begin()->first <= now;) {
        auto it = sessions_.find(timers_.begin()->second);
        if (it == sessions_.end()) {
          timers_.erase(timers_.begin());
          continue;
        }
        take(it->second);
      }
    }
    if (hangUps && watcher_) watcher_->take();
    if (!ready.empty()) dispatch(ready);
    size_t start = 0;
    {
      base::MutexLock lock(mu_);
      if (!queue_.empty() && Clock::now() - queue_.front()->queuedAt >= kQueueWait) start = moreWorkers(true);
    }
    startWorkers(start);
  }
}

void Server::park(const std::shared_ptr<Session>& s) {
  s->conn->idle();
  const int op = s->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  s->added = true;
  bool parked = false, wake = false;
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      parked = s->parked = true;
      timers_.emplace(s->deadline, s->id);
      wake = s->deadline < pollUntil_;
      if (wake) pollUntil_ = s->deadline;
    }
  }
  if (!parked) return drop(s);  // the server closed
  if (wake) ::eventfd_write(wake_.get(), 1);
  // Armed only once it is parked, so that the poller never meets bytes for a session it can't
  // take. Whoever takes it meanwhile (its deadline passed) holds it, and its descriptor, too.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = s->id;
  if (::epoll_ctl(ep_.get(), op, s->conn->fd(), &ev) == 0) return;
  {
    base::MutexLock lock(mu_);
    if (!s->parked) return;
    s->parked = false;
    timers_.erase({s->deadline, s->id});
  }
  drop(s);  // it can't wait in the set (the kernel's limit on watches): it closes
}

void Server::dispatch(std::vector<std::shared_ptr<Session>>& ready) {
  if (opts_.fibers) {
    // A session's fibers start on one worker, whose set then has its socket.
    size_t left = 0;
    for (auto& s : ready) {
      {
        base::MutexLock lock(mu_);
        ++fibers_;
      }
      const bool spawned = fiber::spawn(
          [this, s]() mutable {
            serveSession(s);
            s.reset();  // a session closed or hijacked is gone with this
            fiberEnded();
          },
          s->id);
      if (spawned) continue;
      {
        base::MutexLock lock(mu_);
        --fibers_;
      }
      ready[left++] = std::move(s);  // no worker thread to be had: the server's own take it
    }
    ready.resize(left);
    if (ready.empty()) return;
  }
  size_t start;
  {
    base::MutexLock lock(mu_);
    const auto now = Clock::now();
    for (size_t i = 0; i < ready.size(); ++i) {
      ready[i]->queuedAt = now;
      queue_.push_back(std::move(ready[i]));
      if (i < waiting_) work_.notify_one();
    }
    start = moreWorkers(false);
  }
  ready.clear();
  startWorkers(start);
}

size_t Server::moreWorkers(bool starved) {
  // A worker for each session that no idle or starting one will take: freely up to a worker a
  // CPU, and beyond that only for sessions that have waited kQueueWait (the workers there are
  // are held by long handlers), so that a burst of sessions that each take a moment (the closes
  // of a thousand connections) is served by the workers there are as they come free. Only so
  // many start at once.
  static const size_t kCPUs = std::max(2u, std::thread::hardware_concurrency());
  size_t n = 0;
  while (queue_.size() > waiting_ + starting_ && starting_ < kCPUs && (workers_ < kCPUs || starved)) {
    ++starting_;
    ++workers_;
    ++n;
  }
  return n;
}

void Server::startWorkers(size_t n) {
  std::list<std::thread> ended;
  std::deque<std::shared_ptr<Session>> orphans;
  {
    base::MutexLock lock(mu_);
    ended.swap(ended_);
    for (; n > 0; --n) {
      // Made with the lock held, so that the worker, which needs it first, finds its thread
      // in place.
      auto self = live_.emplace(live_.end());
      try {
        *self = std::thread([this, self] { work(self); });
      } catch (const std::system_error&) {
        live_.erase(self);
        --starting_;
        --workers_;
        // With no worker left, nobody would ever take these: they close. Otherwise the
        // workers there are get to them.
        if (workers_ == 0) orphans.swap(queue_);
        done_.notify_all();
      }
    }
  }
  joinAll(ended);
  for (auto& s : orphans) drop(s);
}

void Server::joinAll(std::list<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

void Server::work(std::list<std::thread>::iterator self) {
  base::MutexLock lock(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++waiting_;
      const bool got =
          work_.waitFor(mu_, opts_.workerLinger, [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!got || queue_.empty()) break;
    }
    std::shared_ptr<Session> s = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    serveSession(s);
    s.reset();  // a session closed or hijacked is gone with this
    lock.lock();
    if (trimDue()) {
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }
  // Joined by the next to start workers, the poller or the destructor: a thread's stack and
  // its libraries' per-thread state are gone once it is joined.
  ended_.splice(ended_.end(), live_, self);
  --workers_;
  const bool last = workers_ == 0;
  done_.notify_all();
  lock.unlock();
  // What the busy time took goes back to the system.
  if (last) ::malloc_trim(0);
}

void Server::serveSession(const std::shared_ptr<Session>& s) {
  Next next = Next::close;
  try {
    next = serveRequests(s);
  } catch (const std::exception& e) {
    base::logf("http: serving {}: {}", s->remote, e.what());
  } catch (...) {
    base::logf("http: serving {}: unknown exception", s->remote);
  }
  if (next == Next::park)
    park(s);
  else if (next == Next::close)
    drop(s);
}

bool Server::trimDue() {
  if (!sessions_.empty() || peak_ < kTrimAfter) return false;
  peak_ = 0;
  return true;
}

void Server::fiberEnded() {
  bool trim = false;
  {
    base::MutexLock lock(mu_);
    --fibers_;
    trim = trimDue();
    done_.notify_all();
  }
  // The server may be gone from here on.
  if (trim) ::malloc_trim(0);
}

void Server::drop(const std::shared_ptr<Session>& s) {
  {
    base::MutexLock lock(mu_);
    sessions_.erase(s->id);
  }
  if (watcher_) watcher_->remove(s->watch);
}

bool Server::release(const std::shared_ptr<Session>& s) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    sessions_.erase(s->id);
  }
  // The handler's from now on: it never waits in the set again.
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, s->conn->fd(), nullptr);
  return true;
}

base::Status Server::serve(Listener& listener) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::fail(errServerClosed());
    if (auto s = start(); !s) return s;
    listeners_.insert(&listener);
  }
  auto delay = kAcceptPause;
  bool short_ = false;  // descriptors ran out, and no accept has worked since
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (closed_ || listener.closed()) {
        base::MutexLock lock(mu_);
        listeners_.erase(&listener);
        return base::fail(closed_ ? errServerClosed() : accepted.error());
      }
      // A signal, an aborted connection, descriptors running out: pause, longer each time, and
      // go on. Running out is worth a line, once: each retry would say the same.
      if (!short_ && (base::hasErrno(accepted.error(), EMFILE) || base::hasErrno(accepted.error(), ENFILE))) {
        short_ = true;
        std::string line = fmt::format("http: Accept error: {}; retrying", accepted.error().message());
        opts_.errorLog ? opts_.errorLog(line) : base::logLine(line);
      }
      base_.sleep(delay);
      delay = std::min<std::chrono::milliseconds>(delay * 2, kAcceptPauseMax);
      continue;
    }
    delay = kAcceptPause;
    short_ = false;
    auto s = std::make_shared<Session>(std::move(*accepted));
    s->deadline = Clock::now() + opts_.headerTimeout;  // the handshake and the head, from now
    {
      base::MutexLock lock(mu_);
      if (closed_) continue;  // dropping it closes it; the next accept ends the loop
      s->id = ++nextID_;
      sessions_.emplace(s->id, s);
      peak_ = std::max(peak_, sessions_.size());
    }
    if (watcher_) s->watch = watcher_->add(s->conn->fd());
    park(s);
  }
}

Server::Next Server::serveRequests(const std::shared_ptr<Session>& sp) {
  Session& s = *sp;
  Conn& conn = *s.conn;
  const uint32_t headerLimit =
      static_cast<uint32_t>(std::min<size_t>(opts_.maxHeaderBytes, std::numeric_limits<uint32_t>::max()));
  Exchange::Hooks hooks{
      [this, &sp] { return release(sp); },
      [&s](base::Context ctx) { return !s.watch || s.watch->arm(std::move(ctx)); },
      [&s] {
        if (s.watch) s.watch->disarm();
      },
      [this, &s] {
        if (watcher_) watcher_->remove(s.watch);
      },
  };
  for (;;) {
    if (closed_) return Next::close;
    if (!s.parser) {
      s.parser.emplace();
      s.parser->header_limit(headerLimit);
      s.parser->body_limit(boost::none);  // a handler limits its body itself
    }
    if (s.io.buffer.capacity() == 0) s.io.buffer.reserve(kHeadRead);
    // The head as far as the bytes there go. One out of time gets a last read that waits no
    // more, so that it ends the way any read at its deadline ends.
    conn.setReadDeadline(s.deadline);
    s.io.reader.now = Clock::now() < s.deadline;
    const size_t before = s.io.reader.total;
    beast::error_code ec;
    try {
      http::read_header(s.io.reader, s.io.buffer, *s.parser, ec);
    } catch (const std::exception&) {
      return Next::close;
    }
    s.io.reader.now = false;
    if (ec == asio::error::would_block) {
      if (s.idle && s.io.reader.total > before) {
        // The next request has begun: its head has its own time.
        s.idle = false;
        s.deadline = Clock::now() + opts_.headerTimeout;
      }
      return Next::park;
    }
    if (ec) {
      // A failed TLS handshake is logged as Go logs it; a plain-HTTP client was answered instead.
      const auto* tls = s.io.reader.err ? base::as<TLSHandshakeFailure>(*s.io.reader.err) : nullptr;
      if (tls && !tls->plainHTTP) {
        std::string line = fmt::format("http: TLS handshake error from {}: {}", s.remote, s.io.reader.err->message());
        opts_.errorLog ? opts_.errorLog(line) : base::logLine(line);
      }
      // Timeouts, cancels and clients that leave get no answer, as in Go.
      if (ec == http::error::header_limit) {
        replyError(conn, 431, "");
      } else if (!s.io.reader.err && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Refusal r = ec == http::error::bad_version ? headRefusal(s.io.buffer) : Refusal{400, ""};
        replyError(conn, r.code, r.detail);
      }
      return Next::close;
    }
    conn.setReadDeadline({});
    s.idle = false;
    {
      Request req;
      req.blocking = blocking_.get();
      Exchange ex(s.io, s.conn, *s.parser, req, hooks);
      if (auto refusal = ex.prepare(s.remote)) {
        replyError(conn, refusal->code, refusal->detail);
        return Next::close;
      }
      // A context a request: one of the branches, by thread, so that the workers don't all
      // queue at one context's lock to register theirs.
      ex.begin(branches_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % branches_.size()].withCancel());
      bool failed = false;
      try {
        handler_(ex, req);
      } catch (const std::exception& e) {
        base::logf("http: panic serving {}: {}", s.remote, e.what());
        failed = true;
      } catch (...) {
        base::logf("http: panic serving {}", s.remote);
        failed = true;
      }
      ex.end();
      // A hijacked connection is the handler's now.
      if (ex.hijacked()) return Next::hijacked;
      conn.setReadDeadline({});
      if (failed) {
        // What a failed handler set can't be trusted, nor the connection's state after it.
        ex.abort();
        lingerClose(conn);
        return Next::close;
      }
      ex.finish();
      if (ex.closeAfter() || !ex.drain(opts_.headerTimeout)) {
        lingerClose(conn);
        return Next::close;
      }
    }
    s.parser.reset();
    // The next request at once when its bytes are here already (the set shows only the
    // socket's), or come within a moment: a client that keeps its connection busy sends its
    // next request as soon as it has read the answer, and handing it to the set and back to a
    // worker would cost two system calls and two threads' turns on each request.
    if (s.io.buffer.size() > 0 || conn.buffered() || nextComesSoon(conn)) {
      s.deadline = Clock::now() + opts_.headerTimeout;
      continue;
    }
    s.idle = true;
    s.deadline = Clock::now() + opts_.idleTimeout;
    s.io.buffer.shrink_to_fit();  // empty: an idle connection keeps no buffer
    return Next::park;
  }
}

}  // namespace httpx
