#include "connector/loginenv.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace connector {

void printEnv0() {
  std::string out = "zantrobel-env\n";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (e != environ) out += '\0';
    out += *e;
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace connector
