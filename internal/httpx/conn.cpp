#include "internal/httpx/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/path.hpp"

namespace httpx {

const base::Error& errClosed() {
  static const base::Error e("use of closed network connection");
  return e;
}
const base::Error& errTimeout() {
  static const base::Error e("i/o timeout");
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

}  // namespace

Conn::Conn(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { setNonBlocking(fd_); }

Conn::~Conn() {
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void Conn::setDeadline(Clock::time_point t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}
void Conn::setReadDeadline(Clock::time_point t) {
  readDeadline_ = toRep(t);
  // A waiting read re-reads its deadline when woken.
  if (wake_ >= 0) ::eventfd_write(wake_, 1);
}
void Conn::setWriteDeadline(Clock::time_point t) {
  writeDeadline_ = toRep(t);
  if (wake_ >= 0) ::eventfd_write(wake_, 1);
}

void Conn::cancel() {
  cancelled_ = true;
  if (wake_ >= 0) ::eventfd_write(wake_, 1);
}

void Conn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

base::Status Conn::wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (cancelled_) return base::fail(errClosed());
    if (deadline != Clock::time_point{} && Clock::now() >= deadline) return base::fail(errTimeout());
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, wake_ >= 0 ? 2 : 1, pollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", "", errno));
    }
    if (wake_ >= 0 && (fds[1].revents & POLLIN)) {
      eventfd_t v;
      ::eventfd_read(wake_, &v);
      return {};  // the caller retries and re-reads its deadline
    }
    if (fds[0].revents != 0) return {};
  }
}

base::Result<size_t> Conn::readSome(char* buf, size_t n) {
  for (;;) {
    if (cancelled_) return base::fail(errClosed());
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::sysError("read", "", errno));
    Clock::time_point deadline = fromRep(readDeadline_);
    if (auto s = wait(POLLIN, deadline); !s) return base::fail(s.error());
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
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::sysError("write", "", errno));
    if (auto s = wait(POLLOUT, fromRep(writeDeadline_)); !s) return s;
  }
  return {};
}

base::Result<std::unique_ptr<Conn>> dialUnix(const std::string& path, Clock::duration timeout) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return base::fail(base::sysError("dial unix", path, ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::sysError("socket", "", errno));
  auto conn = std::make_unique<Conn>(fd);
  const auto deadline = Clock::now() + timeout;
  auto timedOut = [&] { return base::fail(base::Error::wrapping("dial unix " + path + ": i/o timeout", errTimeout())); };
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return conn;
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
    return conn;
  }
}

Listener::~Listener() {
  close();
  ::close(fd_);
  ::close(wake_);
}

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
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    cleanup();
    return base::fail(base::sysError("socket", "", errno));
  }
  auto failWith = [&](const char* op, const std::string& p, int e) {
    ::close(fd);
    cleanup();
    return base::fail(base::sysError(op, p, e));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failWith("listen unix", path, errno);
  if (::chmod(tmp.c_str(), 0600) != 0) return failWith("chmod", path, errno);
  if (::listen(fd, 128) != 0) return failWith("listen unix", path, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith("rename", path, errno);
  ::rmdir(folder.c_str());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::fail(base::sysError("eventfd", "", errno));
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, path));
}

base::Result<std::unique_ptr<Conn>> Listener::accept() {
  for (;;) {
    if (closed_) return base::fail(errClosed());
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return std::make_unique<Conn>(c);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::fail(base::sysError("accept", path_, e));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll", "", errno));
  }
}

void Listener::close() {
  std::lock_guard lock(closeMu_);
  if (closed_.exchange(true)) return;
  ::eventfd_write(wake_, 1);
  ::unlink(path_.c_str());
}

}  // namespace httpx
