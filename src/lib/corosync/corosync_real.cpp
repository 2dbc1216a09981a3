/*
 * Implements the engine's operations on this host. It runs the corosync, cfgtool, cmapctl and
 * dlm_tool programs from paths(), manages the units through Services, and reaches the DLM through
 * the Dlm::Binding built from the options. start tests the configuration, starts the units and
 * waits until the lockspace can be joined; stop and stop_cluster_lock leave that lockspace before
 * the units go down. with_cluster_lock holds an exclusive lock inside the lockspace while an
 * action runs. Retry loops wait through pause, and most methods keep a failure as an exception_ptr
 * and handle it after the try, since co_await is not allowed inside a handler.
 */
#include "corosync/corosync_real.hpp"

#include <cerrno>
#include <cmath>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/oneshot.hpp"
#include "async/shield.hpp"
#include "async/sleep.hpp"
#include "async/timeout.hpp"
#include "corosync/cmap_parser.hpp"
#include "corosync/dlm_direct.hpp"
#include "corosync/paths.hpp"
#include "corosync/readback.hpp"
#include "corosync/service_list.hpp"
#include "host/db.hpp"
#include "host/dlm_sbd.hpp"
#include "host/fist.hpp"
#include "host/https_client.hpp"
#include "host/real_signaller.hpp"
#include "host/settings.hpp"
#include "host/systemio_files.hpp"
#include "host/utils.hpp"
#include "rpc/errors.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

namespace Corosync_real {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const Debug::Logger& corosync_real_logger() {
    static const Debug::Logger log("corosync");
    return log;
}

// Tells whether the stored failure is a Unix_error whose code is one of codes and, when call is
// given, that came from that call. Any other exception type gives false.
bool is_unix_error(const std::exception_ptr& e, std::initializer_list<int> codes,
                   const char* call = nullptr) {
    try {
        std::rethrow_exception(e);
    } catch (const Unixext::Unix_error& u) {
        if (call && u.call() != call)
            return false;
        for (int c : codes)
            if (u.code() == c)
                return true;
    } catch (...) {
    }
    return false;
}

// Raised inside the lockspace by the leave check: the lockspace could be opened.
struct Still_open : std::exception {};

} // namespace

std::string lockspace_of_db(const Db::t& db) {
    const auto& name = Db::find(db, Db::Fields::lockspace);
    return name ? *name : std::string(default_lockspace);
}

std::string boot_line(std::chrono::system_clock::time_point now) {
    // Example: 42.7 s after the epoch floors to 42 and prints "42", which gains a dot to give
    // "42.\n". A count over 12 digits such as 1234567890123 prints as 1.23456789012e+12; it
    // already holds an 'e', so no dot is added.
    double secs = std::floor(std::chrono::duration<double>(now.time_since_epoch()).count());
    std::string s = fmt::format("{:.12g}", secs);
    if (s.find_first_of(".e") == std::string::npos)
        s += '.';
    return s + "\n";
}

int64_t count_lines(const std::string& text) {
    // Example: "a\nb" counts 2, "a\n\n" counts 2 and "" counts 0.
    int64_t n = std::count(text.begin(), text.end(), '\n');
    if (!text.empty() && text.back() != '\n')
        ++n;
    return n;
}

// dlm_ is built from options_.dlm after the options were moved in, which relies on options_ being
// declared before dlm_.
Driver::Driver(Options options) : options_(std::move(options)), dlm_(options_.dlm) {}

asio::awaitable<void> Driver::pause(std::chrono::steady_clock::duration d) {
    if (options_.pause) {
        auto waited = options_.pause(d);
        co_await std::move(waited);
    } else {
        co_await async::sleep(d);
    }
}

asio::awaitable<std::optional<Cluster_interface::cluster_config>>
Driver::get_live_cluster_config(Db::handle) {
    std::optional<cluster_config> result;
    std::exception_ptr failure;
    try {
        Systemio::Command cmd{paths().cmapctl, "-g"};
        for (auto& k : Cmap_parser::keys())
            cmd.push_back(std::move(k));
        auto c = co_await Systemio::run_captured(cmd);
        // whole is a clean exit. partial accepts an exit code and stderr that Cmap_parser judges
        // still usable, and the output is then parsed as it stands.
        bool whole = c.status == Systemio::Process_status{Systemio::Status_kind::Exited, 0};
        // corosync 3 stops at the first node key it does not have, after printing the others.
        bool partial = c.status.kind == Systemio::Status_kind::Exited &&
                       Cmap_parser::partial_output_usable(c.status.value, c.err);
        // Any other outcome becomes a Systemio::Run error carrying stderr, which the handler below
        // turns into no config and a warning.
        if (!whole && !partial)
            throw Systemio::Run(c.status, Systemio::command_line(cmd),
                                Systemio::msg_of_exit(c.status).text + "; stderr was '" + c.err +
                                    "'");
        result = live_cluster_config_of_strings(c.out);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        corosync_real_logger().warn(
            "couldn't read from cmap, not returning any live_cluster_config");
        corosync_real_logger().debug("cmap failure: %s", Rpc::error_text(failure));
        co_return std::nullopt;
    }
    co_return result;
}

asio::awaitable<std::optional<Cluster_interface::cluster_config>>
Driver::get_next_cluster_config(Db::handle) {
    std::optional<cluster_config> result;
    std::exception_ptr failure;
    try {
        auto p = paths();
        // Both files must be read. A missing authkey or corosync.conf, or text that does not
        // parse, gives no config and a logged error instead of an exception.
        auto key = co_await Systemio::read_file(p.authkey);
        auto text = co_await Systemio::read_file(p.corosync_conf);
        result = next_cluster_config_of_strings(text, key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        corosync_real_logger().error("Error reading corosync config: %s", Rpc::error_text(failure));
        co_return std::nullopt;
    }
    co_return result;
}

asio::awaitable<void> Driver::set_cluster_config(Db::handle, config_for_host config) {
    auto list = service_list();
    // Without a config, the units' configuration is wiped instead of created.
    if (config) {
        co_await Services::create(list, config->first, config->second);
    } else {
        corosync_real_logger().debug("Wiping configuration");
        co_await Services::wipe(list);
    }
}

asio::awaitable<void> Driver::log_service_status() {
    auto st = co_await Services::status(service_list());
    std::string text;
    for (const auto& [unit, active] : st) {
        if (!text.empty())
            text += ", ";
        text += unit + ": " + (active ? "true" : "false");
    }
    corosync_real_logger().debug("Service status: %s", text);
}

asio::awaitable<void> Driver::start(Db::handle db) {
    corosync_real_logger().debug("Testing corosync configuration");
    // corosync -t runs first, so a configuration it rejects raises here before sbd is enabled or
    // any unit is started.
    co_await Systemio::run_cmd({paths().corosync, "-t"});
    co_await log_service_status();
    co_await Systemio::enable("sbd");
    co_await Services::start(service_list(), options_.services);
    // start returns only once this host has joined the lockspace named in the store.
    co_await wait_join(lockspace_of_db(*db));
}

asio::awaitable<void> Driver::wait_join(std::string name) {
    for (;;) {
        corosync_real_logger().debug("Waiting to join lockspace %s", name);
        std::exception_ptr failure;
        try {
            co_await dlm_.join(name);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            corosync_real_logger().debug("Joined lockspace %s", name);
            co_return;
        }
        // ENOSYS or ENOTCONN from any call means the DLM is not ready yet, and the join is retried
        // every 200 ms with no upper bound. handle_check in Dlm reports a null handle with errno 0
        // as ENOSYS, so that case is retried too.
        if (!is_unix_error(failure, {ENOSYS, ENOTCONN}))
            std::rethrow_exception(failure);
        co_await pause(200ms);
    }
}

asio::awaitable<void> Driver::dlm_leave(std::string name) {
    corosync_real_logger().debug("Dlm.leave %s", name);
    for (;;) {
        corosync_real_logger().debug("Leaving lockspace %s", name);
        std::exception_ptr failure;
        try {
            co_await dlm_.leave(name, true);
        } catch (...) {
            failure = std::current_exception();
        }
        // A successful forced leave loops to leave again. The loop ends only when opening or
        // releasing fails with ENOENT, meaning the lockspace is gone; any other error propagates.
        if (!failure)
            continue;
        if (is_unix_error(failure, {ENOENT})) {
            corosync_real_logger().debug("Dlm.leave %s: ENOENT, leave should be successful", name);
            break;
        }
        std::rethrow_exception(failure);
    }
    std::string active;
    // The dlm_tool ls listing is only logged, and its failure leaves it empty.
    try {
        active = co_await Systemio::run_exn({paths().dlm_tool, "ls"});
    } catch (...) {
        active.clear();
    }
    corosync_real_logger().debug("Active lockspaces after leave: %s", active);
    std::exception_ptr check;
    try {
        // The callback raises at once, so reaching it proves the lockspace still opens; any
        // failure from with_lockspace itself is kept for the checks below.
        auto fail_at_once = [](Dlm::Handle) -> asio::awaitable<void> {
            throw Still_open{};
            co_return;
        };
        co_await dlm_.with_lockspace(name, fail_at_once);
    } catch (...) {
        check = std::current_exception();
    }
    try {
        std::rethrow_exception(check);
    } catch (const Still_open&) {
        throw Rpc::Failure("did not successfully leave lockspace");
    } catch (const Unixext::Unix_error& e) {
        // Only ENOENT from opening the lockspace counts as having left; other Unix errors
        // propagate unchanged.
        if (e.code() == ENOENT && e.call() == "dlm_open_lockspace")
            co_return;
        throw;
    }
}

asio::awaitable<void> Driver::stop(bool force, Db::handle db) {
    auto name = lockspace_of_db(*db);
    co_await log_service_status();
    // An ordinary stop leaves the lockspace with no time limit, and a failure there ends the
    // method before any unit is stopped.
    if (!force) {
        co_await stop_cluster_lock(db);
        co_await Services::stop(false, service_list(), options_.services);
        co_return;
    }
    try {
        auto leave = [this, name]() { return dlm_leave(name); };
        // A forced stop bounds the leave by the Dlm_sbd time limit and swallows its timeout or
        // failure, so the units are force-stopped either way.
        co_await Dlm_sbd::with_timeout(std::move(leave));
        corosync_real_logger().debug("Left lockspace %s", name);
    } catch (...) {
        // A forced stop goes on whatever the lock service says.
    }
    co_await Services::stop(true, service_list(), options_.services);
}

asio::awaitable<void> Driver::stop_cluster_lock(Db::handle db) {
    auto name = lockspace_of_db(*db);
    co_await dlm_leave(name);
    corosync_real_logger().debug("Left lockspace %s", name);
}

asio::awaitable<void> Driver::reload(Db::handle) {
    corosync_real_logger().debug("Reloading corosync configuration");
    for (;;) {
        std::exception_ptr failure;
        bool try_again = false;
        try {
            co_await Systemio::run_exn({paths().cfgtool, "-R"});
        } catch (const Systemio::Run& r) {
            // Only exit status 6 from cfgtool -R is retried, after a blackbox dump and a 1 s
            // pause, with no upper bound. Any other failure is logged and raised.
            try_again = r.status() == Systemio::Process_status{Systemio::Status_kind::Exited, 6};
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return;
        if (!try_again) {
            corosync_real_logger().debug("Corosync failed to reload: %s", Rpc::error_text(failure));
            std::rethrow_exception(failure);
        }
        corosync_real_logger().debug("Caught corosync try again error: trying again");
        co_await Services::dump_blackbox(options_.services);
        co_await pause(1s);
    }
}

asio::awaitable<Rpc::response> Driver::rpcfn(Db::handle, address addr, Rpc::call call) {
    corosync_real_logger().debug("RPC to %s: body=%s", Cluster_interface::printaddr(addr),
                                 Utils::filter(call));
    // Without a TLS context, the call fails as a logic_error before any connection is tried.
    if (!options_.tls)
        throw std::logic_error("Corosync_real: no TLS client context");
    // The callers' time limits are the limits; the backstop only ends a call nobody bounds.
    const auto operation = options_.operation_limit
                               ? *options_.operation_limit
                               : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::seconds(Dlm_sbd::timeouts().operation_limit()));
    // Example: with operation_limit unset and a fencing operation limit of 10 s, the transport
    // gets a 60 s backstop.
    const auto backstop = operation * 6;
    auto transport = Https_client::transport(
        options_.tls, Https_client::endpoint_of_address(addr.ipv4, options_.remote_port), backstop);
    auto pending = transport(std::move(call));
    Rpc::response r = co_await std::move(pending);
    co_return r;
}

asio::awaitable<std::string> Driver::generate_authkey() {
    co_return co_await Systemio::generate_authkey(Settings::key_source());
}

asio::awaitable<bool> Driver::is_running(Db::handle) {
    corosync_real_logger().debug("Checking corosync service");
    co_return co_await Systemio::is_active("corosync");
}

asio::awaitable<bool> Driver::is_quorate(Db::handle) {
    co_return co_await Dlm_direct::is_quorate();
}

asio::awaitable<void> Driver::record_boot(Db::handle) {
    auto path = paths().boot_record;
    corosync_real_logger().debug("Recording boot to %s", path);
    co_await Systemio::append_to_file(path, boot_line(std::chrono::system_clock::now()));
}

asio::awaitable<int64_t> Driver::get_num_times_booted(Db::handle) {
    auto path = paths().boot_record;
    // A missing record is a host that never booted the daemon; any other failure to read it is
    // reported (diagnostics shows it) rather than counted as no boots.
    std::string text;
    std::exception_ptr failure;
    try {
        text = co_await Systemio::read_file(path);
    } catch (...) {
        failure = std::current_exception();
    }
    // A missing file leaves text empty, so count_lines gives 0 boots; any other read failure
    // propagates.
    if (failure && !is_unix_error(failure, {ENOENT}))
        std::rethrow_exception(failure);
    auto n = count_lines(text);
    corosync_real_logger().debug("Found %d boots in %s", n, path);
    co_return n;
}

asio::awaitable<void> Driver::with_cluster_lock(Db::handle db, Action action) {
    auto name = lockspace_of_db(*db);
    auto in_lockspace = [this, action](Dlm::Handle ls) -> asio::awaitable<void> {
        corosync_real_logger().debug("Waiting for cluster lock");
        auto attempts = [this, ls, action]() -> asio::awaitable<void> {
            for (;;) {
                bool started = false;
                // started is set once the lock is granted and the action begins. It is a local of
                // the attempts loop, which outlives each with_lock call.
                auto locked = [&started, action]() -> asio::awaitable<void> {
                    started = true;
                    corosync_real_logger().debug("Acquired cluster lock");
                    co_await action();
                    corosync_real_logger().debug("Released cluster lock");
                };
                std::exception_ptr failure;
                try {
                    co_await dlm_.with_lock(ls, {.mode = Dlm::Mode::EX, .try_ = true},
                                            cluster_lock_resource, locked);
                    co_return;
                } catch (const Dlm::Lock_refused& e) {
                    // Only the lock's own refusal is tried again, never a failure of the
                    // action: a membership change must not run twice.
                    bool busy = e.code() == EAGAIN || e.code() == EBUSY || e.code() == EWOULDBLOCK;
                    if (started || !busy)
                        failure = std::current_exception();
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure)
                    std::rethrow_exception(failure);
                co_await pause(500ms);
            }
        };
        // The attempts run as a child that only this coroutine's time limit waits on: when the
        // limit passes (or this coroutine is cancelled), the child is cancelled and its end is
        // awaited, shielded, before the lockspace it uses is closed.
        auto ex = co_await asio::this_coro::executor;
        async::OneShot<void> ended;
        auto stop_attempts = std::make_shared<asio::cancellation_signal>();
        auto over = std::make_shared<bool>(false);
        // The completion handler records in over that the child has ended and passes its result to
        // ended. The handler holds stop_attempts so the signal behind the bound slot lives as long
        // as the child.
        asio::co_spawn(ex, attempts(),
                       asio::bind_cancellation_slot(
                           stop_attempts->slot(),
                           [r = ended.resolver(), stop_attempts, over](std::exception_ptr e) {
                               *over = true;
                               if (e)
                                   r.fail(e);
                               else
                                   r.resolve();
                           }));
        std::exception_ptr failure;
        try {
            auto wait = [ended]() { return ended.wait(); };
            // The limit covers both getting the lock and running the action: lock_limit when set,
            // otherwise the Dlm_sbd operation limit.
            if (options_.lock_limit)
                co_await async::with_timeout(*options_.lock_limit, std::move(wait));
            else
                co_await Dlm_sbd::with_timeout(std::move(wait));
        } catch (...) {
            failure = std::current_exception();
        }
        // If the wait failed while the child still runs, the child is cancelled and its end is
        // awaited. This is needed because with_lockspace closes ls once this callback returns, and
        // the child still uses ls and the captures of attempts held in this frame.
        if (failure && !*over) {
            stop_attempts->emit(asio::cancellation_type::terminal);
            try {
                co_await async::shielded(ended.wait());
            } catch (...) {
                // Its own end after the cancellation; the time limit is the failure.
            }
        }
        corosync_real_logger().debug("After waiting for cluster lock");
        // A child that ended within the limit passes its own failure through ended, so that
        // failure is the one raised here.
        if (failure)
            std::rethrow_exception(failure);
    };
    co_await dlm_.with_lockspace(name, in_lockspace);
}

asio::awaitable<void> Driver::sleep(double seconds) {
    // Fractional seconds are converted by truncation to the steady clock's tick, e.g. 0.25 becomes
    // 250 ms.
    co_await async::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
}

asio::awaitable<void> Driver::check_fistpoint(Db::handle, Fist::t point) {
    co_await Real_signaller::check_fistpoint(point);
}

} // namespace Corosync_real
