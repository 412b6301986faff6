/*
 * Loops until every byte is written: a short write drops what went and retries the rest, and EINTR
 * retries unchanged.
 */
#include "internal/base/fdio.hpp"

#include <unistd.h>

#include <cerrno>

namespace base {

Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace base
