#pragma once
// One request and its response on a server's connection: the Request filled from Beast's parse
// of its head, and the ResponseWriter its handler writes to. Only the server's own translation
// units (server.cpp, exchange.cpp) include this: it brings Beast's parser with it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// GCC 12 sees boost::optional in Beast's parser as maybe uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/httpx/beast_io.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {

// A connection's reading side, kept from one request to the next.
struct ConnIO {
  explicit ConnIO(Conn& c) : conn(c), reader(c) {}
  Conn& conn;
  ConnReader reader;
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
};

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Why a request gets no handler: the status it is answered with, and what the body says.
struct Refusal {
  int code;
  std::string detail;
};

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
    base::MutexLock lock(writeMu_);
    return headSent_;
  }

 private:
  base::Result<size_t> readBody(char* buf, size_t n);
  void bodyEnded();
  base::Error bodyError(const boost::beast::error_code& ec);
  // room: bytes the caller adds after the head, reserved with it.
  std::string headBytes(bool final, bool raw, size_t room = 0) REQUIRES(writeMu_);
  base::Status send(std::string_view more, bool last) REQUIRES(writeMu_);
  base::Status put(std::string_view bytes) REQUIRES(writeMu_);
  base::Status put(std::span<const std::string_view> parts) REQUIRES(writeMu_);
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
  base::Mutex watchMu_;  // the body may be read on another thread than the handler's
  bool watching_ GUARDED_BY(watchMu_) = false;
  bool ended_ GUARDED_BY(watchMu_) = false;

  // The response. The body's reader may send a 100 Continue: writeMu_ keeps it apart, and is
  // held over every write to the connection. The fields it doesn't guard are the handler's
  // thread's alone.
  mutable base::Mutex writeMu_;
  Header header_;
  int status_ = 0;
  bool headSent_ GUARDED_BY(writeMu_) = false, continueSent_ GUARDED_BY(writeMu_) = false;
  bool chunked_ = false, closeAfter_ = false;
  std::atomic<bool> hijacked_{false};
  int64_t contentLength_ = -1, written_ = 0;
  std::string pending_;
  std::optional<base::Error> writeErr_;
};

}  // namespace httpx
