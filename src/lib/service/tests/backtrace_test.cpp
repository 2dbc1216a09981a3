/*
 * Tests the Backtrace helpers: parsing trace text into frames, the human form, the per-exception
 * record table, and the rpc, JSON and sexp forms. Records are kept per exception object, in a
 * table that exists only while a with_backtraces call runs. Nested calls share that table, and it
 * ends with the outermost call. with_backtraces returns either the value or the failure together
 * with its trace. reraise moves one exception's records onto the exception it throws.
 */
#include "service/backtrace.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "rpc/jsonrpc.hpp"
#include "stdext/pervasiveext.hpp"

namespace {

using Backtrace::frame;

// The process name is read when fr is called, so frames built after set_my_name carry the new
// name.
frame fr(const std::string& file, int line) { return frame{Backtrace::my_name(), file, line}; }

// Each call makes a distinct exception object; records follow the object, not its message, as the
// "twin" check shows.
std::exception_ptr failure(const char* what) { return std::make_exception_ptr(std::runtime_error(what)); }

TEST(Backtrace, ReadingTraceLines) {
  const std::pair<const char*, frame> cases[] = {
      {R"(Raised at Foo.bar in file "lib/x", line 12, characters 4-10)", fr("lib/x", 12)},
      {R"(Called from f in file "a b.cpp", line 0, pc 0x1)", fr("a b.cpp", 0)},
      {"Called from an unknown location", fr("(Failed to parse fragment: [Called from an unknown location])", 0)},
      {R"(at "lib/y" somewhere)", fr("(Failed to parse fragment: [lib/y])", 0)},
      {R"(at "lib/y", l, z)", fr("(Failed to parse line: [ l])", 0)},
      {R"(at "lib/y", line 1x, z)", fr("(int_of_string)", 0)},
      {R"(at "a"b"c", line 1, z)", fr(R"((Failed to parse fragment: [at "a"b"c", line 1, z]))", 0)},
  };
  for (const auto& [line, expected] : cases) {
    auto frames = Backtrace::frames_of_text(line);
    ASSERT_EQ(frames.size(), 1u) << line;
    EXPECT_EQ(frames[0], expected) << line;
  }
  // Blank lines yield no frames, so only the single trace line remains.
  EXPECT_EQ(Backtrace::frames_of_text("\n\n" R"(x "f", line 3, y)" "\n\n").size(), 1u) << "empty lines dropped";
}

TEST(Backtrace, ToStringHum) {
  // Each frame is numbered "i/n". The first frame reads "Raised at" and every later one "Called
  // from".
  Backtrace::t bt{{"velkard", "lib/x", 12}, {"velkard", "lib/y", 40}, {"brask", "z", 1}};
  EXPECT_EQ(Backtrace::to_string_hum(bt),
            "1/3 velkard Raised at file lib/x, line 12\n"
            "2/3 velkard Called from file lib/y, line 40\n"
            "3/3 brask Called from file z, line 1\n");
  EXPECT_EQ(Backtrace::to_string_hum({}), "");
}

TEST(Backtrace, WithoutTableNothingIsRecorded) {
  auto e = failure("x");
  Backtrace::is_important(e);
  Backtrace::add(e, {fr("f", 1)});
  const Backtrace::t warning{fr("(Thread 0 has no backtrace table. Was with_backtraces called?", 0)};
  EXPECT_EQ(Backtrace::get(e), warning);
  EXPECT_EQ(Backtrace::remove(e), warning);
  Backtrace::t in_thread;
  // The join comes before in_thread is read, since the lambda writes it on the other thread.
  std::thread([&] { in_thread = Backtrace::remove(e); }).join();
  ASSERT_EQ(in_thread.size(), 1u);
  EXPECT_NE(in_thread[0].filename, warning[0].filename) << "names the calling thread's own id";
}

// Adding an equal trace again is ignored, and so is an empty trace. Otherwise traces are appended
// oldest first.
TEST(Backtrace, RecordsCollectOldestFirstDropRepeatsAndForgetOnRemove) {
  const Backtrace::t a{fr("a", 1), fr("a2", 2)}, b{fr("b", 3)};
  auto e = failure("x");
  auto twin = failure("x");  // equal contents, another object
  Backtrace::with_backtraces([&] {
    Backtrace::add(e, a);
    Backtrace::add(e, a);
    EXPECT_EQ(Backtrace::get(e), a) << "a repeated trace counts once";
    Backtrace::add(e, b);
    Backtrace::add(e, {});
    EXPECT_EQ(Backtrace::get(e), (Backtrace::t{fr("a", 1), fr("a2", 2), fr("b", 3)}))
        << "older first; the newest empty one dropped";
    EXPECT_TRUE(Backtrace::get(twin).empty()) << "identity, not equality";
    EXPECT_EQ(Backtrace::remove(e).size(), 3u);
    EXPECT_TRUE(Backtrace::get(e).empty()) << "remove forgets the records";
  });
}

// One recording for first, one for kept and 99 for other make 101. The 101st overwrites the oldest
// recording, which is first's, while kept's second-oldest recording survives.
TEST(Backtrace, TheHundredAndFirstRecordingOverwritesTheFirst) {
  auto first = failure("first"), other = failure("other"), kept = failure("kept");
  Backtrace::with_backtraces([&] {
    Backtrace::add(first, {fr("one", 1)});
    Backtrace::add(kept, {fr("k", 1)});
    for (int i = 0; i < 99; ++i) Backtrace::add(other, {fr("o", i)});
    EXPECT_TRUE(Backtrace::get(first).empty());
    EXPECT_EQ(Backtrace::get(kept), (Backtrace::t{fr("k", 1)}));
    EXPECT_EQ(Backtrace::get(other).size(), 99u);
  });
}

// The variant's index 0 holds the value and index 1 the failure. Marking the exception important
// inside the handler makes the trace leave with it, its first frame in this file with a positive
// line.
TEST(Backtrace, ImportantFailureCarriesTheHandlersTraceOutOfWithBacktraces) {
  std::exception_ptr thrown;
  auto outcome = Backtrace::with_backtraces([&]() -> int {
    try {
      throw std::runtime_error("boom");
    } catch (...) {
      thrown = std::current_exception();
      Backtrace::is_important(thrown);
      throw;
    }
  });
  ASSERT_EQ(outcome.index(), 1u);
  const auto& failed = std::get<1>(outcome);
  EXPECT_EQ(failed.exn, thrown);
  ASSERT_FALSE(failed.backtrace.empty());
  EXPECT_EQ(failed.backtrace[0].process, Backtrace::my_name());
  EXPECT_NE(failed.backtrace[0].filename.find("backtrace_test.cpp"), std::string::npos) << failed.backtrace[0].filename;
  EXPECT_GT(failed.backtrace[0].line, 0);

  auto ok = Backtrace::with_backtraces([] { return 7; });
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<0>(ok), 7);
}

// finally rethrows the body's failure, and the test expects it to arrive with a non-empty trace.
TEST(Backtrace, FinallyMarksItsFailureImportant) {
  auto outcome = Backtrace::with_backtraces([] {
    Pervasiveext::finally([] { throw std::runtime_error("main"); }, [] {});
  });
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_FALSE(std::get<1>(outcome).backtrace.empty());
}

TEST(Backtrace, NestedBindingsShareOneTable) {
  auto e = failure("x");
  Backtrace::with_backtraces([&] {
    Backtrace::add(e, {fr("outer", 1)});
    Backtrace::with_backtraces([&] { EXPECT_EQ(Backtrace::get(e), (Backtrace::t{fr("outer", 1)})); });
    EXPECT_EQ(Backtrace::get(e), (Backtrace::t{fr("outer", 1)})) << "the table outlives the inner binding";
  });
  EXPECT_EQ(Backtrace::get(e).at(0).line, 0) << "no table once the last binding ends";
}

// The thrown logic_error carries old_exn's records, and old_exn has none left.
TEST(Backtrace, ReraiseMovesTheRecords) {
  auto old_exn = failure("old");
  Backtrace::with_backtraces([&] {
    Backtrace::add(old_exn, {fr("o", 5)});
    try {
      Backtrace::reraise(old_exn, std::logic_error("new"));
    } catch (const std::logic_error&) {
      EXPECT_EQ(Backtrace::get(std::current_exception()), (Backtrace::t{fr("o", 5)}));
    }
    EXPECT_TRUE(Backtrace::get(old_exn).empty());
  });
}

// The saved name is restored so that later tests see the default name again.
TEST(Backtrace, ProcessName) {
  const std::string saved = Backtrace::my_name();
  EXPECT_EQ(saved, program_invocation_short_name);
  Backtrace::set_my_name("velkard");
  EXPECT_EQ(Backtrace::frames_of_text(R"(x "f", line 3, y)").at(0).process, "velkard");
  Backtrace::set_my_name(saved);
}

// Field names match regardless of case. Missing fields are reported in the order lines, files,
// error, and a non-list lines is reported before anything else.
TEST(Backtrace, RpcForm) {
  Backtrace::Error e{"boom", {"a", "b"}, {1, 2}};
  auto v = Backtrace::rpc_of_error(e);
  EXPECT_EQ(Rpc::to_string(v), "{error:S(boom);files:[S(a);S(b)];lines:[I(1);I(2)]}");
  EXPECT_EQ(Backtrace::error_of_rpc(v), e);
  auto upper = Rpc::Value::Dict({{"LINES", Rpc::Value::Enum({})}, {"Files", Rpc::Value::Enum({})},
                                 {"ERROR", Rpc::Value::String("x")}});
  EXPECT_EQ(Backtrace::error_of_rpc(upper), (Backtrace::Error{"x", {}, {}}));

  const std::pair<Rpc::Value, const char*> bad[] = {
      {Rpc::Value::Int(1), "Expecting Rpc.Dict, but found 'I(1)'"},
      {Rpc::Value::Dict({}), "Undefined field: Expecting 'lines'"},
      {Rpc::Value::Dict({{"lines", Rpc::Value::Enum({})}, {"error", Rpc::Value::String("x")}}),
       "Undefined field: Expecting 'files'"},
      {Rpc::Value::Dict({{"lines", Rpc::Value::Enum({})}, {"files", Rpc::Value::Enum({})}}),
       "Undefined field: Expecting 'error'"},
      {Rpc::Value::Dict({{"lines", Rpc::Value::String("x")}}), "Expecting Rpc.Enum, but found 'S(x)'"},
  };
  // ADD_FAILURE runs only when error_of_rpc returns without throwing Rpc::Failure.
  for (const auto& [value, message] : bad) {
    try {
      Backtrace::error_of_rpc(value);
      ADD_FAILURE() << message;
    } catch (const Rpc::Failure& f) {
      EXPECT_STREQ(f.what(), message);
    }
  }
}

TEST(Backtrace, JsonForm) {
  EXPECT_EQ(Backtrace::of_json("velkard", R"({"error":"e","files":["a","b"],"lines":[1,2]})"),
            (Backtrace::t{{"velkard", "a", 1}, {"velkard", "b", 2}}));
  // Files and lines of different lengths cannot pair up, so the call throws.
  EXPECT_THROW(Backtrace::of_json("velkard", R"({"error":"e","files":["a"],"lines":[1,2]})"), std::exception);
}

TEST(Backtrace, SexpForm) {
  Backtrace::t bt{{"velkard", "lib/x", 12}, {"my prog", "a\"b", -1}};
  auto text = Backtrace::sexp_of_t(bt);
  // Atoms holding a space or a quote are written quoted and escaped, and the text parses back to
  // the same frames.
  EXPECT_EQ(text, R"((((process velkard) (filename lib/x) (line 12)) ((process "my prog") (filename "a\"b") (line -1))))");
  EXPECT_EQ(Backtrace::t_of_sexp(text), bt);
  // Fields may come in any order, and surrounding spaces are ignored.
  EXPECT_EQ(Backtrace::frame_of_sexp(" ((line 3) (filename f) (process p)) "), (frame{"p", "f", 3}));
  // Rejected: an atom, a missing, repeated or extra field, a list where an atom belongs, a
  // non-integer line, and an unclosed list.
  for (const char* bad : {"atom", "((process p) (filename f))", "((process p) (process q) (filename f) (line 1))",
                          "((process p) (filename f) (line 1) (extra 2))", "((process (p)) (filename f) (line 1))",
                          "((process p) (filename f) (line x))", "((process p)"}) {
    EXPECT_THROW(Backtrace::frame_of_sexp(bad), Backtrace::Of_sexp_error) << bad;
  }
  EXPECT_THROW(Backtrace::t_of_sexp("x"), Backtrace::Of_sexp_error);
}

}  // namespace
