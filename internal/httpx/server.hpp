#pragma once
// An HTTP/1.1 server in the manner of Go's net/http: handlers that see our own Request and a
// ResponseWriter that streams, flushes, sets a read deadline and can take over the connection
// for an upgrade. Beast parses the requests behind this header, so handlers never see its types.
//
// How a connection is served: while no request is in flight (before its first bytes, with half
// a head, between requests) it waits in the server's one epoll set, its deadline (the head's
// time, or the idle timeout) kept by the poller thread. Bytes hand it to a worker, which reads
// without waiting (the TLS handshake too) and gives it back to the set while the head is not
// whole; then runs the handler synchronously, and takes the next request at once when its bytes
// are already read (Beast's buffer, or a TLS record OpenSSL read ahead, which no poll shows) or
// come within 5 ms (a busy client's next one), else returns the connection to the set. Workers
// are a pool, not a thread per request, which would cost a thread start per request on a kept
// connection: it grows at once to a worker a CPU, beyond that for sessions a busy pool left
// waiting 2 ms (handlers may stream or tunnel for long, so any cap could be used up), and
// shrinks as workers find nothing to do. A hijacked connection leaves the set for good.
//
// A server set to use fibers (ServerOptions::fibers) hands a connection's bytes to a fiber
// instead (fiber.hpp): the same synchronous handler runs on it, but its waits for sockets (the
// app's answer, the client's next request) yield the worker thread to other connections' fibers,
// so that a busy server runs a few threads, not one a request in flight, and switches threads
// only when a worker has nothing left to do. Such a server also owns a pool for its handlers'
// blocking work (blocking.hpp, Request::blocking): at most 4 threads, started at need and ending
// after 5 s idle, and 16 jobs waiting; a job beyond that is refused, and its handler answers as
// when it is out of room. The pool closes after the last handler returned.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/httpx/blocking.hpp"
#include "internal/httpx/conn.hpp"

namespace httpx {

// The errors of this package, compared with `is`, with Go's texts.
const base::Error& errServerClosed();    // serve after close: "http: Server closed"
const base::Error& errBodyTooLarge();    // readAll over its limit: "http: request body too large"
const base::Error& errHijacked();        // "http: connection has been hijacked"
const base::Error& errBodyNotAllowed();  // a body for HEAD, 1xx, 204 or 304
const base::Error& errContentLength();   // more bytes than the Content-Length set

// Header fields in the order received or set; names compare without regard to ASCII case.
class Header {
 public:
  std::string get(std::string_view name) const;  // the first value, or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void reserve(size_t fields) { fields_.reserve(fields); }  // room, so that adds don't reallocate
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request {
 public:
  std::string method;
  std::string target;  // the request-target as sent ("/a%20b?x=1")
  // Its path as sent, still escaped ("/a%20b"): what to route on where an escaped "/" must stay
  // inside its segment, and what to forward. "/" for an absolute form without a path
  // ("http://h" or "http://h?x=1"), "*" for the asterisk form of OPTIONS, "" (its zero value)
  // for CONNECT.
  std::string rawPath;
  std::string path;      // rawPath percent-decoded ("/a b"); "" for CONNECT
  std::string rawQuery;  // after the first "?", as sent ("x=1")
  int versionMajor = 1, versionMinor = 1;
  // As Go does, Host and Transfer-Encoding are taken out of the fields: see host and
  // contentLength.
  Header header;
  std::string host;            // the Host header, or the authority of an absolute target
  std::string remoteAddr;      // "ip:port" of the peer
  int64_t contentLength = -1;  // 0 without a body, -1 when unknown (chunked)
  // Ends when the client goes away (a failed read or write, or a hang-up once the body was
  // read), when the server closes, and when the handler returns.
  base::Context ctx = base::Context::background();

  // The value of one query parameter, percent-decoded, or "".
  std::string query(std::string_view key) const;
  // The body, streamed: 0 at its end.
  base::Result<size_t> readBody(char* buf, size_t n);
  // The whole body; more than limit bytes is the error "http: request body too large".
  base::Result<std::string> readAll(size_t limit);

  // Set by the server.
  std::function<base::Result<size_t>(char*, size_t)> bodyReader;
  // Where the handler's blocking work goes (fiber::runBlocking): the pool of a server that serves
  // on fibers, null for one that doesn't (its handlers have threads of their own).
  fiber::BlockingPool* blocking = nullptr;
};

// A handler's answer, as Go's http.ResponseWriter. The writer and the Request are the server's
// and live for the handler's call only: neither may be used once the handler has returned
// (what hijack hands over is the handler's to keep; a copy of the request's ctx stays valid,
// ended). Calls come from one thread at a time (the handler's, or a thread it hands the writer
// to and waits for), but for these, which may come from another thread while the handler runs:
//   - reading the body (Request::readBody, readAll; one reader at a time) alongside the writes:
//     the 100 Continue a read may send never cuts into the response, nor follows its status;
//   - setReadDeadline, which wakes a read waiting on another thread: how a body read is cut
//     short;
//   - headerSent.
// hijack takes the bytes the server read ahead, so no body read may be under way then; after
// it, writes, flushes and body reads fail with errHijacked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sets the status, sent with the header at the first flush, the first write that isn't
  // held, or the handler's return; only the first call counts. An informational status
  // (1xx but 101) goes out at once with the fields set so far, and a final one still follows.
  virtual void writeHeader(int status) = 0;
  // Sends body bytes (the header with 200 first when none was written). Without a
  // Content-Length the body is sent chunked (HTTP/1.0: until the close), and each flush sends
  // what was written so far. Small writes are held until a flush, a few KiB more, or the
  // handler's return; a body that is complete by then gets a Content-Length instead.
  virtual base::Status write(std::string_view data) = 0;
  virtual base::Status flush() = 0;
  // Deadlines for the rest of this request's reading; a zero time point means none.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  // Takes the connection over (after a 101 the handler owns the bytes both ways): the
  // connection and any bytes the server had already read beyond the request head. A status
  // written before goes out first with the fields exactly as set (no length, no chunking).
  virtual base::Result<std::pair<std::shared_ptr<Conn>, std::string>> hijack() = 0;
  virtual int status() const = 0;  // the status written, 0 when none yet
  // Whether the status line has gone out (false for a writer that never sends one itself).
  virtual bool headerSent() const { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{30000};  // the whole request head must arrive in time
  size_t maxHeaderBytes = 64 * 1024;
  std::chrono::milliseconds idleTimeout{120000};  // between requests on a kept connection
  std::chrono::milliseconds workerLinger{5000};   // a worker with nothing to do ends after this
  // Where the server's own errors go, a line each ("http: TLS handshake error from ..."); the
  // process's log when empty.
  std::function<void(std::string_view)> errorLog;
  // Requests run on the process's fibers in place of the server's own workers: for handlers
  // whose long waits are all a socket's, since anything else one blocks on (a lock, a file, a
  // child) holds up the other requests of its worker thread as long.
  bool fibers = false;
};

// Serves connections from listeners until closed.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  // Closes, then waits for every worker to end (handlers see their ctx end). Every serve must
  // have returned.
  ~Server();
  // Accepts until the listener is closed; accept errors are retried after a pause, and a
  // shortage of descriptors is logged once until an accept succeeds again. Ends with
  // errServerClosed after close(), or errClosed when the listener's owner closed it. Several
  // listeners may be served at once, each by its own call.
  base::Status serve(Listener& listener);
  // Closes the listeners and every open connection and ends every request's ctx; hijacked
  // connections are the handler's and stay open.
  void close();

 private:
  class Watcher;
  struct Session;
  enum class Next { park, close, hijacked };
  // The poller, the epoll set and its wake-up, at the first serve; false when they can't be had.
  base::Status start() REQUIRES(mu_);
  void poll();
  // Back into the set until bytes come or its deadline passes.
  void park(const std::shared_ptr<Session>& s);
  // Hands sessions to workers, starting workers for those no idle one takes.
  void dispatch(std::vector<std::shared_ptr<Session>>& ready);
  // How many workers to start now (counted in already); starved: the oldest session waiting for
  // one has waited too long.
  size_t moreWorkers(bool starved) REQUIRES(mu_);
  void startWorkers(size_t n);
  static void joinAll(std::list<std::thread>& threads);
  void work(std::list<std::thread>::iterator self);
  void serveSession(const std::shared_ptr<Session>& s);
  // A fiber's end: counted out, and memory given back when the last connection went.
  void fiberEnded();
  // Whether memory is to go back now: the connections, having been many at once, are all gone.
  // Once for each such time.
  bool trimDue() REQUIRES(mu_);
  Next serveRequests(const std::shared_ptr<Session>& s);
  // Forgets a session the server is done with; its connection closes with the last reference.
  void drop(const std::shared_ptr<Session>& s);
  // Stops tracking a connection a handler takes over; false once the server is closed.
  bool release(const std::shared_ptr<Session>& s);
  Handler handler_;
  ServerOptions opts_;
  base::Context base_;                   // every request's ctx descends from it, through one of the branches
  std::vector<base::Context> branches_;  // 16, made with the server and never changed
  // Guards the fields below it that say so. Order: mu_, then a Watch's lock.
  base::Mutex mu_;
  base::CondVar done_;  // a worker ended
  base::CondVar work_;  // a session was queued, or the server is stopping
  std::set<Listener*> listeners_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);    // every connection the server has
  std::set<std::pair<Clock::time_point, uint64_t>> timers_ GUARDED_BY(mu_);  // parked sessions by deadline
  std::deque<std::shared_ptr<Session>> queue_ GUARDED_BY(mu_);               // ready for a worker
  // Worker threads; those idle; those not yet running.
  size_t workers_ GUARDED_BY(mu_) = 0, waiting_ GUARDED_BY(mu_) = 0, starting_ GUARDED_BY(mu_) = 0;
  size_t fibers_ GUARDED_BY(mu_) = 0;                                    // sessions being served on fibers
  std::list<std::thread> live_ GUARDED_BY(mu_), ended_ GUARDED_BY(mu_);  // the workers' threads: working, and to join
  size_t peak_ GUARDED_BY(mu_) = 0;  // connections at once since memory was last given back
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  Clock::time_point pollUntil_ GUARDED_BY(mu_);  // when the poller's wait ends by itself
  bool stopping_ GUARDED_BY(mu_) = false;        // workers and poller end
  // Made once, under mu_, by the first serve, before the poller and the workers that read them
  // start; read without the lock.
  base::UniqueFd ep_, wake_;  // the set and the poller's eventfd
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<fiber::BlockingPool> blocking_;  // with fibers: closed once every handler returned
  std::thread poller_;
  std::atomic<bool> closed_{false};
};

// The standard reason phrase of a status code ("Not Found"), "" for one that has none.
std::string_view statusText(int code);

// Percent-decoding of a path or query component; a bad escape is an error.
base::Result<std::string> unescape(std::string_view s, bool query);

}  // namespace httpx
