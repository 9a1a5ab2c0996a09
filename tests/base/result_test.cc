/*
 * Tests error propagation through small functions that halve a number, so that each failure names
 * the step it came from. Quarter calls Half twice and wraps just the first call, which makes the
 * two failures tell apart by their text.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::Format("{} is odd", n);
  return n / 2;
}

Result<int> Quarter(int n) {
  // TRY returns early from Quarter on an error and otherwise yields the value. Quarter(5) fails
  // here and gains the prefix, while Quarter(6) gets 3 and fails in the next line without one.
  int half = TRY(Half(n).Wrapf("halving {}", n));
  return TRY(Half(half));
}

Status Check(int n) {
  TRY(Quarter(n));
  return Ok();
}

TEST(ResultTest, TryPropagatesWrappedErrorsAndValues) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> odd = Quarter(6);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().ToString(), "3 is odd");
  Result<int> wrapped = Quarter(5);
  EXPECT_EQ(wrapped.error().ToString(), "halving 5: 5 is odd");
  EXPECT_TRUE(Check(4).ok());
  EXPECT_EQ(Check(7).error().ToString(), "halving 7: 7 is odd");
}

TEST(ResultTest, CodesAreFoundAnywhereInTheChain) {
  Error deep = Error::Canceled().Wrap("call model").Wrap("turn");
  EXPECT_EQ(deep.ToString(), "turn: call model: context canceled");
  EXPECT_TRUE(deep.Is(ErrorCode::kCanceled));
  EXPECT_TRUE(deep.IsCancellation());
  EXPECT_FALSE(deep.Is(ErrorCode::kNotFound));
  // code() reports the outermost error alone, and wrapping gave that one no code. Is() searches
  // the causes beneath it.
  EXPECT_EQ(deep.code(), ErrorCode::kUnknown);
  EXPECT_TRUE(Error::DeadlineExceeded().Wrap("x").IsCancellation());
  EXPECT_FALSE(Error("plain").IsCancellation());
}

TEST(ResultTest, ErrnoMapsToCodes) {
  Error missing = Error::FromErrno(ENOENT, "open /x");
  EXPECT_EQ(missing.ToString(), "open /x: no such file or directory");
  EXPECT_TRUE(missing.Is(ErrorCode::kNotFound));
  EXPECT_TRUE(Error::FromErrno(EACCES, "").Is(ErrorCode::kPermissionDenied));
}

TEST(ResultTest, ValueOrAndFormatting) {
  EXPECT_EQ(Half(3).value_or(-1), -1);
  EXPECT_EQ(fmt::format("failed: {}", Error("a").Wrap("b")), "failed: b: a");
}

}  // namespace
}  // namespace tarnwick
