/*
 * Writes files atomically through a uniquely named temporary beside the target, removes
 * temporaries left by interrupted writes, reads whole files with or without a type and size check,
 * and makes or checks owner-only modes. Save encodes JSON and hands the text to SaveEncoded, which
 * creates the folder with MkdirPrivate before WriteAtomic writes. RemoveStaleTemporaries deletes
 * only names that temporaryTarget accepts, and temporaryTarget accepts only the exact text
 * temporaryName produces.
 */
#include "internal/jsonfile/jsonfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "internal/base/fdio.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"
#include "internal/base/uniquefd.hpp"

namespace jsonfile {

namespace {

// WriteAtomic's temporary beside a target: "." + target + "-" + a random 32-bit number.
std::string temporaryName(std::string_view target, uint32_t n) { return fmt::format(".{}-{}", target, n); }

// The target of a name that temporaryName could have made, or nothing.
std::optional<std::string_view> temporaryTarget(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  size_t dash = name.rfind('-');
  // The last dash splits the name, so a target may itself contain dashes; dash < 2 rejects an
  // empty target such as ".-5".
  if (dash == std::string_view::npos || dash < 2) return std::nullopt;
  std::string_view digits = name.substr(dash + 1);
  // UINT32_MAX has ten digits, and ten digits can't overflow v in 64 bits before the range check
  // below.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  // The target lies between the leading dot and the last dash: ".a.key-10" gives "a.key".
  std::string_view target = name.substr(1, dash - 1);
  // Only the exact text the writer makes: no leading zeros, nothing a second name could share.
  if (temporaryName(target, static_cast<uint32_t>(v)) != name) return std::nullopt;
  return target;
}

}  // namespace

base::Status Save(const std::string& path, const base::Json& value) {
  return SaveEncoded(path, base::encodeIndent(value));
}

base::Status SaveEncoded(const std::string& path, std::string_view encoded) {
  if (auto s = MkdirPrivate(base::dirName(path)); !s) return s;
  std::string text(encoded);
  text += '\n';
  return WriteAtomic(path, text);
}

base::Status WriteAtomic(const std::string& path, std::string_view bytes) {
  const std::string dir = base::dirName(path);
  // A new file of our own, never one that is already there.
  std::string tmp;
  base::UniqueFd fd;
  // O_EXCL refuses any existing name, so a collision just draws a new number; any error other than
  // EEXIST ends the loop at once.
  for (int tries = 0; tries < 10000; ++tries) {
    tmp = base::joinPath({dir, temporaryName(base::baseName(path), base::randomUint32())});
    // The temporary is always newly created with mode 0600, and the rename gives the target that
    // mode whatever mode the old target had.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return base::fail(base::sysError("open", tmp, errno));

  base::Status result = base::writeAll(fd.get(), bytes, tmp);
  // The data reaches the disk before rename makes the name point at it. Each step runs only while
  // result is still good, so the first failure is the one reported.
  if (result && ::fsync(fd.get()) != 0) result = base::fail(base::sysError("sync", tmp, errno));
  if (int e = fd.close(); e != 0 && result) result = base::fail(base::sysError("close", tmp, e));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0)
    result = base::fail(base::sysError("rename", tmp + " " + path, errno));
  // Rename is the last step, so on any failure the target still has its old content and only the
  // temporary needs removing.
  if (!result) ::unlink(tmp.c_str());
  return result;
}

base::Status RemoveStaleTemporaries(const std::string& dir,
                                    const std::function<bool(std::string_view target)>& isTarget) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder holds no temporaries, so it counts as success.
    if (errno == ENOENT) return {};
    return base::fail(base::sysError("open", dir, errno));
  }
  base::Status result;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto target = temporaryTarget(name);
    if (!target || !isTarget(*target)) continue;
    struct stat st {};
    // A link or a folder of that name is no file of ours.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // An entry that vanished meanwhile is no error. Only the first failure is kept, and the scan
    // goes on over the remaining entries.
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno != ENOENT && result)
      result = base::fail(base::sysError("remove", base::joinPath({dir, std::string(name)}), errno));
  }
  ::closedir(d);
  return result;
}

base::Status RemoveStaleTemporaries(const std::string& path) {
  const std::string name = base::baseName(path);
  return RemoveStaleTemporaries(base::dirName(path), [&](std::string_view target) { return target == name; });
}

base::Result<std::string> ReadFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // O_NOFOLLOW makes a link at the last element fail with ELOOP, and O_NONBLOCK keeps the open of
  // a FIFO from waiting for a writer. Type and size are then judged on this descriptor, not on the
  // path.
  const base::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!owned) return base::fail(base::sysError("open", path, errno));
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("{} isn't a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > limit)
    return base::fail(fmt::format("{} is larger than {} bytes", path, limit));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew since the stat.
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // With limit 4, a file that grew to "12345" after the stat gets want = 5, reads 5 bytes, and 5
    // > 4 fails here.
    if (out.size() > limit) return base::fail(fmt::format("{} is larger than {} bytes", path, limit));
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string modeString(unsigned mode) {
  std::string s = "-";
  const char* rwx = "rwxrwxrwx";
  // The mask 0400 >> i walks from owner read down to other execute: 0640 gives "-rw-r-----".
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

base::Status CheckPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat", path, errno));
  // stat follows links, so a link is judged by its target; any of the six group or other bits
  // fails.
  if ((st.st_mode & 0077) != 0)
    return base::fail(fmt::format("{} is readable by other users (mode {})", path, modeString(st.st_mode & 0777)));
  return {};
}

base::Status MkdirPrivate(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // An existing folder passes whatever its mode; anything else at that name fails as ENOTDIR.
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir", dir, ENOTDIR));
  }
  // Parents first, then this one; a folder made meanwhile by someone else is fine.
  std::string parent = base::dirName(dir);
  // The recursion stops at "." or "/", or when dirName no longer shortens the path.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirPrivate(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // A folder that someone else created between the stat and the mkdir still counts as success.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir", dir, e));
  }
  return {};
}

base::Result<std::optional<unsigned>> TightenPrivate(const std::string& dir) {
  // Judged and changed through one descriptor, so a folder swapped in between is never changed.
  const base::UniqueFd owned(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) {
    if (errno == ENOTDIR) return base::fail(fmt::format("{} isn't a folder", dir));
    return base::fail(base::sysError("open", dir, errno));
  }
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat", dir, errno));
  // 07777 keeps the set-id and sticky bits, so 02775 is returned as 02775 and becomes 0700; 0500
  // has no group or other bits and is left untouched.
  const unsigned was = st.st_mode & 07777;
  if ((was & 0077) == 0) return std::optional<unsigned>();
  if (::fchmod(fd, 0700) != 0) return base::fail(base::sysError("chmod", dir, errno));
  return std::optional<unsigned>(was);
}

base::Status Remove(const std::string& path) {
  // Only a failure other than "doesn't exist" is reported.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::sysError("remove", path, errno));
  return {};
}

}  // namespace jsonfile
