#include "internal/httpx/conn.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/base/testfds.hpp"

namespace httpx {
namespace {

using namespace std::chrono_literals;

class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    ::chmod(dir_.c_str(), 0755);  // the socket must be private even in an open folder
    path_ = dir_ + "/test.sock";
  }
  base::TestDir tmp_;
  std::string dir_, path_;
};

TEST_F(Sockets, ListenerIsPrivateReplacesAStaleFileAndRemovesItself) {
  std::ofstream(path_) << "stale";
  auto ln = Listener::listenUnix(path_);
  ASSERT_TRUE(ln) << ln.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the private folder it was bound in is left.
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*ln)->close();
  });
  auto c = (*ln)->accept();  // woken by the close
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::is(c.error(), errClosed()));
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

TEST_F(Sockets, ReadsEndAtDeadlinesCancelsAndTheEnd) {
  auto ln = Listener::listenUnix(path_);
  ASSERT_TRUE(ln);
  auto client = dialUnix(path_, 1s);
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*ln)->accept();
  ASSERT_TRUE(server);
  char buf[16];

  (*server)->setReadDeadline(Clock::now() + 50ms);
  auto start = Clock::now();
  auto r = (*server)->readSome(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), errTimeout()));
  EXPECT_GE(Clock::now() - start, 40ms);

  // A deadline set while a read waits wakes it to take effect (a cancel after a while keeps a
  // read that missed it from hanging the test).
  (*server)->setReadDeadline(Clock::time_point{});
  base::Event timedOut;
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    (*server)->setReadDeadline(Clock::now() + 20ms);
    if (!timedOut.waitFor(2s)) (*server)->cancel();
  });
  start = Clock::now();
  r = (*server)->readSome(buf, sizeof buf);
  timedOut.set();
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), errTimeout())) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1s);

  // A deadline moved later while a read waits takes effect; a cancel wakes it at once.
  (*server)->setReadDeadline(Clock::time_point{});
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    (*server)->cancel();
  });
  r = (*server)->readSome(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), errClosed()));

  // A large write goes through whole while the other side reads; the end reads as 0.
  auto s2 = dialUnix(path_, 1s);
  auto a2 = (*ln)->accept();
  std::string big(1 << 20, 'x');
  std::thread writer([&] {
    EXPECT_TRUE((*s2)->writeAll(big));
    (*s2)->closeWrite();
  });
  std::string got;
  for (;;) {
    auto n = (*a2)->readSome(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got.size(), big.size());
}

// A tunnel reads in one thread and writes in another: one cancel must end both waits.
TEST(Conn, ACancelEndsAWaitingReadAndAWaitingWriteBoth) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Conn c(sv[0]);
  c.setDeadline(Clock::now() + 5s);  // a wait the cancel misses fails the test, not hangs it
  base::Result<size_t> read = size_t{0};
  base::Status wrote;
  std::thread reader([&] {
    char buf[16];
    read = c.readSome(buf, sizeof buf);
  });
  std::thread writer([&] { wrote = c.writeAll(std::string(8 << 20, 'x')); });  // more than the peer takes
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  c.cancel();
  reader.join();
  writer.join();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::is(read.error(), errClosed()));
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(base::is(wrote.error(), errClosed()));
  ::close(sv[1]);
}

// A reader and a writer wait at once: a deadline set for one wakes that one, never only the
// other, whichever begins to wait first; each wait still ends by its own deadline alone.
TEST(Conn, AReaderAndAWriterWakeEachForItsOwnDeadline) {
  for (int round = 0; round < 8; ++round) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Conn c(sv[0]);
    base::Result<size_t> read = size_t{0};
    base::Status wrote;
    std::atomic<bool> readDone{false}, writeDone{false};
    std::thread reader([&] {
      char buf[16];
      read = c.readSome(buf, sizeof buf);
      readDone = true;
    });
    std::thread writer([&] {
      wrote = c.writeAll(std::string(8 << 20, 'x'));  // more than the peer takes
      writeDone = true;
    });
    std::this_thread::sleep_for(20ms);  // both wait, with no deadline
    const bool readFirst = round % 2 == 0;
    auto expire = [&](bool forRead) {
      auto start = Clock::now();
      forRead ? c.setReadDeadline(Clock::now() + 10ms) : c.setWriteDeadline(Clock::now() + 10ms);
      std::atomic<bool>& done = forRead ? readDone : writeDone;
      while (!done && Clock::now() - start < 2s) std::this_thread::sleep_for(1ms);
      return Clock::now() - start;
    };
    EXPECT_LT(expire(readFirst), 1s) << "round " << round;
    EXPECT_FALSE(readFirst ? writeDone.load() : readDone.load()) << "the other wait ended too";
    EXPECT_LT(expire(!readFirst), 1s) << "round " << round;
    c.cancel();  // whatever missed its deadline ends here, failing the test rather than hanging it
    reader.join();
    writer.join();
    ASSERT_FALSE(read);
    EXPECT_TRUE(base::is(read.error(), errTimeout())) << read.error().message();
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(base::is(wrote.error(), errTimeout())) << wrote.error().message();
    ::close(sv[1]);
  }
}

// A connection costs its socket alone; a thread that waits keeps one eventfd for all its
// waits, on whatever connection, until it ends.
TEST(Conn, HoldsNoDescriptorButItsSocket) {
  const int before = base::openDescriptors();
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conns.push_back(std::make_unique<Conn>(sv[0]));
    peers.push_back(sv[1]);
  }
  EXPECT_EQ(base::openDescriptors(), before + 8);
  int during = 0;
  std::thread waiter([&] {
    char buf[4];
    for (auto& c : conns) {
      c->setReadDeadline(Clock::now() + 5ms);
      EXPECT_FALSE(c->readSome(buf, sizeof buf));
    }
    during = base::openDescriptors();
  });
  waiter.join();
  EXPECT_EQ(during, before + 9);
  EXPECT_EQ(base::openDescriptors(), before + 8);
  conns.clear();
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(base::openDescriptors(), before);
}

// A gathered write, its parts as their sizes: each part's bytes tell it apart from the others and
// its place in it, so that a byte sent twice, left out or out of order shows.
std::vector<std::string> partsOf(const std::vector<size_t>& sizes) {
  std::vector<std::string> parts;
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::string p(sizes[k], '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + (k * 7 + i / 1000 + i) % 26);
    parts.push_back(std::move(p));
  }
  return parts;
}

// The parts arrive as one stream, joined, however the sends cut them: a small socket buffer
// takes a few KiB a send, cutting parts in the middle, and more parts than one send carries go
// in the sends after.
TEST(Conn, AGatheredWriteArrivesAsItsPartsJoined) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"a chunk: its size line, its bytes, its end", {6, 65536, 2}},
      {"empty parts among them", {0, 3, 0, 0, 5, 0}},
      {"nothing at all", {0, 0}},
      {"more parts than a send carries", std::vector<size_t>(21, 999)},
      {"parts far larger than the socket takes", {700000, 1, 300000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Conn w(sv[0]);
    w.setWriteDeadline(Clock::now() + 10s);
    const auto parts = partsOf(c.sizes);
    const std::vector<std::string_view> views(parts.begin(), parts.end());
    std::string want;
    for (const auto& p : parts) want += p;
    base::Status wrote;
    std::thread writer([&] {
      wrote = w.writeGathered(views);
      w.closeWrite();
    });
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    writer.join();
    EXPECT_TRUE(wrote) << wrote.error().message();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes sent twice, left out or out of order";
    ::close(sv[1]);
  }
}

TEST_F(Sockets, DialingNothingFailsAtOnce) {
  auto start = Clock::now();
  auto c = dialUnix(path_, 1s);
  ASSERT_FALSE(c);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(base::isNotExist(c.error()));
}

}  // namespace
}  // namespace httpx
