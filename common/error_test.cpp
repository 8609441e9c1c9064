/*
 * Checks that an error keeps its identity, its attached detail and its timeout flag while it is
 * wrapped, joined or made from a system error code. Identity is tested with Is against the shared
 * error values rather than by text, so a message may gain a prefix without losing its cause.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/system_error.h"

#include <boost/asio/error.hpp>

namespace common {
namespace {

TEST(Error, WrapKeepsIdentityAndTimeout) {
  // The cause is passed twice: the first argument links it into the chain that Is and Timeout
  // follow, the second only fills the placeholder in the text.
  Error wrapped = Wrapf(errors::ErrTimeout, "dial tcp 1.2.3.4:80: {}", errors::ErrTimeout);
  EXPECT_EQ(wrapped.Text(), "dial tcp 1.2.3.4:80: i/o timeout");
  EXPECT_TRUE(wrapped.Is(errors::ErrTimeout));
  EXPECT_TRUE(wrapped.Timeout());
  EXPECT_FALSE(wrapped.Is(errors::ErrEOF));
  // Same text is not the same error.
  EXPECT_FALSE(Error("i/o timeout").Is(errors::ErrTimeout));
  EXPECT_FALSE(Error("x").Timeout());
}

TEST(Error, JoinFindsEveryMember) {
  Error j = Error::Join({Error("a"), errors::ErrEOF, Wrapf(errors::ErrClosed, "w: {}", errors::ErrClosed)});
  EXPECT_EQ(j.Text(), "a\nEOF\nw: use of closed network connection");
  EXPECT_TRUE(j.Is(errors::ErrEOF));
  EXPECT_TRUE(j.Is(errors::ErrClosed));
  EXPECT_FALSE(j.Is(errors::ErrTimeout));
}

TEST(Error, DetailFoundThroughChain) {
  struct Code { int rcode; };
  Error inner = Error::WithDetail("bad rcode", Code{2});
  Error outer = Wrapf(inner, "exchange: {}", inner);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run
  // when it is null.
  ASSERT_NE(outer.As<Code>(), nullptr);
  EXPECT_EQ(outer.As<Code>()->rcode, 2);
  EXPECT_EQ(Error("x").As<Code>(), nullptr);
}

TEST(Error, SystemErrors) {
  EXPECT_TRUE(FromSystemError(boost::asio::error::eof).Is(errors::ErrEOF));
  EXPECT_TRUE(FromSystemError(boost::asio::error::operation_aborted).Is(errors::ErrClosed));
  Error refused = FromSystemError(boost::asio::error::connection_refused, "dial tcp 127.0.0.1:1");
  EXPECT_EQ(refused.Text(), "dial tcp 127.0.0.1:1: connection refused");
  ASSERT_NE(refused.As<SystemErrno>(), nullptr);
  EXPECT_EQ(refused.As<SystemErrno>()->value, ECONNREFUSED);
  EXPECT_TRUE(FromSystemError(boost::asio::error::timed_out).Timeout());
}

TEST(Result, FailCarriesError) {
  Result<int> r = Fail("boom");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
  Result<void> ok{};
  EXPECT_TRUE(ok);
  EXPECT_TRUE(IsError(Result<int>(Fail(errors::ErrEOF)), errors::ErrEOF));
}

}  // namespace
}  // namespace common
