// The engine contract suite, run against Corosync_real over the stand-in tools, the in-process
// DLM and a TLS client, in a temporary folder.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cluster/tests/engine_contract.hpp"
#include "corosync/corosync_real.hpp"
#include "fake_dlm.hpp"
#include "host/utils.hpp"
#include "standin.hpp"

namespace {

// A loopback port nothing listens on.
uint16_t closed_port(boost::asio::io_context& io) {
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

struct Real_fixture : Cluster_test::Engine_fixture {
    corosync_test::Standin_host host;
    boost::asio::io_context loop;
    std::shared_ptr<Dlm::test::Fake_dlm> dlm = std::make_shared<Dlm::test::Fake_dlm>();
    std::unique_ptr<Corosync_real::Driver> driver;
    Db::handle store = Db::init_fake();

    Real_fixture() {
        host.knob("quorumtool.out", "Quorate: Yes\n");
        std::filesystem::create_directories(host.root + "/var/opt/velkard");
        dlm->add_lockspace(Corosync_real::default_lockspace);
        auto tls =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        Utils::configure_tls(tls->native_handle());
        Corosync_real::Options o;
        o.dlm = dlm;
        o.tls = tls;
        o.remote_port = closed_port(loop);
        o.services.hard_kill_delay = std::chrono::milliseconds(20);
        driver = std::make_unique<Corosync_real::Driver>(o);
    }
    Engine& engine() override { return *driver; }
    Db::handle db() override { return store; }
    Cluster_interface::address self() override { return {"10.0.0.1"}; }
    Cluster_interface::address unreachable() override { return {"127.0.0.1"}; }
    boost::asio::io_context& io() override { return loop; }
    // The stand-in corosync-cmapctl prints a fixed file; RealCorosync pins what a start does to
    // the real engine's configuration.
    bool reads_back_live_config() override { return false; }
};

} // namespace

namespace Cluster_test {
INSTANTIATE_TEST_SUITE_P(Real, EngineContract, testing::Values(Engine_factory{[] {
                             return std::make_unique<Real_fixture>();
                         }}));
} // namespace Cluster_test
