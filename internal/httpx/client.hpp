#pragma once
// The loopback HTTP/1.1 client: requests to an app on this machine, with a small pool of idle
// connections. It never uses a proxy, has no limit on the wait for an answer (the caller's
// context or the request's deadline has), follows no redirect (a 3xx comes back as it is, for
// the caller to decide) and streams bodies both ways.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {

struct ClientOptions {
  std::chrono::milliseconds dialTimeout{5000};
  // Idle connections kept, over all addresses; requests on fibers keep as many a fiber worker.
  size_t maxIdle = 16;
  std::chrono::milliseconds idleTimeout{90000};  // an idle connection is closed after this
};

struct ClientRequest {
  std::string method = "GET";
  std::string address;       // where to connect: "127.0.0.1:3000"
  std::string target = "/";  // the request-target as sent: "/a%20b?x=1"
  std::string host;          // the Host header; the address when empty
  // Sent as they stand, in order, but for Host, Content-Length and Transfer-Encoding: as in
  // Go, the client frames the message itself from host and contentLength. A name that is no
  // token, or a value with a line break, fails the request before anything is sent.
  Header header;
  // The body: read until it gives 0. contentLength 0 sends none, -1 sends it chunked. It is
  // read on a thread of its own while the answer comes back, so an app may answer before it
  // has read all of it, and may be called until the response is destroyed (which waits for
  // the call under way). A failed read cuts the request, and the app never sees its end.
  int64_t contentLength = 0;
  std::function<base::Result<size_t>(char*, size_t)> body;
  // Ends a read of body under way (a deadline on the connection it reads from) once the rest
  // of the body is no longer wanted: the answer ended before it, or the exchange failed. The
  // wait for the body's thread would otherwise last as long as that read.
  std::function<void()> stopBody;
  bool close = false;  // "Connection: close", and the connection is never reused
  // A time limit on the whole exchange kept by the socket itself: the dial, the request, the
  // answer's head and its body. Past it every wait fails with errTimeout ("i/o timeout"); zero
  // is none. Unlike a context's deadline it needs no timer thread, whose start costs a short
  // command more than a probe of a local app does. A connection pooled again loses it; one
  // taken over after a 101 keeps it.
  Clock::time_point deadline{};
};

class ClientResponse {
 public:
  ClientResponse();
  ~ClientResponse();  // a body not read to its end closes the connection instead of pooling it
  int status = 0;
  std::string reason;          // the status line's text after the code
  Header header;               // as received, hop-by-hop fields included
  int64_t contentLength = -1;  // -1 when unknown

  // The body, streamed: 0 at its end, which gives the connection back to the pool.
  base::Result<size_t> readBody(char* buf, size_t n);
  // As readBody, but only the part of the body that has come in already (with the head, or
  // with the last read), never waiting for the app: 0 when none has, or at the end.
  base::Result<size_t> readArrived(char* buf, size_t n);
  // Whether all of the body has come in: what is left to read is at hand, and the next
  // readBody that finds nothing more gives 0 without waiting.
  bool ended() const;
  // After a 101: the connection and any bytes already read beyond the answer's head. The
  // connection is the caller's from then on, and the request's context no longer cuts it.
  base::Result<std::pair<std::shared_ptr<Conn>, std::string>> takeConn();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Safe for use by several threads at once.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer's head; informational answers (100, 103) are
  // passed over, but for a 101. The context bounds the whole exchange, the body's reading
  // included: when it ends, the connection is cut. A connection from the pool that turns out
  // closed before any answer byte is retried once on a new one, for a request without a body.
  base::Result<std::unique_ptr<ClientResponse>> roundTrip(const base::Context& ctx, ClientRequest& req);
  void closeIdle();

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace httpx
