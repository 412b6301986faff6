#pragma once
// UniqueFd: the one owner of a file descriptor, which closes it when it goes, on every path.
//
// Moving hands the descriptor over; release gives it up to a caller that takes charge of it.
// A close that fails still ends the descriptor on Linux, so there is nothing to retry; a writer
// that must hear of it (a deferred write's error may show only there) closes with close().
//
// Threading: as an int; one owner at a time.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes charge of fd; a negative one (a failed open) holds nothing.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, -1 when none; it stays this object's.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }
  // Closes the descriptor now: 0, or the errno of a close that failed (the descriptor is gone
  // either way). 0 when none is held.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The two ends of a new pipe, each owned; pipe2's flags. On failure both hold nothing and
// errno says why.
struct Pipe {
  UniqueFd read, write;
};
inline bool openPipe(Pipe& p, int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

}  // namespace base
