#include "entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/loop_lag.hpp"
#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_errors.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "cluster/remote_screen.hpp"
#include "cluster/self_test.hpp"
#include "corosync/corosync_real.hpp"
#include "corosync/paths.hpp"
#include "host/db.hpp"
#include "host/utils.hpp"
#include "interfaces/cluster_interface.hpp"
#include "interfaces/local_api.hpp"
#include "interfaces/remote_api.hpp"
#include "listener/queue_listener.hpp"
#include "listener/rpc_processor.hpp"
#include "listener/stranger_log.hpp"
#include "listener/tls_contexts.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/rpc_async.hpp"
#include "service/debug.hpp"
#include "service/qelp_service.hpp"
#include "stdext/settings.hpp"

namespace Main {

namespace asio = boost::asio;
using Cluster_interface::address;

namespace {

const Debug::Logger& log() {
    static const Debug::Logger logger("ringd");
    return logger;
}

std::string text_of(const std::exception_ptr& e) { return Impl_corosync::string_of_exn(e); }

// The last-resort report of a failure nobody else handles; ends the process with status 2.
[[noreturn]] void fatal(const std::exception_ptr& e) {
    std::fprintf(stderr, "Fatal error: exception %s\n", text_of(e).c_str());
    std::fflush(stderr);
    std::exit(2);
}

// The asynchronous-exception hook: a background task (one nobody awaits) failed.
[[noreturn]] void background_failure(const std::string& task, const std::exception_ptr& e) {
    std::fprintf(stderr, "Background task %s failed: %s\n", task.c_str(), text_of(e).c_str());
    std::fprintf(stderr, "Backtrace of the background task: (not recorded)\n");
    fatal(e);
}

// Starts `task` as a background task of the program: its failure ends the process (status 2).
void background(asio::any_io_executor ex, std::string name, asio::awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e)
            background_failure(name, e);
    });
}

void at_exit() {
    log().info("at_exit");
    log().info("event loop: exit hooks run, process ending");
}

std::vector<Qelp_service::Option> option_list(Options& o) {
    using namespace Qelp_service;
    return {
        flag_option("self-test-only", o.self_test_only, "Do only a self-test and exit"),
        string_option("db_path", o.db_path, "Path for local database"),
        string_option("boot_path", o.boot_path, "Path to boot time record file"),
        int_option("local_port", o.local_port,
                   "TCP port to listen for unauthenticated local API (if unset, no "
                   "unauthenticated API used)"),
        int_option("remote_port", o.remote_port,
                   "TCP port to listen on for authenticated remote API calls"),
        string_option("pem-file", o.pem_file, "Path to keys file"),
        string_option("openssl-cipher", o.openssl_cipher, "OpenSSL cipher"),
    };
}

// A port option's value, or a configuration error.
std::optional<std::string> check_port(const char* key, std::int64_t v) {
    if (v < 0 || v > 65535)
        return fmt::format("{}: {} is not a TCP port (0 to 65535)", key, v);
    return std::nullopt;
}

// The entry's own signal handling, once the queue listener is connected.
struct Queue_state {
    std::optional<Queue_listener::handle> listener;
    async::OneShot<> done; // the queue promise
    bool handlers_installed = false;
};

// Starts listening on the local API queue; once connected the entry's signal handling is on.
// Every failure ends in the queue promise, which the main task awaits only once start-up
// recovery has finished: until then the HTTPS listeners go on serving.
asio::awaitable<void> connect_queue(std::shared_ptr<Queue_state> queue, Rpc_async::Dispatch local) {
    std::exception_ptr failure;
    try {
        auto pending =
            Queue_listener::listen(local, Settings::switch_path(), Cluster_interface::queue_name());
        auto r = co_await std::move(pending);
        if (!r) {
            auto text = Quebus_core::pp_error(r.err());
            failure = std::make_exception_ptr(std::runtime_error(text));
        } else {
            queue->listener = r.value();
            queue->handlers_installed = true;
            log().debug("Connected to the quebus; serving %s", Cluster_interface::queue_name());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().error("The quebus listener failed: %s", text_of(failure));
        queue->done.resolver().fail(failure);
    }
}

// The entry's signal handling: shuts the queue listener down, then ends the queue promise.
asio::awaitable<void> stop_queue(std::shared_ptr<Queue_state> queue) {
    if (queue->listener) {
        auto h = *queue->listener;
        queue->listener.reset();
        auto shutdown = Queue_listener::shutdown(h);
        co_await std::move(shutdown);
    }
    if (!queue->done.resolver().resolve())
        log().debug("The queue promise was already resolved; ignoring the signal");
}

// What one peer can take of a listener. Host-to-host: two connections for each other member
// of the largest cluster (255); one source address (a member needs a few at once, and a closed
// connection may linger a second) gets a share of 16, and the table's eviction takes from the
// address that holds the most; a body limit well above the largest real message. Bodies up to
// 64 KiB never wait for the shared budget: the largest call members send, a "config" of a
// 255-member cluster (the longest addresses and node ids, a 128-byte key all escaped, a 1 KiB
// debug tag), is 29 kB. Larger bodies share room for four 1 MiB bodies at once, a quarter of it
// for each address. Newcomers wait to be let in, members' first: 128 of them at once, and as many
// more for 0.2 s while a burst's first flights are on their way (a burst's newcomers wait here
// until their first bytes come, however many seats are free), so the firewall's burst the README
// gives fits. A connection gives way to a stranger's newcomer only once it has been at the table
// for a second (Limits::guard): that is what a connection let in is sure of, and 512 seats turn
// over at 512 a second at most; at the firewall's total rate (60 a second) a stranger's seat lives
// 8.5 s. Strangers' handshakes are bounded by the table and their reads' work by the read pace.
// New addresses' reads go first and wait for no other budget than their own: the handshake steps
// of an address whose steps have cost it less than 2 ms of the loop's CPU (a joining host's
// handshake, about 1 ms here) and the records of a connection whose records have cost it less than
// 0.1 ms (its one small call, whatever its address's other connections cost: a host behind an
// attacker's address); together they take 0.45 of the loop at most (a handshake from each of 400
// new addresses a second). All strangers' reads, theirs included, take half the loop at most, so
// the others' have a twentieth at least; of those, the records a fortieth (20 us a read counted
// for its wake-up and system calls, which are not measured: about 22 us a trickled record's here,
// against 12 us measured; beyond that, what trickled records cost the loop is the wake-ups of
// segments that come whether they are read or not, which no pace bounds). A queued read's turn is
// when it came, put back 50 ms for each millisecond its address has cost, a second at most: no
// read is passed by later ones for more than a second. An address's charges are kept for ten
// minutes after its last connection ends (8192 addresses at most), so that one that comes back is
// not new. Local
// (loopback only, so every peer has one address): a few tools at once. With both tables and rooms
// full the daemon still has about 290 descriptors for its commands and files under the default
// limit of 1024 (about 145 while a burst waits for its first flights).
const Https_server::Limits remote_limits{.connections = 512,
                                         .waiting = 128,
                                         .per_address = 16,
                                         .strangers_share = 0.5,
                                         .records_share = 0.025,
                                         .fresh_share = 0.45,
                                         .read_floor = std::chrono::microseconds(20),
                                         .read_allowance = std::chrono::milliseconds(2),
                                         .read_records_allowance = std::chrono::microseconds(100),
                                         .read_lag_per_charge = 50,
                                         .read_lag_limit = std::chrono::seconds(1),
                                         .read_memory = std::chrono::minutes(10),
                                         .read_remembered = 8192,
                                         .room_wait = std::chrono::seconds(1),
                                         .large_body_time = std::chrono::seconds(2),
                                         .after_end = std::chrono::seconds(2),
                                         .body = 1024 * 1024,
                                         .small_body = 64 * 1024,
                                         .body_budget = 4 * 1024 * 1024,
                                         .body_share = 1024 * 1024};
const Https_server::Limits local_limits{.connections = 64,
                                        .waiting = 16,
                                        .body = 1024 * 1024,
                                        .small_body = 64 * 1024,
                                        .body_budget = 4 * 1024 * 1024};

// Whether `a` is the address of a member the store holds (this host, the cluster's members, or
// the members before the last change): a few hundred comparisons at most, read afresh for each
// request so that a change of members shows at once.
bool stored_member(const Db::t& db, const std::string& a) {
    const auto& r = db.record;
    if (r.local_member && r.local_member->ipv4 == a)
        return true;
    for (const auto* members : {&r.all_members, &r.old_all_members})
        if (*members)
            for (const auto& n : **members)
                if (n.addr.ipv4 == a)
                    return true;
    return false;
}

// Whether `a` goes with the members at the host-to-host listener's queues: a member the store
// holds, or an address that lately showed the token (a host joining).
bool goes_first(const Db::t& db, const Token_holders::Holders& holders, const std::string& a) {
    return stored_member(db, a) || holders.holds(a);
}

// The line the HTTP callback writes for every request.
void in_here() { log().debug("In here...\n"); }

} // namespace

Https_server::Limits remote_limits_over(Db::handle db,
                                        std::shared_ptr<const Token_holders::Holders> holders,
                                        std::shared_ptr<Stranger_log::Log> strangers) {
    Https_server::Limits limits = remote_limits;
    limits.first = [db, holders](const asio::ip::address& a) {
        return goes_first(*db, *holders, a.to_string());
    };
    limits.strangers = std::move(strangers);
    return limits;
}

std::shared_ptr<Stranger_log::Log>
strangers_log(asio::any_io_executor ex, Db::handle db,
              std::shared_ptr<const Token_holders::Holders> holders, Stranger_log::Clock clock) {
    return std::make_shared<Stranger_log::Log>(
        std::move(ex),
        [db, holders](const std::string& a) { return !goes_first(*db, *holders, a); },
        Stranger_log::Policy{}, std::move(clock));
}

// The host-to-host request processor over a dispatcher: every failure answered as InternalError.
// The call is moved, never copied, on its way in: a peer's parameters may be large. Requests
// from the members `db` holds, and from `holders`, are read before those of other addresses; a
// call without the token `db` holds is refused on the worker that reads it (Remote_screen), and
// the address of one with it is noted in `holders`. The callback's "In here..." is written here,
// with the call's other lines (see remote_handler).
Https_server::Processor remote_processor(Rpc_async::Dispatch remote, Db::handle db,
                                         std::shared_ptr<Token_holders::Holders> holders,
                                         std::shared_ptr<Stranger_log::Log> strangers) {
    Rpc_async::Dispatch wrapped = [remote](Rpc::call c) {
        return Impl_corosync::wrap_rpc(
            [remote, c = std::move(c)]() mutable { return remote(std::move(c)); });
    };
    Fair_queue::First first = [db, holders](const std::string& a) {
        return goes_first(*db, *holders, a);
    };
    Rpc_processor::Vouch vouch = [holders](const std::string& from) {
        if (!from.empty())
            holders->note(from);
    };
    return Rpc_processor::json(wrapped, "remote", "ringd", std::move(first),
                               Remote_screen::over(db), std::move(vouch),
                               Rpc_processor::Strangers{std::move(strangers), in_here});
}

namespace {

asio::awaitable<std::optional<Https_server::Reply>> logged_request(Https_server::Handler inner,
                                                                   Https_server::Request req) {
    in_here();
    auto pending = inner(std::move(req));
    auto reply = co_await std::move(pending);
    if (!reply)
        log().debug("Bah, humbug");
    co_return reply;
}

// As logged_request, for the host-to-host listener: a call's lines are the processor's to write,
// and a stranger's other requests write theirs only as `strangers` admits them in full.
asio::awaitable<std::optional<Https_server::Reply>>
remote_request(Https_server::Handler inner, std::shared_ptr<Stranger_log::Log> strangers,
               Https_server::Request req) {
    if (Https_server::posts_to_root(req)) {
        auto pending = inner(std::move(req));
        co_return co_await std::move(pending);
    }
    const bool written =
        !strangers->stranger(req.from) || strangers->admit(req.from, Stranger_log::Kind::other);
    if (written)
        in_here();
    auto pending = inner(std::move(req));
    auto reply = co_await std::move(pending);
    if (!reply && written)
        log().debug("Bah, humbug");
    co_return reply;
}

asio::awaitable<void> main_task(Options options, Impl_corosync::Core& core,
                                Corosync_real::Driver& engine,
                                std::shared_ptr<asio::ssl::context> client_tls,
                                std::shared_ptr<Queue_state> queue) {
    auto ex = co_await asio::this_coro::executor;
    Corosync_real::set_boot_path(options.boot_path);
    Db::handle db = co_await Db::init_real(options.db_path);

    log().debug("About to set_start_server for port %d", options.remote_port);
    auto remote_port = static_cast<std::uint16_t>(options.remote_port);
    // The listener serves the real store; only the self-test's own listener on the loopback
    // address serves the self-test's memory-only store (see Self_test).
    std::shared_ptr<Self_test::Run> test;
    if (options.self_test_only)
        test = std::make_shared<Self_test::Run>(core, db);
    auto holders = std::make_shared<Token_holders::Holders>();
    auto strangers = strangers_log(ex, db, holders);
    Https_server::Processor remote_process =
        remote_processor(core.remote_server(db), db, holders, strangers);
    core.server_control().set_start([options, remote_process, holders, strangers, test, remote_port,
                                     db, ex](address a, async::OneShot<> stop) {
        Db::handle store = test ? test->test_store() : db;
        auto seen = test ? std::make_shared<Token_holders::Holders>() : holders;
        auto log = test ? strangers_log(ex, store, seen) : strangers;
        Https_server::Processor process =
            test ? remote_processor(test->listener_dispatch(), store, seen, log) : remote_process;
        return start_server(options, remote_handler(process, log), a.ipv4, remote_port,
                            std::move(stop), remote_limits_over(store, seen, log));
    });

    Utils::configure_tls(client_tls->native_handle(), Utils::default_protocols_off,
                         options.openssl_cipher);

    Rpc_async::Dispatch local = core.local_server(db);
    Rpc_async::Dispatch local_wrapped = [&core, local](Rpc::call c) {
        return Impl_corosync::wrap_rpc(
            [&core, local, c]() { return core.wrap_local_rpc(local, c); });
    };
    Https_server::Processor local_process = Rpc_processor::json(local_wrapped, "local");

    if (options.local_port != 0) {
        // Unauthenticated: reachable from this host only. Runs for the life of the process; its
        // failure (port in use, unreadable pem file) is logged and the daemon goes on.
        auto port = static_cast<std::uint16_t>(options.local_port);
        asio::co_spawn(
            ex, start_server(options, handler(local_process), "127.0.0.1", port, {}, local_limits),
            [](std::exception_ptr e) {
                if (e)
                    log().warn("Exception: %s\n", text_of(e));
            });
    }

    if (!options.self_test_only) {
        background(ex, "quebus-listen", connect_queue(queue, local_wrapped));
    }

    if (options.self_test_only) {
        Db::handle test_db = test->test_store();
        Rpc_async::Transport loopback = [&engine, test_db](Rpc::call c) {
            return engine.rpcfn(test_db, address{"127.0.0.1"}, std::move(c));
        };
        auto run = test->run(std::move(loopback));
        co_await std::move(run);
        ::kill(::getpid(), SIGTERM);
        auto stopping = core.server_control().stop_current();
        co_await std::move(stopping);
    } else {
        auto startup = core.on_startup(db);
        co_await std::move(startup);
        auto done = queue->done.wait();
        co_await std::move(done);
    }
}

// The handler of SIGTERM and SIGINT: the core's (stops the host-to-host accept loop), then the
// entry's once the queue is connected (shuts the queue listener down and ends the queue promise).
void watch_signals(std::shared_ptr<asio::signal_set> signals, Impl_corosync::Core& core,
                   std::shared_ptr<Queue_state> queue) {
    signals->async_wait([signals, &core, queue](const boost::system::error_code& ec, int sig) {
        if (ec)
            return;
        core.on_signal(sig);
        if (queue->handlers_installed) {
            log().debug("Received signal %d", sig);
            auto ex = signals->get_executor();
            background(ex, "quebus-shutdown", stop_queue(queue));
        }
        watch_signals(signals, core, queue);
    });
}

} // namespace

Https_server::Handler handler(Https_server::Processor process) {
    Https_server::Handler inner = Https_server::post_root(std::move(process));
    return [inner](Https_server::Request req) { return logged_request(inner, std::move(req)); };
}

Https_server::Handler remote_handler(Https_server::Processor process,
                                     std::shared_ptr<Stranger_log::Log> strangers) {
    Https_server::Handler inner = Https_server::post_root(std::move(process));
    return [inner, strangers](Https_server::Request req) {
        return remote_request(inner, strangers, std::move(req));
    };
}

asio::awaitable<void> start_server(Options options, Https_server::Handler handler,
                                   std::string address, std::uint16_t port, async::OneShot<> stop,
                                   Https_server::Limits limits) {
    log().debug("Listening on port %d", static_cast<int>(port));
    try {
        auto tls = Tls_contexts::server_context(options.pem_file, options.openssl_cipher);
        auto serving =
            Https_server::serve(address, port, tls, std::move(handler), std::move(stop), limits);
        co_await std::move(serving);
    } catch (...) {
        auto e = std::current_exception();
        Debug::log_backtrace_exn(e, Syslog::level::warning);
        log().warn("Exception: %s\n", text_of(e));
        throw;
    }
}

int main(int argc, char** argv, const Heap_start& heap_start) {
    std::atexit(at_exit);
    Options options;
    const auto& version = Cluster_interface::local_api().interface.version;
    auto version_text = fmt::format("{}.{}.{}", version.major, version.minor, version.micro);
    auto configured =
        Qelp_service::configure2(argc, argv, "velkard", version_text, "doc", option_list(options));
    std::optional<std::string> error = configured.error;
    if (!error)
        error = check_port("local_port", options.local_port);
    if (!error)
        error = check_port("remote_port", options.remote_port);
    if (error) {
        log().error("Error: %s\n", *error);
        std::fprintf(stderr, "Error: %s\n", error->c_str());
        return 1;
    }
    // A forked process starts without the heap's background thread: it is started in the process
    // that serves, whichever way that one came to be.
    const auto start_heap = [&heap_start] {
        if (!heap_start)
            return;
        if (const std::string failed = heap_start(); !failed.empty())
            log().warn("The heap's background thread did not start: %s", failed);
    };
    if (Qelp_service::settings().daemon) {
        Qelp_service::maybe_daemonize(start_heap);
        log().info("Daemonisation successful");
    } else {
        start_heap();
    }
    if (options.self_test_only)
        Debug::set_stdout(true);

    asio::io_context io;
    // The loop's own measure of how long a step held it: a debug line for each 10 s in which the
    // longest wait of a 10 ms timer reached 10 ms.
    async::LoopLag lag(io.get_executor(), [](const std::string& line) { log().debug("%s", line); });
    auto client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    Corosync_real::Options engine_options;
    engine_options.tls = client_tls;
    // Host-to-host calls go to the port this host's own listener uses.
    engine_options.remote_port = static_cast<std::uint16_t>(options.remote_port);
    Corosync_real::Driver engine(std::move(engine_options));
    Impl_corosync::Core core(engine, io.get_executor());

    auto queue = std::make_shared<Queue_state>();
    auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
    watch_signals(signals, core, queue);

    int status = 0;
    bool ended = false;
    asio::co_spawn(io, main_task(options, core, engine, client_tls, queue),
                   [&](std::exception_ptr e) {
                       ended = true;
                       if (e)
                           fatal(e);
                       io.stop();
                   });
    io.run();
    if (!ended)
        status = 2;
    std::fflush(stdout);
    // Tasks still pending (listeners, the engine's workers) are not unwound: the process ends.
    std::exit(status);
}

} // namespace Main
