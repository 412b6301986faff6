#pragma once
// Log files that the connector keeps on disk with a size limit: when a write would take the file
// past its limit, the file is moved aside to its name plus ".1" (replacing the older one) and a
// new, empty one is started. At most two files exist, both private (mode 0600).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/uniquefd.hpp"

namespace connector {

// "file already closed": a write to a restartingFile after close.
const base::Error& errFileClosed();
// "invalid argument": close of a restartingFile that never had a file open.
const base::Error& errInvalidArgument();

// An append-only log file with a size limit. Any number of threads may write at once; one write
// is never split across the two files.
class restartingFile {
 public:
  restartingFile(std::string path, std::int64_t max);
  ~restartingFile();
  restartingFile(const restartingFile&) = delete;
  restartingFile& operator=(const restartingFile&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t max() const { return max_; }

  // Opens path for appending (created with mode 0600 when missing), with extraFlags added (0, or
  // O_TRUNC), and records its size on disk so the limit holds across restarts. A failure changes
  // nothing. Refused with errFileClosed once closed.
  base::Status open(int extraFlags = 0);

  // Appends all of bytes, rotating first when they would take the file past max; a write larger
  // than max rotates and then goes whole into the new file. When the new file can't be started,
  // the write fails and its bytes are lost; the record then has no file, and every later write
  // opens one again before writing anything. Fails with errFileClosed after close.
  base::Result<std::size_t> write(std::string_view bytes);

  // Closes for good. A second close reports nothing; errInvalidArgument when no file was ever
  // opened (the record is closed all the same).
  base::Status close();

 private:
  base::Status openFile(int extraFlags) REQUIRES(mu_);

  const std::string path_;
  const std::int64_t max_;

  base::Mutex mu_;                     // held over every write, rotation and close too
  base::UniqueFd fd_ GUARDED_BY(mu_);  // none: no file, before the first open or after a failed rotation
  bool everOpened_ GUARDED_BY(mu_) = false;
  std::int64_t size_ GUARDED_BY(mu_) = 0;  // size at open plus every byte written since
  bool closed_ GUARDED_BY(mu_) = false;
};

// The embedded node's own log: a 10 MiB restartingFile and the print function to give the node.
struct backendLog {
  std::shared_ptr<restartingFile> file;  // the node closes it when it closes
  std::function<void(std::string_view)> logf;
};

// Opens path as the node's log. Each line is led by the local "2006/01/02 15:04:05.000000 " and
// ends with a newline. When the file can't be opened, the record is closed at once and every
// line is dropped quietly: the node runs on without its own log.
backendLog backendLogger(std::string path);

}  // namespace connector
