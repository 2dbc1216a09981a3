// The real engine against the real corosync 3 of this machine, in a network and mount namespace
// of the test's own (/etc/corosync, /var/lib/corosync, /var/log/corosync and /run bind-mounted
// from a temporary folder): the generated file passes corosync -t, the recording systemctl starts
// corosync -f, the live configuration reads back what was written, one node is quorate, and a
// rewrite plus reload moves config_version up. Skipped, with the reason, where this cannot run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corosync/base64.hpp"
#include "corosync/corosync_real.hpp"
#include "corosync/paths.hpp"
#include "corosync/service_list.hpp"
#include "fake_dlm.hpp"
#include "host/db.hpp"
#include "host/settings.hpp"
#include "host/systemio.hpp"
#include "host/systemio_files.hpp"
#include "loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// std::system returns 0 only when the shell ran and the command exited with status 0.
bool run_sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void write_script(const std::string& path, const std::string& text) {
    std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
    // owner_all replaces the permissions, leaving the script rwx for its owner only.
    fs::permissions(path, fs::perms::owner_all);
}

class RealCorosync : public ::testing::Test {
protected:
    void SetUp() override {
        // Each check skips rather than fails, so the test reports why it cannot run here.
        if (::geteuid() != 0)
            GTEST_SKIP() << "SKIPPED: needs root for network and mount namespaces";
        if (!fs::exists("/usr/sbin/corosync") || !fs::exists("/etc/corosync"))
            GTEST_SKIP() << "SKIPPED: corosync is not installed (apt-get install corosync)";
        ns_ = "velkard-i17-" + std::to_string(::getpid());
        if (!run_sh("ip netns add " + ns_ + " 2>/dev/null"))
            GTEST_SKIP() << "SKIPPED: network namespaces are not permitted here (ip netns add)";
        // Set as soon as the namespace exists, so TearDown deletes it even when a later step
        // skips.
        ns_made_ = true;
        // Checks that the namespace's loopback takes the address and that a private mount
        // namespace can be made, the latter by running `true` in one.
        if (!run_sh("ip -n " + ns_ + " link set lo up && ip -n " + ns_ + " addr add " + addr_ +
                    "/8 dev lo") ||
            !run_sh("ip netns exec " + ns_ + " unshare -m --propagation private true"))
            GTEST_SKIP() << "SKIPPED: namespaces cannot be set up here";

        std::string tmpl = (fs::temp_directory_path() / "real-corosync-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the folder's real name.
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        root_ = tmpl;
        for (const char* d : {"bin", "etc", "lib", "log", "run", "state", "other", "fist"})
            fs::create_directories(root_ + "/" + d);
        // The bind mounts send corosync's fixed folders, and /run, into the temporary folder; they
        // are made only inside the private mount namespace the wrapper creates.
        const std::string mounts = "mount --bind " + root_ + "/etc /etc/corosync && mount --bind " +
                                   root_ + "/lib /var/lib/corosync && mount --bind " + root_ +
                                   "/log /var/log/corosync && mount --bind " + root_ + "/run /run";
        // Each run enters the network namespace and a fresh private mount namespace, mounts, then
        // execs the real corosync; the lone "corosync" becomes $0 of sh -c so "$@" carries the
        // original arguments.
        write_script(root_ + "/bin/corosync",
                     "exec ip netns exec " + ns_ + " unshare -m --propagation private sh -c '" +
                         mounts + " && exec /usr/sbin/corosync \"$@\"' corosync \"$@\"");
        // The tools enter only the network namespace, with no mounts.
        for (const char* tool : {"corosync-cmapctl", "corosync-quorumtool", "corosync-cfgtool"})
            write_script(root_ + "/bin/" + tool,
                         "exec ip netns exec " + ns_ + " /usr/sbin/" + tool + " \"$@\"");
        // corosync.exec holds the foreground start command through the wrapper, and
        // VELKARD_STANDIN_DIR points the linked tool at the state folder.
        fs::create_symlink(std::string(COROSYNC_STANDINS) + "/fake-tool", root_ + "/bin/systemctl");
        std::ofstream(root_ + "/state/corosync.exec") << "exec " << root_ << "/bin/corosync -f";
        ::setenv("VELKARD_STANDIN_DIR", (root_ + "/state").c_str(), 1);
        Settings::set_systemctl_path(root_ + "/bin/systemctl");
        Settings::set_fist_dir(root_ + "/fist");

        // Every path points into the temporary folder; blackbox names a file that is never
        // created.
        Corosync_real::Paths p;
        p.corosync = root_ + "/bin/corosync";
        p.cmapctl = root_ + "/bin/corosync-cmapctl";
        p.quorumtool = root_ + "/bin/corosync-quorumtool";
        p.cfgtool = root_ + "/bin/corosync-cfgtool";
        p.blackbox = root_ + "/bin/none";
        p.corosync_conf = root_ + "/etc/corosync.conf";
        p.authkey = root_ + "/etc/authkey";
        p.corosync_state_dir = root_ + "/lib";
        p.sbd_conf = root_ + "/other/sbd";
        p.dlm_sysconf = root_ + "/other/dlm";
        p.dlm_conf = root_ + "/other/dlm.conf";
        p.boot_record = root_ + "/other/boot-times";
        Corosync_real::set_paths(p);
    }

    void TearDown() override {
        if (!root_.empty()) {
            // If a pid was recorded, corosync is killed outright and /proc is polled for up to 200
            // × 50 ms = 10 s. Shared-memory files under /dev/shm named with that pid are then
            // removed.
            std::ifstream pidf(root_ + "/state/corosync.pid");
            pid_t pid = 0;
            if (pidf >> pid && pid > 0) {
                ::kill(pid, SIGKILL);
                for (int i = 0; i < 200 && fs::exists("/proc/" + std::to_string(pid)); ++i)
                    std::this_thread::sleep_for(50ms);
                run_sh("rm -f /dev/shm/qb-corosync-" + std::to_string(pid) + "-* " +
                       "/dev/shm/qb-" + std::to_string(pid) + "-*");
            }
            // The error_code form keeps a failed removal from throwing during teardown.
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
        if (ns_made_)
            run_sh("ip netns del " + ns_);
        // Restores the default paths and systemctl so later tests in the process are unaffected.
        Corosync_real::set_paths({});
        Settings::set_systemctl_path(std::string(Settings::default_systemctl_path));
    }

    std::string ns_, root_;
    bool ns_made_ = false;
    const std::string addr_ = "10.213.0.1";
};

TEST_F(RealCorosync, WriteStartReadBackReload) {
    corosync_test::Loop loop;
    Corosync_real::Options o;
    // A fake DLM, so the test needs no real dlm.
    o.dlm = std::make_shared<Dlm::test::Fake_dlm>();
    Corosync_real::Driver engine(o);
    auto db = Db::init_fake();

    Cluster_interface::cluster_config c;
    c.cluster_name = "velkard-real";
    // A single member, with node id 1, at the namespace's own address.
    c.enabled_members = {{{addr_}, 1}};
    auto key = loop.run(Systemio::generate_authkey("/dev/urandom"));
    c.authkey = Base64::encode(key);
    c.config_version = 3;
    c.cluster_token_timeout_ms = 1000;
    c.cluster_token_coefficient_ms = 650;
    loop.run(engine.set_cluster_config(db, std::pair{c, Cluster_interface::address{addr_}}));

    // The generated file passes corosync's own check.
    loop.run(Systemio::run_cmd({Corosync_real::paths().corosync, "-t"}));

    // The recording systemctl starts the real corosync -f.
    loop.run(Services::start({Corosync_real::corosync_service()}));
    ASSERT_TRUE(loop.run(engine.is_running(db)));

    // Polls up to 150 times, 200 ms apart, so roughly 30 s.
    bool quorate = false;
    for (int i = 0; i < 150 && !quorate; ++i) {
        quorate = loop.run(engine.is_quorate(db));
        if (!quorate)
            std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(quorate) << "one node never became quorate";

    auto live = loop.run(engine.get_live_cluster_config(db));
    ASSERT_TRUE(live);
    auto expected = c;
    // The live configuration carries no authkey, so the expected value has it empty.
    expected.authkey = "";
    EXPECT_EQ(*live, expected);

    // A rewrite and a start of the running engine leave it on what it runs (the core restarts
    // or reloads it to change that); a reload moves config_version up in cmap.
    c.config_version = 4;
    loop.run(engine.set_cluster_config(db, std::pair{c, Cluster_interface::address{addr_}}));
    loop.run(Services::start({Corosync_real::corosync_service()}));
    live = loop.run(engine.get_live_cluster_config(db));
    ASSERT_TRUE(live);
    // Still 3: the rewrite and start left the running corosync on its old configuration.
    EXPECT_EQ(live->config_version, 3);
    loop.run(engine.reload(db));
    live = loop.run(engine.get_live_cluster_config(db));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->config_version, 4);

    loop.run(Services::stop(true, {Corosync_real::corosync_service()}));
    EXPECT_FALSE(loop.run(engine.is_running(db)));
}

} // namespace
