// The local fallback of a rejoin: every other member answered, but none could take the cluster
// lock. A host that declared members dead while its own engine was down may then start the
// cluster again on its own, with itself in front of its stored enabled members, under a new
// version. It passes these gates, in order; each is named for what it establishes, and says what
// a refusal leaves behind:
//
//  1. declared_dead_while_down: this host declared a member dead while its engine was down (the
//     mark). Refused: "error: didn't dsd"; nothing changes.
//  2. no_member_runs: every other member it knows answers "ping" that its engine does not run (a
//     running member may be out of the lockspace after a failed leave, or in a minority while
//     the others hold the lock: the cluster runs on). Refused: nothing changes; the mark stays,
//     since those members may stop later.
//  3. every_member_takes_it: a version is taken, and the configuration under it is handed over
//     to every other member (invalidate, then validate), so that none holds a newer one and all
//     rejoin through this host later. Refused by a member that has seen the cluster go on (it
//     holds a configuration as new, or a change not yet validated; even when the abort of the
//     others then fails): the mark is dropped, so that no retry, by "enable" or by the start-up,
//     starts this host until it has been back in the cluster (through the member that refused,
//     once that one is back) or an operator declares a member dead again. Refused for another
//     reason, or not answered: the mark stays. Either way the version stays taken.
//  4. still_its_own: the store still holds the configuration the fallback began from. Another
//     host's fallback may have handed this host its own meanwhile: this host then follows that
//     one, and never writes its own over it.
//
// Then the configuration is stored, the mark dropped and the engine started; the fallback fails
// when the engine stops at once.
#include <algorithm>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "interfaces/remote_api.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

namespace {

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

std::string members_text(const cluster_config& c) {
    std::vector<std::string> ids;
    for (const auto& n : c.enabled_members)
        ids.push_back(std::to_string(n.id));
    return "v" + std::to_string(c.config_version) + " [" + joined(ids) + "]";
}

} // namespace

awaitable<std::optional<std::string>>
Core::someone_runs(Db::handle db, std::string dbg, std::string token, std::vector<node> others) {
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    const error stopped = internal_error("corosync is not running");
    std::vector<std::string> running, unknown;
    for (const auto& n : others) {
        std::optional<result<unit>> answer;
        std::exception_ptr failure;
        try {
            awaitable<result<unit>> pending =
                client.call(rpc_node(db, n.addr), api.ping, dbg, token);
            result<unit> r = co_await std::move(pending);
            answer.emplace(std::move(r));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && is_cancellation(failure))
            std::rethrow_exception(failure);
        if (answer && answer->ok())
            running.push_back(printaddr(n.addr));
        else if (failure || !(answer->error() == stopped))
            unknown.push_back(
                printaddr(n.addr) + " (" +
                Debug::cut(failure ? string_of_exn(failure) : string_of_errors({answer->error()})) +
                ")");
    }
    if (!running.empty())
        co_return "the engine of " + joined(running) + " runs";
    if (!unknown.empty())
        co_return "whether the engine of " + joined(unknown) + " runs is not known";
    co_return std::nullopt;
}

awaitable<void> Core::fall_back_alone(Db::handle db, std::string dbg, std::string token, node me,
                                      std::vector<node> others) {
    // 1. declared_dead_while_down.
    if (!declared_someone_dead_of_db(*db)) {
        impl_log().debug("rejoin_inner: didn't declare someone dead, so fail");
        throw Rpc::Failure("error: didn't dsd");
    }
    // 2. no_member_runs.
    if (std::optional<std::string> why = co_await someone_runs(db, dbg, token, others)) {
        impl_log().debug("rejoin_inner: %s, so not starting on our own", *why);
        throw Rpc::Failure("error: no member could take the cluster lock, but " + *why +
                           ": not starting this host on its own beside it");
    }
    impl_log().debug("rejoin_inner: this host had declared someone dead, so start corosync "
                     "locally with enabled_members=me");

    // 3. every_member_takes_it.
    const cluster_config base = cluster_config_of_db(*db);
    const std::vector<node> members = all_members_of_db(*db);
    auto raise = [](Db::handle h) -> awaitable<int64_t> { co_return next_config_version(*h); };
    const int64_t version = co_await Db::with_transaction(db, raise);
    const cluster_config alone = with_member_in_front(base, me, version);
    std::vector<address> stopped;
    for (const auto& n : others)
        stopped.push_back(n.addr);
    const Hand_over handed = co_await hand_over(
        db, dbg, token, cluster_config_and_all_members{alone, members}, std::move(stopped));
    if (!handed.taken) {
        std::string answers;
        auto add = [&answers](const std::string& what, const std::string& text) {
            if (!text.empty())
                answers += (answers.empty() ? "" : "; ") + what + text;
        };
        add("refused by ", handed.refused);
        add("not answered by ", handed.unanswered);
        add("the abort of it failed on ", handed.abort_failed);
        const std::string failed = "error: no member could take the cluster lock and none runs, "
                                   "but not every member took this host's configuration (" +
                                   members_text(alone) + "): " + answers +
                                   ": not starting this host on its own";
        if (handed.went_on) {
            // The member has seen the cluster go on; a retry must not outlast its refusal.
            impl_log().debug("rejoin_inner: a member refused this host's configuration, having "
                             "seen the cluster go on (%s); not starting on our own, and dropping "
                             "the declare-dead mark",
                             handed.refused);
            auto drop = [](Db::handle h) {
                nuke_declared_someone_dead(*h);
                return ready();
            };
            co_await Db::with_transaction(db, drop);
            throw Rpc::Failure(failed +
                               ", and its declare-dead no longer allows it to: the cluster may "
                               "have gone on without it. Bring back the member that refused "
                               "first (enable it: it rejoins the hosts it ran with), then enable "
                               "this host, which rejoins through it");
        }
        impl_log().debug("rejoin_inner: not every member took this host's configuration (%s); "
                         "not starting on our own",
                         answers);
        throw Rpc::Failure(failed);
    }

    // 4. still_its_own, and the store.
    enum class Store { ours, follow, pending };
    auto store = [&](Db::handle h) -> awaitable<Store> {
        if (change_pending(*h))
            co_return Store::pending;
        if (!(cluster_config_of_db(*h) == base))
            co_return Store::follow;
        cluster_config_to_db(*h, alone);
        declared_someone_dead_to_db(*h, false);
        co_return Store::ours;
    };
    const Store stored = co_await Db::with_transaction(db, store);
    if (stored == Store::ours) {
        impl_log().debug("rejoin_inner: start corosync");
        co_await run_cluster_config(db, alone);
        co_return;
    }
    const cluster_config taken = cluster_config_of_db(*db);
    const bool enables_me = std::any_of(taken.enabled_members.begin(), taken.enabled_members.end(),
                                        [&me](const node& n) { return n.id == me.id; });
    if (stored == Store::pending || !enables_me) {
        impl_log().debug("rejoin_inner: while this host fell back, another host's configuration "
                         "(%s) came in; not starting on our own",
                         members_text(taken));
        throw Rpc::Failure(
            "error: while this host fell back, another host handed it its configuration (" +
            members_text(taken) + "), which " +
            (stored == Store::pending ? "is not yet validated" : "does not enable this host") +
            ": not starting this host on its own (it rejoins through that host once it runs)");
    }
    // The other host's configuration enables this one: run it, as that host does.
    impl_log().debug("rejoin_inner: while this host fell back, another host handed it its "
                     "configuration (%s), which enables it: running that one",
                     members_text(taken));
    auto spent = [](Db::handle h) {
        nuke_declared_someone_dead(*h);
        return ready();
    };
    co_await Db::with_transaction(db, spent);
    co_await run_cluster_config(db, taken);
}

} // namespace Impl_corosync
