#include "internal/base/uniquefd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/testfds.hpp"

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One owner closes the descriptor once, whichever path it leaves by: its scope's end, a reset, or
// the owner it was moved to; release alone leaves it open.
TEST(UniqueFd, TheLastOwnerClosesItOnce) {
  const int before = openDescriptors();
  int raw;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    UniqueFd moved = std::move(fd);
    EXPECT_FALSE(fd);  // NOLINT: moved from on purpose
    EXPECT_EQ(moved.get(), raw);
    UniqueFd other;
    other = std::move(moved);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(openDescriptors(), before);

  UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = a.get();
  a.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(isOpen(first));  // the new one was opened before the old one closed
  EXPECT_TRUE(isOpen(a.get()));
  const int kept = a.release();
  EXPECT_FALSE(a);
  a.reset();  // holds nothing: closes nothing
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);

  EXPECT_FALSE(UniqueFd(-1));  // a failed open holds nothing
  EXPECT_EQ(openDescriptors(), before);
}

// A pipe's ends are each owned: closing the writing end now (and hearing how it went) is what
// lets the reader see the end of the stream, and both are gone with their owners.
TEST(UniqueFd, APipesEndsCloseApartAndSayHowItWent) {
  const int before = openDescriptors();
  {
    Pipe p;
    ASSERT_TRUE(openPipe(p, O_CLOEXEC));
    ASSERT_TRUE(p.read && p.write);
    ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
    EXPECT_EQ(p.write.close(), 0);
    EXPECT_FALSE(p.write);
    EXPECT_EQ(p.write.close(), 0) << "closing nothing is no failure";
    char buf[2];
    EXPECT_EQ(::read(p.read.get(), buf, sizeof buf), 1);
    EXPECT_EQ(::read(p.read.get(), buf, sizeof buf), 0) << "the writer's close ends the stream";
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace base
