/*
 * Builds the JSON descriptions of the test API's types and then the "Fake Test Cluster" interface
 * that uses them. make_defs defines the named types in dependency order: scalars first, then
 * records, then the operation and run variants, each assembled from cases that pair a name with a
 * projection, which picks one alternative out of the variant or answers nullopt, and an injection,
 * which rebuilds that alternative from the case's contents. The TestAPI constructor wraps run,
 * node_operation and state in parameters and declares the two methods, both answering state.
 * test_api() returns one static instance.
 */
#include "interfaces/test_api.hpp"

namespace Test_interface {

using namespace Rpc::Types;
using Cluster_interface::defs;
using Idl::declare;
using Idl::returning;

namespace {

// A case without contents that stands for the alternative C of U.
template <class U, class C>
Tag<U, unit> unit_case(std::string name, lines description) {
    // The projection answers unit only when u holds C and nullopt for every other alternative; the
    // injection builds a default C. For example, with C = Op::Poweroff, operation(Op::Poweroff{})
    // projects to unit{}, while operation(Op::Destroy{}) projects to nullopt.
    return tag_of<U>(
        std::move(name), unit_typ(),
        [](const U& u) -> std::optional<unit> {
            if (std::holds_alternative<C>(u))
                return unit{};
            return std::nullopt;
        },
        [](unit) { return U(C{}); }, std::move(description));
}

// A case whose contents are the one member of the alternative C of U.
template <class U, class C, class A>
Tag<U, A> member_case(std::string name, const Typ<A>& contents, A C::*member, lines description) {
    // C must be default-constructible. The injection value-initialises C and then sets only the
    // named member, so every other member of C keeps its default. For example,
    // member_case<operation>("Join", …, &Op::Join::cluster, …) projects Op::Join{2} to 2 and
    // injects 2 back as Op::Join{2}. The pointer to member is captured by value in both lambdas.
    return tag_of<U>(
        std::move(name), contents,
        [member](const U& u) -> std::optional<A> {
            if (const auto* c = std::get_if<C>(&u))
                return c->*member;
            return std::nullopt;
        },
        [member](A a) {
            C c{};
            c.*member = std::move(a);
            return U(std::move(c));
        },
        std::move(description));
}

Defs make_defs() {
    // Later definitions read the .ty() of earlier ones, for example fence_seen reads d.nodeidx and
    // d.timestamp, so each type must be assigned before any definition that uses it.
    Defs d;
    d.nodeidx = named("nodeidx", {}, int_typ());
    d.timestamp = named("timestamp", {}, string_typ());
    d.cluster_id = named("cluster_id", {}, int_typ());
    d.fence_seen =
        record<fence_seen>("fence_seen", {}, field_of(&fence_seen::idx, "idx", d.nodeidx.ty()),
                           field_of(&fence_seen::fence_start, "fence_start", d.timestamp.ty()),
                           field_of(&fence_seen::fence_end, "fence_end", d.timestamp.ty()));
    d.fencing_info = record<fencing_info>(
        "fencing_info", {},
        field_of(&fencing_info::fences_seen, "fences_seen", list(d.fence_seen.ty()),
                 {"List of records denoting which fences were observed by this node (i.e. time "
                  "boundaries within which other nodes are thought to have fenced)"}),
        field_of(&fencing_info::fenced_time, "fenced_time", option(d.timestamp.ty()),
                 {"Timestamp at which this node fenced (if at all)"}));
    // This is the test API's init_config, built from d.cluster_id and d.nodeidx; it is distinct
    // from the shared Cluster_interface init_config that the local API uses.
    d.init_config = record<init_config>(
        "init_config", {}, field_of(&init_config::cluster_id, "cluster_id", d.cluster_id.ty()),
        field_of(&init_config::nodeidxs, "nodeidxs", list(d.nodeidx.ty())),
        field_of(&init_config::token_timeout, "token_timeout", float_typ()),
        field_of(&init_config::token_coefficient, "token_coefficient", float_typ()));

    // A single list-of-index type is reused by several cases below, and it is also wrapped once
    // more to form NetworkPartition's list of lists, for example groups {{1, 2}, {3}}.
    const auto nodeidxs = list(d.nodeidx.ty());
    // The cases are listed in the same order as the alternatives of the operation variant.
    d.operation = variant_of<operation>(
        "operation", {},
        unit_case<operation, Op::Destroy>("Destroy", {"Destroys the cluster on the current node"}),
        member_case<operation>("Init", d.init_config.ty(), &Op::Init::config,
                               {"Initialise clustering on specified nodes"}),
        member_case<operation>("Join", d.cluster_id.ty(), &Op::Join::cluster,
                               {"Add the current node to the running cluster"}),
        member_case<operation>("Remove", d.cluster_id.ty(), &Op::Remove::cluster,
                               {"Remove a node from the running cluster"}),
        unit_case<operation, Op::Disable>("Disable", {"Cleanly disable the current node"}),
        unit_case<operation, Op::Enable>("Enable", {"Cleanly enable the current node"}),
        unit_case<operation, Op::ChangeIP>("ChangeIP",
                                           {"Change the IP address of the current node"}),
        unit_case<operation, Op::Poweroff>("Poweroff",
                                           {"Simulate cutting the power on the current node"}),
        unit_case<operation, Op::Poweron>(
            "Poweron", {"Simulate boot and startup of current node to the point where velkard's "
                        "API servers are running"}),
        tag_of<operation>(
            "DeclareDead", pair(d.cluster_id.ty(), nodeidxs),
            [](const operation& u) -> std::optional<std::pair<cluster_id, std::vector<nodeidx>>> {
                // DeclareDead has two members, so member_case cannot express it; its contents are
                // a pair instead. For example, Op::DeclareDead{0, {2, 3}} projects to the pair (0,
                // [2, 3]), and that pair injects back to the same value.
                if (const auto* c = std::get_if<Op::DeclareDead>(&u))
                    return std::pair(c->cluster, c->dead);
                return std::nullopt;
            },
            [](std::pair<cluster_id, std::vector<nodeidx>> p) {
                return operation(Op::DeclareDead{p.first, std::move(p.second)});
            },
            lines{"Mark the specified nodeid as dead"}),
        member_case<operation>("DeclareChangedIP", nodeidxs, &Op::DeclareChangedIP::changed,
                               {"Mark the specified nodeid as having changed IP"}),
        member_case<operation>("NetworkPartition", list(nodeidxs), &Op::NetworkPartition::groups,
                               {"Partition the network into groups of nodes. Nodes can only talk "
                                "to nodes in the same partition, to the storage and outside ssh."}),
        member_case<operation>("WaitFor", float_typ(), &Op::WaitFor::seconds,
                               {"Wait for a given number of seconds"}),
        member_case<operation>("GetFencingInfo", nodeidxs, &Op::GetFencingInfo::nodes,
                               {"Retrieve logs and check for fencing events"}));

    // A node_operation pairs the index of the host that acts with the operation it performs.
    d.node_operation = named("node_operation", {}, pair(d.nodeidx.ty(), d.operation.ty()));

    // Three members are carried as nested pairs, (idx, (point, ops)), because pair is the only
    // product type used here for case contents.
    const auto node_ops = list(d.node_operation.ty());
    using fist_contents = std::pair<nodeidx, std::pair<std::string, std::vector<node_operation>>>;
    d.run = variant_of<run>(
        "run", {},
        unit_case<run, Run::DestroyAll>("DestroyAll", {"Destroy the cluster on all nodes"}),
        member_case<run>("Poweron_multi", nodeidxs, &Run::Poweron_multi::nodes,
                         {"Poweron several nodes at once"}),
        member_case<run>("Parallel", node_ops, &Run::Parallel::ops,
                         {"Run the specified operations in parallel, expecting success"}),
        member_case<run>("Sequence", node_ops, &Run::Sequence::ops,
                         {"Run the specified operations as a sequence, expecting success"}),
        member_case<run>("ExpectFail", d.node_operation.ty(), &Run::ExpectFail::op,
                         {"Wait for the specified sequence to finish and expect it to fail"}),
        member_case<run>("Nowait", d.node_operation.ty(), &Run::Nowait::op,
                         {"Launch the specified operation without waiting for its outcome"}),
        member_case<run>("Operation", d.node_operation.ty(), &Run::Operation::op,
                         {"The specified operation"}),
        unit_case<run, Run::Dump>("Dump", {"Dump internal state"}),
        tag_of<run>(
            "FistPoint", pair(d.nodeidx.ty(), pair(string_typ(), node_ops)),
            [](const run& u) -> std::optional<fist_contents> {
                // For example, FistPoint{2, "p", {}} projects to (2, ("p", [])); according to the
                // case's description, an empty ops list means the point is disarmed.
                if (const auto* c = std::get_if<Run::FistPoint>(&u))
                    return fist_contents(c->idx, {c->point, c->ops});
                return std::nullopt;
            },
            [](fist_contents p) {
                // The injection moves the point name and the ops out of the nested pair into a new
                // FistPoint.
                return run(
                    Run::FistPoint{p.first, std::move(p.second.first), std::move(p.second.second)});
            },
            lines{"Arm a FIST point. Execute the given operations when the named FIST point is "
                  "reached on the specified node. If no operations are provided, disarm the "
                  "fistpoint."}));

    // diagnostics and node_addr use the shared Cluster_interface defs(), so they have the same
    // JSON forms as in the cluster interfaces. Every other type here comes from the local d, and
    // the two are easy to confuse.
    d.node_state = record<node_state>(
        "node_state", {},
        field_of(&node_state::diagnostics, "diagnostics", defs().diagnostics.ty(),
                 {"All the normal diagnostic info"}),
        field_of(&node_state::idx, "idx", int_typ(), {"Index of the node in the lab state"}),
        field_of(&node_state::fencing_info, "fencing_info", d.fencing_info.ty(),
                 {"Information summarising fencing events from this node's perspective (observing "
                  "other hosts fence or fencing itself). This is empty for the unit test "
                  "scenarios"}),
        field_of(&node_state::node_addr, "node_addr", option(defs().address.ty()),
                 {"Address of the node (if it has one)"}),
        field_of(&node_state::is_booted, "is_booted", bool_typ(),
                 {"Is this node currently booted"}),
        field_of(&node_state::velkard_digest, "velkard_digest", option(string_typ()),
                 {"Digest of velkard executable"}));
    // The enabled and poweroff fields are plain int lists, not d.nodeidx lists, so they do not
    // appear as that named type.
    d.summary = record<summary>(
        "summary", {},
        field_of(&summary::enabled, "enabled", list(int_typ()),
                 {"Cluster nodes that are enabled in the cluster"}),
        field_of(&summary::poweroff, "poweroff", list(int_typ()), {"Cluster nodes powered off"}),
        field_of(&summary::errors, "errors", list(string_typ()),
                 {"List of errors found in cluster state"}));
    // state is the result type of both methods; it combines every node's state with the summary.
    d.state = record<state>(
        "state", {},
        field_of(&state::nodes, "nodes", list(d.node_state.ty()), {"The state of all the nodes"}),
        field_of(&state::summary, "summary", d.summary.ty(), {"Summarized form of node states"}));
    // d is returned by value; the TestAPI constructor copies or moves it into its defs member.
    return d;
}

} // namespace

// All twelve members of Defs are listed, in the same order as they are defined in make_defs; a new
// named type belongs in both places.
std::vector<def> Defs::all() const {
    return {nodeidx.untyped(),    timestamp.untyped(),      cluster_id.untyped(),
            fence_seen.untyped(), fencing_info.untyped(),   init_config.untyped(),
            operation.untyped(),  node_operation.untyped(), run.untyped(),
            node_state.untyped(), summary.untyped(),        state.untyped()};
}

// Members are initialised in declaration order: interface, defs, the three parameters, then run
// and execute. defs must therefore be filled by make_defs() before the parameters read defs.run,
// defs.node_operation and defs.state, and state must exist before both methods name it as their
// result.
TestAPI::TestAPI() : interface {
    "Fake Test Cluster", std::nullopt,
        {"These API functions are called when executing unit tests on the fake cluster.",
         "This can be used to execute the same operations on both the real and fake "
         "clusters"},
    {
        1, 0, 0
    }
}, defs(make_defs()),
    // Two blanks between "test" and "cluster", as the help text has always read.
    batch_operation(Idl::Param::mk("batch_operation", defs.run,
                                   lines{
                                       "Sequence of operations to execute on the test  cluster"})),
    node_operation(Idl::Param::mk("node operation", defs.node_operation, lines{})),
    state(Idl::Param::mk("state", defs.state, lines{"State of the test cluster"})),
    run(declare("run", {"Execute sequence of operations on test cluster and return state."},
                returning(state, Cluster_interface::defs().err), batch_operation)),
    execute(declare("execute", {"Execute one operation on the test cluster and return state."},
                    returning(state, Cluster_interface::defs().err), node_operation)) {
}

// Run comes first, then execute, which is the declaration order of the two methods.
std::vector<Idl::method_info> TestAPI::methods() const { return {run.info(), execute.info()}; }

const TestAPI& test_api() {
    // This is a function-local static, built once on the first call; every caller shares the same
    // instance.
    static const TestAPI api;
    return api;
}

} // namespace Test_interface
