// frontdoor_bindsrc: an LD_PRELOAD shim that binds every IPv4 TCP socket a program connects to
// the address in FRONTDOOR_SOURCE first. The front door tells callers apart by the address they
// connect from, and wrk can't choose one: run it as
//
//   FRONTDOOR_SOURCE=127.77.1.5 LD_PRELOAD=.../libfrontdoor_bindsrc.so wrk ...
//
// A socket the program bound itself, and any other kind of socket, is left alone.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace {

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

ConnectFn realConnect() {
  static ConnectFn fn = reinterpret_cast<ConnectFn>(::dlsym(RTLD_NEXT, "connect"));
  return fn;
}

// The source address, read once: a bench tool's environment doesn't change under it.
const in_addr* source() {
  static const in_addr* addr = [] {
    static in_addr a{};
    const char* s = std::getenv("FRONTDOOR_SOURCE");
    return s != nullptr && ::inet_pton(AF_INET, s, &a) == 1 ? &a : nullptr;
  }();
  return addr;
}

bool unboundTCP(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_in local{};
  len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  return local.sin_family == AF_INET && local.sin_port == 0 && local.sin_addr.s_addr == INADDR_ANY;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* to, socklen_t len) {
  ConnectFn real = realConnect();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (const in_addr* src = source(); src != nullptr && to != nullptr && to->sa_family == AF_INET && unboundTCP(fd)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = *src;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return -1;
  }
  return real(fd, to, len);
}
