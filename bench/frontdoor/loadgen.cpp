// frontdoor_loadgen: an HTTP/1.1 load generator for the front door benchmark. Unlike wrk it can
// speak from a chosen source address, which the front door needs: it tells callers apart by
// the address they connect from.
//
//   frontdoor_loadgen --connect HOST:PORT [--tls --sni NAME --ca FILE] [--source ADDR]
//                     [--host NAME] [--path /small] [--connections N]
//                     [--duration 5s | --requests N] [--warmup 1s] [--warmup-path PATH]
//                     [--expect-bytes N]
//   frontdoor_loadgen --connect HOST:PORT [--tls ...] [--source ADDR] --idle N
//
// Each connection has its own thread and sends keep-alive GETs back to back, one at a time,
// reading every response to its end (Content-Length, chunked, or until the close) before the
// next. Every request's latency is recorded, from the first byte written to the last byte of
// the body read. The connections are opened and warmed up first; then all start together, and
// run for --duration or until each has made --requests requests. The result is one JSON line
// on standard output:
//
//   {"requests":N,"errors":N,"rps":R,"p50_ms":L,"p99_ms":L,"mb_per_s":M,"duration":S,...}
//
// requests counts 200 answers with the expected body; anything else is an error, the first one
// described on standard error, and any error makes the exit status 1.
//
// With --idle N it opens N keep-alive connections instead, makes one request on each, prints
// {"open":N,"failed":F} once all are open and then holds them, idle, until its standard input
// ends: what an idle connection costs the server is measured meanwhile.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.hpp"
#include "internal/base/flagset.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;     // a longer response head is an error
constexpr size_t kReadBytes = 256 * 1024;  // one read's worth; large bodies arrive in big reads
constexpr size_t kCaptureBytes = 512;      // of an unexpected answer's body, for the message
constexpr int kIOTimeoutSeconds = 30;      // a stalled server fails the request, not the run

struct Options {
  std::string host, port;  // where to connect
  std::string source;      // the address to bind, or ""
  bool tls = false;
  std::string sni, ca;
  std::string hostHeader;
  std::string path, warmupPath;
  int connections = 1;
  SteadyClock::duration duration{};  // zero: count mode
  int64_t requests = 0;              // per connection, in count mode
  SteadyClock::duration warmup{};
  int64_t expectBytes = -1;
};

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Shared by every connection: one context, one resolved address.
struct Target {
  Options opt;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  sockaddr_storage src{};
  socklen_t srcLen = 0;
  SSL_CTX* ctx = nullptr;
  std::string request, warmupRequest;
};

base::Result<std::pair<sockaddr_storage, socklen_t>> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res); rc != 0)
    return base::fail(fmt::format("resolving {}: {}", host, gai_strerror(rc)));
  std::pair<sockaddr_storage, socklen_t> out{};
  std::memcpy(&out.first, res->ai_addr, res->ai_addrlen);
  out.second = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

// One client connection: a blocking socket, with TLS over it when asked for, and a read buffer.
class Client {
 public:
  explicit Client(const Target& t, size_t bufBytes = kReadBytes) : t_(t), buf_(bufBytes) {}
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status open() {
    close();
    fd_ = ::socket(t_.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return base::fail(base::sysError("socket", "", errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kIOTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (t_.srcLen > 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&t_.src), t_.srcLen) != 0)
      return base::fail(base::sysError("bind", t_.opt.source, errno));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&t_.addr), t_.addrLen) != 0)
      return base::fail(base::sysError("connect", t_.opt.host + ":" + t_.opt.port, errno));
    lo_ = hi_ = 0;
    if (!t_.ctx) return {};
    ssl_ = SSL_new(t_.ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return base::fail("tls: " + sslErrors());
    SSL_set_tlsext_host_name(ssl_, t_.opt.sni.c_str());
    // The certificate must name the node, not just chain to the CA.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, t_.opt.sni.c_str()) != 1) return base::fail("tls: " + sslErrors());
    if (SSL_connect(ssl_) != 1) {
      long v = SSL_get_verify_result(ssl_);
      std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : sslErrors();
      return base::fail(fmt::format("tls handshake with {}: {}", t_.opt.sni, why));
    }
    return {};
  }

  void close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool isOpen() const { return fd_ >= 0; }

  base::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        errno = 0;
        size_t done = 0;
        n = SSL_write_ex(ssl_, data.data(), data.size(), &done) == 1 ? static_cast<ssize_t>(done) : -1;
        if (n < 0) return base::fail("tls write: " + tlsFailure(0));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::sysError("write", "", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Reads more into the buffer, keeping what is unread: false at the end of the stream.
  base::Result<bool> fill() {
    if (lo_ == hi_) {
      lo_ = hi_ = 0;
    } else if (hi_ == buf_.size()) {
      if (lo_ == 0) buf_.resize(buf_.size() * 2);  // a head longer than the buffer
      std::memmove(buf_.data(), buf_.data() + lo_, hi_ - lo_);
      hi_ -= lo_;
      lo_ = 0;
    }
    size_t got = 0;
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        errno = 0;
        if (SSL_read_ex(ssl_, buf_.data() + hi_, buf_.size() - hi_, &got) == 1) break;
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_ZERO_RETURN) return false;
        // A peer that closes without close_notify ends the stream too; the framing tells
        // whether the body was complete.
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return false;
        if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return false;
        }
        return base::fail("tls read: " + tlsFailure(e));
      }
      ssize_t n = ::recv(fd_, buf_.data() + hi_, buf_.size() - hi_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::sysError("read", "", errno == EAGAIN ? ETIMEDOUT : errno));
      if (n == 0) return false;
      got = static_cast<size_t>(n);
      break;
    }
    hi_ += got;
    return true;
  }

  std::string_view buffered() const { return {buf_.data() + lo_, hi_ - lo_}; }
  void consume(size_t n) { lo_ += n; }

 private:
  std::string tlsFailure(int e) {
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || errno == EAGAIN) return "i/o timeout";
    if (ERR_peek_error() == 0) return errno ? base::errnoText(errno) : "connection closed";
    return sslErrors();
  }

  const Target& t_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<char> buf_;
  size_t lo_ = 0, hi_ = 0;
};

struct Response {
  int status = 0;
  int64_t bodyBytes = 0;
  bool close = false;     // the server ends the connection after this response
  std::string bodyStart;  // the first bytes of the body, kept for an unexpected answer
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (base::EqualFoldASCII(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<int64_t> parseNumber(std::string_view s, int base) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || s.empty()) return std::nullopt;
  return v;
}

// Reads one response to its end, keeping only the count of body bytes (and their start when
// capture is set).
class ResponseReader {
 public:
  ResponseReader(Client& c, bool capture) : c_(c), capture_(capture) {}

  base::Result<Response> read() {
    Response r;
    bool chunked = false, http10 = false;
    int64_t length = -1;
    for (;;) {  // 1xx answers come before the real one
      auto head = readHead();
      if (!head) return base::fail(head.error());
      std::string_view text = *head;
      size_t eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
        return base::fail(fmt::format("malformed status line {:?}", std::string(line.substr(0, 80))));
      http10 = line[7] == '0';
      auto code = parseNumber(line.substr(9, 3), 10);
      if (!code || *code < 100 || (line.size() > 12 && line[12] != ' '))
        return base::fail(fmt::format("malformed status line {:?}", std::string(line.substr(0, 80))));
      r.status = static_cast<int>(*code);
      std::string connection;
      chunked = false;
      length = -1;
      text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);
      while (!text.empty()) {
        eol = text.find("\r\n");
        line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);
        if (line.empty()) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return base::fail("malformed header line in the response");
        std::string name = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-length") {
          auto n = parseNumber(value, 10);
          if (!n || (length >= 0 && *n != length))
            return base::fail("bad or conflicting Content-Length in the response");
          length = *n;
        } else if (name == "transfer-encoding") {
          chunked = hasToken(value, "chunked");
          if (!chunked) return base::fail(fmt::format("unsupported Transfer-Encoding {:?}", std::string(value)));
        } else if (name == "connection") {
          if (!connection.empty()) connection += ",";
          connection += value;
        }
      }
      c_.consume(headLen_);
      r.close = hasToken(connection, "close") || (http10 && !hasToken(connection, "keep-alive"));
      if (r.status >= 200 || r.status == 101) break;
    }
    if (r.status == 101) return base::fail("the server switched protocols");
    const bool bodyless = r.status == 204 || r.status == 304;
    base::Status s;
    if (bodyless) {
    } else if (chunked) {
      s = readChunked(r);
    } else if (length >= 0) {
      s = readBody(r, length);
    } else {
      r.close = true;  // the body ends with the connection
      s = readBody(r, -1);
    }
    if (!s) return base::fail(s.error());
    return r;
  }

 private:
  // The head up to and including its blank line, left in the buffer; headLen_ is its length.
  base::Result<std::string_view> readHead() {
    size_t searched = 0;
    for (;;) {
      std::string_view b = c_.buffered();
      size_t end = b.find("\r\n\r\n", searched);
      if (end != std::string_view::npos) {
        headLen_ = end + 4;
        return b.substr(0, headLen_);
      }
      if (b.size() > kMaxHead) return base::fail("response head too large");
      searched = b.size() >= 3 ? b.size() - 3 : 0;
      auto more = c_.fill();
      if (!more) return base::fail(more.error());
      if (!*more)
        return base::fail(b.empty() ? "the server closed the connection before answering"
                                    : "the server closed the connection in the response head");
    }
  }

  void take(Response& r, size_t n) {
    if (capture_ && r.bodyStart.size() < kCaptureBytes) {
      std::string_view b = c_.buffered().substr(0, std::min(n, kCaptureBytes - r.bodyStart.size()));
      r.bodyStart.append(b);
    }
    r.bodyBytes += static_cast<int64_t>(n);
    c_.consume(n);
  }

  // length -1: until the end of the stream.
  base::Status readBody(Response& r, int64_t length) {
    int64_t left = length;
    while (length < 0 || left > 0) {
      std::string_view b = c_.buffered();
      if (!b.empty()) {
        size_t n = length < 0 ? b.size() : static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(b.size())));
        take(r, n);
        left -= static_cast<int64_t>(n);
        continue;
      }
      auto more = c_.fill();
      if (!more) return base::fail(more.error());
      if (!*more) {
        if (length < 0) return {};
        return base::fail(fmt::format("the body ended after {} of {} bytes", length - left, length));
      }
    }
    return {};
  }

  // A line ending in CRLF, consumed from the buffer.
  base::Result<std::string> readLine() {
    for (;;) {
      std::string_view b = c_.buffered();
      if (size_t eol = b.find("\r\n"); eol != std::string_view::npos) {
        std::string line(b.substr(0, eol));
        c_.consume(eol + 2);
        return line;
      }
      if (b.size() > kMaxHead) return base::fail("chunk header line too long");
      auto more = c_.fill();
      if (!more) return base::fail(more.error());
      if (!*more) return base::fail("the server closed the connection inside a chunked body");
    }
  }

  base::Status readChunked(Response& r) {
    for (;;) {
      auto line = readLine();
      if (!line) return base::fail(line.error());
      std::string_view size = trim(std::string_view(*line).substr(0, line->find(';')));
      auto n = parseNumber(size, 16);
      if (!n) return base::fail(fmt::format("bad chunk size {:?}", line->substr(0, 40)));
      if (*n == 0) break;
      if (auto s = readBody(r, *n); !s) return s;
      auto end = readLine();
      if (!end) return base::fail(end.error());
      if (!end->empty()) return base::fail("chunk data not followed by CRLF");
    }
    for (;;) {  // trailers, up to the blank line
      auto line = readLine();
      if (!line) return base::fail(line.error());
      if (line->empty()) return {};
    }
  }

  Client& c_;
  bool capture_;
  size_t headLen_ = 0;
};

// What one connection's thread found.
struct Tally {
  int64_t requests = 0, errors = 0, reconnects = 0, bodyBytes = 0;
  std::vector<int64_t> latencyNs;  // of each good request
};

class Run {
 public:
  explicit Run(const Target& t)
      : t_(t), ready_(t.opt.connections, Started{this}), tallies_(static_cast<size_t>(t.opt.connections)) {}

  void go() {
    std::vector<std::jthread> threads;
    for (int i = 0; i < t_.opt.connections; ++i) threads.emplace_back([this, i] { connection(tallies_[i]); });
    threads.clear();  // joins
    end_ = SteadyClock::now();
    if (start_ == SteadyClock::time_point{}) start_ = end_;  // no connection got as far as the start
  }

  int report() {
    Tally all;
    for (auto& t : tallies_) {
      all.requests += t.requests;
      all.errors += t.errors;
      all.reconnects += t.reconnects;
      all.bodyBytes += t.bodyBytes;
      all.latencyNs.insert(all.latencyNs.end(), t.latencyNs.begin(), t.latencyNs.end());
    }
    std::sort(all.latencyNs.begin(), all.latencyNs.end());
    const double secs = std::chrono::duration<double>(end_ - start_).count();
    // The nearest-rank percentile: the smallest latency that at least p of the requests had.
    auto pct = [&](double p) -> double {
      if (all.latencyNs.empty()) return 0;
      size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(all.latencyNs.size())));
      return static_cast<double>(all.latencyNs[std::max<size_t>(rank, 1) - 1]) / 1e6;
    };
    auto round3 = [](double v) { return std::round(v * 1000) / 1000; };
    base::Json out = {
        {"requests", all.requests},
        {"errors", all.errors},
        {"rps", round3(secs > 0 ? static_cast<double>(all.requests) / secs : 0)},
        {"p50_ms", round3(pct(0.50))},
        {"p99_ms", round3(pct(0.99))},
        {"mb_per_s", round3(secs > 0 ? static_cast<double>(all.bodyBytes) / (1024.0 * 1024.0) / secs : 0)},
        {"duration", round3(secs)},
        {"connections", t_.opt.connections},
        {"reconnects", all.reconnects},
        {"body_bytes", all.bodyBytes},
    };
    std::fputs((out.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (all.errors > 0) {
      std::fputs(fmt::format("frontdoor_loadgen: {} errors; the first: {}\n", all.errors, firstError_).c_str(), stderr);
      return 1;
    }
    if (all.requests == 0) {
      std::fputs("frontdoor_loadgen: no request completed\n", stderr);
      return 1;
    }
    return 0;
  }

 private:
  // The barrier's completion: the moment the last connection is ready is the start.
  struct Started {
    Run* run;
    void operator()() noexcept { run->start_ = SteadyClock::now(); }
  };

  void noteError(Tally& tally, std::string what) {
    ++tally.errors;
    std::lock_guard lock(mu_);
    if (firstError_.empty()) firstError_ = std::move(what);
  }

  // Opens c again after the server or an error closed it; false when it can't be.
  bool reopen(Client& c, Tally& tally, std::string_view phase) {
    if (c.isOpen()) return true;
    if (auto s = c.open(); !s) {
      noteError(tally, fmt::format("{}{}", phase, s.error().message()));
      return false;
    }
    ++tally.reconnects;
    return true;
  }

  // One request on the open connection c. Returns the latency of a good answer; nullopt after
  // an error (counted), with the connection closed when its stream can't be trusted any more.
  std::optional<int64_t> once(Client& c, Tally& tally, const std::string& request, bool check, std::string_view phase) {
    auto t0 = SteadyClock::now();
    if (auto s = c.writeAll(request); !s) {
      c.close();
      noteError(tally, fmt::format("{}{}", phase, s.error().message()));
      return std::nullopt;
    }
    auto r = ResponseReader(c, true).read();
    auto t1 = SteadyClock::now();
    if (!r) {
      c.close();
      noteError(tally, fmt::format("{}{}", phase, r.error().message()));
      return std::nullopt;
    }
    if (r->close) c.close();
    if (r->status != 200) {
      noteError(tally, fmt::format("{}status {}: {}", phase, r->status, r->bodyStart));
      return std::nullopt;
    }
    if (check && t_.opt.expectBytes >= 0 && r->bodyBytes != t_.opt.expectBytes) {
      noteError(tally, fmt::format("{}a body of {} bytes, {} expected", phase, r->bodyBytes, t_.opt.expectBytes));
      return std::nullopt;
    }
    tally.bodyBytes += r->bodyBytes;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  }

  void connection(Tally& tally) {
    Client c(t_);
    // The handshake belongs to no measured request. A connection that can't be opened or
    // warmed up is an error, and its thread leaves the others to run.
    if (auto s = c.open(); !s) {
      noteError(tally, s.error().message());
      ready_.arrive_and_drop();
      return;
    }
    // The warm-up: requests on the same kept connection, not recorded, so that the first
    // measured ones find the proxies' connections to the app open too.
    if (t_.opt.warmup > SteadyClock::duration::zero()) {
      Tally scratch;
      const auto warmEnd = SteadyClock::now() + t_.opt.warmup;
      do {
        if (!reopen(c, scratch, "during the warm-up: ") ||
            !once(c, scratch, t_.warmupRequest, false, "during the warm-up: ")) {
          tally.errors += scratch.errors;
          ready_.arrive_and_drop();
          return;
        }
      } while (SteadyClock::now() < warmEnd);
    }
    ready_.arrive_and_wait();

    const bool timed = t_.opt.duration != SteadyClock::duration::zero();
    const auto stop = start_ + t_.opt.duration;
    tally.latencyNs.reserve(timed ? 4096 : static_cast<size_t>(t_.opt.requests));
    for (int64_t i = 0; timed ? SteadyClock::now() < stop : i < t_.opt.requests; ++i) {
      if (!reopen(c, tally, "")) return;
      if (auto ns = once(c, tally, t_.request, true, "")) {
        ++tally.requests;
        tally.latencyNs.push_back(*ns);
      }
    }
  }

  const Target& t_;
  std::barrier<Started> ready_;
  std::vector<Tally> tallies_;
  SteadyClock::time_point start_{}, end_{};
  std::mutex mu_;
  std::string firstError_;
};

// --idle: n connections, one good request on each, then held until standard input ends.
int holdIdle(const Target& t, int n) {
  std::vector<std::unique_ptr<Client>> conns(static_cast<size_t>(n));
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string firstError;
  {
    const int workers = std::min(n, 16);
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = w; i < n; i += workers) {
          // A small buffer: a thousand of the usual 256 KiB would be the generator's own cost.
          auto c = std::make_unique<Client>(t, 16 * 1024);
          base::Status s = c->open();
          if (s) s = c->writeAll(t.request);
          if (s) {
            auto r = ResponseReader(*c, true).read();
            if (!r)
              s = base::fail(r.error());
            else if (r->status != 200)
              s = base::fail(fmt::format("status {}: {}", r->status, r->bodyStart));
            else if (r->close)
              s = base::fail("the server ends the connection after an answer: it can't be held idle");
          }
          if (!s) {
            ++failed;
            std::lock_guard lock(mu);
            if (firstError.empty()) firstError = s.error().message();
            continue;
          }
          conns[static_cast<size_t>(i)] = std::move(c);
        }
      });
    }
  }
  base::Json out = {{"open", n - failed.load()}, {"failed", failed.load()}};
  std::fputs((out.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (failed > 0) std::fputs(fmt::format("frontdoor_loadgen: the first failure: {}\n", firstError).c_str(), stderr);
  char b[256];
  while (::read(STDIN_FILENO, b, sizeof b) > 0) {
  }
  return failed > 0 ? 1 : 0;
}

// "HOST:PORT" or "[V6]:PORT".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return base::fail(fmt::format("{:?} is not HOST:PORT", std::string(s)));
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port = s.substr(colon + 1);
  if (host.empty() || !parseNumber(port, 10) || port.size() > 5)
    return base::fail(fmt::format("{:?} is not HOST:PORT", std::string(s)));
  return std::pair{std::string(host), std::string(port)};
}

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  base::FlagSet fs("frontdoor_loadgen");
  auto* connect = fs.addString("connect", "", "HOST:PORT to connect to (required)");
  auto* source = fs.addString("source", "", "the local address to connect from (the caller's own address)");
  auto* tls = fs.addBool("tls", false, "speak TLS");
  auto* sni = fs.addString("sni", "", "with --tls: the server name sent and checked in the certificate (required)");
  auto* ca = fs.addString("ca", "", "with --tls: the PEM file of the CA to trust (required)");
  auto* host = fs.addString("host", "", "the Host header (default: the --sni name, else the --connect address)");
  auto* path = fs.addString("path", "/small", "the request target");
  auto* conns = fs.addInt("connections", 1, "connections, each on its own thread, each one request at a time");
  auto* duration = fs.addDuration("duration", std::chrono::seconds(5), "how long to run, after the warm-up");
  auto* requests = fs.addInt("requests", 0, "instead of --duration: requests per connection");
  auto* warmup =
      fs.addDuration("warmup", std::chrono::seconds(1), "warm-up time per connection, not recorded (0: none)");
  auto* warmupPath = fs.addString("warmup-path", "", "the warm-up's request target (default: --path)");
  auto* expect = fs.addInt("expect-bytes", -1, "the body length every good answer must have (-1: any)");
  auto* idle = fs.addInt("idle", 0,
                         "instead of a load: open this many connections, one request each, and hold them "
                         "idle until standard input ends");
  fs.setUsage([&fs] {
    fs.print("usage: frontdoor_loadgen --connect HOST:PORT [--tls --sni NAME --ca FILE] [--source ADDR] [flags]\n\n");
    fs.print(fs.defaults());
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.parse(args);  // exits with status 2 on a bad flag
  auto usage = [&fs](std::string_view why) {
    fs.print(fmt::format("frontdoor_loadgen: {}\n", why));
    fs.usage();
    return 2;
  };
  if (!fs.args().empty()) return usage("unexpected arguments");
  if (connect->empty()) return usage("--connect is required");
  if (*tls && (sni->empty() || ca->empty())) return usage("--tls needs --sni and --ca");
  if (*conns < 1 || *conns > 4096) return usage("--connections must be from 1 to 4096");
  if (*idle < 0 || *idle > 100000) return usage("--idle must be from 0 to 100000");
  if (*requests < 0 || (*requests == 0 && duration->count() <= 0))
    return usage("give a positive --duration or --requests");
  if (warmup->count() < 0) return usage("--warmup can't be negative");

  auto die = [](std::string_view why) {
    std::fputs(fmt::format("frontdoor_loadgen: {}\n", why).c_str(), stderr);
    return 1;
  };
  Target t;
  auto hp = splitHostPort(*connect);
  if (!hp) return usage(hp.error().message());
  t.opt.host = hp->first;
  t.opt.port = hp->second;
  t.opt.source = *source;
  t.opt.tls = *tls;
  t.opt.sni = *sni;
  t.opt.ca = *ca;
  t.opt.connections = static_cast<int>(*conns);
  t.opt.requests = *requests;
  t.opt.duration =
      *requests > 0 ? SteadyClock::duration::zero() : std::chrono::duration_cast<SteadyClock::duration>(*duration);
  t.opt.warmup = std::chrono::duration_cast<SteadyClock::duration>(*warmup);
  t.opt.expectBytes = *expect;
  t.opt.path = *path;
  t.opt.warmupPath = warmupPath->empty() ? *path : *warmupPath;
  t.opt.hostHeader = !host->empty() ? *host : !sni->empty() ? *sni : *connect;

  auto addr = resolve(t.opt.host, t.opt.port);
  if (!addr) return die(addr.error().message());
  std::tie(t.addr, t.addrLen) = *addr;
  if (!source->empty()) {
    auto src = resolve(*source, "0");
    if (!src) return die(src.error().message());
    std::tie(t.src, t.srcLen) = *src;
  }

  if (*tls) {
    t.ctx = SSL_CTX_new(TLS_client_method());
    if (!t.ctx) return die("tls: " + sslErrors());
    SSL_CTX_set_min_proto_version(t.ctx, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(t.ctx, ca->c_str(), nullptr) != 1)
      return die(fmt::format("loading the CA {}: {}", *ca, sslErrors()));
    SSL_CTX_set_verify(t.ctx, SSL_VERIFY_PEER, nullptr);
  }

  auto requestFor = [&t](const std::string& target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: frontdoor-loadgen\r\nAccept: */*\r\n\r\n", target,
                       t.opt.hostHeader);
  };
  t.request = requestFor(t.opt.path);
  t.warmupRequest = requestFor(t.opt.warmupPath);

  // Every connection is a descriptor: take all the process may have.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (*idle > 0) {
    int status = holdIdle(t, static_cast<int>(*idle));
    if (t.ctx) SSL_CTX_free(t.ctx);
    return status;
  }

  Run r(t);
  r.go();
  int status = r.report();
  if (t.ctx) SSL_CTX_free(t.ctx);
  return status;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { base::exitProcess(bench::run(argc, argv)); }
