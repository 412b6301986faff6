/*
 * Writes a marker line and then this process's environment, separated by NUL bytes, in a single
 * write to standard output.
 */
#include "connector/loginenv.hpp"

#include "internal/base/fdio.hpp"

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
  (void)base::writeAll(STDOUT_FILENO, out);
}

}  // namespace connector
