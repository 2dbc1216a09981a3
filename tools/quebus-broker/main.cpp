// quebus-broker: the stand-in quebus broker, for tests and demos.
//
//   quebus-broker --socket PATH
//
// Serves until SIGINT, SIGTERM or a Shutdown request; logs each request to standard error.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "broker.hpp"
#include "log_buffer.hpp"

int main(int argc, char** argv) {
    CLI::App app{
        "Stand-in quebus broker for tests and demos (state in memory, not a product broker)"};
    std::string socket_path = "/var/run/quebus/sock";
    app.add_option("--socket", socket_path, "Unix-domain socket to listen on")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    boost::asio::io_context io;
    Quebus_broker::Log_buffer log(io.get_executor(), stderr);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    Quebus_broker::Options options;
    options.socket_path = socket_path;
    options.log = [&log](const std::string& line) { log.line(line); };
    options.on_shutdown = [&] { signals.cancel(); };
    // Nothing in this program reads the request history.
    options.history_requests = 0;
    Quebus_broker::Broker broker(io.get_executor(), options);
    try {
        broker.start();
    } catch (const boost::system::system_error& e) {
        log.line(std::string("cannot listen on ") + socket_path + ": " + e.what());
        return 1;
    }
    signals.async_wait([&](const boost::system::error_code& ec, int signo) {
        if (ec)
            return;
        log.line("signal " + std::to_string(signo) + ", stopping");
        broker.stop();
    });
    io.run();
    return 0;
}
