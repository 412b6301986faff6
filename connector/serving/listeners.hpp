#pragma once
// Who listens on a TCP port of this computer, read afresh from Linux's process tables at every
// call: the kernel's socket tables give each listening socket with its address and inode, the
// descriptor links of the processes give the process that holds it. publish and restart note the
// listeners before a change to tell a new one from an old one, the supervisor and the port checks
// use them to tell the connector's copy of an app from another program on its port.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace connector {

// One TCP socket in the listening state on the port asked for.
struct listener {
  int pid = 0;       // 0 when no descriptor we may read names the socket (another user's process)
  std::string name;  // the process's command name ("comm"); empty when pid is 0 or unreadable
  std::string addr;  // "127.0.0.1:3000", "[::1]:3000", "0.0.0.0:3000", "[::]:3000"

  bool operator==(const listener&) const = default;
};

// One matching row of a kernel table, before its owner is known.
struct procListener {
  std::string addr;   // as in listener
  std::string inode;  // as the table writes it

  bool operator==(const procListener&) const = default;
};

// The listeners on port: the IPv4 table's rows first, then the IPv6 table's, each in the table's
// order. Only the two tables can make it fail (a missing tcp6, on a system without IPv6, is
// skipped); their read error is returned unchanged. When nothing matches, the descriptor links
// aren't read at all, which keeps the common poll while an app starts cheap.
base::Result<std::vector<listener>> listeners(int port);
// The same over another process file system root than "/proc" (tests build their own).
base::Result<std::vector<listener>> listenersAt(const std::string& procRoot, int port);

// The listeners that keep hostport ("127.77.0.1:443", "[::1]:443") from being bound: those on
// that very address and those on every address of its port. Fails as listenersAt does, and for a
// hostport without a port.
base::Result<std::vector<listener>> holdersOf(const std::string& procRoot, const std::string& hostport);

// The rows of one kernel table (the text of /proc/net/tcp or tcp6) in the LISTEN state on port,
// in order. A line that doesn't parse is skipped; it never fails.
std::vector<procListener> parseProcNetTCP(std::string_view table, int port);

// Socket inode to the pid that holds it, from every descriptor link under procRoot/<pid>/fd that
// this user may read. When several processes hold a socket (a parent and a child after a fork),
// the one that comes last in text order of the pid folders wins.
std::map<std::string, int> socketOwners(const std::string& procRoot = "/proc");

// Whether a TCP connection to host and port opens within a second; the connection is closed at
// once. Any failure is false. An IPv6 host is given bare ("::1").
bool accepts(const std::string& host, int port);

// The host part of the listener's address, with both "0.0.0.0" and "::" given as "*" (every
// address); the whole address when it doesn't split into host and port.
std::string host(const listener& l);

// macOS's AirPlay Receiver (ControlCenter), which listens on every address of ports 5000 and 7000.
// The kernel cuts command names to 15 bytes, hence the prefix.
bool airPlay(const listener& l);

// A listener list split into the app's own and the others, each in the input's order. Own: those
// on 127.0.0.1, or when there are none those on every address, AirPlay Receiver left out either
// way; then every other listener with the pid or the process group of one of them. groupOf gives
// a pid's process group, -1 when it can't be read (which never matches).
struct splitListeners {
  std::vector<listener> own, others;
};
splitListeners appListeners(const std::vector<listener>& all);
splitListeners appListeners(const std::vector<listener>& all, const std::function<int(int pid)>& groupOf);

}  // namespace connector
