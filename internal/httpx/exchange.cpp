#include "internal/httpx/exchange.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <system_error>

// GCC 12 sees boost::optional in Beast's parser as maybe uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/httpx/fields.hpp"
#include "internal/httpx/target.hpp"

namespace httpx {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr size_t kHoldBytes = 4096;           // written bytes held before they go out
constexpr size_t kDrainLimit = 256 * 1024;    // an unread body beyond this closes the connection
constexpr size_t kBodyReadAhead = 64 * 1024;  // room for a request body's reads (Beast's most)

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

}  // namespace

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

  if (auto t = readTarget(req_); !t) return Refusal{400, t.error().message()};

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
    base::MutexLock lock(watchMu_);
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
    base::MutexLock lock(watchMu_);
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
      base::MutexLock lock(writeMu_);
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
  if (expectContinue_) {
    base::MutexLock lock(writeMu_);
    if (!continueSent_) return false;  // the client may never send it
  }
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
      base::MutexLock lock(writeMu_);
      if (!http11_ || headSent_ || (code == 100 && continueSent_)) return;
      if (code == 100) continueSent_ = true;
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, statusText(code));
      appendFields(out, header_);
      out += "\r\n";
      (void)put(out);  // put keeps a failed write, which every later write returns
    }
    (void)afterWrite({});  // for its side: a client that is gone ends the request's context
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
    base::MutexLock lock(writeMu_);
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
    base::MutexLock lock(writeMu_);
    s = send({}, false);
  }
  return afterWrite(std::move(s));
}

void Exchange::finish() {
  if (hijacked_) return;
  if (status_ == 0) writeHeader(200);
  {
    base::MutexLock lock(writeMu_);
    if (!writeErr_) (void)send({}, true);  // as in writeHeader
  }
  (void)afterWrite({});  // as in writeHeader
  // A body shorter than its Content-Length leaves the client waiting for bytes that never come.
  if (!head_ && bodyAllowedForStatus(status_) && contentLength_ >= 0 && written_ != contentLength_) closeAfter_ = true;
}

void Exchange::abort() {
  if (hijacked_) return;
  base::MutexLock lock(writeMu_);
  closeAfter_ = true;
  if (headSent_ || writeErr_) return;
  headSent_ = true;
  status_ = 500;
  pending_.clear();
  const std::string body = fmt::format("500 {}", statusText(500));
  // The connection closes after it either way.
  (void)put(fmt::format("HTTP/1.{} 500 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        http11_ ? 1 : 0, statusText(500), body.size(), head_ ? "" : body));
}

base::Result<std::pair<std::shared_ptr<Conn>, std::string>> Exchange::hijack() {
  if (hijacked_) return base::fail(errHijacked());
  {
    // A status written before (the 101) goes out first, exactly as the handler set it.
    base::MutexLock lock(writeMu_);
    if (status_ != 0 && (!headSent_ || !pending_.empty())) {
      std::string out;
      if (!headSent_) out = headBytes(false, true);
      out += pending_;
      pending_.clear();
      (void)put(out);  // kept in writeErr_ for the caller of hijack to see
    }
  }
  if (auto s = afterWrite({}); !s) return base::fail(s.error());
  if (!hooks_.release()) return base::fail(errServerClosed());
  {
    base::MutexLock lock(watchMu_);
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
// ends the body.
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
  // One write for the three, so that the framing goes in the body's sends (and records).
  const std::string_view parts[] = {out, large, tail};
  return put(parts);
}

base::Status Exchange::put(std::string_view bytes) {
  const std::string_view parts[] = {bytes};
  return put(parts);
}

base::Status Exchange::put(std::span<const std::string_view> parts) {
  if (writeErr_) return base::fail(*writeErr_);
  if (std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) return {};
  auto s = parts.size() == 1 ? io_.conn.writeAll(parts[0]) : io_.conn.writeGathered(parts);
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

}  // namespace httpx
