#include "entry.hpp"

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cluster/impl_corosync_errors.hpp"
#include "command_line.hpp"
#include "digest.hpp"
#include "lab/backend.hpp"
#include "service/debug.hpp"
#include "test_server.hpp"

namespace Faketest {

namespace asio = boost::asio;

namespace {

const Debug::Logger& log() {
    static const Debug::Logger logger("test");
    return logger;
}

std::string text_of(const std::exception_ptr& e) { return Impl_corosync::string_of_exn(e); }

// The handler of failures that nobody waits for: reported, and the program goes on serving.
void asynchronous_exception(std::exception_ptr e) {
    std::fprintf(stderr, "Asynchronous exception: %s", text_of(e).c_str());
    std::fflush(stderr);
}

// "cluster1" to "clusterN"; none when N is below 1.
std::vector<std::string> gen_hosts(long n) {
    std::vector<std::string> names;
    for (long i = 1; i <= n; ++i)
        names.push_back(fmt::format("cluster{}", i));
    return names;
}

// What ends the program, and how.
struct Outcome {
    bool ended = false;
    int status = 0;
};

// Builds the lab over the back end; then serves. Each stage's failure ends the program as the
// entry's contract says.
asio::awaitable<void> main_task(Lab::Backend& backend, long nodes, Outcome& outcome,
                                std::unique_ptr<Test::Lab_setup>& setup) {
    auto ex = co_await asio::this_coro::executor;
    try {
        auto names = gen_hosts(nodes);
        auto set_up = backend.setup();
        co_await std::move(set_up);
        auto pending = backend.start(names);
        std::vector<Lab::local_rpc> rpcs = co_await std::move(pending);
        if (rpcs.size() != names.size())
            throw std::runtime_error(fmt::format("The back end started {} hosts for {} names",
                                                 rpcs.size(), names.size()));
        std::vector<std::pair<std::string, Lab::local_rpc>> hosts;
        for (std::size_t i = 0; i < names.size(); ++i)
            hosts.emplace_back(names[i], std::move(rpcs[i]));
        setup = std::make_unique<Test::Lab_setup>(
            Test::setup_state(ex, backend, std::move(hosts), asynchronous_exception));
        backend.configure(setup->lab->nodes);
    } catch (...) {
        const auto e = std::current_exception();
        std::fprintf(stderr, "%s\n", text_of(e).c_str());
        std::fflush(stderr);
        outcome = {true, 2};
        co_return;
    }
    try {
        auto serving = Test::do_simulate(setup->api);
        co_await std::move(serving);
    } catch (...) {
        const auto e = std::current_exception();
        Debug::log_backtrace_exn(e, Syslog::level::debug);
        log().warn("Caught: %s", text_of(e));
        outcome = {true, 2};
    }
}

} // namespace

int main(int argc, char** argv) {
    Parsed parsed = parse(argc, argv, std::cout, std::cerr);
    if (!parsed.options)
        return parsed.status;
    const Options& options = *parsed.options;

    // Every call builds its answer and its log copy anew, tens of MB at the lab's largest: keep
    // such blocks in the heap and the freed heap in the process, so that the next call reuses
    // the pages instead of faulting fresh ones in.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);

    // A vanished reader fails writes with EPIPE: the log copy switches itself off and the test
    // API drops that one connection.
    ::signal(SIGPIPE, SIG_IGN);
    Debug::set_stdout(true);
    std::optional<std::string> digest;
    try {
        digest = daemon_digest(options.vagrant);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }

    asio::io_context io;
    // The virtual-machine options reach only the back end's creation; the in-process back end
    // does not use them.
    Lab::Create_options create{options.vagrant, options.host,
                               options.user,    options.password.value_or(""),
                               options.bridge,  digest};
    Fake::Backend backend(io.get_executor(), create);

    Outcome outcome;
    asio::signal_set signals(io, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (ec)
            return;
        log().debug("caught signal %d; exiting...", sig);
        outcome = {true, 0};
        io.stop();
    });

    std::unique_ptr<Test::Lab_setup> setup;
    asio::co_spawn(io, main_task(backend, options.nodes, outcome, setup),
                   [&](std::exception_ptr e) {
                       if (e) {
                           std::fprintf(stderr, "%s\n", text_of(e).c_str());
                           outcome = {true, 2};
                       }
                       if (outcome.ended)
                           io.stop();
                   });
    // One turn of the loop runs every handler that is ready; the log lines of the turn then go
    // to standard output in one write.
    Debug::batch_stdout_on_this_thread(true);
    while (io.run_one() > 0) {
        io.poll();
        Debug::flush_stdout();
    }
    Debug::batch_stdout_on_this_thread(false);
    std::fflush(stdout);
    std::fflush(stderr);
    // The lab's hosts and tasks are not unwound: the process ends here.
    std::exit(outcome.ended ? outcome.status : 2);
}

} // namespace Faketest
