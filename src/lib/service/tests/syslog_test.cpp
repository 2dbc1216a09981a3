/*
 * Tests Syslog's parsing and printing of level and facility names, its masking rule, and what log
 * hands to the system logger. Unknown names raise an exception that carries the input text
 * unchanged.
 */
#include "service/syslog.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include "sink_capture.hpp"

namespace {

using Syslog::facility;
using Syslog::level;

TEST(Syslog, LevelOfString) {
  const std::pair<const char*, level> cases[] = {
      {"emergency", level::emergency}, {"alert", level::alert},     {"critical", level::critical},
      {"error", level::error},         {"ERR", level::error},       {"err", level::error},
      {"warning", level::warning},     {"WARN", level::warning},    {"Warn", level::warning},
      {"warn", level::warning},        {"notice", level::notice},   {"Info", level::info},
      {"debug", level::debug},
  };
  // "ERR", "Warn" and "Info" all parse, so level names are not only accepted in lowercase.
  for (const auto& [text, l] : cases) EXPECT_EQ(Syslog::level_of_string(text), l) << text;
  // "warnings" is rejected, so a known name followed by extra letters does not match.
  for (const char* bad : {"panic", "PANIC", "", "warnings"}) {
    try {
      Syslog::level_of_string(bad);
      ADD_FAILURE() << bad;
    } catch (const Syslog::Unknown_level& e) {
      EXPECT_EQ(e.text, bad) << "the input is carried unchanged";
    }
  }
  // Aliases print as the one canonical name, never as "warn" or "err".
  EXPECT_EQ(Syslog::string_of_level(Syslog::level_of_string("warn")), "warning");
  EXPECT_EQ(Syslog::string_of_level(Syslog::level_of_string("err")), "error");
}

TEST(Syslog, FacilityOfStringIsExactAndMatchesTheSystemConstants) {
  const std::pair<const char*, int> cases[] = {
      {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
      {"ftp", LOG_FTP},       {"kern", LOG_KERN},         {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
      {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
      {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},     {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
      {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG},     {"user", LOG_USER},     {"uucp", LOG_UUCP},
  };
  for (const auto& [text, constant] : cases) {
    auto f = Syslog::facility_of_string(text);
    EXPECT_EQ(static_cast<int>(f), constant) << text;
    // Each facility's printed name is exactly the text it was parsed from.
    EXPECT_EQ(Syslog::string_of_facility(f), text);
  }
  try {
    // Unlike level names, facility names are case-sensitive: "Daemon" fails.
    Syslog::facility_of_string("Daemon");
    ADD_FAILURE();
  } catch (const Syslog::Unknown_facility& e) {
    EXPECT_EQ(e.text, "Daemon");
  }
}

TEST(Syslog, IsMasked) {
  // The first argument is the threshold: a less severe message (debug under info) is masked, while
  // an equal or more severe one is not.
  EXPECT_TRUE(Syslog::is_masked(level::info, level::debug));
  EXPECT_FALSE(Syslog::is_masked(level::info, level::info));
  EXPECT_FALSE(Syslog::is_masked(level::info, level::error));
  EXPECT_FALSE(Syslog::is_masked(level::debug, level::debug));
}

TEST(Syslog, LogSendsFacilityOrLevelAndTheTextAsIs) {
  Sink_capture sink;
  Syslog::log(facility::local6, level::info, "a %s %n b");
  Syslog::log(facility::daemon, level::debug, "x");
  // Each priority is the facility constant ORed with the level's number, 6 for info and 7 for
  // debug, and the %-sequences arrive unchanged.
  EXPECT_EQ(sink.sent(), (std::vector<Sent>{{LOG_LOCAL6 | 6, "a %s %n b"}, {LOG_DAEMON | 7, "x"}}));
}

TEST(Syslog, RealSystemLoggerTakesFormatCharactersLiterally) {
  // With the message used as a format, %n would write through a garbage pointer.
  Syslog::log(facility::user, level::debug, "velkard syslog test %s%n%s%n");
  // There is no assertion: the test passes if the process survives the call.
  Syslog::close();
}

}  // namespace
