#pragma once
// A stream socket with read and write deadlines and a cancel that any thread may call. The
// descriptor is non-blocking and every wait is a poll of the socket, so a connection holds no
// descriptor but its own; on a fiber (fiber.hpp) a wait yields to the worker's other fibers
// instead. A cancel shuts the socket down, which wakes every wait on it at once
// (and tells the peer). Whoever moves a deadline wakes the thread waiting in that direction
// through the eventfd that thread keeps for all its waits, so a reader's new deadline never
// waits for the writer's wake-up or the other way round. A listener set to use TLS hands out
// connections that speak TLS over the socket (tls.hpp) behind the same face.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/uniquefd.hpp"

namespace httpx {

using Clock = base::Clock;

// The connection or listener was closed or cancelled.
const base::Error& errClosed();
// A deadline passed ("i/o timeout").
const base::Error& errTimeout();
// readNow found nothing to read yet.
const base::Error& errWouldBlock();

class TLSConfig;
namespace fiber {
class Socket;
}

// One thread may read while another writes; two reads (or two writes) at once don't mix.
class Conn {
 public:
  // Takes ownership of fd and makes it non-blocking.
  explicit Conn(int fd);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A zero time point means no deadline.
  void setDeadline(Clock::time_point t);
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);

  // Up to n bytes; 0 at the end of the stream.
  virtual base::Result<size_t> readSome(char* buf, size_t n);
  // As readSome, but errWouldBlock instead of waiting for the peer's bytes (a TLS handshake goes
  // as far as the bytes there allow).
  virtual base::Result<size_t> readNow(char* buf, size_t n);
  // Bytes already taken off the socket and not yet read (a TLS record read ahead): a poll of
  // the socket doesn't show them.
  virtual bool buffered() const { return false; }
  // Waits until there is something to read (bytes, buffered ones too, or the end) without
  // reading it, as readSome waits; for a read that can't find anything yet, such as the answer
  // to a request just sent, it spares the read that would only say so. On a fiber it may
  // return to find nothing yet (the socket's edge was an earlier read's), as a read may then.
  base::Status waitReadable();
  virtual base::Status writeAll(std::string_view data);
  // As writeAll of the parts joined, without joining them: they go out in as few sends as the
  // socket takes (and over TLS in as few records as their length needs), so a chunk's framing
  // travels with its bytes instead of in sends of its own.
  virtual base::Status writeGathered(std::span<const std::string_view> parts);
  // The connection is to wait for its peer a while (kept between requests): what it holds
  // for its reads and writes goes back until it is used again.
  virtual void idle() {}
  // Ends our side of the stream; the peer reads the end.
  virtual void closeWrite();
  // Ends the stream both ways, wakes every wait and fails every later one with errClosed; safe
  // from any thread.
  void cancel();
  int fd() const { return fd_; }
  // The fiber worker whose epoll set has the socket (fiber.hpp), or fiber::kNoWorker.
  size_t fiberHome() const;

  // The two ends: "ip:port" ("127.0.0.1:8080", "[::1]:8080") for TCP, the path for a Unix
  // socket ("@" when unnamed), "" when unknown.
  std::string remoteAddr() const { return remote_; }
  std::string localAddr() const { return local_; }

 protected:
  enum class Direction { read, write };
  // Waits until fd is ready for events (POLLIN or POLLOUT) or the deadline of the direction
  // comes (a read may need the socket writable, a TLS read for one), or the cancel. A deadline
  // moved meanwhile counts from then on.
  base::Status wait(Direction dir, short events);
  bool cancelled() const { return cancelled_; }
  // A wait on a fiber, which yields to the worker's other fibers.
  base::Status waitOnFiber(fiber::Socket& sock, Direction dir, short events);

 private:
  friend class Listener;
  friend base::Result<std::unique_ptr<Conn>> dialUnix(const std::string& path, Clock::duration timeout);
  friend base::Result<std::unique_ptr<Conn>> dialTCP(const std::string& hostport, Clock::duration timeout);
  // Learns both ends from the socket; again once a dial has connected.
  void readAddrs();
  // Wakes the thread waiting in dir, if one does.
  void wakeWaiter(Direction dir);
  int fd_;
  std::atomic<bool> cancelled_{false};
  std::atomic<Clock::rep> readDeadline_{0}, writeDeadline_{0};
  // The eventfds of the threads waiting to read and to write, -1 for none: a deadline set while
  // none waits needs no wake. The lock keeps a waiter's eventfd from closing (its thread
  // ending) while a setter writes to it.
  base::Mutex waitMu_;
  int readWaiter_ GUARDED_BY(waitMu_) = -1, writeWaiter_ GUARDED_BY(waitMu_) = -1;
  // From the first wait on a fiber on; set under waitMu_. A fiber's wait sees a deadline
  // moved by the count of moves, which the setter counts up before it pokes.
  std::atomic<fiber::Socket*> sock_{nullptr};
  std::atomic<uint32_t> deadlineMoves_{0};
  std::string local_, remote_;
};

// Connects to a Unix stream socket, giving up after timeout.
base::Result<std::unique_ptr<Conn>> dialUnix(const std::string& path, Clock::duration timeout);

// Connects to "host:port" ("127.0.0.1:80", "[::1]:80", "localhost:80"; an empty host is this
// machine), trying each address of the host in turn until timeout. Names are resolved by the
// system resolver, which the timeout does not bound.
base::Result<std::unique_ptr<Conn>> dialTCP(const std::string& hostport, Clock::duration timeout);

class Listener {
 public:
  ~Listener();
  // A Unix stream socket at path, mode 0600, never reachable by anyone else: it is bound in a
  // private folder beside the path, made 0600 there, then renamed into place. Whatever file was
  // at the path is removed first. Closing removes the socket file.
  static base::Result<std::unique_ptr<Listener>> listenUnix(const std::string& path);
  // A TCP socket on "host:port" ("127.0.0.1:0" picks a free port; an empty host is every
  // address, IPv6 and IPv4). Accepted connections have TCP_NODELAY and keep-alive probes set.
  static base::Result<std::unique_ptr<Listener>> listenTCP(const std::string& hostport);

  // Where it listens: "127.0.0.1:PORT" with the port actually bound, or the Unix socket's path.
  std::string address() const { return addr_; }

  // From now on accept hands out connections that speak TLS as the server side under config,
  // each doing its handshake at its first read or write. Set it before accepting.
  void useTLS(std::shared_ptr<TLSConfig> config) { tls_ = std::move(config); }

  // The next connection; errClosed once the listener is closed. Other errors are the system's.
  base::Result<std::unique_ptr<Conn>> accept();
  // Ends pending and later accepts; safe from any thread. A TCP listener stops listening at
  // once, so new connections are refused rather than left queued.
  void close();
  bool closed() const { return closed_; }

 private:
  Listener(base::UniqueFd fd, base::UniqueFd wake, std::string path, std::string addr, bool tcp)
      : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)), addr_(std::move(addr)), tcp_(tcp) {}
  base::UniqueFd fd_;
  base::UniqueFd wake_;
  std::string path_;  // the socket file to remove on close; "" for TCP
  std::string addr_;
  bool tcp_;
  std::shared_ptr<TLSConfig> tls_;
  std::atomic<bool> closed_{false};
  base::Mutex closeMu_;  // one close at a time, guarding no field: a second waits for the first
};

}  // namespace httpx
