/*
 * Tests the Debug logger. They cover the line layout and timestamps, escaping for the system log,
 * cutting long outside text, printf-style formatting, thresholds and disabled components, audit
 * lines, backtrace logging, thread and task names, and the bridge from library logs. Each test
 * reads what the logger sends to the system log through the fixture's Sink_capture. A test that
 * switches on the stdout copy redirects descriptor 1 into an unlinked temporary file with
 * Stdout_capture and reads it back. Level, stdout copy and facility are process-wide, so TearDown
 * puts them back after each fixture test.
 */
#include "service/debug.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "sink_capture.hpp"
#include "stdext/logs.hpp"
#include "stdext/pervasiveext.hpp"

namespace {

using Syslog::level;

// Glob match: '#' is one digit, '*' any run of bytes, anything else itself.
bool matches(std::string_view s, std::string_view p) {
  // An empty pattern matches only an empty string.
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    // The loop runs to i == s.size(), so '*' can match an empty run. For example, matches("ab",
    // "*b") fails on "ab" vs "b", then succeeds on "b" vs "b".
    for (std::size_t i = 0; i <= s.size(); ++i)
      if (matches(s.substr(i), p.substr(1))) return true;
    return false;
  }
  if (s.empty()) return false;
  // '#' accepts a single ASCII digit. Any other pattern byte must equal the text byte.
  if (p[0] == '#' ? (s[0] < '0' || s[0] > '9') : s[0] != p[0]) return false;
  return matches(s.substr(1), p.substr(1));
}

// Redirects descriptor 1 into a temporary file while alive.
class Stdout_capture {
 public:
  Stdout_capture() {
    // Flushes stdio first so text buffered before the capture goes to the real stdout and not into
    // the file.
    std::fflush(stdout);
    saved_ = dup(1);
    char path[] = "/tmp/debug_test_stdoutXXXXXX";
    // mkstemp fills in the XXXXXX and opens the file. The unlink right after leaves it reachable
    // only through fd_.
    fd_ = mkstemp(path);
    unlink(path);
    dup2(fd_, 1);
  }
  ~Stdout_capture() { restore(); }
  // Restores descriptor 1 before reading, so the flush inside restore puts the last buffered
  // output into the file. The lseek is needed because the duplicated descriptor shares fd_'s file
  // offset, which the writes left at the end.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // Can be called again safely: once saved_ is -1, later calls return at once. This lets both
  // text() and the destructor call it.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int fd_ = -1;
};

class DebugTest : public ::testing::Test {
 protected:
  // These settings are process-wide, so a test that changes them would otherwise affect every test
  // after it.
  void TearDown() override {
    Debug::set_level(level::debug);
    Debug::set_stdout(false);
    Debug::set_facility(Syslog::facility::daemon);
  }
  Sink_capture sink;
};

// The level word is right-aligned in five characters: "info" becomes " info" and "app" becomes "
// app". "critical" is longer and is left as is. With false as the first argument no timestamp
// comes first, which matches the system-log form.
TEST_F(DebugTest, LineLayout) {
  // The main thread is 0 and carries no thread or task name.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"db", "info", "opened store", "[ info||0 ||db] opened store"},
      {"db", "warn", "x", "[ warn||0 ||db] x"},
      {"ringd", "debug", "y", "[debug||0 ||ringd] y"},
      {"c", "critical", "z", "[critical||0 ||c] z"},
      {"c", "app", "", "[  app||0 ||c] "},
  };
  for (const auto& [component, word, message, line] : cases)
    EXPECT_EQ(Debug::format(false, component, word, message), line);
}

TEST_F(DebugTest, Timestamp) {
  using namespace std::chrono;
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
  };
  // Microseconds are cut to milliseconds, not rounded: 999999 µs shows as .999 and does not carry
  // into the next second. The trailing '|' leads into the level field.
  EXPECT_EQ(Debug::timestring_of(at(2026, 12, 12, 10, 57, 43, 123456)), "20261212T10:57:43.123Z|");
  EXPECT_EQ(Debug::timestring_of(at(2024, 1, 2, 3, 4, 5, 999999)), "20240102T03:04:05.999Z|");
  EXPECT_EQ(Debug::timestring_of(at(1999, 7, 9, 0, 0, 0, 0)), "19990709T00:00:00.000Z|");
}

TEST_F(DebugTest, SystemLogEscapeAndLevels) {
  Debug::Logger log("esc");
  // The 14-byte string keeps its embedded NUL. In the output, a backslash becomes two backslashes,
  // bytes below 0x20 or above 0x7E become \xHH with uppercase hex, and the quote, ~ and space pass
  // unchanged.
  log.debug("%s", std::string("a\nb\\c\x01\x7f\xff\"~ \t\0z", 14));
  log.warn("w");
  log.info("i");
  log.error("e");
  log.critical("c");
  // The priority is the facility ORed with the syslog level of the word: debug 7, warn 4, info 6,
  // error 3, critical 2.
  EXPECT_EQ(sink.sent(), (std::vector<Sent>{
                             {LOG_DAEMON | 7, R"([debug||0 ||esc] a\x0Ab\\c\x01\x7F\xFF"~ \x09\x00z)"},
                             {LOG_DAEMON | 4, "[ warn||0 ||esc] w"},
                             {LOG_DAEMON | 6, "[ info||0 ||esc] i"},
                             {LOG_DAEMON | 3, "[error||0 ||esc] e"},
                             {LOG_DAEMON | 2, "[critical||0 ||esc] c"},
                         }));
  Debug::set_facility(Syslog::facility::local0);
  sink.clear();
  log.info("i");
  EXPECT_EQ(sink.sent(), (std::vector<Sent>{{LOG_LOCAL0 | 6, "[ info||0 ||esc] i"}}));
}

TEST(EscapeForSyslog, EveryByteAtEveryPlaceOfALongLine) {
  // Lines are scanned eight bytes at a time: each byte value, alone among plain bytes, at each
  // place of a word and in the tail that follows the last whole word.
  for (int c = 0; c < 256; ++c) {
    // The rule under test: a backslash doubles, and bytes below 0x20 or above 0x7E become \xHH.
    const bool escaped = c == '\\' || c < 0x20 || c > 0x7E;
    std::string expected_byte(1, static_cast<char>(c));
    if (c == '\\')
      expected_byte = "\\\\";
    else if (escaped)
      expected_byte = fmt::format("\\x{:02X}", c);
    // A 21-byte line is two whole eight-byte words plus a five-byte tail, so the loop puts the
    // byte at every place inside a word and in the tail.
    for (std::size_t at = 0; at < 21; ++at) {
      std::string line(21, 'a');
      line[at] = static_cast<char>(c);
      const std::string expected = line.substr(0, at) + expected_byte + line.substr(at + 1);
      ASSERT_EQ(Debug::escape_for_syslog(line), expected) << "byte " << c << " at " << at;
    }
  }
}

TEST(Cut, ATextFromOutsideShowsAShortPrefixAndItsSize) {
  // The expected "(201 bytes)" for limit_a plus one byte shows that outside_limit is 200.
  const std::string limit_a(Debug::outside_limit, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // A byte counts by its escaped size, and the prefix grows only while the total stays within the
  // limit. For example, "\x01" costs 4, so with limit 8 two control bytes fit and a third would
  // reach 12. The size in parentheses is always the raw byte count. A multi-byte character is kept
  // whole or left out.
  const Case cases[] = {
      {"short", "abc", 5, "abc"},
      {"at the limit", "abcde", 5, "abcde"},
      {"over the limit", "abcdef", 5, "abcde... (6 bytes)"},
      {"a character across the cut stays out", "abcd\xC3\xA9", 5, "abcd... (6 bytes)"},
      {"the default limit", limit_a + "b", Debug::outside_limit, limit_a + "... (201 bytes)"},
      {"empty", "", 0, ""},
      // Bytes count as the system-log copy writes them: a peer's control bytes cost four each.
      {"control bytes that fit once written", "\x01\x01", 8, "\x01\x01"},
      {"control bytes past the limit once written", "\x01\x01\x01", 8, "\x01\x01... (3 bytes)"},
      {"a backslash costs two", "ab\\cd", 4, "ab\\... (5 bytes)"},
      {"two-byte characters cost eight", "\xC3\xA9\xC3\xA9", 12, "\xC3\xA9... (4 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Debug::cut(c.text, c.limit), c.expected) << c.name;
  // A text escaped otherwise counts its own way.
  auto three_each = [](unsigned char) -> std::size_t { return 3; };
  // Each byte costs 3, so a limit of 9 fits "abc", and the note reports all 6 raw bytes.
  EXPECT_EQ(Debug::cut("abcdef", 9, three_each), "abc... (6 bytes)");
  EXPECT_EQ(Debug::cut("abc", 9, three_each), "abc");
}

TEST_F(DebugTest, PrintfStyleFormatsAndBadFormatsNeverThrow) {
  Debug::Logger log("fmt");
  // %Ld takes the int64_t (2^40 = 1099511627776). The exact value 2.25 printed with %.1f gives
  // 2.2.
  log.info("%s=%d %Ld %.1f %%", std::string("k"), 7, int64_t{1} << 40, 2.25);
  // A string passed for %d does not throw. The line is logged with its raw format followed by a
  // "(bad log format: ..." note.
  log.info("%d", "not a number");
  auto m = sink.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "[ info||0 ||fmt] k=7 1099511627776 2.2 %");
  EXPECT_EQ(m[1].rfind("[ info||0 ||fmt] %d (bad log format: ", 0), 0u) << m[1];
}

TEST_F(DebugTest, StdoutCopyIsTimestampedAndUnescaped) {
  Debug::Logger log("out");
  Debug::log_to_stdout();
  Stdout_capture out;
  log.info("two\nlines");
  std::string text = out.text();
  // The stdout copy starts with a timestamp and keeps the real newline. The system-log copy gets
  // no timestamp, and its newline is escaped to \x0A.
  EXPECT_TRUE(matches(text, "[########T##:##:##.###Z| info||0 ||out] two\nlines\n")) << text;
  EXPECT_EQ(sink.messages(), std::vector<std::string>{"[ info||0 ||out] two\\x0Alines"});
}

// Batching holds only the stdout copy of this thread's lines; the system log gets each line at
// once. A line from another thread first writes out what is waiting, and switching batching off
// writes the rest, so the order stays first to sixth.
TEST_F(DebugTest, BatchedStdoutCopyWaitsForFlushAndKeepsOrder) {
  Debug::Logger log("batch");
  Debug::log_to_stdout();
  Stdout_capture out;
  Debug::batch_stdout_on_this_thread(true);
  log.info("first");
  log.info("second");
  // Nothing is written until the flush, yet the system log has every line at once.
  EXPECT_EQ(sink.messages().size(), 2u);
  Debug::flush_stdout();
  log.info("third");
  // Another thread's line writes what waits before itself.
  std::thread([&] { log.info("fourth"); }).join();
  log.info("fifth");
  Debug::batch_stdout_on_this_thread(false);  // writes out what waits
  log.info("sixth");
  const std::string text = out.text();
  EXPECT_TRUE(matches(text,
                      "[*|batch] first\n[*|batch] second\n[*|batch] third\n[*|batch] fourth\n"
                      "[*|batch] fifth\n[*|batch] sixth\n"))
      << text;
}

// After 100 lines of 1000 bytes, the file behind descriptor 1 is already non-empty before any
// flush. So the batch has a size threshold, though this test does not pin its exact value.
TEST_F(DebugTest, BatchedStdoutCopyIsWrittenBeforeFlushOnceLarge) {
  Debug::Logger log("big");
  Debug::log_to_stdout();
  Stdout_capture out;
  Debug::batch_stdout_on_this_thread(true);
  const std::string long_text(1000, 'x');
  for (int i = 0; i < 100; ++i) log.info("%s", long_text);
  struct stat st {};
  ASSERT_EQ(fstat(1, &st), 0);
  EXPECT_GT(st.st_size, 0) << "100 kB of lines do not wait for the flush";
  Debug::batch_stdout_on_this_thread(false);
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

// At level info the debug line reaches neither copy. The audit line passes the threshold anyway
// and goes to LOCAL6|INFO with its own timestamp inside the message. audit returns the exact text
// it sent.
TEST_F(DebugTest, ThresholdStopsBothCopiesButNotAudit) {
  Debug::Logger log("thr");
  Debug::set_level(level::info);
  Debug::log_to_stdout();
  Stdout_capture out;
  log.debug("hidden");
  log.info("shown");
  std::string sent = log.audit("who=%s", "me");
  auto text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("shown"), std::string::npos);
  auto s = sink.sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (Sent{LOG_DAEMON | 6, "[ info||0 ||thr] shown"}));
  EXPECT_EQ(s[1].priority, LOG_LOCAL6 | LOG_INFO);
  EXPECT_EQ(s[1].message, sent);
  EXPECT_TRUE(matches(sent, "[########T##:##:##.###Z|audit||0 ||thr] who=me")) << sent;
}

// audit_raw ignores the component switch-off, the facility and the stdout copy. It returns the
// unescaped text, while the system log gets the escaped form with no prefix.
TEST_F(DebugTest, AuditIgnoresSwitchOffFacilityAndStdout) {
  Debug::Logger log("aud");
  Debug::disable("aud");
  Debug::set_facility(Syslog::facility::local0);
  Debug::log_to_stdout();
  Stdout_capture out;
  EXPECT_EQ(log.audit_raw("raw\n%d", 5), "raw\n5");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(sink.sent(), (std::vector<Sent>{{LOG_LOCAL6 | LOG_INFO, "raw\\x0A5"}}));
}

// disable(name) switches off every level of a component; disable(name, level) switches off only
// that level. The other loggers show that neither call affects other components.
TEST_F(DebugTest, DisabledComponents) {
  Debug::Logger off("dis_all"), partly("dis_one"), other("dis_none");
  Debug::disable("dis_all");
  Debug::disable("dis_one", level::info);
  for (auto* l : {&off, &partly, &other}) {
    l->debug("d");
    l->info("i");
    l->warn("w");
    l->error("e");
    l->critical("c");
  }
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{
                                 "[debug||0 ||dis_one] d", "[ warn||0 ||dis_one] w", "[error||0 ||dis_one] e",
                                 "[critical||0 ||dis_one] c", "[debug||0 ||dis_none] d", "[ info||0 ||dis_none] i",
                                 "[ warn||0 ||dis_none] w", "[error||0 ||dis_none] e", "[critical||0 ||dis_none] c"}));
  std::vector<std::pair<std::string, level>> mine;
  // The disabled table is process-wide and other tests add entries to it, such as conc_gone_*, so
  // only names starting with "dis_" are compared.
  for (auto& p : Debug::disabled_modules())
    if (p.first.rfind("dis_", 0) == 0) mine.push_back(p);
  EXPECT_EQ(mine, (std::vector<std::pair<std::string, level>>{{"dis_all", level::critical},
                                                               {"dis_all", level::error},
                                                               {"dis_all", level::warning},
                                                               {"dis_all", level::info},
                                                               {"dis_all", level::debug},
                                                               {"dis_one", level::info}}));
  EXPECT_TRUE(Debug::is_disabled("dis_one", level::info));
  EXPECT_FALSE(Debug::is_disabled("dis_one", level::error));
}

// Lines sent for a failure: "Raised ..." then the rendered backtrace, then "".
void expect_backtrace_lines(const std::vector<Sent>& sent, int priority, const std::string& head,
                            const std::string& raised) {
  // At least three lines are needed: the head line, one frame and the closing empty line. n is the
  // number of frame lines, each numbered "i/n". The '#' at the end of the pattern requires a line
  // number with at least one digit.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front().message, head + "Raised " + raised);
  EXPECT_EQ(sent.back().message, head);
  const std::size_t n = sent.size() - 2;
  for (std::size_t i = 1; i <= n; ++i) {
    EXPECT_EQ(sent[i].priority, priority);
    const std::string pattern = head + std::to_string(i) + "/" + std::to_string(n) + " " + Backtrace::my_name() +
                                (i == 1 ? " Raised at" : " Called from") + " file *, line *#";
    EXPECT_TRUE(matches(sent[i].message, pattern)) << sent[i].message;
  }
}

TEST_F(DebugTest, LogAndIgnoreExnOutsideBacktraceTable) {
  Debug::Logger log("ign");
  log.log_and_ignore_exn([] { throw std::runtime_error("boom"); });
  auto s = sink.sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (Sent{LOG_DAEMON | 7, R"([debug||0 ||backtrace] Raised Failure("boom"))"}));
  EXPECT_EQ(s[1].message, "[debug||0 ||backtrace] 1/1 " + Backtrace::my_name() +
                              " Raised at file (Thread 0 has no backtrace table. Was with_backtraces called?, line 0");
  EXPECT_EQ(s[2], (Sent{LOG_DAEMON | 7, "[debug||0 ||backtrace] "}));
}

TEST_F(DebugTest, LogAndIgnoreExnWithRecordedTrace) {
  Debug::Logger log("ign");
  auto outcome = Backtrace::with_backtraces([&] { log.log_and_ignore_exn([] { throw std::runtime_error("boom"); }); });
  // Index 0 of the returned variant is the normal outcome, because log_and_ignore_exn swallowed
  // the failure.
  EXPECT_EQ(outcome.index(), 0u) << "the failure is dropped";
  auto s = sink.sent();
  expect_backtrace_lines(s, LOG_DAEMON | 7, "[debug||0 ||backtrace] ", R"(Failure("boom"))");
  bool names_this_file = false;
  for (auto& x : s) names_this_file |= x.message.find("debug_test.cpp, line ") != std::string::npos;
  EXPECT_TRUE(names_this_file);
  EXPECT_EQ(s[1].message.find("debug.cpp"), std::string::npos) << "the logger's own frames are left out";
}

TEST_F(DebugTest, LogBacktraceIsOneEscapedDebugLine) {
  Debug::Logger log("bt");
  log.log_backtrace();
  auto m = sink.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("[debug||0 ||bt] Raised at ", 0), 0u) << m[0];
  // The rendered trace quotes file names and writes its separators as a backslash followed by n.
  // Escaping for the system log then doubles each of those backslashes, which is why the literals
  // hold four.
  EXPECT_NE(m[0].find("debug_test.cpp\\\\\", line "), std::string::npos) << m[0];
  EXPECT_NE(m[0].find("\\\\nCalled from "), std::string::npos) << m[0];
}

TEST_F(DebugTest, ClosedStdoutPipeStillReachesSystemLog) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The read end is closed, so every write to descriptor 1 fails with EPIPE.
  close(p[0]);
  std::fflush(stdout);
  int saved = dup(1);
  dup2(p[1], 1);
  close(p[1]);

  Debug::Logger log("pipe");
  Debug::log_to_stdout();
  EXPECT_NO_THROW(log.info("still here"));
  EXPECT_NO_THROW(log.info("and here"));
  const bool copy_on = Debug::get_stdout();
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE left pending would show that the logger's failed write raised the signal rather than
  // only failing with EPIPE.
  const bool sigpipe_pending = sigismember(&pending, SIGPIPE) == 1;

  // clearerr resets the error flag that the failed writes set on stdout, so stdio output works
  // again after descriptor 1 is restored. The EXPECTs come after the restore so any failure
  // message reaches the real stdout.
  std::fflush(stdout);
  clearerr(stdout);
  dup2(saved, 1);
  close(saved);

  EXPECT_FALSE(copy_on) << "the copy switches itself off after EPIPE";
  EXPECT_FALSE(sigpipe_pending);
  auto m = sink.messages();
  ASSERT_EQ(m.size(), 3u);
  // The logger reports the closed output once, as a warning from the "debug" component, before the
  // line that hit it. Later lines go only to the system log.
  EXPECT_EQ(m[0], "[ warn||0 ||debug] Standard output is closed (Broken pipe): log lines go to the system logger only");
  EXPECT_EQ(m[1], "[ info||0 ||pipe] still here");
  EXPECT_EQ(m[2], "[ info||0 ||pipe] and here");
}

// A thread name follows the thread id, and a task name sits between the next two bars. Both last
// only while the call runs. Another thread gets a non-zero id, which the pattern checks with '#*'
// while ruling out 0.
TEST_F(DebugTest, ThreadAndTaskNames) {
  Debug::Logger log("names");
  EXPECT_EQ(Debug::with_thread_named("worker", [&] {
              log.info("a");
              return 5;
            }),
            5);
  Debug::with_thread_associated("task1", [&] { log.info("b"); });
  log.info("c");
  std::thread([&] { Debug::with_thread_named("other", [&] { log.info("d"); }); }).join();
  auto m = sink.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "[ info||0 worker||names] a");
  EXPECT_EQ(m[1], "[ info||0 |task1|names] b");
  EXPECT_EQ(m[2], "[ info||0 ||names] c");
  EXPECT_TRUE(matches(m[3], "[ info||#* other||names] d") && !matches(m[3], "[ info||0 *")) << m[3];
}

// with_thread_named passes the same exception object through and logs nothing.
// with_thread_associated first logs "<task> failed with exception" and the backtrace at error
// priority, then rethrows.
TEST_F(DebugTest, NamedThreadAndTaskPassFailuresOn) {
  auto failure = std::make_exception_ptr(std::runtime_error("bad"));
  try {
    Debug::with_thread_named("worker", [&] { std::rethrow_exception(failure); });
    ADD_FAILURE();
  } catch (...) {
    EXPECT_EQ(std::current_exception(), failure);
  }
  EXPECT_TRUE(sink.sent().empty());
  EXPECT_EQ(Debug::format(false, "x", "info", "m"), "[ info||0 ||x] m") << "name removed";

  try {
    Debug::with_thread_associated("task2", [&]() -> int { std::rethrow_exception(failure); });
    ADD_FAILURE();
  } catch (...) {
    EXPECT_EQ(std::current_exception(), failure);
  }
  auto s = sink.sent();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], (Sent{LOG_DAEMON | 3, R"([error||0 ||backtrace] task2 failed with exception Failure("bad"))"}));
  s.erase(s.begin());
  expect_backtrace_lines(s, LOG_DAEMON | 3, "[error||0 ||backtrace] ", R"(Failure("bad"))");
}

// Four threads each log 200 info lines while the main thread keeps changing the level, the
// disabled table and the facility. Both levels used (info and debug) let info through, so all 800
// lines must arrive. The go flag makes the loggers start together.
TEST_F(DebugTest, SettingsChangeWhileOtherThreadsLog) {
  Debug::Logger keep("conc_keep");
  constexpr int threads = 4, lines = 200;
  std::atomic<bool> go{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t)
    loggers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      Debug::with_thread_named("t" + std::to_string(t), [&] {
        for (int i = 0; i < lines; ++i) keep.info("line %d", i);
      });
    });
  go = true;
  for (int i = 0; i < 200; ++i) {
    Debug::set_level(i % 2 ? level::info : level::debug);
    Debug::disable("conc_gone_" + std::to_string(i));
    Debug::set_facility(Syslog::facility::daemon);
  }
  for (auto& t : loggers) t.join();
  EXPECT_EQ(sink.sent().size(), static_cast<std::size_t>(threads * lines));
}

// Once init_logs has run, a library source's warn, err and app lines reach the logger under the
// source's name, and its debug and info lines do not appear. A cleanup failure inside finally
// after the main function failed is logged as a warning by "pervasiveext". The reporter is set to
// nullptr at the end.
TEST_F(DebugTest, LibraryLoggingBridge) {
  Debug::init_logs();
  Logs::Src src("libfoo", "a library");
  src.debug("no");
  src.info("no");
  src.warn("w %d", 1);
  src.err("e");
  src.app("a");
  Pervasiveext::ignore_exn([] {
    Pervasiveext::finally([] { throw std::runtime_error("main"); }, [] { throw std::runtime_error("cleanup"); });
  });
  EXPECT_EQ(sink.sent(),
            (std::vector<Sent>{
                {LOG_DAEMON | 4, "[ warn||0 ||libfoo] w 1"},
                {LOG_DAEMON | 3, "[error||0 ||libfoo] e"},
                {LOG_DAEMON | 6, "[  app||0 ||libfoo] a"},
                {LOG_DAEMON | 4, R"([ warn||0 ||pervasiveext] finally: Error while running cleanup after failure of main function: Failure("cleanup"))"},
            }));
  Logs::set_reporter(nullptr);
}

}  // namespace
