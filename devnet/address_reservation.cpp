#include "devnet/address_reservation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace devnet {

namespace {

std::string lockPath(const std::string& dir, const AddressBlock& b) {
  return fmt::format("{}/127.77.{}.0-23.lock", dir, 2 * b.index);
}

// The shared folder, made writable by every user (sticky, as /tmp is) when this loopctl makes it.
base::Status ensureLockDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 01777);
    return {};
  }
  if (errno != EEXIST) return base::fail(base::sysError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(base::sysError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is not a folder", dir));
  return {};
}

// A descriptor of the block's lock file, made when missing. A file that another user made may be
// read-only to us: a lock works through it all the same, only the record isn't written then.
base::Result<int> openLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0666);
    return fd;
  }
  if (errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::fail(base::sysError("open", path, errno));
  return fd;
}

// Who last held the block, as its lock file says.
BlockHeld readRecord(const std::string& path) {
  BlockHeld h;
  auto text = jsonfile::ReadFile(path);
  if (!text) return h;
  auto v = base::parseJSON(*text);
  if (!v || !v->is_object()) return h;
  if (auto pid = v->find("pid"); pid != v->end() && pid->is_number_integer()) h.pid = pid->get<int>();
  if (auto dir = v->find("state"); dir != v->end() && dir->is_string()) h.stateDir = dir->get<std::string>();
  return h;
}

void writeRecord(int fd, const std::string& stateDir) {
  const std::string text = base::encodeCompact(base::Json{{"pid", ::getpid()}, {"state", stateDir}}) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

enum class Outcome { Locked, Held, Failed };

// Tries the block's lock without waiting; fd is the open descriptor when Locked.
Outcome tryLock(const std::string& dir, const AddressBlock& b, int& fd, std::optional<base::Error>& err) {
  auto opened = openLock(lockPath(dir, b));
  if (!opened) {
    err = opened.error();
    return Outcome::Failed;
  }
  if (::flock(*opened, LOCK_EX | LOCK_NB) == 0) {
    fd = *opened;
    return Outcome::Locked;
  }
  int e = errno;
  ::close(*opened);
  if (e == EWOULDBLOCK) return Outcome::Held;
  err = base::sysError("lock", lockPath(dir, b), e);
  return Outcome::Failed;
}

std::vector<std::string> procListening() {
  auto table = jsonfile::ReadFile("/proc/net/tcp");
  return table ? listeningAddresses(*table) : std::vector<std::string>{};
}

bool folderExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The blocks worth trying for a free choice, best first: nothing listens in them, and those whose
// last holder's state folder is gone (or is ours, or was never recorded) come before the others.
std::vector<AddressBlock> candidates(const ReservationOptions& opts) {
  std::set<int> busy;
  for (const auto& a : opts.listening ? opts.listening() : procListening())
    if (auto b = blockOf(a)) busy.insert(b->index);
  std::vector<AddressBlock> fresh, used;
  for (int i = 0; i < AddressBlock::count; ++i) {
    if (busy.contains(i)) continue;
    AddressBlock b{i};
    const std::string last = readRecord(lockPath(opts.lockDir, b)).stateDir;
    (last != opts.stateDir && folderExists(last) ? used : fresh).push_back(b);
  }
  fresh.insert(fresh.end(), used.begin(), used.end());
  return fresh;
}

// The first free block, locked (and recorded when record is set) in fd.
base::Result<AddressBlock> lockFree(const ReservationOptions& opts, bool record, int& fd) {
  std::optional<base::Error> err;
  for (const AddressBlock& b : candidates(opts)) {
    switch (tryLock(opts.lockDir, b, fd, err)) {
      case Outcome::Locked:
        if (record) writeRecord(fd, opts.stateDir);
        return b;
      case Outcome::Held:
      case Outcome::Failed:
        break;
    }
  }
  if (err) return base::fail(base::wrap("no free block of development addresses", *err));
  return base::fail(
      "no free block of development addresses: every 127.77.N.0/23 is held by a running loopctl or has listeners");
}

}  // namespace

AddressReservation::~AddressReservation() { ::close(fd_); }

base::Result<std::unique_ptr<AddressReservation>> AddressReservation::reserve(std::optional<AddressBlock> asked,
                                                                              const ReservationOptions& opts) {
  if (auto s = ensureLockDir(opts.lockDir); !s) return base::fail(s.error());
  int fd = -1;
  if (!asked) {
    auto b = lockFree(opts, true, fd);
    if (!b) return base::fail(b.error());
    return std::unique_ptr<AddressReservation>(new AddressReservation(fd, *b));
  }
  std::optional<base::Error> err;
  switch (tryLock(opts.lockDir, *asked, fd, err)) {
    case Outcome::Locked:
      writeRecord(fd, opts.stateDir);
      return std::unique_ptr<AddressReservation>(new AddressReservation(fd, *asked));
    case Outcome::Failed:
      return base::fail(*err);
    case Outcome::Held:
      break;
  }
  BlockHeld held = readRecord(lockPath(opts.lockDir, *asked));
  held.block = *asked;
  // A block to move to, found as a free choice would find it and released at once.
  int probe = -1;
  if (auto other = lockFree(opts, false, probe)) {
    ::close(probe);
    held.free = *other;
  }
  std::string text = fmt::format("{} holds the addresses {}", held.holder(), asked->text());
  return base::fail(base::Error::withPayload(std::move(text), held));
}

std::string BlockHeld::holder() const {
  return pid != 0 ? fmt::format("the loopctl of {} (pid {})", stateDir, pid) : std::string("another loopctl");
}

base::Result<std::unique_ptr<AddressReservation>> claimAddresses(TailnetState& state, std::optional<AddressBlock> asked,
                                                                 const ReservationOptions& opts) {
  const std::optional<AddressBlock> kept = state.savedAddresses();
  auto r = AddressReservation::reserve(asked ? asked : kept, opts);
  if (!r) {
    const BlockHeld* held = base::as<BlockHeld>(r.error());
    if (held == nullptr) return base::fail(r.error());
    const std::string other = held->free ? held->free->text() : "127.77.N.0/23";
    if (asked)
      return base::fail(fmt::format("--addresses {}: {} holds that block; give another, such as {}", asked->text(),
                                    held->holder(), other));
    return base::fail(fmt::format("{} holds this tailnet's addresses {}: stop it, or move this tailnet with "
                                  "--addresses {}",
                                  held->holder(), held->block.text(), other));
  }
  if (kept != (*r)->block())
    if (auto s = state.setAddresses((*r)->block()); !s) return base::fail(s.error());
  return r;
}

}  // namespace devnet
