/*
 * Tests Pervasiveext's finally, both as a call taking a main and a cleanup function and as a scope
 * guard, along with small optional and function helpers. The fixture sends log reports and the
 * failures handed to the backtrace hook into static vectors, cleared in SetUp and unhooked in
 * TearDown, so each test sees only its own. A main failure wins; a cleanup failure after it is
 * logged as a warning from "pervasiveext" while the main failure is marked important; a cleanup
 * failure after success propagates.
 */
#include "stdext/pervasiveext.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "stdext/logs.hpp"

namespace {

struct Captured {
  std::string source;
  Logs::level level;
  std::string message;
};

// Captures what the library logging facility reports, and the failures marked important.
class PervasiveextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    important().clear();
    // Each report is stored as its source name, level and formatted message.
    Logs::set_reporter([](const Logs::Src& s, Logs::level l, const std::string& m) {
      lines().push_back({s.name(), l, m});
    });
    Backtrace_hook::install([](std::exception_ptr e) noexcept { important().push_back(e); });
  }
  void TearDown() override {
    Logs::set_reporter(nullptr);
    Backtrace_hook::install(nullptr);
  }
  // Function-local statics, so the capture-less lambdas handed to the reporter and the hook can
  // reach them.
  static std::vector<Captured>& lines() {
    static std::vector<Captured> v;
    return v;
  }
  static std::vector<std::exception_ptr>& important() {
    static std::vector<std::exception_ptr> v;
    return v;
  }
};

TEST_F(PervasiveextTest, FinallyReturnsMainResultAndCleansUpOnce) {
  int calls = 0;
  EXPECT_EQ(Pervasiveext::finally([] { return 3; }, [&] { ++calls; }), 3);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(important().empty());
}

TEST_F(PervasiveextTest, FinallyKeepsMainFailureLogsCleanupFailureAndMarksImportant) {
  int calls = 0;
  try {
    Pervasiveext::finally([]() -> int { throw std::runtime_error("main broke"); },
                          [&] {
                            ++calls;
                            throw std::logic_error("cleanup broke");
                          });
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "main broke");
    ASSERT_EQ(important().size(), 1u);
    // Comparing exception_ptrs checks that the hook got the same exception object that reached
    // this handler.
    EXPECT_EQ(important()[0], std::current_exception()) << "the very failure is marked, not a copy";
  }
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].source, "pervasiveext");
  EXPECT_EQ(lines()[0].level, Logs::level::Warning);
  EXPECT_EQ(lines()[0].message, "finally: Error while running cleanup after failure of main function: Failure(\"cleanup broke\")");
}

TEST_F(PervasiveextTest, FinallyWithFailingMainOnlyCleansUp) {
  int calls = 0;
  EXPECT_THROW(Pervasiveext::finally([] { throw std::runtime_error("x"); }, [&] { ++calls; }), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(PervasiveextTest, FinallyAfterSuccessPassesCleanupFailureOn) {
  EXPECT_THROW(Pervasiveext::finally([] { return 1; }, [] { throw std::logic_error("cleanup broke"); }),
               std::logic_error);
  EXPECT_TRUE(lines().empty());
}

TEST_F(PervasiveextTest, ScopeGuardRunsOnEveryPath) {
  int calls = 0;
  { auto g = Pervasiveext::finally([&] { ++calls; }); }
  EXPECT_EQ(calls, 1);

  try {
    auto g = Pervasiveext::finally([&] {
      ++calls;
      throw std::logic_error("cleanup broke");
    });
    // The guard's cleanup throws while this exception unwinds: the body failure survives and the
    // cleanup failure is only logged.
    throw std::runtime_error("body broke");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body broke");
  }
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].message, "finally: Error while running cleanup after failure of main function: Failure(\"cleanup broke\")");

  auto normal_exit = [&] {
    auto g = Pervasiveext::finally([&] {
      ++calls;
      throw std::logic_error("cleanup broke");
    });
  };
  // On a normal scope exit the cleanup failure propagates out of the guard.
  EXPECT_THROW(normal_exit(), std::logic_error);
  EXPECT_EQ(calls, 3);

  {
    auto g = Pervasiveext::finally([&] { ++calls; });
    // After dismiss the cleanup does not run at scope exit.
    g.dismiss();
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(PervasiveextTest, LibraryWarningsAreFilteredByLevel) {
  // At level Error the warning is dropped before the reporter; the level goes back to Warning
  // afterwards.
  Logs::set_level(Logs::level::Error);
  Pervasiveext::logs_src().warn("dropped %d", 1);
  Pervasiveext::logs_src().err("kept %d", 2);
  Logs::set_level(Logs::level::Warning);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].message, "kept 2");
}

TEST(PervasiveextHelpers, OptionalFunctions) {
  std::optional<int> some = 4, none;
  auto twice = [](int x) { return x * 2; };
  EXPECT_EQ(Pervasiveext::maybe_with_default(-1, twice, some), 8);
  EXPECT_EQ(Pervasiveext::maybe_with_default(-1, twice, none), -1);
  EXPECT_EQ(Pervasiveext::may(twice, some), std::optional<int>(8));
  EXPECT_EQ(Pervasiveext::may(twice, none), std::nullopt);
  EXPECT_EQ(Pervasiveext::default_(7, some), 4);
  EXPECT_EQ(Pervasiveext::default_(7, none), 7);
  int seen = 0;
  Pervasiveext::maybe([&](int x) { seen = x; }, none);
  EXPECT_EQ(seen, 0);
  Pervasiveext::maybe([&](int x) { seen = x; }, some);
  EXPECT_EQ(seen, 4);
  // compose applies the right function first: (3 + 1) * 2 = 8.
  EXPECT_EQ(Pervasiveext::compose(twice, [](int x) { return x + 1; })(3), 8);
  EXPECT_EQ(Pervasiveext::apply(twice, 5), 10);
}

TEST(PervasiveextHelpers, FailureSwallowing) {
  auto fail = [] { throw std::runtime_error("x"); };
  EXPECT_NO_THROW(Pervasiveext::ignore_exn(fail));
  // reraise_if swallows the failure when its flag is false and rethrows it when true.
  EXPECT_NO_THROW(Pervasiveext::reraise_if(false, fail));
  EXPECT_THROW(Pervasiveext::reraise_if(true, fail), std::runtime_error);
}

}  // namespace
