#include "internal/httpx/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/onreturn.hpp"
#include "internal/base/path.hpp"
#include "internal/httpx/fiber.hpp"
#include "internal/httpx/tls.hpp"

namespace httpx {

const base::Error& errClosed() {
  static const base::Error& e = *new base::Error("use of closed network connection");
  return e;
}
const base::Error& errTimeout() {
  static const base::Error& e = *new base::Error("i/o timeout");
  return e;
}
const base::Error& errWouldBlock() {
  static const base::Error& e = *new base::Error("resource temporarily unavailable");
  return e;
}

namespace {

Clock::rep toRep(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point fromRep(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

// poll's timeout for a deadline: -1 for none, else milliseconds rounded up.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point{}) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

// The eventfd through which a thread's waits are woken when their deadline moves, made at the
// thread's first wait and closed when it ends; -1 while no descriptor is free (the thread's
// waits then look at their deadline again every kNoWakerPoll).
class ThreadWaker {
 public:
  int fd() {
    if (!fd_) fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_.get();
  }

 private:
  base::UniqueFd fd_;
};
thread_local ThreadWaker threadWaker;
constexpr int kNoWakerPoll = 50;  // ms

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// "ip:port" as Go prints it: IPv6 in brackets with its zone, IPv4-mapped IPv6 as plain IPv4.
// A Unix socket gives its path, "@" when unnamed.
std::string addrString(const sockaddr_storage& ss, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = "";
  switch (ss.ss_family) {
    case AF_INET: {
      auto& a = reinterpret_cast<const sockaddr_in&>(ss);
      ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a.sin_port));
    }
    case AF_INET6: {
      auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
      if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
        return fmt::format("{}:{}", ip, ntohs(a.sin6_port));
      }
      ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
      std::string zone;
      char ifname[IF_NAMESIZE];
      if (a.sin6_scope_id != 0)
        zone = "%" + std::string(::if_indextoname(a.sin6_scope_id, ifname) ? ifname : std::to_string(a.sin6_scope_id));
      return fmt::format("[{}{}]:{}", ip, zone, ntohs(a.sin6_port));
    }
    case AF_UNIX: {
      auto& a = reinterpret_cast<const sockaddr_un&>(ss);
      size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(a.sun_path, ::strnlen(a.sun_path, n));
      return path.empty() ? "@" : path;
    }
  }
  return "";
}

// Splits "host:port", "[v6]:port" or ":port" the way Go's net.SplitHostPort does.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& hostport) {
  auto bad = [&](const char* why) { return base::fail(fmt::format("address {}: {}", hostport, why)); };
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  if (port.empty()) return bad("missing port in address");
  return std::pair{host, port};
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

base::Status lookup(const std::string& op, const std::string& hostport, const std::string& host,
                    const std::string& port, int flags, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc == EAI_SYSTEM) return base::fail(base::sysError(op, hostport, errno));
  if (rc != 0) return base::fail(fmt::format("{} {}: lookup {}: {}", op, hostport, host, ::gai_strerror(rc)));
  return {};
}

// IPv4 addresses first, as Go prefers them for a name that has both.
std::vector<const addrinfo*> ordered(const AddrInfo& ai) {
  std::vector<const addrinfo*> v;
  for (auto* a = ai.list; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET) v.push_back(a);
  for (auto* a = ai.list; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET6) v.push_back(a);
  return v;
}

// Small streamed writes (a flushed chunk, a prompt) go out at once instead of waiting for an
// acknowledgement; probes find peers that vanished without a word.
void tuneTCP(int fd) {
  int on = 1, idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {
  setNonBlocking(fd_);
  readAddrs();
}

Conn::~Conn() {
  if (auto* sock = sock_.load()) sock->forget();
  ::close(fd_);
}

void Conn::setDeadline(Clock::time_point t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}
void Conn::setReadDeadline(Clock::time_point t) {
  readDeadline_ = toRep(t);
  ++deadlineMoves_;
  wakeWaiter(Direction::read);
}
void Conn::setWriteDeadline(Clock::time_point t) {
  writeDeadline_ = toRep(t);
  ++deadlineMoves_;
  wakeWaiter(Direction::write);
}

void Conn::wakeWaiter(Direction dir) {
  // A waiting thread re-reads its deadline when woken. One that begins to wait after this
  // looked reads the new deadline itself: it puts its eventfd in place before it reads one.
  base::MutexLock lock(waitMu_);
  int waker = dir == Direction::read ? readWaiter_ : writeWaiter_;
  if (waker >= 0) ::eventfd_write(waker, 1);
  if (auto* sock = sock_.load()) sock->poke();
}

void Conn::cancel() {
  cancelled_ = true;
  // The socket shut down both ways is ready for every poll, whatever it waits for, and stays
  // open until destruction, so no other thread can meet a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown's edge wakes a fiber's wait; this too where the socket is in no set.
  ++deadlineMoves_;
  if (auto* sock = sock_.load()) sock->poke();
}

void Conn::readAddrs() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = addrString(ss, len);
  len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = addrString(ss, len);
}

void Conn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

base::Status Conn::wait(Direction dir, short events) {
  if (fiber::onFiber()) {
    fiber::Socket* sock = sock_.load();
    if (!sock) {
      base::MutexLock lock(waitMu_);
      sock = sock_.load();
      if (!sock) sock_ = sock = fiber::Socket::watch(fd_);
    }
    if (sock) return waitOnFiber(*sock, dir, events);
  }
  const int waker = threadWaker.fd();
  int& slot = dir == Direction::read ? readWaiter_ : writeWaiter_;
  {
    base::MutexLock lock(waitMu_);
    slot = waker;
  }
  const base::onReturn leave([this, &slot] {
    base::MutexLock lock(waitMu_);
    slot = -1;
  });
  const std::atomic<Clock::rep>& deadlineRep = dir == Direction::read ? readDeadline_ : writeDeadline_;
  for (;;) {
    if (cancelled_) return base::fail(errClosed());
    const Clock::time_point deadline = fromRep(deadlineRep);
    if (deadline != Clock::time_point{} && Clock::now() >= deadline) return base::fail(errTimeout());
    pollfd fds[2] = {{fd_, events, 0}, {waker, POLLIN, 0}};
    int timeout = pollTimeout(deadline);
    if (waker < 0 && (timeout < 0 || timeout > kNoWakerPoll)) timeout = kNoWakerPoll;
    int n = ::poll(fds, waker >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", "", errno));
    }
    if (fds[0].revents != 0) return {};
    if (waker >= 0 && (fds[1].revents & POLLIN)) {
      eventfd_t v;
      ::eventfd_read(waker, &v);  // the deadline moved: look again
    }
  }
}

size_t Conn::fiberHome() const {
  auto* sock = sock_.load();
  return sock ? sock->owner() : fiber::kNoWorker;
}

base::Status Conn::waitOnFiber(fiber::Socket& sock, Direction dir, short events) {
  const std::atomic<Clock::rep>& deadlineRep = dir == Direction::read ? readDeadline_ : writeDeadline_;
  for (;;) {
    const uint32_t moves = deadlineMoves_;
    if (cancelled_) return base::fail(errClosed());
    const Clock::time_point deadline = fromRep(deadlineRep);
    if (deadline != Clock::time_point{} && Clock::now() >= deadline) return base::fail(errTimeout());
    // Timed out or poked, it looks at the deadline again: it may have moved.
    if (sock.wait(events, deadline, deadlineMoves_, moves) == fiber::Socket::Woke::ready) return {};
  }
}

base::Status Conn::waitReadable() {
  if (buffered()) return {};
  return wait(Direction::read, POLLIN);
}

base::Result<size_t> Conn::readSome(char* buf, size_t n) {
  for (;;) {
    auto got = readNow(buf, n);
    if (got || !base::is(got.error(), errWouldBlock())) return got;
    if (auto s = wait(Direction::read, POLLIN); !s) return base::fail(s.error());
  }
}

base::Result<size_t> Conn::readNow(char* buf, size_t n) {
  for (;;) {
    if (cancelled_) return base::fail(errClosed());
    ssize_t got = ::read(fd_, buf, n);
    // The end a cancel's shutdown makes is no end the peer sent.
    if (got > 0 || (got == 0 && !cancelled_)) return static_cast<size_t>(got);
    if (got == 0) return base::fail(errClosed());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::fail(errWouldBlock());
    if (cancelled_) return base::fail(errClosed());
    return base::fail(base::sysError("read", "", errno));
  }
}

base::Status Conn::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (cancelled_) return base::fail(errClosed());
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (cancelled_) return base::fail(errClosed());
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::sysError("write", "", errno));
    if (auto s = wait(Direction::write, POLLOUT); !s) return s;
  }
  return {};
}

base::Status Conn::writeGathered(std::span<const std::string_view> parts) {
  // A few parts a send; a chunk is three.
  constexpr size_t kBatch = 8;
  size_t at = 0, off = 0;  // the first part not all sent, and how much of it is
  for (;;) {
    iovec iov[kBatch];
    size_t n = 0;
    for (size_t i = at; i < parts.size() && n < kBatch; ++i) {
      std::string_view p = i == at ? parts[i].substr(off) : parts[i];
      if (!p.empty()) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    if (n == 0) return {};
    if (cancelled_) return base::fail(errClosed());
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (put >= 0) {
      for (auto left = static_cast<size_t>(put); left > 0;) {
        const size_t rest = parts[at].size() - off;
        if (left < rest) {
          off += left;
          break;
        }
        left -= rest;
        ++at;
        off = 0;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (cancelled_) return base::fail(errClosed());
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::sysError("write", "", errno));
    if (auto s = wait(Direction::write, POLLOUT); !s) return s;
  }
}

base::Result<std::unique_ptr<Conn>> dialUnix(const std::string& path, Clock::duration timeout) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return base::fail(base::sysError("dial unix", path, ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::sysError("socket", "", errno));
  auto conn = std::make_unique<Conn>(fd);
  const auto deadline = Clock::now() + timeout;
  auto timedOut = [&] {
    return base::fail(base::Error::wrapping("dial unix " + path + ": i/o timeout", errTimeout()));
  };
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      conn->readAddrs();
      return conn;
    }
    if (errno == EINTR) continue;
    // A listener with a full backlog refuses at once with EAGAIN: try again until the deadline.
    if (errno == EAGAIN) {
      if (Clock::now() >= deadline) return timedOut();
      ::usleep(10000);
      continue;
    }
    if (errno != EINPROGRESS) return base::fail(base::sysError("dial unix", path, errno));
    break;
  }
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("dial unix", path, errno));
    if (n == 0) return timedOut();
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::fail(base::sysError("dial unix", path, err));
    conn->readAddrs();
    return conn;
  }
}

base::Result<std::unique_ptr<Conn>> dialTCP(const std::string& hostport, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  auto hp = splitHostPort(hostport);
  if (!hp) return base::fail(base::wrap("dial tcp", hp.error()));
  AddrInfo ai;
  if (auto s = lookup("dial tcp", hostport, hp->first, hp->second, AI_NUMERICSERV, ai); !s)
    return base::fail(s.error());
  std::optional<base::Error> last;
  for (const addrinfo* a : ordered(ai)) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::sysError("dial tcp", hostport, errno);
      continue;
    }
    auto conn = std::make_unique<Conn>(fd);
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, pollTimeout(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
        } else if (n == 0) {
          return base::fail(base::Error::wrapping("dial tcp " + hostport + ": i/o timeout", errTimeout()));
        } else {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        break;
      }
    }
    if (err != 0) {
      last = base::sysError("dial tcp", hostport, err);
      continue;
    }
    tuneTCP(fd);
    conn->readAddrs();
    return conn;
  }
  if (!last) last = base::Error(fmt::format("dial tcp {}: no addresses", hostport));
  return base::fail(*last);
}

Listener::~Listener() { close(); }

base::Result<std::unique_ptr<Listener>> Listener::listenUnix(const std::string& path) {
  ::unlink(path.c_str());  // a socket left by a daemon that died; a missing file is fine
  sockaddr_un addr;
  // The socket is bound inside a private folder, so nobody else can reach it before its mode
  // is set. The folder's name is short so that its path is no longer than the socket's own.
  std::string folder = base::joinPath({base::dirName(path), ".XXXXXX"});
  if (folder.size() + 2 >= sizeof addr.sun_path || path.size() >= sizeof addr.sun_path)
    return base::fail(base::sysError("listen unix", path, ENAMETOOLONG));
  if (::mkdtemp(folder.data()) == nullptr) return base::fail(base::sysError("mkdtemp", folder, errno));
  const std::string tmp = folder + "/s";
  auto cleanup = [&] {
    ::unlink(tmp.c_str());
    ::rmdir(folder.c_str());
  };
  fillAddr(tmp, addr);
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) {
    cleanup();
    return base::fail(base::sysError("socket", "", errno));
  }
  const int fd = sock.get();
  auto failWith = [&](const char* op, const std::string& p, int e) {
    sock.reset();
    cleanup();
    return base::fail(base::sysError(op, p, e));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failWith("listen unix", path, errno);
  if (::chmod(tmp.c_str(), 0600) != 0) return failWith("chmod", path, errno);
  if (::listen(fd, 128) != 0) return failWith("listen unix", path, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith("rename", path, errno);
  ::rmdir(folder.c_str());
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int e = errno;
    sock.reset();
    ::unlink(path.c_str());
    return base::fail(base::sysError("eventfd", "", e));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(sock), std::move(wake), path, path, false));
}

base::Result<std::unique_ptr<Listener>> Listener::listenTCP(const std::string& hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return base::fail(base::wrap("listen tcp", hp.error()));
  AddrInfo ai;
  std::vector<const addrinfo*> addrs;
  // Every address: one IPv6 socket that takes IPv4 as well, or IPv4 alone on a host without IPv6.
  sockaddr_in6 any6{};
  sockaddr_in any4{};
  addrinfo wild6{}, wild4{};
  if (hp->first.empty()) {
    char* end = nullptr;
    unsigned long port = std::strtoul(hp->second.c_str(), &end, 10);
    if (hp->second.empty() || *end != '\0' || port > 65535)
      return base::fail(fmt::format("listen tcp {}: unknown port", hostport));
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    any4.sin_family = AF_INET;
    any4.sin_port = any6.sin6_port;
    wild6 = {0, AF_INET6, SOCK_STREAM, 0, sizeof any6, reinterpret_cast<sockaddr*>(&any6), nullptr, nullptr};
    wild4 = {0, AF_INET, SOCK_STREAM, 0, sizeof any4, reinterpret_cast<sockaddr*>(&any4), nullptr, nullptr};
    addrs = {&wild6, &wild4};
  } else {
    if (auto s = lookup("listen tcp", hostport, hp->first, hp->second, AI_PASSIVE | AI_NUMERICSERV, ai); !s)
      return base::fail(s.error());
    addrs = ordered(ai);
  }
  std::optional<base::Error> last;
  for (const addrinfo* a : addrs) {
    base::UniqueFd sock(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
      last = base::sysError("listen tcp", hostport, errno);
      continue;
    }
    const int fd = sock.get();
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a == &wild6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = base::sysError("listen tcp", hostport, errno);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return base::fail(base::sysError("eventfd", "", errno));
    return std::unique_ptr<Listener>(new Listener(std::move(sock), std::move(wake), "", addrString(ss, len), true));
  }
  if (!last) last = base::Error(fmt::format("listen tcp {}: no addresses", hostport));
  return base::fail(*last);
}

base::Result<std::unique_ptr<Conn>> Listener::accept() {
  for (;;) {
    if (closed_) return base::fail(errClosed());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      if (tcp_) tuneTCP(c);
      std::unique_ptr<Conn> conn = tls_ ? std::make_unique<TLSConn>(c, tls_) : std::make_unique<Conn>(c);
      // The address accept gave stays good even if the peer has already gone.
      conn->remote_ = addrString(peer, len);
      return conn;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::fail(base::sysError("accept", addr_, e));
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll", "", errno));
  }
}

void Listener::close() {
  base::MutexLock lock(closeMu_);
  if (closed_.exchange(true)) return;
  ::eventfd_write(wake_.get(), 1);
  if (!path_.empty()) ::unlink(path_.c_str());
  // The descriptor stays open until destruction, so no other thread's accept can meet a reused
  // number; shutting it down stops listening at once, and the kernel refuses new connections
  // rather than queueing them for an accept that never comes.
  if (tcp_) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace httpx
