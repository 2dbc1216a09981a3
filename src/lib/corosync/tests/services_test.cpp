// Managed services, the sbd and dlm records and the quorum wait, over the recording systemctl
// and the fake corosync tools in a temporary folder.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "corosync/base64.hpp"
#include "corosync/corosync_conf.hpp"
#include "corosync/dlm_direct.hpp"
#include "corosync/service_list.hpp"
#include "corosync/services.hpp"
#include "loop.hpp"
#include "sample_config.hpp"
#include "standin.hpp"

namespace {

using boost::asio::awaitable;
using Cluster_interface::address;
using Cluster_interface::cluster_config;
using Cluster_interface::node;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The key byte sets this file's authkey apart: it decodes to 128 copies of that byte.
cluster_config services_config() { return corosync_test::sample_config('\x07'); }
const address services_local{"10.0.0.1"};

// hard_kill_delay is cut to 20 ms and retry_pause returns at once, so retries and kills do not
// slow the tests.
Services::Timing quick() {
    Services::Timing t;
    t.hard_kill_delay = 20ms;
    t.retry_pause = [](std::chrono::steady_clock::duration) -> awaitable<void> { co_return; };
    return t;
}

struct ServicesTest : ::testing::Test {
    corosync_test::Standin_host host;
    corosync_test::Loop loop;
    // Path of a tool in the host folder's bin.
    std::string bin(const std::string& tool) const { return host.root + "/bin/" + tool; }
};

TEST_F(ServicesTest, CreateWritesEveryFileByteExact) {
    auto list = Corosync_real::service_list();
    auto p = Corosync_real::paths();
    loop.run(Services::create(list, services_config(), services_local));
    EXPECT_EQ(host.read(p.corosync_conf),
              Corosync_real::build_corosync_conf(services_config(), services_local));
    EXPECT_EQ(host.read(p.authkey), std::string(128, '\x07'));
    EXPECT_EQ(host.read(p.dlm_sysconf),
              " DLM_CONTROLD_OPTS=\"--enable_fencing=1 --enable_quorum_fencing=1 -K "
              "--enable_concurrent_fencing=1\" ");
    // The sizes pin the exact bytes, including the leading and trailing spaces of the sysconfig
    // line.
    EXPECT_EQ(host.read(p.dlm_sysconf).size(), 99u);
    EXPECT_EQ(host.read(p.dlm_conf), "fence_all /usr/sbin/fence_ack.sh\n");
    EXPECT_EQ(host.read(p.dlm_conf).size(), 33u);
    EXPECT_EQ(host.read(p.sbd_conf), Dlm_sbd::build_sbd_conf(Dlm_sbd::timeouts()));
    // Each generated file must have permission bits 0600; the 0777 mask drops the file-type bits.
    for (const auto& f : {p.corosync_conf, p.authkey, p.sbd_conf, p.dlm_sysconf, p.dlm_conf}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }

    // Wipe removes them and empties corosync's folder, which stays.
    host.knob("../var/lib/corosync/ringid_1", "x");
    loop.run(Services::wipe(list));
    for (const auto& f : {p.corosync_conf, p.authkey, p.sbd_conf, p.dlm_sysconf, p.dlm_conf})
        EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_TRUE(std::filesystem::is_empty(p.corosync_state_dir));
    // Again, with nothing left to remove.
    loop.run(Services::wipe(list));
}

TEST_F(ServicesTest, CreateWritesNothingWhenAGeneratorFails) {
    auto p = Corosync_real::paths();
    // Each bad authkey must throw, and a cluster name with a newline and brace must throw
    // Unsafe_config; after either, none of the five files may exist.
    for (auto bad : {std::string("not base64!"), std::string("QR==")}) {
        auto c = services_config();
        c.authkey = bad;
        EXPECT_ANY_THROW(
            loop.run(Services::create(Corosync_real::service_list(), c, services_local)));
        auto unsafe = services_config();
        unsafe.cluster_name = "a\n}";
        EXPECT_THROW(
            loop.run(Services::create(Corosync_real::service_list(), unsafe, services_local)),
            Corosync_real::Unsafe_config);
        for (const auto& f : {p.corosync_conf, p.authkey, p.sbd_conf, p.dlm_sysconf, p.dlm_conf})
            EXPECT_FALSE(std::filesystem::exists(f)) << f;
    }
}

TEST_F(ServicesTest, StartInOrderStopInReverse) {
    auto list = Corosync_real::service_list();
    // Quorate output lets the quorum wait after corosync succeed at once.
    host.knob("quorumtool.out", "Quorate:          Yes\n");
    loop.run(Services::start(list, quick()));
    EXPECT_EQ(host.log(), (Lines{
                              "systemctl status corosync",
                              "systemctl start corosync",
                              "systemctl status corosync",
                              "corosync-quorumtool -spi",
                              "systemctl status dlm",
                              "systemctl start dlm",
                              "systemctl status dlm",
                              "systemctl start velkard-shutdown",
                          }));
    auto st = loop.run(Services::status(list));
    EXPECT_EQ(st, (std::vector<std::pair<std::string, bool>>{{"corosync", true}, {"dlm", true}}));

    host.clear_log();
    // Each stop ends only once the SIGTERM sent alongside it has ended the unit, so both lines
    // are in the log whatever the machine's load.
    host.knob("dlm.slow-stop");
    host.knob("corosync.slow-stop");
    loop.run(Services::stop(false, list, quick()));
    auto log = host.log();
    // Per unit: status, stop, status, with SIGTERM sent alongside; never SIGKILL. dlm first.
    ASSERT_EQ(log.size(), 8u);
    Lines dlm(log.begin(), log.begin() + 4), corosync(log.begin() + 4, log.end());
    for (auto [lines, unit] : {std::pair{dlm, "dlm"}, std::pair{corosync, "corosync"}}) {
        std::string u = unit;
        // Where SIGTERM falls among a unit's lines is not fixed, so it is found and removed before
        // the rest are compared in order.
        auto term = std::find(lines.begin(), lines.end(), "systemctl kill -s SIGTERM " + u);
        ASSERT_NE(term, lines.end()) << u;
        lines.erase(term);
        EXPECT_EQ(lines,
                  (Lines{"systemctl status " + u, "systemctl stop " + u, "systemctl status " + u}));
    }
    st = loop.run(Services::status(list));
    EXPECT_EQ(st, (std::vector<std::pair<std::string, bool>>{{"corosync", false}, {"dlm", false}}));
}

TEST_F(ServicesTest, AFailedUnitStopsTheWalk) {
    auto list = Corosync_real::service_list();
    // corosync fails to start, so no line may mention dlm: the walk ends at the failed unit.
    host.knob("corosync.fail-start");
    try {
        loop.run(Services::start(list, quick()));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(Rpc::error_text(std::current_exception()),
                  "Failure(\"Command " + bin("systemctl") +
                      " start corosync exited with code 1\")");
    }
    for (const auto& l : host.log())
        EXPECT_EQ(l.find("dlm"), std::string::npos) << l;

    // Stopping: dlm fails, corosync is left as it is.
    host.clear_log();
    // Stops run in reverse, dlm first, so its failure leaves corosync untouched.
    host.knob("dlm.fail-stop");
    EXPECT_ANY_THROW(loop.run(Services::stop(false, list, quick())));
    for (const auto& l : host.log())
        EXPECT_EQ(l.find("corosync"), std::string::npos) << l;
}

TEST_F(ServicesTest, StartPastItsLimit) {
    auto list = Corosync_real::service_list();
    // The limit is cut to 0.3 while the start knob asks for 30 and the unit ignores SIGTERM, so
    // the start must time out and escalate.
    list[0].start_timeout = 0.3;
    host.knob("corosync.active"); // a unit that stops only when killed
    host.knob("corosync.slow-start", "30");
    host.knob("corosync.slow-stop");
    host.knob("corosync.ignore-term");
    try {
        loop.run(Services::start(list, quick()));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to start service corosync: timed out");
    }
    auto log = host.log();
    // Gives the index of a line, or n when it is absent; hence LT n means present and EQ n means
    // absent.
    auto at = [&](const std::string& l) {
        return std::find(log.begin(), log.end(), l) - log.begin();
    };
    auto n = static_cast<long>(log.size());
    // Expected order: black-box dump, SIGTERM, then SIGKILL.
    EXPECT_LT(at("corosync-blackbox "), n);
    EXPECT_LT(at("corosync-blackbox "), at("systemctl kill -s SIGTERM corosync"));
    EXPECT_LT(at("systemctl kill -s SIGTERM corosync"), at("systemctl kill -s SIGKILL corosync"));
    EXPECT_LT(at("systemctl kill -s SIGKILL corosync"), n);
    EXPECT_EQ(at("systemctl start dlm"), n); // later services are not started
    EXPECT_EQ(at("systemctl start velkard-shutdown"), n);
}

TEST_F(ServicesTest, HookRetriesAndBlackboxFailures) {
    Services::service hook = Dlm_direct::shutdown_hook_service();
    // Two failed starts, then success: three lines.
    host.knob("velkard-shutdown.fail-start-times", "2");
    loop.run(Services::start({hook}, quick()));
    EXPECT_EQ(host.log().size(), 3u);

    host.clear_log();
    // With every start failing, the 31 lines pin how many attempts are made before the error is
    // raised.
    host.knob("velkard-shutdown.fail-start");
    EXPECT_ANY_THROW(loop.run(Services::start({hook}, quick())));
    EXPECT_EQ(host.log().size(), 31u);

    // A missing or hanging black-box tool is only logged.
    auto p = Corosync_real::paths();
    // A missing tool, and then one slower than blackbox_limit, must both return without throwing.
    p.blackbox = host.root + "/bin/missing";
    Corosync_real::set_paths(p);
    loop.run(Services::dump_blackbox());
    p.blackbox = bin("corosync-blackbox");
    Corosync_real::set_paths(p);
    host.knob("blackbox.slow", "30");
    auto t = quick();
    t.blackbox_limit = 50ms;
    loop.run(Services::dump_blackbox(t));
}

// ---- sbd and dlm ------------------------------------------------------------------------------

TEST(SbdConf, Text) {
    // Defaults give a watchdog timeout of 5 and a self-fence timeout of 10; the second call shows
    // extra options appended after "-c -x".
    EXPECT_EQ(Dlm_sbd::build_sbd_conf(Dlm_sbd::Timeouts{}),
              "\nSBD_DELAY_START=no\nSBD_OPTS=\"-c -x\"\nSBD_PACEMAKER=no\n"
              "SBD_STARTMODE=always\nSBD_WATCHDOG_DEV=/dev/watchdog\nSBD_WATCHDOG_TIMEOUT=5\n"
              "SELF_FENCE_TIMEOUT=10 # not used by SBD, store here to have a single config for "
              "fencing\n");
    auto t = Dlm_sbd::build_sbd_conf(Dlm_sbd::Timeouts{3, " -v"});
    EXPECT_NE(t.find("\nSBD_OPTS=\"-c -x -v\"\n"), std::string::npos);
    // With a watchdog of 3, the self-fence value is 6, twice the watchdog as with the defaults.
    EXPECT_NE(t.find("\nSBD_WATCHDOG_TIMEOUT=3\nSELF_FENCE_TIMEOUT=6 #"), std::string::npos);
}

TEST(Quorum, OutputTable) {
    struct Case {
        std::string out;
        std::optional<bool> q;
    };
    // Only a line that starts with "Quorate:" counts, and only "Yes" in that case is true after
    // any whitespace. A leading space, or a Flags line, gives no answer. When several lines match,
    // the first one decides.
    for (const auto& [out, q] : {
             Case{"Quorate:   Yes\n", true},
             Case{"Quorate: \t Yes \t\n", true},
             Case{"Quorate:          No\n", false},
             Case{"Quorate: yes\n", false},
             Case{"Flags:  Quorate AutoTieBreaker\n", std::nullopt},
             Case{"\nQ\nNodes: 1\nQuorate: Yes", true},
             Case{"  Quorate: Yes\n", std::nullopt},
             Case{"Quorate: No\nQuorate: Yes\n", false},
             Case{"", std::nullopt},
             Case{"Cannot initialize CMAP service\n", std::nullopt},
         })
        EXPECT_EQ(Dlm_direct::quorate_of_output(out), q) << out;
}

TEST(Quorum, RealOutputs) {
    auto read = [](const char* name) {
        // Outputs kept in the fixtures folder, read through the host helper's static read.
        return corosync_test::Standin_host::read(std::string(COROSYNC_FIXTURES) + "/" + name);
    };
    EXPECT_EQ(Dlm_direct::quorate_of_output(read("quorumtool-quorate.out")), true);
    EXPECT_EQ(Dlm_direct::quorate_of_output(read("quorumtool-not-quorate.out")), false);
    EXPECT_EQ(Dlm_direct::quorate_of_output(read("quorumtool-down.out")), std::nullopt);
}

TEST_F(ServicesTest, IsQuorateAndWaitQuorum) {
    // The exit status does not decide; a missing tool is false.
    host.knob("quorumtool.out", "Quorate:  Yes\n");
    host.knob("quorumtool.rc", "2");
    EXPECT_TRUE(loop.run(Dlm_direct::is_quorate()));
    host.knob("quorumtool.out", "Cannot initialize CMAP service\n");
    host.knob("quorumtool.rc", "1");
    EXPECT_FALSE(loop.run(Dlm_direct::is_quorate()));
    auto p = Corosync_real::paths();
    p.quorumtool = host.root + "/bin/missing";
    Corosync_real::set_paths(p);
    EXPECT_FALSE(loop.run(Dlm_direct::is_quorate()));
    p.quorumtool = bin("corosync-quorumtool");
    Corosync_real::set_paths(p);

    host.clear_log();
    // With quorate-after set to 2, the wait queries three times before it returns; its 0 ms pause
    // keeps the polling fast.
    host.knob("quorate-after", "2");
    loop.run(Dlm_direct::wait_quorum(0ms));
    EXPECT_EQ(host.log(), (Lines(3, "corosync-quorumtool -spi")));
}

} // namespace
