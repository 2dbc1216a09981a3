// The interface "Fake Test Cluster": how a test harness drives velkard-test's lab of simulated
// hosts. Hosts are named by index (the first is 1); an `operation` acts on one host, a `run`
// combines operations, and both methods answer the `state` of every host. Declared once:
// velkard-test serves it, brask turns "run" and "execute" into sub-commands.
//
//   const auto& api = Test_interface::test_api();
//   Rpc::Value v = api.defs.node_operation.marshal({3, Test_interface::Op::Poweroff{}});  //
//   [3,"Poweroff"] Rpc_async::GenServer gen; gen.implement(api.interface); gen.declare(api.run);
//   gen.bind(api.run, [&](Test_interface::run batch) -> asio::awaitable<Idl::result<state, error>>
//   {...});
//
// Every type has one description here, and so one JSON form: records are objects written with
// their fields in reverse declaration order; a case without contents is its bare name, a case
// with contents [name, contents]; case names are read in any letter case. Declarations only: no
// state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "interfaces/cluster_interface.hpp"

namespace Test_interface {

// ---------------------------------------------------------------------------------------------
// Types

using nodeidx = long; // index of a simulated host; the first host is 1
using timestamp = std::string;
using cluster_id = long; // number of a lab cluster; the first is 0

struct fence_seen {
    nodeidx idx = 0;
    timestamp fence_start;
    timestamp fence_end;
    bool operator==(const fence_seen&) const = default;
};

struct fencing_info {
    std::vector<fence_seen> fences_seen;
    std::optional<timestamp> fenced_time;
    bool operator==(const fencing_info&) const = default;
};

// The test API's own init_config (not the local API's).
struct init_config {
    Test_interface::cluster_id cluster_id = 0;
    std::vector<nodeidx> nodeidxs;
    double token_timeout = 0;     // seconds
    double token_coefficient = 0; // seconds
    bool operator==(const init_config&) const = default;
};

// What can be done to one host (the "current node" of the accompanying index).
namespace Op {
struct Destroy {
    bool operator==(const Destroy&) const = default;
};
struct Init {
    init_config config;
    bool operator==(const Init&) const = default;
};
struct Join {
    cluster_id cluster = 0;
    bool operator==(const Join&) const = default;
};
struct Remove {
    cluster_id cluster = 0;
    bool operator==(const Remove&) const = default;
};
struct Disable {
    bool operator==(const Disable&) const = default;
};
struct Enable {
    bool operator==(const Enable&) const = default;
};
struct ChangeIP {
    bool operator==(const ChangeIP&) const = default;
};
struct Poweroff {
    bool operator==(const Poweroff&) const = default;
};
struct Poweron {
    bool operator==(const Poweron&) const = default;
};
struct DeclareDead {
    cluster_id cluster = 0;
    std::vector<nodeidx> dead;
    bool operator==(const DeclareDead&) const = default;
};
struct DeclareChangedIP {
    std::vector<nodeidx> changed;
    bool operator==(const DeclareChangedIP&) const = default;
};
struct NetworkPartition {
    std::vector<std::vector<nodeidx>> groups;
    bool operator==(const NetworkPartition&) const = default;
};
struct WaitFor {
    double seconds = 0;
    bool operator==(const WaitFor&) const = default;
};
struct GetFencingInfo {
    std::vector<nodeidx> nodes;
    bool operator==(const GetFencingInfo&) const = default;
};
} // namespace Op

// The cases in declaration order.
using operation =
    std::variant<Op::Destroy, Op::Init, Op::Join, Op::Remove, Op::Disable, Op::Enable, Op::ChangeIP,
                 Op::Poweroff, Op::Poweron, Op::DeclareDead, Op::DeclareChangedIP,
                 Op::NetworkPartition, Op::WaitFor, Op::GetFencingInfo>;

using node_operation = std::pair<nodeidx, operation>;

// How operations are combined into one call.
namespace Run {
struct DestroyAll {
    bool operator==(const DestroyAll&) const = default;
};
struct Poweron_multi {
    std::vector<nodeidx> nodes;
    bool operator==(const Poweron_multi&) const = default;
};
struct Parallel {
    std::vector<node_operation> ops;
    bool operator==(const Parallel&) const = default;
};
struct Sequence {
    std::vector<node_operation> ops;
    bool operator==(const Sequence&) const = default;
};
struct ExpectFail {
    node_operation op;
    bool operator==(const ExpectFail&) const = default;
};
struct Nowait {
    node_operation op;
    bool operator==(const Nowait&) const = default;
};
struct Operation {
    node_operation op;
    bool operator==(const Operation&) const = default;
};
struct Dump {
    bool operator==(const Dump&) const = default;
};
// Arms the point named `point` on host `idx`; `ops` run while the host waits there. With no
// operations the point is disarmed.
struct FistPoint {
    nodeidx idx = 0;
    std::string point;
    std::vector<node_operation> ops;
    bool operator==(const FistPoint&) const = default;
};
} // namespace Run

// The cases in declaration order.
using run = std::variant<Run::DestroyAll, Run::Poweron_multi, Run::Parallel, Run::Sequence,
                         Run::ExpectFail, Run::Nowait, Run::Operation, Run::Dump, Run::FistPoint>;

struct node_state {
    Cluster_interface::diagnostics diagnostics;
    nodeidx idx = 0;
    Test_interface::fencing_info fencing_info;
    std::optional<Cluster_interface::address> node_addr;
    bool is_booted = false;
    std::optional<std::string> velkard_digest;
    bool operator==(const node_state&) const = default;
};

struct summary {
    std::vector<long> enabled;
    std::vector<long> poweroff;
    std::vector<std::string> errors;
    bool operator==(const summary&) const = default;
};

struct state {
    std::vector<node_state> nodes;
    Test_interface::summary summary;
    bool operator==(const state&) const = default;
};

using error = Cluster_interface::error;

// ---------------------------------------------------------------------------------------------
// Descriptions

struct Defs {
    // Named types, in definition order.
    Rpc::Types::Def<Test_interface::nodeidx> nodeidx;
    Rpc::Types::Def<Test_interface::timestamp> timestamp;
    Rpc::Types::Def<Test_interface::cluster_id> cluster_id;
    Rpc::Types::Def<Test_interface::fence_seen> fence_seen;
    Rpc::Types::Def<Test_interface::fencing_info> fencing_info;
    Rpc::Types::Def<Test_interface::init_config> init_config;
    Rpc::Types::Def<Test_interface::operation> operation;
    Rpc::Types::Def<Test_interface::node_operation> node_operation;
    Rpc::Types::Def<Test_interface::run> run;
    Rpc::Types::Def<Test_interface::node_state> node_state;
    Rpc::Types::Def<Test_interface::summary> summary;
    Rpc::Types::Def<Test_interface::state> state;

    // Every named type's untyped description, in definition order.
    std::vector<Rpc::Types::def> all() const;
};

struct TestAPI {
    TestAPI();

    Idl::Interface interface;
    Defs defs;

    Idl::Param::t<Test_interface::run> batch_operation;
    Idl::Param::t<Test_interface::node_operation> node_operation; // travels as "node operation"
    Idl::Param::t<Test_interface::state> state;                   // the result of both methods

    // Methods, in declaration order.
    Idl::Method<Test_interface::state, error, Test_interface::run> run;
    Idl::Method<Test_interface::state, error, Test_interface::node_operation> execute;

    // Every method, untyped, in declaration order.
    std::vector<Idl::method_info> methods() const;
};

const TestAPI& test_api();

} // namespace Test_interface
