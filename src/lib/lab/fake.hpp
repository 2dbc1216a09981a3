// Fake::Lab: simulated hosts in one process. Each host has a memory-only store, its own operation
// core over the lab's simulated engine, and an address; calls between hosts cross as values
// through the lab's router, which simulates the network: the dialled address must still be the
// destination's (the one its store holds, and the one the lab gave it last), both hosts must be
// powered on (the driver's booted flag) and in one partition.
// A refused call fails as a refused or unreachable connection, as over the network.
//
// A host-to-host call runs the callee's handler as its own task in the lab's task group; the
// caller only waits for the answer. A caller that times out or is cancelled abandons the wait;
// the callee's handler goes on to its end, as a remote handler does after a dropped connection.
//
// Every table of the lab (cluster lock, routes, host stores, host addresses and records, log
// indentation, fault points) is a member: each lab is independent of any other.
//
// Lifetime: the event loop's pending work refers to the lab; destroy the loop (or run it dry
// after shutdown) before the lab.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_group.hpp"
#include "cluster/impl_corosync.hpp"
#include "lab/corosync_fake.hpp"
#include "lab/fake_addresses.hpp"
#include "lab/lab_state.hpp"
#include "rpc/rpc_async.hpp"
#include "service/debug.hpp"

namespace Fake {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using Cluster_interface::address;
using node_record = ::Lab::lab_node;
using local_rpc = ::Lab::local_rpc;

class Lab {
public:
    // One simulated host.
    struct info {
        std::string name;
        Db::handle db;
        std::shared_ptr<node_record> node; // absent until configure
        long partition = 0;
        std::unique_ptr<Impl_corosync::Core> core;
        Rpc_async::Dispatch local_server;
        Rpc_async::Dispatch remote_server;
    };

    explicit Lab(boost::asio::any_io_executor ex,
                 Impl_corosync::Core::Limits limits = Impl_corosync::Core::Limits::from_fencing());
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;
    ~Lab();

    // ---- the back end's operations --------------------------------------------------------------
    // Creates the hosts ("clusterN"), in order; their local call functions in the same order.
    awaitable<std::vector<local_rpc>> start(std::vector<std::string> names);
    // Attaches each driver record to the host of its name.
    void configure(const std::vector<std::shared_ptr<node_record>>& nodes);
    // Starts each host's start-up in the background.
    void poweron(const std::vector<std::string>& names);
    // Stops the host's engine (no force); its core and routes stay.
    awaitable<void> poweroff(std::string name);
    // Moves the host to its next address; the new address.
    awaitable<address> change_ip(std::string name);
    // Group i becomes partition i; hosts in no group keep theirs.
    awaitable<void> split_network(std::vector<std::vector<std::string>> groups);
    awaitable<void> undo_splits();
    // Restarts (start-up again) every booted host that must be fenced.
    awaitable<void> recompute_quorum();
    // Every host back in partition 0; every named host's cluster state destroyed.
    awaitable<void> destroy_all(std::vector<std::string> names);
    // Scaled: waits seconds / 1000.
    awaitable<void> sleep(double seconds);
    address ip_of_host(const std::string& name) const;

    // ---- access ---------------------------------------------------------------------------------
    info& host(const std::string& name);
    Corosync_fake::Engine& engine() { return engine_; }
    Fake_signaller::table& fistpoints() { return shared_.fistpoints; }
    // The tasks of the lab (callee handlers, start-ups); drain before destruction.
    async::TaskGroup& tasks() { return tasks_; }
    // Cancels the lab's tasks and stops every host's listener; waits for both.
    awaitable<void> shutdown();

    // One call through the simulated network (the router). `destination` absent: a local call
    // from the driver, which reaches the host whatever its power or partition.
    awaitable<Rpc::response> wrpc(std::string source, std::optional<std::string> destination,
                                  address dialled, Rpc_async::Dispatch handler, Rpc::call call);

    // The host's start-up when powered on: its core's start-up (a new boot, then recovery,
    // resume or rejoin).
    awaitable<void> on_startup(std::string name);

private:
    awaitable<Rpc::response> run_callee(Rpc_async::Dispatch handler, Rpc::call call);
    void host_setup(info& h, const address& a);
    const std::string& logged_text(const Rpc::call& call);

    Corosync_fake::Shared shared_;
    Corosync_fake::Engine engine_;
    boost::asio::any_io_executor ex_;
    Impl_corosync::Core::Limits limits_;
    const Debug::Logger log_{"db"};
    address_table addresses_;
    std::map<std::string, std::unique_ptr<info>> hosts_;
    std::string indent_;
    // The last call logged and its redacted text: a call sent to every host is redacted and
    // written once.
    std::optional<Rpc::call> logged_call_;
    std::string logged_call_text_;
    async::TaskGroup tasks_;
};

} // namespace Fake
