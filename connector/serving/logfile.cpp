#include "connector/serving/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "internal/base/time.hpp"

namespace connector {

const base::Error& errFileClosed() {
  static const base::Error& e = *new base::Error("file already closed");
  return e;
}

const base::Error& errInvalidArgument() {
  static const base::Error& e = *new base::Error("invalid argument");
  return e;
}

restartingFile::restartingFile(std::string path, std::int64_t max) : path_(std::move(path)), max_(max) {}

restartingFile::~restartingFile() = default;

base::Status restartingFile::open(int extraFlags) {
  base::MutexLock lock(mu_);
  if (closed_) return base::fail(errFileClosed());
  return openFile(extraFlags);
}

base::Status restartingFile::openFile(int extraFlags) {
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extraFlags, 0600));
  if (!fd) return base::fail(base::sysError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::sysError("stat", path_, errno));
  // A second open replaces the first rather than leaking it.
  fd_ = std::move(fd);
  everOpened_ = true;
  size_ = st.st_size;
  return {};
}

base::Result<std::size_t> restartingFile::write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (closed_) return base::fail(errFileClosed());

  // No file: the last rotation couldn't start one (or open was never called). Reopen without
  // truncating and take the size from disk: when the rename went through, path is new and empty;
  // when it didn't, the old file is back with its real size and the test below rotates it.
  if (!fd_) {
    if (auto s = openFile(0); !s) return base::fail(s.error());
  }

  if (size_ + static_cast<std::int64_t>(bytes.size()) > max_) {
    // The descriptor is dropped before anything can fail, so a failed reopen leaves no file
    // rather than a closed descriptor that a later write (or a reuse of its number) would hit.
    fd_.reset();
    // A failed rename is ignored: the truncating open below still starts a fresh file.
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    if (auto s = openFile(O_TRUNC); !s) return base::fail(s.error());
  }

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      size_ += static_cast<std::int64_t>(done);
      return base::fail(base::sysError("write", path_, code));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return done;
}

base::Status restartingFile::close() {
  base::MutexLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (!everOpened_) return base::fail(errInvalidArgument());
  // After a failed rotation the old file was already closed; nothing is left to report.
  // Linux frees the descriptor even when close fails, so it is never closed twice.
  if (int e = fd_.close(); e != 0) return base::fail(base::sysError("close", path_, e));
  return {};
}

backendLog backendLogger(std::string path) {
  constexpr std::int64_t kMaxBackendLog = 10 << 20;
  auto file = std::make_shared<restartingFile>(std::move(path), kMaxBackendLog);
  if (!file->open(0)) {
    // Closing a record that never opened marks it closed (and reports an error nobody needs),
    // so every later write fails at once without touching the disk.
    (void)file->close();
  }
  auto logf = [file](std::string_view msg) {
    const base::Time t = base::Time::now();
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", t.year(), t.month(), t.day(), t.hour(),
                                   t.minute(), t.second(), t.nanosecond() / 1000);
    line += msg;
    if (line.back() != '\n') line += '\n';
    (void)file->write(line);
  };
  return {std::move(file), std::move(logf)};
}

}  // namespace connector
