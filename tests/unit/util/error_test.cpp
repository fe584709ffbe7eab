/*
 * Exercises an error value that holds a chain of sentences and typed causes, together with the
 * Result helpers that carry it. Small functions stacked on parse_positive let one bad input show
 * whether its failure passes unchanged through one or two levels of PELNIX_TRY. The other tests
 * inspect the chain directly: its order, typed lookup and copying.
 */
#include "core/util/error.hpp"

#include <gtest/gtest.h>

namespace pelnix {
namespace {

struct HttpCause {
  int status;
};

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On success the macro yields the int; on failure it returns from doubled with the error, so 4
  // gives 8 and -1 never reaches the multiplication.
  int x = PELNIX_TRY(parse_positive(v));
  return 2 * x;
}

Result<> check(int v) {
  PELNIX_TRY(parse_positive(v));
  return {};
}

Result<> check_twice(int v) {
  PELNIX_TRY(check(v));  // a Result<void> as a statement
  // For v = 0 this second check would pass, since it sees 1, so the failure expected from
  // check_twice(0) can only come from the statement before it.
  PELNIX_TRY(check(v + 1));
  return {};
}

TEST(Error, ChainKeepsOutermostSentenceFirst) {
  Error e =
      Error("socket closed").context("Could not reach the service.").context("Could not send.");
  EXPECT_EQ(e.message(), "Could not send.");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"Could not send.", "Could not reach the service.",
                                                 "socket closed"}));
  EXPECT_EQ(e.describe(), "Could not send.: Could not reach the service.: socket closed");
}

TEST(Error, TypedCauseIsFoundAnywhereInTheChain) {
  Error e = Error::with_cause(HttpCause{401}, "rejected").context("outer").context("outermost");
  ASSERT_NE(e.find<HttpCause>(), nullptr);
  EXPECT_EQ(e.find<HttpCause>()->status, 401);
  EXPECT_EQ(e.find<std::string>(), nullptr);
  EXPECT_EQ(Error("plain").find<HttpCause>(), nullptr);
  // Copies keep their causes; context on a copy leaves the original alone.
  Error copy = e.context("another");
  EXPECT_EQ(copy.find<HttpCause>()->status, 401);
  EXPECT_EQ(e.message(), "outermost");
}

TEST(Error, TryPropagatesAndYields) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1));
  EXPECT_EQ(doubled(-1).error().message(), "not positive");
  EXPECT_TRUE(check(1));
  EXPECT_FALSE(check(0));
  EXPECT_TRUE(check_twice(1));
  EXPECT_EQ(check_twice(0).error().message(), "not positive");
}

TEST(Error, WithContextWrapsOnlyFailures) {
  EXPECT_EQ(with_context(parse_positive(3), "ctx").value(), 3);
  auto r = with_context(parse_positive(0), "Could not read the number.");
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"Could not read the number.", "not positive"}));
}

}  // namespace
}  // namespace pelnix
