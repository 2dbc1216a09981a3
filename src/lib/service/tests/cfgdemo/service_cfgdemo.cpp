// A small service that configures itself through Qelp_service::configure2 with options of
// every kind, then prints what it ended with. The service tests run it as a process.
//
// With --report=<path> it writes, after maybe_daemonize, a report of the process it ended in
// (pids, working directory, where descriptors 0-2 point) to <path> (created whole by rename).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "service/debug.hpp"
#include "service/qelp_service.hpp"

namespace {

// Reads the link /proc/self/fd/<fd>, which names the file, pipe or socket the descriptor points
// at. readlink adds no terminating NUL, so the string is built from the n bytes it returns, and
// one byte of buf is kept spare. Any failure of readlink, such as a closed descriptor, gives "?".
std::string fd_target(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

void write_report(const std::string& path, pid_t started) {
  char cwd[4096];
  const std::string dir = ::getcwd(cwd, sizeof cwd) ? cwd : "?";
  char c;
  // A return of 0 means stdin is at end of input, so stdin_eof is true. A read error (-1) or a
  // byte read (1) both give false.
  const ssize_t in = ::read(0, &c, 1);
  // Writes one "x" to each of descriptors 1 and 2 as a live check. Because && short-circuits,
  // descriptor 2 is not tried when the write to descriptor 1 fails.
  const bool out_ok = ::write(1, "x", 1) == 1 && ::write(2, "x", 1) == 1;
  const std::string tmp = path + ".part";
  {
    // The stream sits in its own block so it is closed and flushed at the closing brace. Only then
    // does the rename below run, so the whole file is in place first.
    std::ofstream f(tmp);
    f << "started=" << started << "\n"
      << "final=" << ::getpid() << "\n"
      << "cwd=" << dir << "\n"
      << "fd0=" << fd_target(0) << "\n"
      << "fd1=" << fd_target(1) << "\n"
      << "fd2=" << fd_target(2) << "\n"
      << "stdin_eof=" << (in == 0 ? "true" : "false") << "\n"
      << "stdout_ok=" << (out_ok ? "true" : "false") << "\n";
  }
  // Renaming the finished .part file means a test waiting for <path> finds either no file or a
  // complete one. The result of the rename is not checked.
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before configure2 and maybe_daemonize, so the report can compare it with the pid the
  // process ends with.
  const pid_t started = ::getpid();
  // Test runs keep their log lines out of the host's system log.
  Syslog::set_sink([](int, const std::string&) { return true; });
  bool flag = false;
  bool enabled = true;
  bool quiet = false;
  std::string name = "demo";
  std::int64_t count = 7;
  double ratio = 0.5;
  std::string report;
  std::string lines;

  // Each entry gives a name, a setter, a getter that returns the current value as a string, and
  // help text. "verbose" clears quiet and reports its negation. "line" appends every value it gets
  // in brackets, so giving it twice with a and b yields "[a][b]"; its getter always returns "".
  std::vector<Qelp_service::Option> options{
      Qelp_service::flag_option("flag", flag, "A flag set when given"),
      Qelp_service::bool_option("enabled", enabled, "A boolean"),
      {"verbose", Qelp_service::Clear{&quiet}, [&] { return Qelp_service::string_of_bool(!quiet); },
       "Cleared quiet"},
      Qelp_service::string_option("name", name, "A name"),
      Qelp_service::int_option("count", count, "A count"),
      Qelp_service::float_option("ratio", ratio, "A ratio"),
      {"line", Qelp_service::String{[&](const std::string& s) { lines += "[" + s + "]"; }},
       [] { return std::string(); }, "Collects every value it is given"},
      Qelp_service::string_option("report", report, "Where to write the process report"),
  };
  // Adds a second option named "daemon", so tests can see how configure2 treats that name.
  if (std::getenv("CFGDEMO_DUPLICATE"))
    options.push_back({"daemon", Qelp_service::Set{&flag}, [&] { return Qelp_service::string_of_bool(flag); },
                       "A second daemon option"});
  if (std::getenv("CFGDEMO_LOG_STDOUT")) Debug::log_to_stdout();
  std::string tool = "tool";
  std::vector<Qelp_service::Resource> resources;
  if (const char* r = std::getenv("CFGDEMO_RESOURCE")) {
    tool = r;
    resources.push_back({"tool", "the tool", true, &tool, {Qelp_service::Perm::read}});
  }

  const auto result = Qelp_service::configure2(argc, argv, "service_cfgdemo", "2.3.4", "A demonstration service.",
                                               options, resources);
  // On failure the error goes to stderr with exit code 1, before anything is printed to stdout.
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error->c_str());
    return 1;
  }
  const auto& s = Qelp_service::settings();
  std::string sp;
  // Brackets make empty entries and entry boundaries visible: entries "/a" and "" print as
  // "[/a][]".
  for (const auto& p : s.search_path) sp += "[" + p + "]";
  std::cout << "flag=" << Qelp_service::string_of_bool(flag) << "\n"
            << "enabled=" << Qelp_service::string_of_bool(enabled) << "\n"
            << "quiet=" << Qelp_service::string_of_bool(quiet) << "\n"
            << "name=" << name << "\n"
            << "count=" << count << "\n"
            << "ratio=" << Qelp_service::string_of_float(ratio) << "\n"
            << "lines=" << lines << "\n"
            << "daemon=" << Qelp_service::string_of_bool(s.daemon) << "\n"
            << "loglevel=" << Syslog::string_of_level(s.loglevel) << "\n"
            << "search_path=" << sp << "\n"
            << "switch_path=" << Settings::switch_path() << "\n"
            << "tool=" << tool << "\n";
  // Flushed so the printed values leave this process before maybe_daemonize runs.
  std::cout.flush();

  try {
    Qelp_service::maybe_daemonize();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  // Written after maybe_daemonize so the pids, working directory and descriptors describe the
  // process that carries on.
  if (!report.empty()) write_report(report, started);
  return 0;
}
