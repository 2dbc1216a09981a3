/*
 * Runs test operations against the lab. Each node operation is first checked for valid indexes and
 * bounds, then carried out either as a local API call over the host's RPC handle or as a Backend
 * action such as power, addressing or a network split. Along the way the driver keeps its own
 * record of clusters, boot flags and instance ids in step. Batches combine operations in sequence,
 * in parallel, expecting failure, detached, or held at a host's fault point. execute and run
 * finish by collecting every host's state.
 */
#include "lab/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "async/all.hpp"
#include "host/fist.hpp"
#include "interfaces/local_api.hpp"
#include "stdext/exception_text.hpp"
#include "lab/lab.hpp"
#include "lab/scaled_wait.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/rpc_async.hpp"
#include "service/debug.hpp"

namespace Lab {

namespace {

const Debug::Logger driver_log("test");

using namespace Test_interface;
namespace CI = Cluster_interface;

using Exception_text::text_of;

std::string json_text(const Rpc::Value& v) { return Jsonrpc::to_string(Jsonrpc::rpc_to_json(v)); }

// Hosts are numbered from 1, so index i is nodes[i-1]; with 3 hosts, only 1, 2 and 3 pass.
lab_node& node_at(lab& l, nodeidx i) {
    if (i < 1 || static_cast<size_t>(i) > l.nodes.size())
        throw std::invalid_argument("Node index " + std::to_string(i) + " out of range 1.." +
                                    std::to_string(l.nodes.size()));
    return *l.nodes[i - 1];
}
// Clusters are numbered from 0; when there are none, the message shows -1 as the top of the range.
lab_cluster& cluster_at(lab& l, cluster_id c) {
    if (c < 0 || static_cast<size_t>(c) >= l.clusters.size())
        throw std::invalid_argument("Cluster id " + std::to_string(c) + " out of range 0.." +
                                    std::to_string(static_cast<long>(l.clusters.size()) - 1));
    return l.clusters[c];
}

// A local API call; the API error fails with "RPC call failed: %s".
template <class R, class... A, class... B>
awaitable<R> local_call(lab_node& n, const Idl::Method<R, CI::error, A...>& m, const B&... args) {
    // A fresh client is made for each call and given the local API's interface before it is used.
    Rpc_async::GenClient client;
    client.implement(CI::local_api().interface);
    auto r = co_await client.call(n.rpc, m, args...);
    // Only an API error reaches this branch, and it is rendered as JSON in the message.
    if (!r.ok())
        throw std::runtime_error("RPC call failed: " +
                                 json_text(CI::defs().error.marshal(r.error())));
    co_return std::move(r).value();
}

// Addresses are looked up concurrently but returned in the order of idxs; value() raises the first
// failure in that order, and a bad index throws before any lookup starts.
awaitable<CI::addresslist> lookup_all(lab& l, const std::vector<nodeidx>& idxs) {
    std::vector<awaitable<CI::address>> calls;
    for (auto i : idxs)
        calls.push_back(lookup(node_at(l, i)));
    auto outcomes = co_await async::all(std::move(calls));
    CI::addresslist out;
    for (auto& o : outcomes)
        out.push_back(std::move(o).value());
    co_return out;
}

// Validation only: the checks throw on a bad index, and the looked-up object is discarded.
void check_cluster(const lab& l, cluster_id c) { cluster_at(const_cast<lab&>(l), c); }
void check_node(const lab& l, nodeidx i) { node_at(const_cast<lab&>(l), i); }

// Fails when the list `field` names more than max_list_length `items`.
void check_length(const char* field, size_t length, const char* items) {
    if (length > max_list_length)
        throw std::invalid_argument(fmt::format("{} lists {} {}; at most {} are accepted", field,
                                                length, items, max_list_length));
}

// Init's seconds as whole milliseconds, truncated: a finite number from 0 whose milliseconds fit
// in 64 bits (anything else would reach the daemon as a wrapped number).
int64_t init_ms(const char* field, double seconds) {
    constexpr double first_too_large = 9223372036854775808.0; // 2^63 ms
    const double ms = seconds * 1000;
    // The negated comparisons also reject NaN, since every comparison with NaN is false. For
    // example, 1.5 s gives 1500, -0.001 fails, and 9.3e15 s gives 9.3e18 ms, which is not below
    // 2^63 and so fails.
    if (!(seconds >= 0) || !(ms < first_too_large))
        throw std::invalid_argument(
            fmt::format("Init {} must be a number of seconds from 0 to {}: {}", field,
                        std::numeric_limits<int64_t>::max() / 1000, seconds));
    // Truncates toward zero: 0.0019 s gives 1 ms.
    return static_cast<int64_t>(ms);
}

// The instance ids kept per host, newest first: every power-on adds one, and only DestroyAll
// empties the list, so without a bound a long run grows it (and GetFencingInfo's list) forever.
constexpr size_t max_instance_ids = 256;

void remember_instance_id(lab_node& n, int64_t id) {
    // The newest id goes to the front; past the bound the oldest are cut, so the 257th power-on
    // drops the oldest id.
    n.instance_ids.insert(n.instance_ids.begin(), id);
    if (n.instance_ids.size() > max_instance_ids)
        n.instance_ids.resize(max_instance_ids);
}

// Each host once, in the order of first mention (the indexes are checked already).
std::vector<nodeidx> each_once(const lab& l, const std::vector<nodeidx>& idxs) {
    // Indexed by host number with slot 0 unused; for example, [2,1,2,3] gives [2,1,3].
    std::vector<bool> seen(l.nodes.size() + 1, false);
    std::vector<nodeidx> out;
    for (auto j : idxs)
        if (!seen.at(static_cast<size_t>(j))) {
            seen.at(static_cast<size_t>(j)) = true;
            out.push_back(j);
        }
    return out;
}

} // namespace

void check_indexes(const lab& l, const node_operation& op) {
    // The acting host is checked for every kind of operation.
    check_node(l, op.first);
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Op::Init>) {
                check_cluster(l, o.config.cluster_id);
                check_length("Init nodeidxs", o.config.nodeidxs.size(), "hosts");
                for (auto j : o.config.nodeidxs)
                    check_node(l, j);
                // Init's timeouts are converted here too, so an out-of-range value fails before
                // any host is touched.
                init_ms("token_timeout", o.config.token_timeout);
                init_ms("token_coefficient", o.config.token_coefficient);
            } else if constexpr (std::is_same_v<T, Op::Join> || std::is_same_v<T, Op::Remove>) {
                check_cluster(l, o.cluster);
            } else if constexpr (std::is_same_v<T, Op::DeclareDead>) {
                check_cluster(l, o.cluster);
                check_length("DeclareDead", o.dead.size(), "hosts");
                for (auto j : o.dead)
                    check_node(l, j);
            } else if constexpr (std::is_same_v<T, Op::DeclareChangedIP>) {
                check_length("DeclareChangedIP", o.changed.size(), "hosts");
                for (auto j : o.changed)
                    check_node(l, j);
            } else if constexpr (std::is_same_v<T, Op::NetworkPartition>) {
                // Every mention moves a host (a host named twice ends in its last group).
                check_length("NetworkPartition", o.groups.size(), "groups");
                // Counts every mention, repeats included, against the host bound.
                size_t hosts = 0;
                for (const auto& g : o.groups)
                    hosts += g.size();
                check_length("NetworkPartition", hosts, "hosts");
                for (const auto& g : o.groups)
                    for (auto j : g)
                        check_node(l, j);
            } else if constexpr (std::is_same_v<T, Op::GetFencingInfo>) {
                // Not bounded: each host is taken once, so a repeat costs only this check.
                for (auto j : o.nodes)
                    check_node(l, j);
            } else if constexpr (std::is_same_v<T, Op::WaitFor>) {
                // Scaled_wait returns a refusal text for a wait it will not accept, and that text
                // becomes the invalid_argument.
                if (auto refusal = Scaled_wait::check("WaitFor", o.seconds))
                    throw std::invalid_argument(*refusal);
            }
        },
        op.second);
}

void check_indexes(const lab& l, const Test_interface::run& batch) {
    std::visit(
        [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, Run::Poweron_multi>) {
                check_length("Poweron_multi", b.nodes.size(), "hosts");
                for (auto j : b.nodes)
                    check_node(l, j);
            } else if constexpr (std::is_same_v<T, Run::Parallel> ||
                                 std::is_same_v<T, Run::Sequence>) {
                // Each nested operation is checked through the node-operation overload; these
                // lists hold operations, not batches.
                check_length(std::is_same_v<T, Run::Parallel> ? "Parallel" : "Sequence",
                             b.ops.size(), "operations");
                for (const auto& op : b.ops)
                    check_indexes(l, op);
            } else if constexpr (std::is_same_v<T, Run::ExpectFail> ||
                                 std::is_same_v<T, Run::Nowait> ||
                                 std::is_same_v<T, Run::Operation>) {
                check_indexes(l, b.op);
            } else if constexpr (std::is_same_v<T, Run::FistPoint>) {
                // The host that holds the fault point is checked, and so is each operation to run
                // when the point is reached.
                check_node(l, b.idx);
                check_length("FistPoint", b.ops.size(), "operations");
                for (const auto& op : b.ops)
                    check_indexes(l, op);
            }
        },
        batch);
}

awaitable<void> Driver::execute_operation(node_operation op) {
    // The operation is rendered once, both for the log and as the first argument of every local
    // call it makes.
    const std::string dbg = json_text(test_api().defs.node_operation.marshal(op));
    driver_log.debug("Executing operation %s\n", dbg);
    // execute reaches this method without a batch check, and Init builds its Join operations here,
    // so each operation is checked on entry.
    check_indexes(l, op);
    const nodeidx i = op.first;
    lab_node& n = node_at(l, i);
    const auto& api = CI::local_api();

    if (std::holds_alternative<Op::Destroy>(op.second)) {
        // Destroying a host that is not booted does nothing; the boot flag is cleared only after
        // the call succeeds.
        if (!n.is_booted)
            co_return;
        co_await local_call(n, api.destroy, dbg);
        n.is_booted = false;
    } else if (const auto* o = std::get_if<Op::Init>(&op.second)) {
        const auto cfg = o->config;
        // The first host creates the cluster and becomes its only member, replacing the cluster's
        // previous record.
        auto a = co_await lookup(n);
        CI::init_config ic;
        ic.local_ip = a;
        ic.token_timeout_ms = init_ms("token_timeout", cfg.token_timeout);
        ic.token_coefficient_ms = init_ms("token_coefficient", cfg.token_coefficient);
        auto token = co_await local_call(n, api.create, dbg, ic);
        cluster_at(l, cfg.cluster_id) = lab_cluster{token, {a}, {i}};
        // The creator is skipped if it is listed. Each other listed host joins in list order and
        // sees the addresses recorded so far, and a host listed twice joins twice.
        for (auto j : cfg.nodeidxs)
            if (j != i)
                co_await execute_operation({j, Op::Join{cfg.cluster_id}});
    } else if (const auto* o = std::get_if<Op::Join>(&op.second)) {
        const cluster_id c = o->cluster;
        auto a = co_await lookup(n);
        // Token and addresses are copied before the call, because the record may change while this
        // coroutine waits.
        const auto token = cluster_at(l, c).token;
        const auto existing = cluster_at(l, c).addrs;
        co_await local_call(n, api.join, dbg, token, a, existing);
        // The record is looked up again after the wait instead of through a reference held across
        // it; the joiner goes to the front of both lists.
        auto& cl = cluster_at(l, c);
        cl.addrs.insert(cl.addrs.begin(), a);
        cl.members.insert(cl.members.begin(), i);
    } else if (const auto* o = std::get_if<Op::Remove>(&op.second)) {
        const cluster_id c = o->cluster;
        co_await local_call(n, api.leave, dbg);
        auto& m = cluster_at(l, c).members;
        // Removes every occurrence of the host from members; its address stays in addrs.
        m.erase(std::remove(m.begin(), m.end(), i), m.end());
    } else if (std::holds_alternative<Op::Disable>(op.second)) {
        co_await local_call(n, api.disable, dbg);
    } else if (std::holds_alternative<Op::Enable>(op.second)) {
        auto a = co_await lookup(n);
        CI::init_config ic;
        ic.local_ip = a;
        co_await local_call(n, api.enable, dbg, ic);
    } else if (std::holds_alternative<Op::ChangeIP>(op.second)) {
        // The back end chooses the new address, and set_addr records it for the host.
        auto a = co_await backend.change_ip(n.name);
        set_addr(n, a);
    } else if (std::holds_alternative<Op::Poweroff>(op.second)) {
        co_await backend.poweroff(n.name);
        // Quorum is recomputed once the host is down, and only then is the host marked as not
        // booted.
        co_await backend.recompute_quorum();
        n.is_booted = false;
    } else if (std::holds_alternative<Op::Poweron>(op.second)) {
        driver_log.debug("Powering on id: %d", i);
        if (n.is_booted) {
            driver_log.debug("Node %d is already powered on", i);
            co_return;
        }
        // The host is marked booted before power-on is awaited, so a second Poweron of the same
        // host in a Parallel section returns early instead of booting it twice.
        n.is_booted = true;
        co_await backend.poweron({n.name});
        auto id = co_await backend.get_instance_id(n.name);
        remember_instance_id(n, id);
        co_await backend.recompute_quorum();
    } else if (const auto* o = std::get_if<Op::DeclareDead>(&op.second)) {
        const auto dead = o->dead;
        // Every address is resolved before the call, so one failed lookup fails the declaration.
        auto addrs = co_await lookup_all(l, dead);
        co_await local_call(n, api.declare_dead, dbg, addrs);
    } else if (const auto* o = std::get_if<Op::DeclareChangedIP>(&op.second)) {
        const auto changed = o->changed;
        auto addrs = co_await lookup_all(l, changed);
        co_await local_call(n, api.declare_changed_addrs, dbg, addrs);
    } else if (const auto* o = std::get_if<Op::NetworkPartition>(&op.second)) {
        std::fprintf(stderr, "Setting up %d network partitions\n",
                     static_cast<int>(o->groups.size()));
        std::vector<std::vector<std::string>> groups;
        // Groups, and the hosts within each group, are passed in reverse of the given order; for
        // example, [[1,2],[3]] becomes [[name of 3],[name of 2, name of 1]].
        for (auto g = o->groups.rbegin(); g != o->groups.rend(); ++g) {
            std::vector<std::string> names;
            for (auto j = g->rbegin(); j != g->rend(); ++j)
                names.push_back(node_at(l, *j).name);
            groups.push_back(std::move(names));
        }
        co_await backend.split_network(std::move(groups));
        co_await backend.recompute_quorum();
    } else if (const auto* o = std::get_if<Op::WaitFor>(&op.second)) {
        co_await backend.sleep(o->seconds);
    } else if (const auto* o = std::get_if<Op::GetFencingInfo>(&op.second)) {
        // Repeated hosts are dropped first, so each host's ids are sent only once.
        const auto idxs = each_once(l, o->nodes);
        co_await wait_until_reachable(dbg, l, limits);
        std::vector<int64_t> ids;
        // All ids go into one flat list, hosts in idxs order and each host's ids newest first.
        // Each result pair then replaces the stored fencing info of the host it names.
        for (auto j : idxs)
            for (auto id : node_at(l, j).instance_ids)
                ids.push_back(id);
        auto infos = co_await backend.get_fencing_info(idxs, ids, l.start_time);
        for (auto& [j, info] : infos)
            node_at(l, j).fencing_info = std::move(info);
    }
}

awaitable<void> Driver::run_batch(Test_interface::run batch) {
    check_indexes(l, batch);
    if (std::holds_alternative<Run::DestroyAll>(batch)) {
        std::fprintf(stderr, "Executing destroyall\n");
        std::vector<std::string> names;
        for (const auto& n : l.nodes)
            names.push_back(n->name);
        // Every host is destroyed. Then each host is marked not booted with its instance ids
        // cleared, and the lab's start time resets to now, in seconds since the epoch;
        // GetFencingInfo passes this start time on.
        co_await backend.destroy_all(std::move(names));
        for (auto& n : l.nodes) {
            n->is_booted = false;
            n->instance_ids.clear();
        }
        l.start_time =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    } else if (const auto* b = std::get_if<Run::Poweron_multi>(&batch)) {
        const auto idxs = b->nodes;
        std::string list;
        std::vector<std::string> names;
        for (auto j : idxs) {
            // Builds the log text; for example, [1,3] gives "1,3".
            list += (list.empty() ? "" : ",") + std::to_string(j);
            // All named hosts are marked booted before the single power-on call, and their
            // instance ids are read afterwards, one at a time in list order.
            node_at(l, j).is_booted = true;
            names.push_back(node_at(l, j).name);
        }
        driver_log.debug("Powering on id: [%s]", list);
        co_await backend.poweron(std::move(names));
        for (auto j : idxs) {
            auto id = co_await backend.get_instance_id(node_at(l, j).name);
            remember_instance_id(node_at(l, j), id);
        }
        co_await backend.recompute_quorum();
    } else if (const auto* b = std::get_if<Run::Parallel>(&batch)) {
        std::fprintf(stderr, "Entering parallel section\n");
        // Each operation's coroutine is created here but runs only inside async::all, which
        // returns one outcome per operation.
        std::vector<awaitable<void>> ops;
        for (const auto& op : b->ops)
            ops.push_back(execute_operation(op));
        auto outcomes = co_await async::all(std::move(ops));
        for (auto& o : outcomes)
            o.value(); // the first failure, in list order
        std::fprintf(stderr, "Ended parallel section\n");
    } else if (const auto* b = std::get_if<Run::Sequence>(&batch)) {
        // The list is copied before the first wait.
        const auto ops = b->ops;
        for (const auto& op : ops)
            co_await execute_operation(op);
    } else if (const auto* b = std::get_if<Run::ExpectFail>(&batch)) {
        const auto op = b->op;
        std::fprintf(stderr, "Expecting next operation(sequence) to fail\n");
        std::exception_ptr failure;
        // Any exception counts as the expected failure, an index or range error included; success
        // becomes an error of its own.
        try {
            co_await execute_operation(op);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            throw std::runtime_error("Expected operation to fail, but it succeeded");
        std::fprintf(stderr, "Operation failed as expected: %s\n", text_of(failure).c_str());
    } else if (const auto* b = std::get_if<Run::Nowait>(&batch)) {
        std::fprintf(stderr, "Launching and forgetting operation\n");
        // The operation runs detached on the executor and this batch returns at once. A failure
        // goes to on_async_failure when one is set and is otherwise dropped.
        boost::asio::co_spawn(ex, execute_operation(b->op),
                              [report = on_async_failure](std::exception_ptr e) {
                                  if (e && report)
                                      report(e);
                              });
    } else if (const auto* b = std::get_if<Run::Operation>(&batch)) {
        const auto op = b->op;
        co_await execute_operation(op);
    } else if (std::holds_alternative<Run::Dump>(batch)) {
        throw std::runtime_error("TODO: call dump_dbs");
    } else if (const auto* b = std::get_if<Run::FistPoint>(&batch)) {
        const auto fp = *b;
        const std::string host = node_at(l, fp.idx).name;
        const Fist::t point = Fist::of_string(fp.point);
        Signaller s = backend.signaller(host);
        // init binds the point to the host and returns the handle that every later step uses.
        auto h = s.init(point);
        // An empty operation list only disarms the point and starts no waiter.
        if (fp.ops.empty()) {
            driver_log.debug("No operations, so disarm the fistpoint %s on %s", fp.point, host);
            s.disarm_fistpoint(h);
            co_return;
        }
        // The wait is prepared before the waiter task exists and before the point is armed.
        co_await s.prepare_wait_fistpoint_reached(h);
        // The task takes every argument by value, so all of them outlive this batch, which returns
        // right after arming.
        auto task = [](Driver* d, Signaller s, Fake_signaller::signal_ptr h, Run::FistPoint fp,
                       std::string host) -> awaitable<void> {
            std::exception_ptr failure;
            try {
                driver_log.debug("Waiting for fistpoint %s to be hit on %s", fp.point, host);
                co_await s.wait_fistpoint_reached(h);
                driver_log.debug("Fistpoint hit, disarming to avoid nested fistpoint triggering");
                s.disarm_fistpoint(h);
                driver_log.debug("Fistpoint %s hit on %s! Performing operation(s)...", fp.point,
                                 host);
                for (const auto& op : fp.ops)
                    co_await d->execute_operation(op);
            } catch (...) {
                failure = std::current_exception();
            }
            // The held host is always released, also after a failure.
            driver_log.debug("Resuming after completing operation at fistpoint %s on %s", fp.point,
                             host);
            // Releasing the hold lets the host leave check_fistpoint; any failure is rethrown only
            // after that, so the failure report happens once the host is already released.
            s.signal_fistpoint_completed(h);
            if (failure)
                std::rethrow_exception(failure);
        };
        // Started from the loop, after this step has armed the point.
        boost::asio::post(ex, [ex = ex,
                               t = std::make_shared<awaitable<void>>(task(this, s, h, fp, host)),
                               report = on_async_failure]() mutable {
            // The shared_ptr lets the posted handler carry the not-yet-started task, which is
            // spawned on the loop only when the handler runs.
            boost::asio::co_spawn(ex, std::move(*t), [report](std::exception_ptr e) {
                if (e && report)
                    report(e);
            });
        });
        driver_log.debug("Arming fistpoint %s on %s...", fp.point, host);
        // Once the point is armed, the next time the host passes it, it signals the waiter and
        // waits in check_fistpoint until the task signals completion.
        s.arm_fistpoint(h);
    }
}

awaitable<state> Driver::execute(node_operation op) {
    const std::string dbg = json_text(test_api().defs.node_operation.marshal(op));
    // If the operation fails, the exception propagates and no state is collected.
    co_await execute_operation(std::move(op));
    auto st = co_await get_all_states(backend, dbg, l, limits);
    co_return st;
}

awaitable<state> Driver::run(Test_interface::run batch) {
    co_await run_batch(std::move(batch));
    // A failed batch skips state collection; "test.run" labels the collection where execute uses
    // the operation's text.
    auto st = co_await get_all_states(backend, "test.run", l, limits);
    co_return st;
}

} // namespace Lab
