// Reading a secret: from the terminal without echo, or from a pipe.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "connector/tailnetadmin/auth.hpp"
#include "internal/base/fdio.hpp"

namespace connector {

namespace {

constexpr size_t kMaxSecret = 4096;

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios savedTerm;
std::atomic<int> echoOffFD{-1};

void restoreEcho(int sig) {
  int fd = echoOffFD.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &savedTerm);
  // The handler was installed to run once: raising again takes the default action.
  ::raise(sig);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Result<std::string> readSecret(int fd, const std::string& prompt) {
  std::string text;
  if (::isatty(fd) == 1) {
    (void)base::writeAll(STDERR_FILENO, prompt);  // a terminal that is gone can't be told
    struct termios t {};
    bool echoOff = ::tcgetattr(fd, &t) == 0;
    struct sigaction old[3];
    const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
    if (echoOff) {
      savedTerm = t;
      struct sigaction sa {};
      sa.sa_handler = restoreEcho;
      sa.sa_flags = SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &sa, &old[i]);
      echoOffFD = fd;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(fd, TCSAFLUSH, &t);
    }
    // One line.
    char c;
    int err = 0;
    while (text.size() < kMaxSecret) {
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0 || c == '\n') break;
      text += c;
    }
    if (echoOff) {
      echoOffFD = -1;
      ::tcsetattr(fd, TCSANOW, &savedTerm);
      for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &old[i], nullptr);
    }
    (void)base::writeAll(STDERR_FILENO, "\n");  // as above
    if (err != 0) return base::fail(base::sysError("read", "standard input", err));
  } else {
    char buf[kMaxSecret];
    while (text.size() < kMaxSecret) {
      ssize_t n = ::read(fd, buf, kMaxSecret - text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::sysError("read", "standard input", errno));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (text.empty()) return base::fail("no secret on standard input");
  for (char ch : text)
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
      return base::fail("the secret has spaces or line breaks in it; paste just the key");
  return text;
}

}  // namespace connector
