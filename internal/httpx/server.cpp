#include "internal/httpx/server.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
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
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/beast_io.hpp"
#include "internal/httpx/fiber.hpp"
#include "internal/httpx/fields.hpp"
#include "internal/httpx/tls.hpp"

namespace httpx {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

const base::Error& errServerClosed() {
  static const base::Error& e = *new base::Error("http: Server closed");
  return e;
}
const base::Error& errBodyTooLarge() {
  static const base::Error& e = *new base::Error("http: request body too large");
  return e;
}
const base::Error& errHijacked() {
  static const base::Error& e = *new base::Error("http: connection has been hijacked");
  return e;
}
const base::Error& errBodyNotAllowed() {
  static const base::Error& e = *new base::Error("http: request method or response status code does not allow body");
  return e;
}
const base::Error& errContentLength() {
  static const base::Error& e = *new base::Error("http: wrote more than the declared Content-Length");
  return e;
}

// ---- Header ----

std::string Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) return v;
  return "";
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

void Header::set(std::string_view name, std::string_view value) {
  // The first keeps its place; the others go.
  bool kept = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!base::EqualFoldASCII(it->first, name)) {
      ++it;
    } else if (!kept) {
      it->second.assign(value);
      kept = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!kept) fields_.emplace_back(std::string(name), std::string(value));
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

// ---- Text helpers ----

std::string_view statusText(int code) {
  // clang-format off
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  // clang-format on
  return "";
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
        return base::fail(fmt::format("invalid URL escape {}", base::quote(s.substr(i, 3))));
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Request ----

std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Go drops pairs with a semicolon, which once separated pairs too, and pairs that don't decode.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (v) return *v;
  }
  return "";
}

base::Result<size_t> Request::readBody(char* buf, size_t n) {
  if (!bodyReader) return size_t{0};
  return bodyReader(buf, n);
}

base::Result<std::string> Request::readAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a body that is too large from one that fits exactly.
    size_t room = limit - out.size();
    size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    auto n = readBody(buf, want);
    if (!n) return base::fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return base::fail(errBodyTooLarge());
  }
}

// ---- Watching for peers that leave while their handler runs ----

// The poller watches, in an epoll set of their own, the connections whose request has been read
// in full: a peer's hang-up ends its request's ctx, as Go's background read does. Nothing is
// read, so the bytes of a pipelined request stay for the next read. (The set of connections
// waiting for requests can't hold them too: a descriptor is in an epoll set once.)
//
// A connection is registered once, for as long as the server has it, and each request only
// arms and disarms its watch: registering for each request would cost two system calls and two
// turns at a lock on every request. A hang-up is final, so it is reported once (EPOLLONESHOT)
// and kept for the requests that follow.
class Server::Watcher {
 public:
  // One connection's watch.
  class Watch {
   public:
    // Ends ctx when the peer hangs up; false when it already has, for the caller to end ctx
    // itself once it holds no lock.
    bool arm(base::Context ctx) {
      std::lock_guard lock(mu_);
      if (hungUp_) return false;
      ctx_ = std::move(ctx);
      return true;
    }
    void disarm() {
      std::lock_guard lock(mu_);
      ctx_.reset();
    }

   private:
    friend class Watcher;
    Watch(int fd, uint64_t id) : fd_(fd), id_(id) {}
    void hangUp() {
      std::optional<base::Context> gone;
      {
        std::lock_guard lock(mu_);
        hungUp_ = true;
        gone = std::exchange(ctx_, std::nullopt);
      }
      // As in Go, a peer that ended only its sending side counts as gone too.
      if (gone) gone->cancel();
    }
    const int fd_;
    const uint64_t id_;
    std::mutex mu_;
    std::optional<base::Context> ctx_;
    bool hungUp_ = false;
  };

  // Without its set a departure is still noticed at the next read or write.
  Watcher() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Watcher() {
    if (ep_ >= 0) ::close(ep_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The set, readable when a hang-up is to be taken; -1 when there is none.
  int fd() const { return ep_; }

  // Watches fd until remove; nullptr when it can't.
  std::shared_ptr<Watch> add(int fd) {
    if (ep_ < 0) return nullptr;
    std::shared_ptr<Watch> w;
    {
      std::lock_guard lock(mu_);
      w.reset(new Watch(fd, next_++));
      items_.emplace(w->id_, w);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = w->id_;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      items_.erase(w->id_);
      return nullptr;
    }
    return w;
  }
  // Must come before the fd is closed; again is nothing. Once it is out of the map, take can
  // no longer reach it.
  void remove(const std::shared_ptr<Watch>& w) {
    if (!w) return;
    {
      std::lock_guard lock(mu_);
      if (items_.erase(w->id_) == 0) return;
    }
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, w->fd_, nullptr);
    w->disarm();
  }

  // Ends the requests of the peers that hung up; the poller calls it when fd() is readable.
  void take() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 64, 0);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Watch> w;
        const uint64_t id = evs[i].data.u64;  // a copy: epoll_event is packed, so no reference
        {
          std::lock_guard lock(mu_);
          auto it = items_.find(id);
          if (it == items_.end()) continue;
          w = it->second;
        }
        w->hangUp();
      }
      if (n < 64) return;
    }
  }

 private:
  int ep_;
  std::mutex mu_;  // guards items_ and next_
  std::map<uint64_t, std::shared_ptr<Watch>> items_;
  uint64_t next_ = 1;
};

namespace {

constexpr size_t kHoldBytes = 4096;           // written bytes held before they go out
constexpr size_t kDrainLimit = 256 * 1024;    // an unread body beyond this closes the connection
constexpr size_t kBodyReadAhead = 64 * 1024;  // room for a request body's reads (Beast's most)
constexpr auto kLinger = 500ms;


struct ConnIO {
  explicit ConnIO(Conn& c) : conn(c), reader(c) {}
  Conn& conn;
  ConnReader reader;
  beast::flat_buffer buffer;  // bytes read and not yet parsed
};

using Parser = http::request_parser<http::buffer_body>;

bool bodyAllowedForStatus(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }




// The fields as sent: names that are no tokens are left out and line breaks in values become
// spaces, so a handler's header can never end the head early.
void appendFields(std::string& out, const Header& h) {
  for (const auto& [name, value] : h.fields()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) continue;
    out += name;
    out += ": ";
    size_t at = out.size();
    out += trim(value);
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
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

struct Refusal {
  int code;
  std::string detail;
};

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

// One request and its response on a connection.
class Exchange final : public ResponseWriter {
 public:
  struct Hooks {
    std::function<bool()> release;             // a hijack: the server lets the Conn go
    std::function<bool(base::Context)> watch;  // ends the ctx when the peer hangs up (see arm)
    std::function<void()> unwatch;
    std::function<void()> forget;  // a hijack: the connection is watched no more
  };

  Exchange(ConnIO& io, std::shared_ptr<Conn> conn, Parser& parser, Request& req, Hooks hooks)
      : io_(io), conn_(std::move(conn)), parser_(parser), req_(req), hooks_(std::move(hooks)) {}

  // Fills the request from the parsed head, or says why it gets no handler.
  std::optional<Refusal> prepare(const std::string& remote);
  // Before the handler runs: the body reader, and watching when there is no body to read.
  void begin(base::Context ctx);
  // After the handler returned.
  void end();
  // Sends what the handler left unsent, and the end of a chunked body.
  void finish();
  // Reads the rest of an unread body so the next request can be parsed; false when it is too
  // long, broken or late.
  bool drain(Clock::duration timeout);
  // After the handler threw: a 500 in place of whatever it set when nothing has gone out yet,
  // and the connection is to close either way.
  void abort();
  bool closeAfter() const { return closeAfter_; }
  bool hijacked() const { return hijacked_; }

  Header& header() override { return header_; }
  void writeHeader(int status) override;
  base::Status write(std::string_view data) override;
  base::Status flush() override;
  void setReadDeadline(Clock::time_point t) override { io_.conn.setReadDeadline(t); }
  base::Result<std::pair<std::shared_ptr<Conn>, std::string>> hijack() override;
  int status() const override { return status_; }
  bool headerSent() const override {
    std::lock_guard lock(writeMu_);
    return headSent_;
  }

 private:
  base::Result<size_t> readBody(char* buf, size_t n);
  void bodyEnded();
  base::Error bodyError(const beast::error_code& ec);
  // room: bytes the caller adds after the head, reserved with it.
  std::string headBytes(bool final, bool raw, size_t room = 0);
  base::Status send(std::string_view more, bool last);
  base::Status put(std::string_view bytes);
  base::Status afterWrite(base::Status s);

  ConnIO& io_;
  std::shared_ptr<Conn> conn_;
  Parser& parser_;
  Request& req_;
  Hooks hooks_;
  base::Context ctx_ = base::Context::background();

  // The request.
  bool head_ = false, http11_ = true, wantsClose_ = false, wants10KeepAlive_ = false;
  bool expectContinue_ = false;
  std::optional<base::Error> bodyErr_;
  std::atomic<bool> bodyDone_{false};
  std::mutex watchMu_;  // the body may be read on another thread than the handler's
  bool watching_ = false;
  bool ended_ = false;

  // The response. The body's reader may send a 100 Continue: writeMu_ keeps it apart.
  mutable std::mutex writeMu_;
  Header header_;
  int status_ = 0;
  bool headSent_ = false, continueSent_ = false;
  bool chunked_ = false, closeAfter_ = false;
  std::atomic<bool> hijacked_{false};
  int64_t contentLength_ = -1, written_ = 0;
  std::string pending_;
  std::optional<base::Error> writeErr_;
};

std::optional<Refusal> Exchange::prepare(const std::string& remote) {
  const auto& msg = parser_.get();
  req_.method = std::string(msg.method_string());
  req_.target = std::string(msg.target());
  req_.versionMajor = 1;
  req_.versionMinor = static_cast<int>(msg.version() % 10);
  req_.remoteAddr = remote;
  http11_ = msg.version() >= 11;
  head_ = req_.method == "HEAD";

  size_t hosts = 0, encodings = 0;
  std::string encoding;
  req_.header.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) {
    if (f.name() == http::field::host) {
      ++hosts;
      req_.host = std::string(f.value());
    } else if (f.name() == http::field::transfer_encoding) {
      ++encodings;
      encoding = std::string(f.value());
    } else {
      req_.header.add(f.name_string(), f.value());
    }
  }
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  if (hosts == 0 && http11_ && req_.method != "CONNECT") return Refusal{400, "missing required Host header"};
  // A length beside a coding is how requests are smuggled past a proxy that reads the other
  // one. Beast refuses it when the length comes first or the coding ends in chunked, and
  // lengths that disagree; a coding of another kind followed by a length is left to here.
  if (encodings > 0 && msg.count(http::field::content_length) > 0) return Refusal{400, ""};
  // Only chunked is understood; any other coding would leave the body's end unknown, and its
  // bytes would be read as the next request.
  if (encodings > 0 && (encodings > 1 || !base::EqualFoldASCII(trim(encoding), "chunked")))
    return Refusal{501, "unsupported transfer encoding"};
  req_.contentLength = parser_.chunked() ? -1 : static_cast<int64_t>(parser_.content_length().value_or(0));

  std::string_view t = req_.target, rawPath;
  if (req_.method == "CONNECT" && !t.starts_with('/')) {
    req_.host = std::string(t);  // authority-form: host:port
  } else if (t == "*" || t.starts_with('/')) {
    size_t q = t.find('?');
    rawPath = t.substr(0, q);
    if (q != std::string_view::npos) req_.rawQuery = std::string(t.substr(q + 1));
  } else {
    // absolute-form, as sent to proxies: its authority is the host
    size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0 ||
        !std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
      return Refusal{400, "invalid request target"};
    std::string_view rest = t.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty()) req_.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t q = rest.find('?');
    rawPath = rest.substr(0, q);
    if (q != std::string_view::npos) req_.rawQuery = std::string(rest.substr(q + 1));
  }
  auto path = unescape(rawPath, false);
  if (!path) return Refusal{400, path.error().message()};
  req_.path = std::move(*path);

  std::string expect = req_.header.get("Expect");
  if (hasToken(expect, "100-continue")) {
    expectContinue_ = http11_ && req_.contentLength != 0;
  } else if (!expect.empty()) {
    return Refusal{417, ""};
  }
  bool keepAlive = parser_.keep_alive();
  wantsClose_ = http11_ && !keepAlive;
  wants10KeepAlive_ = !http11_ && keepAlive;
  return std::nullopt;
}

void Exchange::begin(base::Context ctx) {
  ctx_ = ctx;
  req_.ctx = std::move(ctx);
  req_.bodyReader = [this](char* buf, size_t n) { return readBody(buf, n); };
  if (parser_.is_done()) bodyEnded();
}

void Exchange::end() {
  {
    std::lock_guard lock(watchMu_);
    ended_ = true;
    if (watching_) hooks_.unwatch();
    watching_ = false;
  }
  ctx_.cancel();
}

void Exchange::bodyEnded() {
  bodyDone_ = true;
  bool gone = false;
  {
    std::lock_guard lock(watchMu_);
    if (!ended_ && !hijacked_ && !watching_) {
      gone = !hooks_.watch(ctx_);
      watching_ = true;
    }
  }
  // Its callbacks may come back into this writer.
  if (gone) ctx_.cancel();
}

base::Error Exchange::bodyError(const beast::error_code& ec) {
  if (io_.reader.err) return *io_.reader.err;
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return base::Error("unexpected EOF");
  return base::Error(fmt::format("malformed request body: {}", ec.message()));
}

base::Result<size_t> Exchange::readBody(char* buf, size_t n) {
  if (hijacked_) return base::fail(errHijacked());
  if (bodyErr_) return base::fail(*bodyErr_);
  if (parser_.is_done()) {
    bodyEnded();
    return size_t{0};
  }
  if (n == 0) return size_t{0};
  if (expectContinue_) {
    // The client waits for this before it sends the body; once a final status went out it
    // is too late to ask.
    base::Status sent;
    {
      std::lock_guard lock(writeMu_);
      if (!headSent_ && !continueSent_) {
        continueSent_ = true;
        sent = io_.conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    if (!sent) {
      bodyErr_ = sent.error();
      ctx_.cancel();
      return base::fail(sent.error());
    }
  }
  // Beast reads as much as the buffer has room for: one sized by the head alone would bring a
  // large body a few hundred bytes a read. A body known to be shorter gets only what it needs.
  const auto left = parser_.content_length_remaining();
  const size_t room = left ? static_cast<size_t>(std::min<uint64_t>(*left, kBodyReadAhead)) : kBodyReadAhead;
  if (io_.buffer.capacity() < room) io_.buffer.reserve(room);
  for (;;) {
    auto& body = parser_.get().body();
    body.data = buf;
    body.size = n;
    beast::error_code ec;
    try {
      http::read_some(io_.reader, io_.buffer, parser_, ec);
    } catch (const std::exception& e) {
      bodyErr_ = base::Error(fmt::format("reading request body: {}", e.what()));
    }
    size_t got = n - body.size;
    body.data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    // A read that failed ends the request as Go's does: the client is gone or broke the stream.
    if (ec && !bodyErr_) bodyErr_ = bodyError(ec);
    if (bodyErr_) ctx_.cancel();
    if (got > 0) return got;  // a failure comes with the next read
    if (bodyErr_) return base::fail(*bodyErr_);
    if (parser_.is_done()) {
      bodyEnded();
      return size_t{0};
    }
  }
}

bool Exchange::drain(Clock::duration timeout) {
  if (parser_.is_done()) return true;
  if (expectContinue_ && !continueSent_) return false;  // the client may never send it
  io_.conn.setReadDeadline(Clock::now() + timeout);
  char buf[16384];
  for (size_t total = 0; total <= kDrainLimit;) {
    auto n = readBody(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
  }
  return false;
}

void Exchange::writeHeader(int code) {
  if (hijacked_ || status_ != 0) return;
  if (code < 100 || code > 999) code = 500;
  if (code < 200 && code != 101) {
    // An informational answer goes out at once and a final status still follows.
    {
      std::lock_guard lock(writeMu_);
      if (!http11_ || headSent_ || (code == 100 && continueSent_)) return;
      if (code == 100) continueSent_ = true;
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, statusText(code));
      appendFields(out, header_);
      out += "\r\n";
      (void)put(out);
    }
    (void)afterWrite({});
    return;
  }
  status_ = code;
  // As Go does, a Content-Length that is no number is dropped rather than sent.
  if (std::string cl = header_.get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    std::string_view s = trim(cl);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && v >= 0)
      contentLength_ = v;
    else
      header_.del("Content-Length");
  }
}

base::Status Exchange::write(std::string_view data) {
  if (hijacked_) return base::fail(errHijacked());
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return base::fail(errBodyNotAllowed());
  if (writeErr_) return base::fail(*writeErr_);
  if (contentLength_ >= 0 && written_ + static_cast<int64_t>(data.size()) > contentLength_)
    return base::fail(errContentLength());
  written_ += static_cast<int64_t>(data.size());
  base::Status s;
  {
    std::lock_guard lock(writeMu_);
    if (head_) {
      // HEAD: the bytes are only counted, for the Content-Length a short body gets.
      if (!headSent_ && written_ > static_cast<int64_t>(kHoldBytes)) s = send({}, false);
    } else if (pending_.size() + data.size() <= kHoldBytes) {
      pending_.append(data);
    } else {
      s = send(data, false);
    }
  }
  return afterWrite(std::move(s));
}

base::Status Exchange::flush() {
  if (hijacked_) return base::fail(errHijacked());
  if (status_ == 0) writeHeader(200);
  if (writeErr_) return base::fail(*writeErr_);
  base::Status s;
  {
    std::lock_guard lock(writeMu_);
    s = send({}, false);
  }
  return afterWrite(std::move(s));
}

void Exchange::finish() {
  if (hijacked_) return;
  if (status_ == 0) writeHeader(200);
  {
    std::lock_guard lock(writeMu_);
    if (!writeErr_) (void)send({}, true);
  }
  (void)afterWrite({});
  // A body shorter than its Content-Length leaves the client waiting for bytes that never come.
  if (!head_ && bodyAllowedForStatus(status_) && contentLength_ >= 0 && written_ != contentLength_) closeAfter_ = true;
}

void Exchange::abort() {
  if (hijacked_) return;
  std::lock_guard lock(writeMu_);
  closeAfter_ = true;
  if (headSent_ || writeErr_) return;
  headSent_ = true;
  status_ = 500;
  pending_.clear();
  const std::string body = fmt::format("500 {}", statusText(500));
  (void)put(fmt::format("HTTP/1.{} 500 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        http11_ ? 1 : 0, statusText(500), body.size(), head_ ? "" : body));
}

base::Result<std::pair<std::shared_ptr<Conn>, std::string>> Exchange::hijack() {
  if (hijacked_) return base::fail(errHijacked());
  {
    // A status written before (the 101) goes out first, exactly as the handler set it.
    std::lock_guard lock(writeMu_);
    if (status_ != 0 && (!headSent_ || !pending_.empty())) {
      std::string out;
      if (!headSent_) out = headBytes(false, true);
      out += pending_;
      pending_.clear();
      (void)put(out);
    }
  }
  if (auto s = afterWrite({}); !s) return base::fail(s.error());
  if (!hooks_.release()) return base::fail(errServerClosed());
  {
    std::lock_guard lock(watchMu_);
    hijacked_ = true;
    hooks_.forget();
    watching_ = false;
  }
  auto data = io_.buffer.data();
  std::string rest(static_cast<const char*>(data.data()), data.size());
  io_.buffer.consume(data.size());
  return std::pair{conn_, std::move(rest)};
}

// The status line and fields; raw leaves the handler's fields as they are (for a hijack).
// Called with writeMu_ held.
std::string Exchange::headBytes(bool final, bool raw, size_t room) {
  headSent_ = true;
  const int code = status_;
  const bool allowed = bodyAllowedForStatus(code);
  Header h = header_;
  if (!raw) {
    if (!allowed) {
      h.del("Content-Length");
      h.del("Transfer-Encoding");
      if (code == 304) h.del("Content-Type");
      contentLength_ = -1;
    } else if (final && contentLength_ < 0 && (!head_ || written_ > 0)) {
      // The handler is done and all of its body is here: say how long it is.
      contentLength_ = written_;
      h.set("Content-Length", std::to_string(contentLength_));
    }
    const bool hasLength = contentLength_ >= 0;
    if (wants10KeepAlive_ && (head_ || hasLength || !allowed)) {
      if (!h.has("Connection")) h.set("Connection", "keep-alive");
    } else if (!http11_ || wantsClose_) {
      closeAfter_ = true;
    }
    if (hasToken(h.get("Connection"), "close")) closeAfter_ = true;
    if (head_ || !allowed || hasLength) {
      h.del("Transfer-Encoding");
    } else if (http11_) {
      chunked_ = true;
      h.set("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // HTTP/1.0: the body ends with the connection
      h.del("Transfer-Encoding");
    }
    // A client that waits for a 100 Continue we never sent may or may not send its body: the
    // next bytes can't be trusted to start a request.
    if (expectContinue_ && !continueSent_ && !bodyDone_) closeAfter_ = true;
    if (closeAfter_ && !hasToken(h.get("Connection"), "close")) {
      h.del("Connection");
      if (http11_) h.set("Connection", "close");
    }
  }
  std::string_view text = statusText(code);
  // Room for the whole head and what follows it in the same write, made once.
  size_t size = 64 + room;
  for (const auto& [name, value] : h.fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {:03d} ", http11_ ? 1 : 0, code);
  if (text.empty())
    out += fmt::format("status code {}", code);
  else
    out += text;
  out += "\r\n";
  appendFields(out, h);
  out += "\r\n";
  return out;
}

// Sends the head when not yet sent, the held bytes and more, as one chunk when chunked; last
// ends the body. Called with writeMu_ held.
base::Status Exchange::send(std::string_view more, bool last) {
  std::string out;
  const size_t n = pending_.size() + more.size();
  // The bytes that go out in one write with the head: those held, those written unless they go
  // on their own, and a chunk's framing (its size line, its end and the body's).
  if (!headSent_) out = headBytes(last, false, (more.size() >= kHoldBytes ? pending_.size() : n) + 32);
  const bool body = n > 0 && !head_ && bodyAllowedForStatus(status_);
  std::string_view large;
  std::string tail;
  if (body) {
    if (chunked_) out += fmt::format("{:x}\r\n", n);
    out += pending_;
    // A large write goes out from the handler's buffer rather than a copy.
    if (more.size() >= kHoldBytes)
      large = more;
    else
      out += more;
    if (chunked_) tail = "\r\n";
  }
  pending_.clear();
  if (last && chunked_) tail += "0\r\n\r\n";
  if (large.empty()) {
    out += tail;
    return put(out);
  }
  if (auto s = put(out); !s) return s;
  if (auto s = put(large); !s) return s;
  return put(tail);
}

base::Status Exchange::put(std::string_view bytes) {
  if (writeErr_) return base::fail(*writeErr_);
  if (bytes.empty()) return {};
  auto s = io_.conn.writeAll(bytes);
  if (!s) {
    writeErr_ = s.error();
    closeAfter_ = true;
  }
  return s;
}

base::Status Exchange::afterWrite(base::Status s) {
  // The client is gone, and so is the point of the request. The ctx ends here, with no lock
  // held, since its callbacks may call back into this writer.
  if (writeErr_) {
    ctx_.cancel();
    if (s) return base::fail(*writeErr_);
  }
  return s;
}

}  // namespace

// ---- Server ----

namespace {

constexpr auto kAcceptPause = 5ms;       // after a failed accept, doubling each time up to
constexpr auto kAcceptPauseMax = 100ms;  // this: descriptors may be free again any moment
constexpr size_t kHeadRead = 4096;       // room for a head's first read
constexpr auto kNextRequestWait = 5ms;  // how long a worker waits for a kept connection's next request
constexpr auto kQueueWait = 2ms;         // a session waits this long for a busy pool, then gets a worker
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
  std::optional<Parser> parser;   // the head read so far
  Clock::time_point deadline;     // its head must be in by then, or its next request begun
  Clock::time_point queuedAt;     // when it was handed to the workers
  bool idle = false;              // between requests: no byte of the next one yet
  bool added = false;             // registered in the set
  bool parked = false;            // waiting in the set; guarded by the server's lock
};

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(opts), base_(base::Context::background().withCancel()) {
  for (int i = 0; i < 16; ++i) branches_.push_back(base_.withCancel());
}

Server::~Server() {
  close();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (poller_.joinable()) {
    ::eventfd_write(wake_, 1);
    poller_.join();
  }
  std::list<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    work_.notify_all();
    done_.wait(lock, [&] { return workers_ == 0 && fibers_ == 0; });
    ended.swap(ended_);
  }
  joinAll(ended);
  if (ep_ >= 0) ::close(ep_);
  if (wake_ >= 0) ::close(wake_);
}

void Server::close() {
  std::vector<std::shared_ptr<Session>> parked, busy;
  {
    std::lock_guard lock(mu_);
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

base::Status Server::startLocked() {
  if (poller_.joinable()) return {};
  if (ep_ < 0) ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return base::fail(base::sysError("epoll_create1", "", errno));
  if (wake_ < 0) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return base::fail(base::sysError("eventfd", "", errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeID;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      int e = errno;
      ::close(wake_);
      wake_ = -1;
      return base::fail(base::sysError("epoll_ctl", "", e));
    }
  }
  if (!watcher_) {
    watcher_ = std::make_unique<Watcher>();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWatchID;
    // Without the watch a departure is still noticed at the next read or write.
    if (watcher_->fd() < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, watcher_->fd(), &ev) != 0) watcher_.reset();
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
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ended.swap(ended_);
      pollUntil_ = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first;
      // Sessions waiting for a worker are looked at again after kQueueWait.
      if (!queue_.empty())
        pollUntil_ = std::min(pollUntil_, std::max(queue_.front()->queuedAt + kQueueWait, Clock::now() + 1ms));
      if (pollUntil_ != Clock::time_point::max()) timeout = msUntil(pollUntil_);
    }
    int n = ::epoll_wait(ep_, evs, static_cast<int>(std::size(evs)), timeout);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(10ms);  // nothing else befalls a set of ours
      n = 0;
    }
    bool hangUps = false;
    {
      std::lock_guard lock(mu_);
      auto take = [&](const std::shared_ptr<Session>& s) {
        s->parked = false;
        timers_.erase({s->deadline, s->id});
        ready.push_back(s);
      };
      for (int i = 0; i < n; ++i) {
        const uint64_t id = evs[i].data.u64;
        if (id == kWakeID) {
          eventfd_t v;
          ::eventfd_read(wake_, &v);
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
      std::lock_guard lock(mu_);
      if (!queue_.empty() && Clock::now() - queue_.front()->queuedAt >= kQueueWait) start = moreWorkersLocked(true);
    }
    startWorkers(start);
  }
}

void Server::park(const std::shared_ptr<Session>& s) {
  const int op = s->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  s->added = true;
  bool parked = false, wake = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      parked = s->parked = true;
      timers_.emplace(s->deadline, s->id);
      wake = s->deadline < pollUntil_;
      if (wake) pollUntil_ = s->deadline;
    }
  }
  if (!parked) return drop(s);  // the server closed
  if (wake) ::eventfd_write(wake_, 1);
  // Armed only once it is parked, so that the poller never meets bytes for a session it can't
  // take. Whoever takes it meanwhile (its deadline passed) holds it, and its descriptor, too.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = s->id;
  if (::epoll_ctl(ep_, op, s->conn->fd(), &ev) == 0) return;
  {
    std::lock_guard lock(mu_);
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
        std::lock_guard lock(mu_);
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
        std::lock_guard lock(mu_);
        --fibers_;
      }
      ready[left++] = std::move(s);  // no worker thread to be had: the server's own take it
    }
    ready.resize(left);
    if (ready.empty()) return;
  }
  size_t start;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (size_t i = 0; i < ready.size(); ++i) {
      ready[i]->queuedAt = now;
      queue_.push_back(std::move(ready[i]));
      if (i < waiting_) work_.notify_one();
    }
    start = moreWorkersLocked(false);
  }
  ready.clear();
  startWorkers(start);
}

size_t Server::moreWorkersLocked(bool starved) {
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
    std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++waiting_;
      const bool got = work_.wait_for(lock, opts_.workerLinger, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!got || queue_.empty()) break;
    }
    std::shared_ptr<Session> s = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    serveSession(s);
    s.reset();  // a session closed or hijacked is gone with this
    lock.lock();
    if (trimDueLocked()) {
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

bool Server::trimDueLocked() {
  if (!sessions_.empty() || peak_ < kTrimAfter) return false;
  peak_ = 0;
  return true;
}

void Server::fiberEnded() {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    --fibers_;
    trim = trimDueLocked();
    done_.notify_all();
  }
  // The server may be gone from here on.
  if (trim) ::malloc_trim(0);
}

void Server::drop(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(s->id);
  }
  if (watcher_) watcher_->remove(s->watch);
}

bool Server::release(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sessions_.erase(s->id);
  }
  // The handler's from now on: it never waits in the set again.
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, s->conn->fd(), nullptr);
  return true;
}

base::Status Server::serve(Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(errServerClosed());
    if (auto s = startLocked(); !s) return s;
    listeners_.insert(&listener);
  }
  auto delay = kAcceptPause;
  bool short_ = false;  // descriptors ran out, and no accept has worked since
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (closed_ || listener.closed()) {
        std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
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
