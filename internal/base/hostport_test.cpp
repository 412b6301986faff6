/*
 * Checks splitHostPort as Go's net.SplitHostPort decides: an empty port passes, while no port, an
 * unbracketed IPv6 address or stray brackets give none.
 */
#include "internal/base/hostport.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitHost, AsGoNetSplitHostPort) {
  EXPECT_EQ(splitHostPort("127.0.0.1:80"), "127.0.0.1");
  EXPECT_EQ(splitHostPort("[::1]:80"), "::1");
  EXPECT_EQ(splitHostPort("host:"), "host");
  EXPECT_EQ(splitHostPort("host"), std::nullopt);
  EXPECT_EQ(splitHostPort("[::1]"), std::nullopt);
  EXPECT_EQ(splitHostPort("::1"), std::nullopt);
  EXPECT_EQ(splitHostPort("[::1]x:80"), std::nullopt);
  EXPECT_EQ(splitHostPort("a]:80"), std::nullopt);
}

}  // namespace
}  // namespace base
