/*
 * Checks Opt's helpers over std::optional: bind and return_ chained with >>=, the folds, join,
 * map, defaults, unbox, and the conversions to a list and from a throwing call.
 */
#include "stdext/opt.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Opt::operator>>=;

TEST(Opt, MonadBindAndReturn) {
  auto half = [](int x) -> std::optional<int> {
    if (x % 2) return std::nullopt;
    return x / 2;
  };
  // half gives nullopt on odd input, so 8 halves to 4 and then 2, while 3 stops at once.
  EXPECT_EQ(Opt::return_(8) >>= half, std::optional<int>(4));
  EXPECT_EQ((Opt::return_(8) >>= half) >>= half, std::optional<int>(2));
  EXPECT_EQ(Opt::return_(3) >>= half, std::nullopt);
  EXPECT_EQ(Opt::bind(std::optional<int>(), half), std::nullopt);
}

TEST(Opt, Utilities) {
  std::optional<int> some = 3, none;
  auto minus = [](int acc, int x) { return acc - x; };
  EXPECT_EQ(Opt::fold_left(minus, 10, some), 7);
  EXPECT_EQ(Opt::fold_left(minus, 10, none), 10);
  // fold_right calls minus with the value first: 3 - 10 gives -7, where fold_left computed 10 - 3
  // = 7.
  EXPECT_EQ(Opt::fold_right(minus, some, 10), -7);
  EXPECT_EQ(Opt::join(std::optional<std::optional<int>>(std::optional<int>())), std::nullopt);
  EXPECT_EQ(Opt::join(std::optional<std::optional<int>>(5)), std::optional<int>(5));
  EXPECT_EQ(Opt::join(std::optional<std::optional<int>>()), std::nullopt);
  EXPECT_EQ(Opt::map([](int x) { return std::to_string(x); }, some), std::optional<std::string>("3"));
  EXPECT_EQ(Opt::default_(9, none), 9);
  EXPECT_EQ(Opt::unbox(some), 3);
  EXPECT_THROW(Opt::unbox(none), Opt::Not_found);
  EXPECT_TRUE(Opt::is_boxed(some));
  EXPECT_TRUE(Opt::is_none(none));
  EXPECT_EQ(Opt::to_list(some), std::vector<int>{3});
  EXPECT_TRUE(Opt::to_list(none).empty());
  EXPECT_EQ(Opt::of_exception([] { return 1; }), std::optional<int>(1));
  // Any thrown exception becomes nullopt.
  EXPECT_EQ(Opt::of_exception([]() -> int { throw std::runtime_error("x"); }), std::nullopt);
  int seen = 0;
  Opt::iter([&](int x) { seen = x; }, some);
  EXPECT_EQ(seen, 3);
}

}  // namespace
