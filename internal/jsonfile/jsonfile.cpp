#include "internal/jsonfile/jsonfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "internal/base/fdio.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"

namespace jsonfile {

namespace {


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
  int fd = -1;
  for (int tries = 0; tries < 10000; ++tries) {
    tmp = base::joinPath({dir, "." + base::baseName(path) + "-" + std::to_string(base::randomUint32())});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::fail(base::sysError("open", tmp, errno));

  base::Status result = base::writeAll(fd, bytes, tmp);
  if (result && ::fsync(fd) != 0) result = base::fail(base::sysError("sync", tmp, errno));
  if (::close(fd) != 0 && result) result = base::fail(base::sysError("close", tmp, errno));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0)
    result = base::fail(base::sysError("rename", tmp + " " + path, errno));
  if (!result) ::unlink(tmp.c_str());
  return result;
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::fail(base::sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string modeString(unsigned mode) {
  std::string s = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

base::Status CheckPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat", path, errno));
  if ((st.st_mode & 0077) != 0)
    return base::fail(fmt::format("{} is readable by other users (mode {})", path, modeString(st.st_mode & 0777)));
  return {};
}

base::Status MkdirPrivate(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir", dir, ENOTDIR));
  }
  // Parents first, then this one; a folder made meanwhile by someone else is fine.
  std::string parent = base::dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirPrivate(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir", dir, e));
  }
  return {};
}

base::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::sysError("remove", path, errno));
  return {};
}

}  // namespace jsonfile
