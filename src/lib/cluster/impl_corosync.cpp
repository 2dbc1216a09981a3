// The frame of the operation core: construction, the engine's section wrappers, the shared engine
// start and stop, and the two dispatchers.
#include "cluster/impl_corosync.hpp"

#include <filesystem>

#include "cluster/impl_corosync_state.hpp"
#include "interfaces/local_api.hpp"
#include "interfaces/remote_api.hpp"

namespace Impl_corosync {

namespace asio = boost::asio;
using Cluster_interface::internal_error;

// A function-local static, so the logger is built on first use and not during static
// initialisation.
const Debug::Logger& impl_log() {
    static const Debug::Logger log("impl");
    return log;
}

Db::handle self_test_store() {
    Db::handle db = Db::init_fake();
    token_to_db(*db, generate_token());
    return db;
}

std::string location_text(const std::source_location& where) {
    return std::filesystem::path(where.file_name()).filename().string() + ":" +
           std::to_string(where.line());
}

Core::Core(Engine& engine, asio::any_io_executor ex, Limits limits)
    : engine_(engine), limits_(limits), server_control_(std::move(ex)) {}

void Core::enter_api(const std::string& dbg, std::source_location where) {
    // The tag comes from the caller, maybe a peer without a token: a long one shows its prefix.
    impl_log().debug("[%s] in API call at %s", Debug::cut(dbg), location_text(where));
}

// Logs before waiting, so a call blocked on the mutex still shows up in the log. The returned
// guard keeps the mutex locked until the caller drops it.
awaitable<async::Mutex::Guard> Core::enter_local(std::string dbg, std::source_location where) {
    enter_api(dbg, where);
    async::Mutex::Guard guard = co_await local_mutex_.lock();
    co_return guard;
}

// Acts only on the listener through server_control_; the engine is not touched here.
void Core::on_signal(int signal) {
    impl_log().debug("Received signal %d, shutting down server", signal);
    server_control_.cleanup();
}

awaitable<Rpc::response> Core::wrap_local_rpc(Rpc_async::Dispatch dispatch, Rpc::call call) {
    // The child owns the dispatcher and the call: a time-out abandons it without waiting.
    std::function<awaitable<Rpc::response>()> action =
        [dispatch = std::move(dispatch), call = std::move(call)]() { return dispatch(call); };
    // Multiplier 5 gives the local-call bound of five times the operation limit.
    Rpc::response r = co_await with_timeout<Rpc::response>(5, std::move(action));
    co_return r;
}

// ---- the engine through the store's sections ------------------------------------------------

awaitable<void> Core::engine_set_cluster_config(Db::handle db, Engine::config_for_host config) {
    // Each wrapper holds its section for the whole engine call. Config writes, start and reload
    // take the config mutex; stops and cluster-lock actions take the in-use mutex. The guard is
    // released when the coroutine ends.
    async::Mutex::Guard guard = co_await db->m_config.lock();
    co_await engine_.set_cluster_config(db, std::move(config));
}

awaitable<void> Core::engine_start(Db::handle db) {
    async::Mutex::Guard guard = co_await db->m_config.lock();
    co_await engine_.start(db);
}

awaitable<void> Core::engine_reload(Db::handle db) {
    async::Mutex::Guard guard = co_await db->m_config.lock();
    co_await engine_.reload(db);
}

awaitable<void> Core::engine_stop(bool force, Db::handle db) {
    async::Mutex::Guard guard = co_await db->m_inuse.lock();
    co_await engine_.stop(force, db);
}

awaitable<void> Core::engine_stop_cluster_lock(Db::handle db) {
    async::Mutex::Guard guard = co_await db->m_inuse.lock();
    co_await engine_.stop_cluster_lock(db);
}

awaitable<void> Core::engine_with_cluster_lock(Db::handle db, Engine::Action action) {
    async::Mutex::Guard guard = co_await db->m_inuse.lock();
    co_await engine_.with_cluster_lock(db, std::move(action));
}

// ---- shared operations ----------------------------------------------------------------------

awaitable<bool> Core::is_enabled(Db::handle db) {
    // The node id is looked up for this host's own address and matched against the enabled
    // members' ids; `members` is built only for the debug line.
    cluster_config config = cluster_config_of_db(*db);
    address me = selfmember_of_db(*db);
    nodeid id = Db::get_nodeid_now(*db, me);
    std::string members;
    for (const auto& n : config.enabled_members) {
        if (!members.empty())
            members += ", ";
        members += Cluster_interface::printaddr(n.addr) + " (" + std::to_string(n.id) + ")";
    }
    impl_log().debug("is_enabled? me = %s (%d) and enabled_members are [%s]",
                     Cluster_interface::printaddr(me), id, members);
    // An empty list of enabled members gives false.
    co_return std::any_of(config.enabled_members.begin(), config.enabled_members.end(),
                          [id](const node& n) { return n.id == id; });
}

awaitable<void> Core::start(Db::handle db, cluster_config config) {
    address me = selfmember_of_db(*db);
    nodeid id = Db::get_nodeid_now(*db, me);
    impl_log().debug("Node %s has id %d", Cluster_interface::printaddr(me), id);
    // A stopped engine gets the given configuration written first. A running one is not rewritten:
    // its live configuration is read back, and the engine is started with what it runs.
    bool running = co_await engine_.is_running(db);
    if (!running) {
        impl_log().debug("Writing corosync config with local address %s",
                         Cluster_interface::printaddr(me));
        Engine::config_for_host written{std::pair{config, me}};
        co_await engine_set_cluster_config(db, std::move(written));
    } else {
        impl_log().info("Corosync is already running (daemon restart?)");
        std::optional<cluster_config> live = co_await engine_.get_live_cluster_config(db);
        if (!live)
            throw Rpc::Failure("Corosync already running, but unable to get live configuration!");
        // The running engine keeps its configuration; say so when it is not the one given. The
        // live read-back never carries the key, so the key is not compared.
        same_config(config, *live);
        // Only a difference outside the key is reported, as a warning; the start goes ahead either
        // way.
        if (auto field = differing_field_but_key(config, *live))
            impl_log().warn("The running engine has another configuration than the one given "
                            "(%s differs); starting it with its own",
                            *field);
    }
    // Both branches end in the same start, taken under the config mutex.
    co_await engine_start(db);
}

awaitable<void> Core::stop(bool force, Db::handle db) {
    // Broadcast before anything else, so waiters on the stop condition wake even if a later step
    // throws.
    stop_condition_.broadcast();
    co_await engine_stop(force, db);
    // std::nullopt wipes the engine's configuration, under the config mutex.
    co_await engine_set_cluster_config(db, std::nullopt);
    std::exception_ptr failure;
    // A failure to stop the listener is only logged; failures of the engine stop and of the
    // configuration wipe still propagate to the caller.
    try {
        co_await server_control_.stop_current();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        impl_log().warn("Error while stopping server: %s", string_of_exn(failure));
}

// ---- dispatchers ----------------------------------------------------------------------------

namespace {

// Declares every method of the API before anything is bound; binding each handler is left to the
// caller.
template <class Api>
Rpc_async::GenServer generator(const Api& api) {
    Rpc_async::GenServer gen;
    gen.implement(api.interface);
    for (const auto& m : api.methods())
        gen.declare(m.name);
    return gen;
}

} // namespace

// Each local operation is bound to this core and to `db`, matching the handlers' leading
// Db::handle parameter.
Rpc_async::Dispatch Core::local_server(Db::handle db) {
    const auto& api = Cluster_interface::local_api();
    Rpc_async::GenServer gen = generator(api);
    gen.bind(api.create, this, &Core::create, db);
    gen.bind(api.destroy, this, &Core::destroy, db);
    gen.bind(api.leave, this, &Core::leave, db);
    gen.bind(api.disable, this, &Core::disable, db);
    gen.bind(api.enable, this, &Core::enable, db);
    gen.bind(api.join, this, &Core::join, db);
    gen.bind(api.declare_changed_addrs, this, &Core::declare_changed_addrs, db);
    gen.bind(api.declare_dead, this, &Core::declare_dead, db);
    gen.bind(api.diagnostics, this, &Core::diagnostics, db);
    return Rpc_async::server(gen.table());
}

// Every remote handler goes through remote_wrapper with a flavour: join, rejoin and eject under
// the cluster lock; config and ping as nested RPCs; the rest with none. Where the inner body also
// needs dbg and token they are copied, since both the wrapper and the body use them; elsewhere the
// token is moved into the wrapper.
Rpc_async::Dispatch Core::remote_server(Db::handle db) {
    const auto& api = Remote_interface::remote_api();
    using cm_t = cluster_config_and_all_members;
    Rpc_async::GenServer gen = generator(api);
    // Each handler calls here(), so the default argument source_location::current() records that
    // call's line inside the handler, not the line of this lambda.
    auto here = [](std::source_location w = std::source_location::current()) { return w; };
    gen.bind(api.join, [this, db, here](std::string dbg, std::string token, address a) {
        return remote_wrapper<cm_t>(
            db, dbg, token, Flavour::cluster_lock,
            [this, db, dbg, token, a] { return remote_join(db, dbg, token, a); }, here());
    });
    gen.bind(api.rejoin, [this, db, here](std::string dbg, std::string token, nodeid id,
                                          address a) {
        return remote_wrapper<cm_t>(
            db, dbg, token, Flavour::cluster_lock,
            [this, db, dbg, token, id, a] { return remote_rejoin(db, dbg, token, id, a); }, here());
    });
    gen.bind(api.eject, [this, db, here](std::string dbg, std::string token, bool remove,
                                         nodeid id) {
        return remote_wrapper<unit>(
            db, dbg, token, Flavour::cluster_lock,
            [this, db, dbg, token, remove, id] { return remote_eject(db, dbg, token, remove, id); },
            here());
    });
    // `cm` is moved into the body, which outlives this handler's frame once the wrapper awaits it.
    gen.bind(api.config, [this, db, here](std::string dbg, std::string token, cm_t cm, bool start) {
        return remote_wrapper<unit>(
            db, dbg, std::move(token), Flavour::nested_rpc,
            [this, db, cm = std::move(cm), start] { return remote_config(db, cm, start); }, here());
    });
    gen.bind(api.ping, [this, db, here](std::string dbg, std::string token) {
        return remote_wrapper<unit>(
            db, dbg, std::move(token), Flavour::nested_rpc, [this, db] { return remote_ping(db); },
            here());
    });
    gen.bind(api.stop, [this, db, here](std::string dbg, std::string token) {
        return remote_wrapper<unit>(
            db, dbg, std::move(token), Flavour::none, [this, db] { return remote_stop(db); },
            here());
    });
    gen.bind(api.config_invalidate, [this, db, here](std::string dbg, std::string token, cm_t cm) {
        return remote_wrapper<unit>(
            db, dbg, std::move(token), Flavour::none,
            [this, db, cm = std::move(cm)] { return remote_config_invalidate(db, cm); }, here());
    });
    gen.bind(api.config_validate, [this, db, here](std::string dbg, std::string token) {
        return remote_wrapper<unit>(
            db, dbg, std::move(token), Flavour::none,
            [this, db] { return remote_config_validate(db); }, here());
    });
    gen.bind(api.config_abort, [this, db, here](std::string dbg, std::string token) {
        return remote_wrapper<unit>(
            db, dbg, std::move(token), Flavour::none,
            [this, db] { return remote_config_abort(db); }, here());
    });
    // dbg and token are copied into the body, because the self-test handler receives them again
    // after the wrapper's own check.
    gen.bind(api.self_test, [this, db, here](std::string dbg, std::string token) {
        return remote_wrapper<unit>(
            db, dbg, token, Flavour::none,
            [this, db, dbg, token] { return remote_self_test(db, dbg, token); }, here());
    });
    return Rpc_async::server(gen.table());
}

} // namespace Impl_corosync
