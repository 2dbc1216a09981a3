/*
 * Builds and runs the simulated lab. Each started host gets a memory-only store, an address and a
 * core; when the core starts its listener, a route from that address to the host is registered in
 * the engine. The driver's local calls go through the core's local-RPC wrapper into wrpc with no
 * destination. Host-to-host calls go through wrpc's checks and then run as lab tasks. All calls
 * share the lab's host and address tables, the log indentation and the logged-call cache. Call
 * configure before any routed call or recompute_quorum, because booted throws for a host with no
 * record, and call shutdown before destruction.
 */
#include "lab/fake.hpp"

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "async/all.hpp"
#include "async/oneshot.hpp"
#include "async/sleep.hpp"
#include "cluster/impl_corosync_errors.hpp"
#include "host/utils.hpp"
#include "lab/scaled_wait.hpp"
#include "stdext/unixext.hpp"

namespace Fake {

using Cluster_interface::printaddr;

namespace {

// A dispatcher whose failures become answered InternalErrors, as the listener answers them.
Rpc_async::Dispatch answered(Rpc_async::Dispatch d) {
    // The dispatcher is captured by value, so the returned function stays usable after answered
    // returns.
    return [d](Rpc::call c) -> awaitable<Rpc::response> {
        // The call moves on to the handler: a configuration it carries is not copied.
        std::function<awaitable<Rpc::response>()> act = [d, c = std::move(c)]() mutable {
            return d(std::move(c));
        };
        Rpc::response r = co_await Impl_corosync::wrap_rpc(std::move(act));
        co_return r;
    };
}

// wrpc uses EHOSTUNREACH for a stale dialled address and ECONNREFUSED for power and partition
// refusals, so callers see ordinary socket errors.
[[noreturn]] void refuse(int code) { throw Unixext::Unix_error(code, "rpc", ""); }

} // namespace

Lab::Lab(boost::asio::any_io_executor ex, Impl_corosync::Core::Limits limits)
    : engine_(shared_), ex_(ex), limits_(limits), tasks_(ex, [this](std::exception_ptr e) {
          log_.error("lab task failed: %s", Impl_corosync::string_of_exn(e));
      }) {}

// This cancels the tasks without waiting for them, which is why shutdown must drain them first.
Lab::~Lab() { tasks_.cancel_all(); }

// Every router check and back-end operation resolves names here, so an unknown name fails the
// whole operation with out_of_range.
Lab::info& Lab::host(const std::string& name) {
    auto it = hosts_.find(name);
    if (it == hosts_.end())
        throw std::out_of_range("no lab host " + name);
    return *it->second;
}

address Lab::ip_of_host(const std::string& name) const {
    auto it = addresses_.find(name);
    if (it == addresses_.end())
        throw std::out_of_range("no address for lab host " + name);
    return it->second;
}

void Lab::host_setup(info& h, const address& a) {
    (void)a;
    h.core = std::make_unique<Impl_corosync::Core>(engine_, ex_, limits_);
    h.local_server = h.core->local_server(h.db);
    h.remote_server = h.core->remote_server(h.db);
    const std::string name = h.name;
    Rpc_async::Dispatch remote = answered(h.remote_server);
    // The route captures the host's name, not its address, so it always reaches this host at
    // whatever address it was registered.
    Corosync_fake::Remote_fn route = [this, name, remote](std::string caller, address dialled,
                                                          Rpc::call call) {
        return wrpc(std::move(caller), name, std::move(dialled), remote, std::move(call));
    };
    // The core "starts its listener" by registering a route from its address to this host.
    h.core->server_control().set_start([this, route](address at,
                                                     async::OneShot<void> stop) -> awaitable<void> {
        // The route stays registered until stop is signalled, and it is removed whether the wait
        // ends normally or with an exception; that exception is only logged.
        engine_.add_rpc(at, route);
        std::exception_ptr failure;
        try {
            co_await stop.wait();
        } catch (...) {
            failure = std::current_exception();
        }
        engine_.remove_rpc(at);
        if (failure)
            log_.debug("route for %s ended: %s", at.ipv4, Impl_corosync::string_of_exn(failure));
    });
}

awaitable<std::vector<local_rpc>> Lab::start(std::vector<std::string> names) {
    std::vector<local_rpc> out;
    for (const auto& name : names) {
        auto h = std::make_unique<info>();
        h->name = name;
        h->db = Db::init_fake();
        const address a = generate_ip_address(addresses_, name, log_);
        host_setup(*h, a);
        co_await Corosync_fake::Engine::set_name(h->db, name);
        co_await Corosync_fake::Engine::set_addr(h->db, a);
        Db::handle db = h->db;
        Impl_corosync::Core* core = h->core.get();
        // The address is looked up on every call, so a later change_ip is used. With no
        // destination, wrpc skips all network checks.
        Rpc_async::Dispatch via_network = [this, name, local = h->local_server](Rpc::call c) {
            return wrpc(name, std::nullopt, ip_of_host(name), local, std::move(c));
        };
        hosts_[name] = std::move(h);
        shared_.fistpoints.set_fistpoints(name, Fake_signaller::table::fresh());
        engine_.register_host_db(a, db);
        // The raw core pointer is valid for as long as the host's info stays in hosts_.
        out.push_back([core, via_network](Rpc::call c) -> awaitable<Rpc::response> {
            std::function<awaitable<Rpc::response>()> act = [core, via_network,
                                                             c = std::move(c)]() mutable {
                return core->wrap_local_rpc(via_network, std::move(c));
            };
            Rpc::response r = co_await Impl_corosync::wrap_rpc(std::move(act));
            co_return r;
        });
    }
    co_return out;
}

void Lab::configure(const std::vector<std::shared_ptr<node_record>>& nodes) {
    for (const auto& n : nodes)
        host(n->name).node = n;
}

namespace {

// This throws logic_error if configure has not yet attached a record; power state is the driver's
// record, not the engine's.
bool booted(const Lab::info& h, const Debug::Logger& log) {
    if (!h.node) {
        log.debug("node not set on info");
        throw std::logic_error("node not set on info: " + h.name);
    }
    return h.node->is_booted;
}

} // namespace

const std::string& Lab::logged_text(const Rpc::call& call) {
    // The whole call is compared. For example, the same call sent to three hosts is filtered once
    // and then found in the cache twice.
    if (!logged_call_ || !(*logged_call_ == call)) {
        logged_call_text_ = Utils::filter(call);
        logged_call_ = call;
    }
    return logged_call_text_;
}

awaitable<Rpc::response> Lab::wrpc(std::string source, std::optional<std::string> destination,
                                   address dialled, Rpc_async::Dispatch handler, Rpc::call call) {
    log_.debug("%s rpc: %s -> %s", indent_, source, destination.value_or(""));
    // The checks run in a fixed order (stored address, held address, destination power, source
    // power, partition), and the first one that fails decides the error. A caller still dialling
    // an address the host has left fails at the first check with EHOSTUNREACH.
    if (destination) {
        info& dst = host(*destination);
        const address stored = Db::get_now(*dst.db, Db::Fields::local_member);
        if (stored != dialled) {
            log_.debug("Failing RPC from %s to %s: %s thinks addr of dst node is %s but it is %s",
                       source, *destination, source, printaddr(dialled), printaddr(stored));
            refuse(EHOSTUNREACH);
        }
        // A moved host keeps its route at the old address until its core listens again, and its
        // store keeps the old address until it is told; the network carries nothing to an
        // address the host no longer holds.
        const address holds = ip_of_host(*destination);
        if (holds != dialled) {
            log_.debug("Failing RPC from %s to %s: %s no longer holds %s; it is at %s", source,
                       *destination, *destination, printaddr(dialled), printaddr(holds));
            refuse(EHOSTUNREACH);
        }
        if (!booted(dst, log_)) {
            log_.debug("%s destination node %s is not powered on!", indent_, *destination);
            refuse(ECONNREFUSED);
        }
        // A powered-off host's core still runs; the network does not carry its calls.
        auto src = hosts_.find(source);
        // A source name that is not a lab host is refused as well.
        if (src == hosts_.end() || !booted(*src->second, log_)) {
            log_.debug("%s source node %s is not powered on!", indent_, source);
            refuse(ECONNREFUSED);
        }
        // Partitions are plain numbers. After split_network({{a},{b,c}}), a is 0 and b and c are
        // 1, so b→c passes and a→b is refused.
        if (src->second->partition != dst.partition) {
            log_.debug("%s nodes are part of different network partitions!: %ld != %ld", indent_,
                       src->second->partition, dst.partition);
            refuse(ECONNREFUSED);
        }
    }
    log_.debug("%s* %s -> %s", indent_, printaddr(dialled), logged_text(call));
    Rpc::response r{};
    if (destination) {
        // A remote handler runs as its own task, so an abandoned caller does not cut it short.
        auto pending = run_callee(std::move(handler), std::move(call));
        Rpc::response v = co_await std::move(pending);
        r = std::move(v);
    } else {
        // A local call runs inline. The indentation is restored even when the handler throws, and
        // the exception is then rethrown.
        const std::string saved = indent_;
        indent_ += "   ";
        std::exception_ptr failure;
        try {
            Rpc::response v = co_await handler(std::move(call));
            r = std::move(v);
        } catch (...) {
            failure = std::current_exception();
        }
        indent_ = saved;
        if (failure)
            std::rethrow_exception(failure);
    }
    log_.debug("%s* %s <- %s", indent_, printaddr(dialled), Utils::filter(r));
    co_return r;
}

awaitable<Rpc::response> Lab::run_callee(Rpc_async::Dispatch handler, Rpc::call call) {
    async::OneShot<Rpc::response> answer;
    auto resolver = answer.resolver();
    // The callee runs to its end whatever happens to this caller.
    tasks_.spawn([this, handler, call = std::move(call), resolver]() mutable -> awaitable<void> {
        const std::string saved = indent_;
        indent_ += "   ";
        std::exception_ptr failure;
        std::optional<Rpc::response> r;
        try {
            Rpc::response v = co_await handler(std::move(call));
            r.emplace(std::move(v));
        } catch (...) {
            failure = std::current_exception();
        }
        indent_ = saved;
        if (failure)
            resolver.fail(failure);
        else
            resolver.resolve(std::move(*r));
    });
    // wait rethrows the callee's failure, so the caller sees the same exception an inline call
    // would raise.
    Rpc::response r = co_await answer.wait();
    co_return r;
}

awaitable<void> Lab::on_startup(std::string name) {
    info& h = host(name);
    co_await h.core->on_startup(h.db);
}

void Lab::poweron(const std::vector<std::string>& names) {
    // Start-ups are spawned and not awaited, so a host may still be starting when the driver's
    // next action runs.
    for (const auto& name : names)
        tasks_.spawn([this, name] { return on_startup(name); });
}

awaitable<void> Lab::poweroff(std::string name) {
    Db::handle db = host(name).db;
    // Only the engine is stopped. The router's power check reads the driver's record, which this
    // call does not change.
    co_await engine_.stop(false, db);
}

awaitable<address> Lab::change_ip(std::string name) {
    const address current = ip_of_host(name);
    info& h = host(name);
    engine_.forget_host_db(current);
    // The store and the lab table both end at the next address, so the router's two address checks
    // agree again; calls to the old address get EHOSTUNREACH.
    const address next = increment_addr(current, log_);
    co_await Corosync_fake::Engine::set_addr(h.db, next);
    engine_.register_host_db(next, h.db);
    addresses_[name] = next;
    log_.debug("IP address of %s is now %s", name, printaddr(next));
    co_return next;
}

awaitable<void> Lab::split_network(std::vector<std::vector<std::string>> groups) {
    // The group index becomes the partition, so a name listed in two groups ends up in the later
    // one.
    for (size_t i = 0; i < groups.size(); ++i)
        for (const auto& name : groups[i]) {
            log_.debug("Setting network partition of %s to %d", name, static_cast<int>(i));
            info& h = host(name);
            h.partition = static_cast<long>(i);
            co_await Corosync_fake::Engine::set_network_partition(h.db, h.partition);
        }
}

awaitable<void> Lab::undo_splits() {
    // Every host is reset here, not only the hosts that were split.
    for (auto& [name, h] : hosts_) {
        h->partition = 0;
        co_await Corosync_fake::Engine::set_network_partition(h->db, 0);
    }
}

awaitable<void> Lab::recompute_quorum() {
    for (auto& [name, h] : hosts_) {
        // Unbooted hosts are skipped. A needed restart is only spawned, so it may still be running
        // when this returns.
        if (!booted(*h, log_))
            continue;
        const bool fence = co_await engine_.need_to_fence(h->db);
        if (fence)
            poweron({name});
    }
}

awaitable<void> Lab::destroy_all(std::vector<std::string> names) {
    co_await undo_splits();
    std::vector<awaitable<Impl_corosync::result<Cluster_interface::unit>>> destroys;
    for (const auto& name : names) {
        info& h = host(name);
        destroys.push_back(h.core->destroy(h.db, "destroy_all"));
    }
    // All destroys run together, and their outcomes come back in the order of names. After all of
    // them end, the first name whose outcome or result is not ok is reported.
    auto pending = async::all(std::move(destroys));
    auto outcomes = co_await std::move(pending);
    for (size_t i = 0; i < names.size(); ++i)
        if (!outcomes[i].ok() || !outcomes[i].value().ok())
            throw std::runtime_error("destroy failed on " + names[i]);
}

awaitable<void> Lab::sleep(double seconds) {
    co_await async::sleep(Scaled_wait::real_duration("The lab's sleep", seconds));
}

awaitable<void> Lab::shutdown() {
    // A failing stop is only logged, so every other listener is still stopped before the lab's
    // tasks are drained.
    for (auto& [name, h] : hosts_) {
        std::exception_ptr failure;
        try {
            co_await h->core->server_control().stop_current();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            log_.debug("stopping the listener of %s: %s", name,
                       Impl_corosync::string_of_exn(failure));
    }
    co_await tasks_.shutdown();
}

} // namespace Fake
