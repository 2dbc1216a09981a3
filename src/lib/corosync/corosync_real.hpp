// Corosync_real: the engine velkard runs with. It drives corosync, sbd and dlm_controld on this
// host through systemd and their tools, joins and leaves the DLM lockspace, holds the
// cluster-wide lock, keeps the boot record, carries host-to-host calls over HTTPS and serves the
// file-based fault-injection points.
//
//   auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
//   Utils::configure_tls(tls->native_handle(), ...);
//   Corosync_real::Driver engine({.tls = tls});
//
// Programs and files come from Corosync_real::paths() and Settings; the waits between retries
// and the remote port are options, so tests run against stand-ins in temporary folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cluster/engine.hpp"
#include "corosync/dlm.hpp"
#include "corosync/services.hpp"
#include "host/systemio.hpp"

namespace boost::asio::ssl {
class context;
}

namespace Corosync_real {

inline constexpr const char* default_lockspace = "velkard-lockspace";
inline constexpr const char* cluster_lock_resource = "velkard-lock";

// The store's lockspace name, or "velkard-lockspace".
std::string lockspace_of_db(const Db::t& db);

// The boot record line for this time: whole seconds with at most 12 significant digits and a
// "." when there is no fraction, then a line feed.
std::string boot_line(std::chrono::system_clock::time_point now);
// Lines of a boot record (a last line without a line feed counts, empty lines count).
int64_t count_lines(const std::string& text);

struct Options {
    std::shared_ptr<Dlm::Api> dlm = Dlm::real_api();
    // The process's TLS client context for host-to-host calls.
    std::shared_ptr<boost::asio::ssl::context> tls;
    uint16_t remote_port = 8896;
    // The operation time limit; default: the one of the fencing settings. A host-to-host call has
    // no limit of its own: its callers bound it (at most five times this). Only a backstop of six
    // times this ends a call nobody bounds, with Unixext::Unix_error ETIMEDOUT.
    std::optional<std::chrono::steady_clock::duration> operation_limit;
    // Time limit of the cluster-lock wait and action; default: the operation time limit.
    std::optional<std::chrono::steady_clock::duration> lock_limit;
    // How the retry loops wait (0.2 s join, 1 s reload, 0.5 s lock); default: real time.
    Systemio::Pause pause;
    Services::Timing services;
};

class Driver final : public Engine {
public:
    explicit Driver(Options options = {});

    awaitable<std::optional<cluster_config>> get_live_cluster_config(Db::handle db) override;
    awaitable<std::optional<cluster_config>> get_next_cluster_config(Db::handle db) override;
    awaitable<void> set_cluster_config(Db::handle db, config_for_host config) override;
    awaitable<void> start(Db::handle db) override;
    awaitable<void> stop(bool force, Db::handle db) override;
    awaitable<void> stop_cluster_lock(Db::handle db) override;
    awaitable<void> reload(Db::handle db) override;
    awaitable<Rpc::response> rpcfn(Db::handle db, address addr, Rpc::call call) override;
    awaitable<std::string> generate_authkey() override;
    awaitable<bool> is_running(Db::handle db) override;
    awaitable<bool> is_quorate(Db::handle db) override;
    awaitable<void> record_boot(Db::handle db) override;
    awaitable<int64_t> get_num_times_booted(Db::handle db) override;
    awaitable<void> with_cluster_lock(Db::handle db, Action action) override;
    awaitable<void> sleep(double seconds) override;
    awaitable<void> check_fistpoint(Db::handle db, Fist::t point) override;

    // The steps, public for tests.
    awaitable<void> wait_join(std::string name);
    awaitable<void> dlm_leave(std::string name);
    Dlm::Binding& dlm() { return dlm_; }

private:
    awaitable<void> pause(std::chrono::steady_clock::duration d);
    awaitable<void> log_service_status();

    Options options_;
    Dlm::Binding dlm_;
};

} // namespace Corosync_real
