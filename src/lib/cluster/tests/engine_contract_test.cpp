// The scripted engine keeps the contract the core relies on.
#include "cluster/tests/engine_contract.hpp"
#include "cluster/tests/scripted_engine.hpp"

namespace {

// Gives each test its own event loop, a fresh Scripted_engine and a fake store. The factory runs
// once per test in SetUp, so recorded calls, the next configuration and the boot count never carry
// over from one test to another.
struct Scripted_fixture : Cluster_test::Engine_fixture {
    boost::asio::io_context io_;
    Cluster_test::Scripted_engine engine_;
    Db::handle db_ = Db::init_fake();
    Engine& engine() override { return engine_; }
    Db::handle db() override { return db_; }
    Cluster_interface::address self() override { return {"10.0.0.1"}; }
    // The engine's `routes` map has no entry for this address, so rpcfn throws Unix_error with
    // ECONNREFUSED, which AHostNobodyAnswersOnIsASystemError expects.
    Cluster_interface::address unreachable() override { return {"10.0.0.99"}; }
    boost::asio::io_context& io() override { return io_; }
};

using Cluster_test::EngineContract;
INSTANTIATE_TEST_SUITE_P(Scripted, EngineContract,
                         testing::Values(Cluster_test::Engine_factory{
                             [] { return std::make_unique<Scripted_fixture>(); }}));

} // namespace

