#pragma once
// Test fixture: velkard as a process on a temporary host: its store, boot record and pem file in
// a temporary folder, a stand-in quebus broker on a socket there, and (when asked) the recording
// systemctl bound over /usr/bin/systemctl in a mount namespace of the daemon's own. In that
// namespace the daemon's system logger ("/dev/log") may be a socket of the test's instead: /dev is
// then a fresh tmpfs whose entries link to the host's, the logger's excepted, so nothing of the
// host's /dev changes and its own logger (if any) gets none of the daemon's lines.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/tests/test_cert.hpp"
#include "interfaces/cluster_interface.hpp"
#include "quebus/protocol_async.hpp"
#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"

namespace velkard_test {

using Child_process::eventually;
using Child_process::Process;
using Child_process::slurp;

// A TCP port that was free a moment ago on 127.0.0.1 (the daemon's ports are options, and 0
// means "no listener" for local_port).
inline int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A "<key> <n> kB" line of /proc/<pid>/status (key with its colon, e.g. "VmRSS:"); -1 if absent.
inline long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// One local call through the broker on a client made for it: the raw reply body, or the
// broker's error text in `failure`.
inline boost::asio::awaitable<void>
queue_call_task(std::string socket, std::string body, std::optional<std::string>* reply,
                std::string* failure, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto c = co_await Protocol_async::Client::connect(socket);
    if (!c) {
        *failure = Protocol_async::Client::pp_error(c.err());
        co_return;
    }
    auto client = c.value();
    auto r = co_await Protocol_async::Client::rpc(client, Cluster_interface::queue_name(), timeout,
                                                  body);
    Protocol_async::Client::disconnect(client);
    if (r.ok())
        *reply = r.value();
    else
        *failure = Protocol_async::Client::pp_error(r.err());
}

inline std::string queue_call(const std::string& socket, const std::string& body) {
    boost::asio::io_context io;
    std::optional<std::string> reply;
    std::string failure;
    boost::asio::co_spawn(io, queue_call_task(socket, body, &reply, &failure),
                          boost::asio::detached);
    io.run();
    if (!reply)
        throw std::runtime_error("queue call failed: " + failure);
    return *reply;
}

class Host {
public:
    cluster_test::TempDir dir;
    std::string root = dir.path();
    std::string socket = root + "/quebus.sock";
    std::string db = root + "/db";
    std::string boot = root + "/boot-times";
    std::string pem = root + "/tavo-ssl.pem";
    std::string standin_state = root + "/standin";
    std::optional<Process> broker;
    std::optional<Process> daemon;
    // The daemon's descriptor limit when set (with the stand-in systemctl only).
    std::optional<int> nofile;
    // The socket that stands for the daemon's "/dev/log" when set (with the stand-in systemctl
    // only).
    std::optional<std::string> log_socket;
    // The daemon program (a benchmark may compare another build).
    std::string program = VELKARD_BIN;

    Host() {
        std::ofstream(pem) << cluster_test::self_signed_pem();
        std::filesystem::create_directories(standin_state);
        ::setenv("VELKARD_STANDIN_DIR", standin_state.c_str(), 1);
    }

    void start_broker() {
        broker.emplace(std::vector<std::string>{BROKER_BIN, "--socket", socket},
                       root + "/broker.out", root + "/broker.err");
        if (!eventually([&] { return std::filesystem::exists(socket); }))
            throw std::runtime_error("the broker did not start");
    }

    // Starts the daemon with these options after the fixture's paths; with `standin_systemctl`
    // in a mount namespace where /usr/bin/systemctl is the recording stand-in (so that no call
    // reaches the machine's own systemd).
    void start(std::vector<std::string> extra, bool standin_systemctl = true) {
        std::vector<std::string> argv;
        if (standin_systemctl)
            argv = {"/usr/bin/unshare",
                    "-m",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    (nofile ? "ulimit -n " + std::to_string(*nofile) + " && " : "") +
                        "mount --bind " + std::string(STANDINS) +
                        "/fake-tool /usr/bin/systemctl && " + dev_log_script() +
                        "exec \"$0\" \"$@\"",
                    program};
        else
            argv = {program};
        for (const std::string& a : std::vector<std::string>{
                 "--db_path", db, "--boot_path", boot, "--pem-file", pem, "--switch-path", socket,
                 "--config", root + "/velkard.conf", "--config-dir", root + "/velkard.conf.d"})
            argv.push_back(a);
        for (auto& a : extra)
            argv.push_back(a);
        daemon.emplace(argv, root + "/velkard.out", root + "/velkard.err");
    }
    std::string out() const { return slurp(root + "/velkard.out"); }

private:
    // Shell commands (each ending in "&& ") that make "/dev/log" the test's socket.
    std::string dev_log_script() const {
        if (!log_socket)
            return "";
        const std::string real = root + "/dev.real";
        std::filesystem::create_directories(real);
        return "mount --rbind /dev '" + real +
               "' && mount -t tmpfs -o mode=755 velkard-dev /dev && " + "{ for f in '" + real +
               "'/* '" + real + "'/.[!.]*; do [ -e \"$f\" -o -L \"$f\" ] && " +
               "[ \"${f##*/}\" != log ] && ln -s \"$f\" /dev/; done; true; } && ln -s '" +
               *log_socket + "' /dev/log && ";
    }

public:
    std::string err() const { return slurp(root + "/velkard.err"); }
    // The daemon has its signal handlers once start-up has recorded the boot.
    bool booted() const { return !slurp(boot).empty(); }
    void knob(const std::string& name, const std::string& content = "") const {
        std::ofstream(standin_state + "/" + name) << content;
    }
};

} // namespace velkard_test
