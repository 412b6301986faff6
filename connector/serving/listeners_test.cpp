#include "connector/serving/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"

namespace connector {
namespace {

const char* const header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table row as the kernel writes it.
std::string row(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}

// 32 hexadecimal digits of an IPv6 table with only the 25th and 26th reading 01: ::1.
const std::string loop6 = "00000000000000000000000001000000";
const std::string any6 = "00000000000000000000000000000000";
// ::ffff:127.0.0.1 as the kernel writes it.
const std::string mapped6 = "0000000000000000FFFF00000100007F";

TEST(ParseProcNetTCP, KeepsListenersOnThePortInOrder) {
  struct Case {
    const char* name;
    std::string table;
    int port;
    std::vector<procListener> want;
  };
  const std::vector<Case> cases = {
      {"loopback v4", header + row("0100007F:0BB8", "0A", "111"), 3000, {{"127.0.0.1:3000", "111"}}},
      {"every v4 address", header + row("00000000:0BB8", "0A", "112"), 3000, {{"0.0.0.0:3000", "112"}}},
      {"loopback v6", header + row(loop6 + ":0BB8", "0A", "113"), 3000, {{"[::1]:3000", "113"}}},
      {"every v6 address", header + row(any6 + ":0BB8", "0A", "114"), 3000, {{"[::]:3000", "114"}}},
      {"v4-mapped is written as v4", header + row(mapped6 + ":0BB8", "0A", "115"), 3000, {{"127.0.0.1:3000", "115"}}},
      {"a global v6 address in short form",
       // 2001:db8::1:0:0:1 as words in little-endian order; the first longest zero run is compressed.
       header + row("B80D0120000000000000010001000000:0050", "0A", "116"),
       80,
       {{"[2001:db8::1:0:0:1]:80", "116"}}},
      {"lower-case hex is read too", row("0100007f:0bb8", "0A", "117"), 3000, {{"127.0.0.1:3000", "117"}}},
      {"other states are no listeners",
       header + row("0100007F:0BB8", "01", "1") + row("0100007F:0BB8", "06", "2") + row("0100007F:0BB8", "0a", "3"),
       3000,
       {}},
      {"another port", row("0100007F:0BB9", "0A", "1"), 3000, {}},
      {"bad lines are skipped and the rest is read",
       "   0: 0100007F:0BB8 00000000:0000 0A 1 2 3\n"  // fewer than 10 fields
           + row("01007F:0BB8", "0A", "1")             // 3 bytes
           + row("0100007F00:0BB8", "0A", "2")         // 5 bytes
           + row("0100007F:0XB8", "0A", "3")           // port isn't hexadecimal
           + row("0100007F:10000", "0A", "4")          // port beyond 16 bits
           + row("0100007G:0BB8", "0A", "5")           // address isn't hexadecimal
           + row("0100007F0BB8", "0A", "6")            // no colon
           + row("0100007F:0BB8", "0A", "7"),
       3000,
       {{"127.0.0.1:3000", "7"}}},
      {"two rows keep their order",
       row("0100007F:0BB8", "0A", "9") + row("00000000:0BB8", "0A", "8"),
       3000,
       {{"127.0.0.1:3000", "9"}, {"0.0.0.0:3000", "8"}}},
      {"empty table", "", 3000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcNetTCP(c.table, c.port), c.want) << c.name;
}

// A process file system of our own: net/tcp, net/tcp6 and process folders with fd links.
class FakeProc : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir / rel) << text; }
  void process(const std::string& pid, const std::string& comm, const std::vector<std::string>& targets) {
    ::mkdir((dir / pid).c_str(), 0755);
    ::mkdir((dir / (pid + "/fd")).c_str(), 0755);
    if (!comm.empty()) write(pid + "/comm", comm);
    for (size_t i = 0; i < targets.size(); ++i) {
      ASSERT_EQ(::symlink(targets[i].c_str(), (dir / (pid + "/fd/" + std::to_string(i))).c_str()), 0);
    }
  }
  void SetUp() override { ::mkdir((dir / "net").c_str(), 0755); }

  base::TestDir dir{"ztproc"};
};

TEST_F(FakeProc, JoinsRowsWithTheirOwners) {
  write("net/tcp", header + row("0100007F:0BB8", "0A", "500") + row("0100007F:0BB8", "01", "501") +
                       row("00000000:0BB8", "0A", "502"));
  write("net/tcp6", header + row(loop6 + ":0BB8", "0A", "503") + row(any6 + ":0BB9", "0A", "504"));
  process("1200", "node\n", {"/dev/null", "socket:[500]", "socket:[503]", "pipe:[77]"});
  process("77", "  python3 \n", {"socket:[501]"});
  process("900", "", {"socket:[502]"});  // no comm file: the name stays empty

  auto got = listenersAt(dir.path(), 3000);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<listener> want = {
      {1200, "node", "127.0.0.1:3000"},  // the IPv4 table first
      {900, "", "0.0.0.0:3000"},
      {1200, "node", "[::1]:3000"},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(host((*got)[1]), "*");
}

TEST_F(FakeProc, UnknownOwnersAndMissingTables) {
  // A socket that no readable descriptor names belongs to another user: pid 0, no name.
  write("net/tcp", row("0100007F:0BB8", "0A", "600"));
  process("5", "sshd", {"socket:[601]"});
  auto got = listenersAt(dir.path(), 3000);  // no tcp6 either: a system without IPv6
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<listener>{{0, "", "127.0.0.1:3000"}}));

  // Without the IPv4 table nothing can be said.
  ::unlink((dir / "net/tcp").c_str());
  auto missing = listenersAt(dir.path(), 3000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/net/tcp: no such file or directory");

  // An unreadable tcp6 (here a folder) is an error, unlike a missing one.
  write("net/tcp", "");
  ::mkdir((dir / "net/tcp6").c_str(), 0755);
  EXPECT_FALSE(listenersAt(dir.path(), 3000));
}

TEST_F(FakeProc, SocketOwnersTakeTheLastHolderInTextOrder) {
  // A parent and its forked child hold socket 700; "1000" sorts before "999" as text.
  process("999", "app", {"socket:[700]"});
  process("1000", "app", {"socket:[700]", "socket:[701]"});
  process("12x", "odd", {"socket:[702]"});    // a folder name that isn't a number gives 0
  process("self", "skip", {"socket:[703]"});  // not a process folder
  process("42", "", {"anon_inode:[eventfd]", "/tmp/socket:[704]", "socket:[705"});
  const auto owners = socketOwners(dir.path());
  const std::map<std::string, int> want = {{"700", 999}, {"701", 1000}, {"702", 0}, {"705", 42}};
  EXPECT_EQ(owners, want);
}

TEST(Host, SplitsTheAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:3000", "127.0.0.1"}, {"[::1]:3000", "::1"}, {"0.0.0.0:3000", "*"}, {"[::]:3000", "*"},
      {"garbage", "garbage"},          {"[::1]", "[::1]"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(host(listener{1, "x", addr}), want) << addr;
}

TEST(AirPlay, OnlyControlCenterOnEveryAddress) {
  EXPECT_TRUE(airPlay({300, "ControlCenter", "[::]:5000"}));
  EXPECT_TRUE(airPlay({300, "ControlCe", "0.0.0.0:7000"}));
  EXPECT_FALSE(airPlay({300, "ControlCenter", "127.0.0.1:5000"}));
  EXPECT_FALSE(airPlay({300, "ControlC", "[::]:5000"}));
  EXPECT_FALSE(airPlay({300, "node", "[::]:5000"}));
}

TEST(AppListeners, SplitsOwnFromOthers) {
  // Groups: 10 and 11 share group 10; 20 is alone; 30's group can't be read.
  auto groupOf = [](int pid) {
    switch (pid) {
      case 10:
      case 11:
        return 10;
      case 20:
        return 20;
      default:
        return -1;
    }
  };
  const listener own4{10, "node", "127.0.0.1:3000"}, own6{10, "node", "[::1]:3000"}, child{11, "node", "[::]:3000"},
      other{20, "python3", "[::]:3000"}, air{40, "ControlCenter", "[::]:3000"}, unreadable{30, "x", "[::1]:3000"},
      ghost{0, "", "[::1]:3000"}, ghost4{0, "", "127.0.0.1:3000"};
  struct Case {
    const char* name;
    std::vector<listener> all;
    std::vector<listener> own, others;
  };
  const std::vector<Case> cases = {
      {"loopback, its pid and group join",
       {other, own6, own4, child, unreadable},
       {own6, own4, child},
       {other, unreadable}},
      {"every address when no loopback, AirPlay never", {air, other, unreadable}, {other}, {air, unreadable}},
      {"only AirPlay", {air}, {}, {air}},
      {"unknown owners are never one process", {ghost4, ghost}, {ghost4}, {ghost}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = appListeners(c.all, groupOf);
    EXPECT_EQ(got.own, c.own) << c.name;
    EXPECT_EQ(got.others, c.others) << c.name;
  }
}

// A real listening socket of this process on 127.0.0.1, on a port the system picks.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
  explicit LoopbackListener(bool listening = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) ::listen(fd, 4);
  }
  ~LoopbackListener() { ::close(fd); }
};

TEST(Accepts, ConnectsToARealListener) {
  LoopbackListener l;
  EXPECT_TRUE(accepts("127.0.0.1", l.port));
  // Bound but not listening: refused at once.
  LoopbackListener bound(false);
  EXPECT_FALSE(accepts("127.0.0.1", bound.port));
}

TEST(Listeners, FindsThisProcessOnItsPort) {
  LoopbackListener l;
  auto got = listeners(l.port);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].pid, ::getpid());
  EXPECT_EQ((*got)[0].addr, "127.0.0.1:" + std::to_string(l.port));
  EXPECT_FALSE((*got)[0].name.empty());
}

}  // namespace
}  // namespace connector
