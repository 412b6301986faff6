/*
 * Finds the TCP listeners on one port by parsing the kernel's /proc/net/tcp and tcp6 tables into
 * address and inode rows. It then joins each inode with the pid whose descriptor link names it,
 * and reads that process's comm for its name. parseProcNetTCP does the table parsing, socketOwners
 * scans every procRoot/<pid>/fd link, and listenersAt combines the two, scanning links only when
 * some row matched. holdersOf and appListeners filter or split that list by host, and accepts
 * probes a port with a real connection under a one-second deadline.
 */
#include "connector/serving/listeners.hpp"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "connector/serving/procgroup.hpp"
#include "internal/base/hostport.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

// The kernel's code for a socket in the TCP LISTEN state.
constexpr std::string_view listenState = "0A";

// Splits on runs of whitespace, so the table's padded columns give no empty fields: "  0:
// 0100007F:0BB8" gives "0:" and "0100007F:0BB8".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(" \t\r\v\f", i);
    if (i == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r\v\f", i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned 16-bit hexadecimal number without sign or prefix, as the tables write ports.
std::optional<int> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    // Checked after every digit so v can't grow unbounded: "10000" reaches 0x10000 on its fifth
    // digit and is refused.
    if (v > 0xffff) return std::nullopt;
  }
  return static_cast<int>(v);
}

std::optional<std::vector<uint8_t>> decodeHex(std::string_view s) {
  // Two digits make a byte, so an odd length can't decode.
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string ipv4(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// An IPv6 address in the short form Go's net.IP.String writes (RFC 5952): lower-case groups
// without leading zeros, the first longest run of two or more zero groups as "::". An
// IPv4-mapped address is written as the plain IPv4 address.
std::string ipv6(const std::array<uint8_t, 16>& b) {
  if (std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff)
    return ipv4(&b[12]);
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // Finds the longest zero run. The strict > below keeps the first of equal runs: for groups
  // 2001,db8,0,0,1,0,0,1 the runs at 2 and 5 both have length 2, so the one at 2 becomes "::".
  int runStart = -1, runLen = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > runLen) {
      runStart = i;
      runLen = j - i;
    }
    // Steps one past a non-zero group, or past the whole zero run just measured.
    i = j == i ? i + 1 : j;
  }
  // A lone zero group is written as "0", not compressed.
  if (runLen < 2) runStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      out += "::";
      // Skips the rest of the run; the loop's ++i then moves past its last group.
      i += runLen - 1;
      continue;
    }
    // Separators only go between groups, and none follows "::", so ::1 comes out as "::1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// The names in a folder sorted as text, "." and ".." left out; none when it can't be read.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    // readlink doesn't report a cut-off target, so a result that fills the buffer is treated as
    // possibly cut, and the buffer is doubled and read again.
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

int parsePID(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing non-digits give 0, which listenersAt treats as an unknown owner ("12x" gives 0).
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A port in decimal, as addresses write it.
std::optional<int> parseDecimalPort(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

std::vector<procListener> parseProcNetTCP(std::string_view table, int port) {
  std::vector<procListener> out;
  size_t start = 0;
  // <= so a last line without a newline is still read; an empty table yields one empty line, which
  // has too few fields.
  while (start <= table.size()) {
    size_t nl = table.find('\n', start);
    if (nl == std::string_view::npos) nl = table.size();
    const std::string_view line = table.substr(start, nl - start);
    start = nl + 1;

    const auto f = fields(line);
    // f[1] is the local address, f[3] the state, f[9] the inode; the header line fails the state
    // test.
    if (f.size() < 10 || f[3] != listenState) continue;
    const std::string_view local = f[1];
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    const auto p = parsePort(local.substr(colon + 1));
    const auto raw = decodeHex(local.substr(0, colon));
    if (!p || !raw || *p != port) continue;
    // 4 bytes come from the IPv4 table, 16 from the IPv6 one; any other length is skipped.
    if (raw->size() != 4 && raw->size() != 16) continue;

    // The kernel writes the address as 32-bit words in the machine's byte order.
    std::vector<uint8_t> ip = *raw;
    if constexpr (std::endian::native == std::endian::little) {
      // "0100007F" decodes to 01 00 00 7F; reversing the word gives 7F 00 00 01, that is
      // 127.0.0.1.
      for (size_t i = 0; i < ip.size(); i += 4) std::reverse(ip.begin() + i, ip.begin() + i + 4);
    }
    std::string addr;
    if (ip.size() == 4) {
      addr = fmt::format("{}:{}", ipv4(ip.data()), *p);
    } else {
      std::array<uint8_t, 16> a{};
      std::copy(ip.begin(), ip.end(), a.begin());
      const std::string h = ipv6(a);
      // A mapped address comes back from ipv6 without colons, so it is written like IPv4, without
      // brackets.
      addr = h.find(':') == std::string::npos ? fmt::format("{}:{}", h, *p) : fmt::format("[{}]:{}", h, *p);
    }
    out.push_back({std::move(addr), std::string(f[9])});
  }
  return out;
}

std::map<std::string, int> socketOwners(const std::string& procRoot) {
  std::map<std::string, int> owners;
  constexpr std::string_view prefix = "socket:[";
  for (const auto& proc : sortedNames(procRoot)) {
    // Only folders starting with a digit are processes, which skips "self" and the like.
    if (proc[0] < '0' || proc[0] > '9') continue;
    const std::string fdDir = procRoot + "/" + proc + "/fd";
    // Links are visited in text order and each one overwrites the map entry, so the last holder
    // wins.
    for (const auto& fd : sortedNames(fdDir)) {
      const auto target = readLink(fdDir + "/" + fd);
      if (!target || !target->starts_with(prefix)) continue;
      std::string_view inode = std::string_view(*target).substr(prefix.size());
      // The closing bracket is optional: "socket:[705" still gives "705".
      if (inode.ends_with(']')) inode.remove_suffix(1);
      owners[std::string(inode)] = parsePID(proc);
    }
  }
  return owners;
}

base::Result<std::vector<listener>> listenersAt(const std::string& procRoot, int port) {
  auto v4 = jsonfile::ReadFile(procRoot + "/net/tcp");
  if (!v4) return base::fail(v4.error());
  auto v6 = jsonfile::ReadFile(procRoot + "/net/tcp6");
  // Only a missing tcp6 is tolerated; any other read error fails the whole call.
  if (!v6 && !base::isNotExist(v6.error())) return base::fail(v6.error());

  std::vector<procListener> rows = parseProcNetTCP(*v4, port);
  if (v6) {
    auto more = parseProcNetTCP(*v6, port);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  std::vector<listener> out;
  // Returning here skips the scan of every descriptor link.
  if (rows.empty()) return out;

  const auto owners = socketOwners(procRoot);
  for (auto& row : rows) {
    listener l;
    // No owner found leaves pid at 0, and the name is then not read.
    if (auto it = owners.find(row.inode); it != owners.end()) l.pid = it->second;
    l.addr = std::move(row.addr);
    if (l.pid != 0) {
      // A comm that can't be read leaves the name empty; trimSpace drops the kernel's newline.
      if (auto comm = jsonfile::ReadFile(fmt::format("{}/{}/comm", procRoot, l.pid))) l.name = base::trimSpace(*comm);
    }
    out.push_back(std::move(l));
  }
  return out;
}

base::Result<std::vector<listener>> listeners(int port) { return listenersAt("/proc", port); }

base::Result<std::vector<listener>> holdersOf(const std::string& procRoot, const std::string& hostport) {
  // rfind, so the colons inside "[::1]:443" don't count and the port is "443".
  const size_t colon = hostport.rfind(':');
  const auto port =
      colon == std::string::npos ? std::nullopt : parseDecimalPort(std::string_view(hostport).substr(colon + 1));
  if (!port) return base::fail(fmt::format("{} has no port", hostport));
  auto all = listenersAt(procRoot, *port);
  if (!all) return all;
  // Keeps exact matches and wildcard listeners; the port already matches by construction.
  std::erase_if(*all, [&](const listener& l) { return l.addr != hostport && host(l) != "*"; });
  return all;
}

bool accepts(const std::string& host, int port) {
  using namespace std::chrono;
  // One deadline covers every address getaddrinfo returns, not each one separately.
  const auto deadline = steady_clock::now() + seconds(1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The service is the decimal port, so no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS and poll bounds the wait by the time left.
    const base::UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock) continue;
    const int fd = sock.get();
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // An interrupted poll retries with the remaining time computed afresh.
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          // Writable means the connect finished; SO_ERROR tells success from refusal.
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    // Further addresses are not tried once the deadline has passed.
    if (steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return ok;
}

std::string host(const listener& l) {
  auto h = base::splitHostPort(l.addr);
  // An address that doesn't split is returned whole, so "garbage" stays "garbage".
  if (!h) return l.addr;
  if (*h == "0.0.0.0" || *h == "::") return "*";
  return *h;
}

bool airPlay(const listener& l) { return l.name.size() > 8 && l.name.starts_with("ControlCe") && host(l) == "*"; }

splitListeners appListeners(const std::vector<listener>& all, const std::function<int(int pid)>& groupOf) {
  std::vector<bool> own(all.size(), false);
  // Marks every non-AirPlay listener on host h as own and reports whether any matched.
  auto pick = [&](std::string_view h) {
    bool any = false;
    for (size_t i = 0; i < all.size(); ++i) {
      if (host(all[i]) == h && !airPlay(all[i])) own[i] = any = true;
    }
    return any;
  };
  // Loopback wins; the wildcard is picked only when no loopback listener was marked.
  if (!pick("127.0.0.1")) pick("*");

  // pid 0 stands for an owner we can't see, so two such listeners are never taken for one process.
  std::set<int> pids, groups;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!own[i] || all[i].pid <= 0) continue;
    pids.insert(all[i].pid);
    // An unreadable group (-1) is not stored, so it can never match.
    if (int g = groupOf(all[i].pid); g != -1) groups.insert(g);
  }
  // The sets are fixed before this pass, so a listener joined here doesn't pull in further pids or
  // groups; joining is one step, not transitive.
  for (size_t i = 0; i < all.size(); ++i) {
    if (own[i] || all[i].pid <= 0) continue;
    if (pids.contains(all[i].pid)) {
      own[i] = true;
    } else if (int g = groupOf(all[i].pid); g != -1 && groups.contains(g)) {
      own[i] = true;
    }
  }
  splitListeners out;
  // Both lists keep the input's order.
  for (size_t i = 0; i < all.size(); ++i) (own[i] ? out.own : out.others).push_back(all[i]);
  return out;
}

splitListeners appListeners(const std::vector<listener>& all) { return appListeners(all, processGroup); }

}  // namespace connector
