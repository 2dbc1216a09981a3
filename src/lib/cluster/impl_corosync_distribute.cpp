// The phased distribution of a new configuration, and the host-to-host "join" and "rejoin"
// handlers that coordinate a newcomer's admission with it.
//
// Phases, one after another: ping, invalidate, validate, the pre-reload hook, one engine reload on
// this host, the post-reload hook. Within a phase every host is called at once and the phase ends
// when every call has ended. Once invalidate succeeded everywhere nothing is rolled back.
#include <algorithm>

#include "async/all.hpp"
#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "cluster/invalidate_refusals.hpp"
#include "host/fist.hpp"
#include "host/utils.hpp"
#include "interfaces/remote_api.hpp"
#include "rpc/jsonrpc.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

namespace {

using cm_t = cluster_config_and_all_members;
using Phase_call = std::function<awaitable<result<unit>>(const address&)>;

std::string printaddr_list(const std::vector<address>& hosts) {
    std::string s;
    for (const auto& h : hosts) {
        if (!s.empty())
            s += ", ";
        s += printaddr(h);
    }
    return "[" + s + "]";
}

std::vector<address> addresses_of(const std::vector<node>& nodes) {
    std::vector<address> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes)
        out.push_back(n.addr);
    return out;
}

// What one host answered a phase's call with, short of success.
struct Answer {
    address host;
    std::string text; // a short prefix of the answer: it travels on in texts and log lines
    std::optional<error> refusal; // the API error, when the host answered one
};

// What one phase got from its hosts: the hosts that answered success, and for each host that
// did not, what it answered. A host that answered with an API error refused the call; one whose
// call failed (transport, time limit) may or may not have acted on it.
struct Phase_outcome {
    std::vector<address> done;
    std::vector<Answer> refused;
    std::vector<Answer> unanswered;
    bool all_done = false;

    // The hosts that answered every call of the phase with a refusal that `changed_nothing`
    // (a host listed twice may have taken the first call and refused the second).
    template <class Pred>
    std::vector<address> only_refused(const std::vector<address>& hosts,
                                      Pred changed_nothing) const {
        auto listed = [](const auto& v, const address& a) {
            return std::any_of(v.begin(), v.end(), [&a](const Answer& x) { return x.host == a; });
        };
        auto other_refusal = [&](const address& a) {
            return std::any_of(refused.begin(), refused.end(), [&](const Answer& x) {
                return x.host == a && !changed_nothing(*x.refusal);
            });
        };
        std::vector<address> out;
        for (const auto& h : hosts)
            if (listed(refused, h) && !listed(unanswered, h) && !other_refusal(h) &&
                std::find(done.begin(), done.end(), h) == done.end() &&
                std::find(out.begin(), out.end(), h) == out.end())
                out.push_back(h);
        return out;
    }
};

// "IPv4(a): what it answered; IPv4(b): ..."
std::string answers_text(const std::vector<Answer>& answers) {
    std::string s;
    for (const auto& a : answers)
        s += (s.empty() ? "" : "; ") + printaddr(a.host) + ": " + a.text;
    return s;
}

// One phase on every host at once.
awaitable<Phase_outcome> try_all_hosts(std::vector<address> hosts, std::string name,
                                       Phase_call call) {
    impl_log().debug("distribute_state: attempting %s on each of %s", name, printaddr_list(hosts));
    std::vector<awaitable<result<unit>>> calls;
    calls.reserve(hosts.size());
    for (const auto& h : hosts)
        calls.push_back(call(h));
    auto pending = async::all(std::move(calls));
    std::vector<async::Outcome<result<unit>>> outcomes = co_await std::move(pending);
    Phase_outcome out;
    for (size_t i = 0; i < hosts.size(); ++i) {
        const auto& o = outcomes[i];
        if (!o.ok()) {
            impl_log().debug("distribute_state: remote API call on %s got exception %s",
                             printaddr(hosts[i]), string_of_exn(o.error()));
            out.unanswered.push_back({hosts[i], Debug::cut(string_of_exn(o.error())), {}});
        } else if (!o.value().ok()) {
            impl_log().debug("distribute_state: remote API call failed on %s", printaddr(hosts[i]));
            // A peer's answer: only a short prefix of it travels on in texts and log lines.
            out.refused.push_back({hosts[i],
                                   Debug::cut(Jsonrpc::to_string(rpc_of_error(o.value().error()))),
                                   o.value().error()});
        } else {
            impl_log().debug("distribute_state: successfully called %s", printaddr(hosts[i]));
            out.done.push_back(hosts[i]);
        }
    }
    out.all_done = out.done == hosts;
    if (out.all_done) {
        impl_log().debug("distribute_state: %s successful on all hosts", name);
        co_return out;
    }
    impl_log().warn("distribute_state: %s failed on at least one host!", name);
    impl_log().warn("distribute_state: All hosts: %s, definitely done %s: %s",
                    printaddr_list(hosts), name, printaddr_list(out.done));
    co_return out;
}

// The hosts an abort goes to after a failed invalidate: every host but those that refused the
// invalidate before changing anything (Invalidate_refusals::changed_nothing). A saved copy such a
// host may hold belongs to another change (one pending on it, or committed with it as the host
// that left): an abort would restore that copy and undo the other change. Any other error may
// have left the proposal there: the abort goes to that host.
std::vector<address> abort_hosts(const std::vector<address>& hosts,
                                 const Phase_outcome& invalidate) {
    const std::vector<address> kept =
        invalidate.only_refused(hosts, Invalidate_refusals::changed_nothing);
    if (!kept.empty())
        impl_log().debug("distribute_state: no abort for %s, which refused the invalidate and "
                         "keep what they hold",
                         printaddr_list(kept));
    std::vector<address> out;
    for (const auto& h : hosts)
        if (std::find(kept.begin(), kept.end(), h) == kept.end())
            out.push_back(h);
    return out;
}

[[noreturn]] void failure_clean(const std::string& name) {
    throw Rpc::Failure(name + " failed (leaving cluster consistent)");
}

[[noreturn]] void failure_unclean(const std::string& name) {
    throw FailureUnclean(name + " failed (leaving cluster invalid)");
}

} // namespace

awaitable<void> Core::distribute_state(Db::handle db, std::string dbg, std::string token, cm_t next,
                                       Hook pre_reload, Hook post_reload,
                                       std::vector<address> hosts) {
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    // Every host of a phase gets the same call: it is marshalled once per phase.
    auto phase = [&](const auto* method, std::shared_ptr<const Rpc::call> made) -> Phase_call {
        return [this, &client, db, method, made](const address& h) {
            return client.send(rpc_node(db, h), *method, *made);
        };
    };
    auto phase_call = [&](auto method) -> Phase_call {
        return phase(method, std::make_shared<const Rpc::call>(client.make(*method, dbg, token)));
    };

    // Ping: nothing has changed yet.
    const Phase_outcome pinged = co_await try_all_hosts(hosts, "ping", phase_call(&api.ping));
    if (!pinged.all_done)
        failure_clean("ping");
    co_await engine_.check_fistpoint(db, Fist::t::Distribute_state_before_new_config);

    // Invalidate: every host saves its old state and writes the new one.
    Phase_call invalidate = phase(
        &api.config_invalidate,
        std::make_shared<const Rpc::call>(client.make(api.config_invalidate, dbg, token, next)));
    const Phase_outcome invalidated = co_await try_all_hosts(hosts, "invalidate", invalidate);
    if (!invalidated.all_done) {
        // Best-effort abort on the same hosts, those where invalidate failed included, but for
        // those that refused it.
        co_await engine_.check_fistpoint(db, Fist::t::Distribute_state_before_abort);
        impl_log().debug("distribute_state: Best-effort abort on all hosts (to roll back %s)...",
                         "invalidate");
        std::exception_ptr failure;
        try {
            const Phase_outcome aborted = co_await try_all_hosts(
                abort_hosts(hosts, invalidated), "abort", phase_call(&api.config_abort));
            if (!aborted.all_done)
                failure_unclean("abort");
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            impl_log().error(
                "distribute_state: abort attempt failed. Cluster is now inconsistent!");
            std::rethrow_exception(failure);
        }
        impl_log().debug("distribute_state: abort succeeded! Cluster is consistent.");
        failure_clean("invalidate");
    }
    co_await engine_.check_fistpoint(db, Fist::t::Distribute_state_before_validate);

    // From here on nothing is rolled back. Validate goes to the new enabled members.
    const std::vector<address> members = addresses_of(next.first.enabled_members);
    const Phase_outcome validated =
        co_await try_all_hosts(members, "validate", phase_call(&api.config_validate));
    if (!validated.all_done)
        impl_log().warn("distribute_state: %s failed on some hosts; it's too late to roll back to "
                        "the old config, but some hosts may remain invalid",
                        "validate");
    co_await engine_.check_fistpoint(db, Fist::t::Distribute_state_before_pre_reload);

    // The hook and the reload fault point share one bound; neither may hold the change up.
    impl_log().debug("distribute_state: executing pre_reload_f");
    std::function<awaitable<void>()> section = [this, db, pre_reload]() -> awaitable<void> {
        if (pre_reload)
            co_await pre_reload();
        co_await engine_.check_fistpoint(db, Fist::t::Distribute_state_before_reload);
    };
    std::exception_ptr pre_failure;
    try {
        co_await Dlm_sbd::detail::limited(limits_.pre_reload, std::move(section), false);
    } catch (...) {
        pre_failure = std::current_exception();
    }
    if (pre_failure) {
        if (is_cancellation(pre_failure))
            std::rethrow_exception(pre_failure);
        impl_log().warn("Ignoring exception from pre_reload_f: %s", string_of_exn(pre_failure));
    }

    const bool running = co_await engine_.is_running(db);
    if (running) {
        impl_log().debug("distribute_state: refreshing cluster");
        co_await engine_reload(db);
    } else {
        impl_log().debug("distribute_state: corosync not running here so not doing a reload");
        impl_log().warn("distribute_state: the engine is not running on the coordinating host, so "
                        "the live configuration of %s was not reloaded",
                        printaddr_list(members));
    }

    impl_log().debug("distribute_state: executing post_reload_f");
    std::exception_ptr post_failure;
    try {
        if (post_reload)
            co_await post_reload();
    } catch (...) {
        post_failure = std::current_exception();
    }
    if (post_failure) {
        if (is_cancellation(post_failure))
            std::rethrow_exception(post_failure);
        impl_log().warn("distribute_state: post_reload_f failed: %s", string_of_exn(post_failure));
        failure_unclean("post_reload_f");
    }
    impl_log().debug("distribute_state: update was successful");
}

awaitable<Core::Hand_over> Core::hand_over(Db::handle db, std::string dbg, std::string token,
                                           cm_t next, std::vector<address> hosts) {
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    auto phase_call = [&](const auto* method, auto... args) -> Phase_call {
        auto made = std::make_shared<const Rpc::call>(client.make(*method, dbg, token, args...));
        return [this, &client, db, method, made](const address& h) {
            return client.send(rpc_node(db, h), *method, *made);
        };
    };
    const Phase_outcome taken =
        co_await try_all_hosts(hosts, "invalidate", phase_call(&api.config_invalidate, next));
    if (!taken.all_done) {
        Hand_over out;
        out.refused = answers_text(taken.refused);
        out.unanswered = answers_text(taken.unanswered);
        out.went_on = std::any_of(taken.refused.begin(), taken.refused.end(), [](const Answer& a) {
            return Invalidate_refusals::cluster_went_on(*a.refusal);
        });
        // What the hosts answered stands whatever the abort does: a failed abort is said beside
        // it, never in its place.
        std::exception_ptr failure;
        try {
            const Phase_outcome aborted = co_await try_all_hosts(abort_hosts(hosts, taken), "abort",
                                                                 phase_call(&api.config_abort));
            if (!aborted.all_done) {
                std::vector<Answer> failed = aborted.refused;
                failed.insert(failed.end(), aborted.unanswered.begin(), aborted.unanswered.end());
                out.abort_failed = answers_text(failed);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (is_cancellation(failure))
                std::rethrow_exception(failure);
            out.abort_failed = Debug::cut(string_of_exn(failure));
        }
        if (!out.abort_failed.empty())
            impl_log().error("hand_over: abort failed on some hosts (%s): they may keep this "
                             "host's configuration pending",
                             out.abort_failed);
        co_return out;
    }
    const Phase_outcome validated =
        co_await try_all_hosts(hosts, "validate", phase_call(&api.config_validate));
    if (!validated.all_done)
        impl_log().warn("hand_over: validate failed on some hosts; they keep a saved copy of "
                        "their previous configuration");
    Hand_over out;
    out.taken = true;
    co_return out;
}

awaitable<void> Core::run_remote_config(Db::handle db, std::string dbg, std::string token,
                                        address newcomer, cm_t cm) {
    impl_log().debug("Calling Remote.config (start=true) on %s", printaddr(newcomer));
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    auto pending = client.call(rpc_node(db, newcomer), api.config, dbg, token, cm, true);
    result<unit> r = co_await std::move(pending);
    if (!r.ok())
        throw Rpc::Failure("Remote.config failed on " + printaddr(newcomer));
    impl_log().debug(" - success");
}

namespace {

// Whether this host's stored configuration is one it can hand out as the cluster's: it enables
// this host itself, and no change is pending on it. A start-up recovery leaves a configuration
// without its own host, under the version of the one it repaired; each recovering host drops
// itself alone, so two such configurations differ under one version.
bool vouches_for_its_config(const Db::t& db) {
    namespace F = Db::Fields;
    if (Db::find(db, F::old_cluster_config))
        return false;
    const std::optional<cluster_config>& config = Db::find(db, F::cluster_config);
    const std::optional<address>& me = Db::find(db, F::local_member);
    const std::optional<std::vector<node>>& members = Db::find(db, F::all_members);
    if (!config || !me || !members)
        return false;
    const auto self = std::find_if(members->begin(), members->end(),
                                   [&me](const node& n) { return n.addr == *me; });
    if (self == members->end())
        return false;
    return std::any_of(config->enabled_members.begin(), config->enabled_members.end(),
                       [id = self->id](const node& n) { return n.id == id; });
}

} // namespace

awaitable<std::optional<std::string>> Core::runs_other_than(Db::handle db, cluster_config config) {
    const bool running = co_await engine_.is_running(db);
    if (!running)
        co_return std::nullopt;
    const std::optional<cluster_config> live = co_await engine_.get_live_cluster_config(db);
    if (!live)
        co_return "this host's engine runs a configuration it cannot read back";
    if (const std::optional<std::string> field = differing_field_but_key(config, *live))
        co_return "this host's engine does not run (its config_version " +
            std::to_string(live->config_version) + ", " + *field + " differs)";
    co_return std::nullopt;
}

awaitable<result<cm_t>> Core::remote_join(Db::handle db, std::string dbg, std::string token,
                                          address newcomer) {
    impl_log().debug("remote_join: member = %s", printaddr(newcomer));
    const cluster_config config = cluster_config_of_db(*db);
    const std::vector<node> members = all_members_of_db(*db);
    const bool known = std::any_of(members.begin(), members.end(),
                                   [&](const node& n) { return n.addr == newcomer; });
    if (known) {
        impl_log().debug("Node %s is already a member of the cluster", printaddr(newcomer));
        cm_t current{config, members};
        co_await run_remote_config(db, dbg, token, newcomer, current);
        co_return current;
    }
    impl_log().debug("Node %s is not already a member of the cluster", printaddr(newcomer));
    std::vector<int32_t> ids;
    for (const auto& n : members)
        ids.push_back(n.id);
    std::stable_sort(ids.begin(), ids.end());
    const nodeid id = Utils::find_gap(ids);
    impl_log().debug("Assigned new node id %ld for %s", static_cast<long>(id), printaddr(newcomer));
    const node fresh{newcomer, id};
    // The version is taken before the distribution, and stays taken when it fails.
    auto raise = [](Db::handle h) -> awaitable<int64_t> { co_return next_config_version(*h); };
    const int64_t version = co_await Db::with_transaction(db, raise);
    std::vector<node> new_members{fresh};
    new_members.insert(new_members.end(), members.begin(), members.end());
    cm_t next{with_member_in_front(config, fresh, version), new_members};
    Hook post = [this, db, dbg, token, newcomer, next]() {
        return run_remote_config(db, dbg, token, newcomer, next);
    };
    co_await distribute_state(db, dbg, token, next, Hook{}, post,
                              addresses_of(config.enabled_members));
    co_return next;
}

awaitable<result<cm_t>> Core::remote_rejoin(Db::handle db, std::string dbg, std::string token,
                                            nodeid id, address newcomer) {
    impl_log().debug("remote_rejoin: nodeid = %ld, new member = %s", static_cast<long>(id),
                     printaddr(newcomer));
    const cluster_config config = cluster_config_of_db(*db);
    const std::vector<node> members = all_members_of_db(*db);
    const bool enabled = std::any_of(config.enabled_members.begin(), config.enabled_members.end(),
                                     [&](const node& n) { return n.id == id; });
    if (enabled) {
        std::optional<std::string> why;
        if (!vouches_for_its_config(*db))
            why = "does not enable this host itself or has a change pending";
        else
            why = co_await runs_other_than(db, config);
        if (!why) {
            impl_log().debug("remote_rejoin: node %ld is already enabled; returning old config",
                             static_cast<long>(id));
            co_return cm_t{config, members};
        }
        // The configuration may be a start-up recovery's repair, a change pending here, or one
        // that no engine runs (this host saved it after the distribution's reload, or the reload
        // was lost): handed out as it is, it would give the rejoining host one configuration and
        // other hosts another under the same version, or have it run one that stops the hosts
        // running the cluster's. Enable the node again under a new version instead: the
        // distribution reloads every running member onto it.
        impl_log().debug("remote_rejoin: node %ld is enabled in this host's configuration, which "
                         "%s; enabling it again under a new version",
                         static_cast<long>(id), *why);
    }
    std::vector<node> matches, others;
    for (const auto& n : members)
        (n.id == id ? matches : others).push_back(n);
    if (matches.size() != 1) {
        if (matches.size() > 1)
            impl_log().debug("Found %d nodes with node_id %ld which is too many!",
                             static_cast<int>(matches.size()), static_cast<long>(id));
        impl_log().debug("Node with ID %ld is not known by the cluster", static_cast<long>(id));
        co_return Idl::return_err(internal_error("Node not known by cluster"));
    }
    const node fresh{newcomer, id};
    std::vector<node> new_members = members;
    if (!(matches.front() == fresh)) {
        impl_log().debug("remote_rejoin: NB: address of node %ld has changed from %s to %s",
                         static_cast<long>(id), printaddr(matches.front().addr),
                         printaddr(newcomer));
        new_members = {fresh};
        new_members.insert(new_members.end(), others.begin(), others.end());
    }
    // The node itself takes no part in the phases (it may be starting up): it gets validate and
    // "config" as any newcomer.
    std::vector<node> hosts = config.enabled_members;
    std::erase_if(hosts, [id](const node& n) { return n.id == id; });
    // The version is taken before the distribution, and stays taken when it fails.
    auto raise = [](Db::handle h) -> awaitable<int64_t> { co_return next_config_version(*h); };
    const int64_t version = co_await Db::with_transaction(db, raise);
    cm_t next{with_member_in_front(config, fresh, version), new_members};
    Hook post = [this, db, dbg, token, newcomer, next]() {
        return run_remote_config(db, dbg, token, newcomer, next);
    };
    co_await distribute_state(db, dbg, token, next, Hook{}, post, addresses_of(hosts));
    co_return next;
}

} // namespace Impl_corosync
