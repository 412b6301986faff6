/*
 * Checks three things: wrapping keeps a sentinel's identity, and a payload can still be found
 * through the chain; equal text alone never matches; and system errors read lower-case and keep
 * their errno.
 */
#include "internal/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Payload {
  int status;
};

TEST(Error, WrappingKeepsIdentityAndPayloadThroughTheChain) {
  const Error sentinel("the connector isn't running");
  Error inner = Error::withPayload("bad gateway", Payload{502});
  Error wrapped = wrap("reload", wrap("dial", sentinel));
  // This wraps the payload error, not the sentinel, so only `as` finds something here.
  Error wrappedPayload = wrap("/tmp/x", inner);

  EXPECT_EQ(wrapped.message(), "reload: dial: the connector isn't running");
  EXPECT_TRUE(is(wrapped, sentinel));
  // The same words are not the same error.
  EXPECT_FALSE(is(wrapped, Error("the connector isn't running")));
  EXPECT_FALSE(is(wrappedPayload, sentinel));

  ASSERT_NE(as<Payload>(wrappedPayload), nullptr);
  EXPECT_EQ(as<Payload>(wrappedPayload)->status, 502);
  EXPECT_EQ(as<Payload>(wrapped), nullptr);
}

TEST(Error, SystemErrorsReadLikeTheSystemAndKeepTheirNumber) {
  // ENOENT under two wraps still counts as not-exist, because `as` walks the whole chain.
  Error e = wrap("config", sysError("open", "/x/config.json", ENOENT));
  EXPECT_EQ(e.message(), "config: open /x/config.json: no such file or directory");
  EXPECT_TRUE(isNotExist(e));
  EXPECT_FALSE(isNotExist(sysError("open", "/x", EACCES)));
  EXPECT_EQ(errnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace base
