/*
 * Wraps a system error twice and checks that its text, cause and code come through.
 */
#include "lib/base/error.hpp"

#include <gtest/gtest.h>

namespace corvale::base {
namespace {

// The code sits two causes down, so code() must walk the chain to find it; with no code anywhere,
// the result tests false.
TEST(Error, WrapKeepsTheCauseReachable) {
  const Error cause("connection reset", std::make_error_code(std::errc::connection_reset));
  const Error wrapped = cause.wrap("reading request").wrap("serving");
  EXPECT_EQ(wrapped.message(), "serving: reading request: connection reset");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "reading request: connection reset");
  EXPECT_EQ(wrapped.code(), std::errc::connection_reset);
  EXPECT_FALSE(Error("plain").code());
}

}  // namespace
}  // namespace corvale::base
