#pragma once
// For the targets whose reader takes a file: a private folder made once per process (and removed
// at its end), and a plain write of an input into it. The input is written in place, without the
// atomic writer's sync, since each run writes thousands.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/testdir.hpp"

namespace fuzz {

inline const base::TestDir& scratch() {
  static base::TestDir dir("zfuzz");
  if (dir.path().empty()) std::abort();
  return dir;
}

inline void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  ::fchmod(fd, mode);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A target's own invariant broke: a crash, so that the fuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz
