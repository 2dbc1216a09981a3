// quebus-broker: the stand-in quebus broker, for tests and demos.
//
//   quebus-broker --socket PATH
//
// Serves until SIGINT, SIGTERM or a Shutdown request; logs each request to standard error.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "broker.hpp"

namespace {

void log_line(const std::string& line) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s.%03d quebus-broker: %s\n", stamp, static_cast<int>(ms), line.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stand-in quebus broker for tests and demos (state in memory, not a product broker)"};
  std::string socket_path = "/var/run/quebus/sock";
  app.add_option("--socket", socket_path, "Unix-domain socket to listen on")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  Quebus_broker::Options options;
  options.socket_path = socket_path;
  options.log = log_line;
  options.on_shutdown = [&] { signals.cancel(); };
  Quebus_broker::Broker broker(io.get_executor(), options);
  try {
    broker.start();
  } catch (const boost::system::system_error& e) {
    log_line(std::string("cannot listen on ") + socket_path + ": " + e.what());
    return 1;
  }
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    log_line("signal " + std::to_string(signo) + ", stopping");
    broker.stop();
  });
  io.run();
  return 0;
}
