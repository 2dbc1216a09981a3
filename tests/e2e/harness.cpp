/*
 * Support code for the end-to-end tests: network isolation, detecting that a given process
 * listens, one-shot HTTP exchanges, and reading JSON-RPC answers and states. Test_daemon starts
 * the test binary through Process, then checks /proc until that pid listens on the port, and
 * restarts it while the port is taken. Its run and execute build a call with Idl::make_call, post
 * it with http_exchange and read the reply with answer_of_string. Brask runs the brask binary with
 * its own directory first on PATH, numbering each run's output files.
 */
#include "harness.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rpc/idl.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/open_uri.hpp"

namespace E2e {

using Child_process::slurp;

// A trailing newline is dropped first so that it does not count as an empty last line. Each step
// then moves pos back to the previous '\n'. For "a\nb\nc\n" with n = 2, pos goes 6, 5, 3, 1,
// giving "b\nc\n". When n reaches past the first line, pos ends at 0 and the whole text is
// returned.
std::string tail(std::string_view text, std::size_t n) {
    std::size_t pos = text.size();
    if (pos > 0 && text[pos - 1] == '\n')
        --pos;
    for (std::size_t k = 0; k < n && pos > 0; ++k) {
        const std::size_t nl = text.rfind('\n', pos - 1);
        pos = nl == std::string_view::npos ? 0 : nl;
    }
    return std::string(text.substr(pos == 0 ? 0 : pos + 1));
}

// Every line of the result ends with '\n'. A final newline in text adds no empty line, because the
// loop stops at pos == size. With width 3, "abcdef" becomes "abc...\n".
std::string clipped(std::string_view text, std::size_t width) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        const std::string_view line = text.substr(pos, nl - pos);
        out += line.size() > width ? std::string(line.substr(0, width)) + "..." : std::string(line);
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Network

bool enter_private_network() {
    // When unshare fails nothing has changed, so false lets the caller keep the machine's network.
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace's loopback starts down, so its flags are read, IFF_UP is ORed in and they
    // are written back. The comma expression runs the second ioctl only when the socket and the
    // first ioctl worked.
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0)
        ::close(s);
    // Past unshare the process is already in the new namespace, so there is no fallback and a
    // failure throws.
    if (!up)
        throw std::runtime_error("cannot bring the loopback of the new network namespace up");
    return true;
}

// The socket inodes in this process's fd links are matched against LISTEN rows, so a listener of
// another process on the same port does not count.
bool listens_on(pid_t pid, unsigned port) {
    // Socket inodes the process holds.
    std::vector<std::string> inodes;
    std::error_code ec;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
        std::error_code ec2;
        const std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
        // A link reads like "socket:[12345]". substr(8, size - 9) strips the eight-character
        // prefix and the closing bracket.
        if (!ec2 && target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    // /proc/net/tcp: "sl local_address rem_address st ... inode"; 0A is LISTEN, addresses in hex.
    char want[32];
    // The port is written as four upper-case hex digits after the address, so 8900 becomes
    // "0100007F:22C4".
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (local == want && st == "0A")
            for (const auto& i : inodes)
                if (i == inode)
                    return true;
    }
    return false;
}

Posix_http_io::response http_exchange(unsigned port, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      std::chrono::seconds limit) {
    Posix_http_io::request req;
    req.method = method;
    req.target = target;
    req.headers = {{"host", "127.0.0.1:" + std::to_string(port)},
                   {"content-type", "application/json"},
                   {"content-length", std::to_string(body.size())}};
    req.body = body;
    // Receive and send timeouts are set on the connected socket before the exchange, so each
    // blocked read or write gives up after limit seconds instead of hanging the test.
    return Open_uri::with_open_uri("http://127.0.0.1:" + std::to_string(port) + "/", [&](int fd) {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return Posix_http_io::exchange(fd, req);
    });
}

// ---------------------------------------------------------------------------------------------
// Answers

Test_interface::state state_of_json(std::string_view text) {
    const Rpc::Value v = Jsonrpc::of_string(text);
    auto s = Test_interface::test_api().defs.state.unmarshal(v);
    if (!s.ok())
        throw std::runtime_error("not a test state (" + s.error() + "): " + std::string(text));
    return std::move(s).value();
}

Answer answer_of_string(std::string_view body) {
    Answer a;
    a.json = Jsonrpc::of_string(body);
    if (!a.json.is(Rpc::Value::Kind::Dict))
        throw std::runtime_error("not a JSON-RPC response: " + std::string(body));
    // A "result" key alone marks success, whatever its value. An "error" must be a dict with a
    // string "message", or the body is rejected.
    if (Jsonrpc::find("result", a.json)) {
        a.success = true;
    } else if (const Rpc::Value* e = Jsonrpc::find("error", a.json)) {
        const Rpc::Value* m =
            e->is(Rpc::Value::Kind::Dict) ? Jsonrpc::find("message", *e) : nullptr;
        if (!m || !m->is(Rpc::Value::Kind::String))
            throw std::runtime_error("error without a message: " + std::string(body));
        a.error = m->as_string();
    } else {
        throw std::runtime_error("neither result nor error: " + std::string(body));
    }
    return a;
}

Test_interface::state Answer::state() const {
    if (!success)
        throw std::runtime_error("the call failed: " + error);
    auto s = Test_interface::test_api().defs.state.unmarshal(Jsonrpc::get("result", json));
    if (!s.ok())
        throw std::runtime_error("the result is not a test state: " + s.error());
    return std::move(s).value();
}

// ---------------------------------------------------------------------------------------------
// Test_daemon

Test_daemon::Test_daemon(std::vector<std::string> args, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> argv{VELKARD_TEST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    for (;;) {
        // emplace destroys the previous Process first, which kills and reaps it if it is still
        // running. The new one truncates out and err.
        proc_.emplace(argv, dir_ / "out", dir_ / "err");
        bool ended = false;
        while (std::chrono::steady_clock::now() < until) {
            if (listens_on(proc_->pid(), port))
                return;
            // The 50 ms wait is both the pause between /proc checks and the way an exiting daemon
            // is noticed.
            if (proc_->wait(50ms)) {
                ended = true;
                break;
            }
        }
        // A daemon that found the port taken (by a program outside this test's network) is
        // started again until the limit; any other end is a failure.
        const bool port_taken = ended && out().find("Address already in use") != std::string::npos;
        // A retry needs the port-taken message in the output and more than 1 s left before the
        // deadline. Otherwise the failure is reported with both logs' last lines.
        if (!port_taken || std::chrono::steady_clock::now() + 1s >= until) {
            const std::string why =
                "velkard-test " +
                (ended ? "ended with status " + std::to_string(*proc_->wait(0ms))
                       : std::string("did not listen in time")) +
                "; its last lines:\n" + clipped(tail(err(), 10)) + clipped(tail(out(), 10));
            // The logs are already read into why, so reset() can kill and reap a daemon that never
            // listened before the exception leaves.
            proc_.reset();
            throw std::runtime_error(why);
        }
        std::this_thread::sleep_for(500ms);
    }
}

Test_daemon::~Test_daemon() = default;

// proc_ always holds a Process here, because the constructor either returns with one or throws.
std::optional<int> Test_daemon::stop(std::chrono::seconds limit) {
    proc_->signal(SIGTERM);
    return proc_->wait(limit);
}

std::string Test_daemon::out() const { return slurp(dir_ / "out"); }
std::string Test_daemon::err() const { return slurp(dir_ / "err"); }

Posix_http_io::response Test_daemon::post(const std::string& body, std::chrono::seconds limit) {
    return http_exchange(port, "POST", "/", body, limit);
}

namespace {

template <class Method, class Arg>
Answer call_method(Test_daemon& d, const Method& m, const Arg& arg, std::chrono::seconds limit) {
    const auto& api = Test_interface::test_api();
    const Rpc::call c = Idl::make_call(api.interface, m, arg);
    const auto r = d.post(Jsonrpc::string_of_call(c), limit);
    // Any HTTP status other than 200 throws with the body, before any JSON-RPC parsing.
    if (r.status != 200)
        throw std::runtime_error("HTTP status " + std::to_string(r.status) + ": " + r.body);
    return answer_of_string(r.body);
}

} // namespace

Answer Test_daemon::run(const Test_interface::run& batch, std::chrono::seconds limit) {
    return call_method(*this, Test_interface::test_api().run, batch, limit);
}

Answer Test_daemon::execute(const Test_interface::node_operation& op, std::chrono::seconds limit) {
    return call_method(*this, Test_interface::test_api().execute, op, limit);
}

// ---------------------------------------------------------------------------------------------
// Brask

Brask::Brask() {
    // Inactive and disabled: with --url brask goes on, and never reaches the machine's systemd.
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\nexit 3\n";
    ::chmod((dir_ / "systemctl").c_str(), 0755);
}

Brask_result Brask::run(const std::vector<std::string>& words, std::chrono::seconds limit) {
    std::vector<std::string> argv{BRASK_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    // The counter numbers each run's files (out1, err1, out2 and so on), so earlier runs' outputs
    // stay readable.
    const std::string n = std::to_string(++runs_);
    // Only PATH is replaced and the rest of the environment is inherited. dir_ comes first, so
    // brask finds the systemctl script written by the constructor.
    Process p(argv, dir_ / ("out" + n), dir_ / ("err" + n),
              {"PATH=" + dir_.path() + ":/usr/bin:/bin"});
    Brask_result r;
    // On timeout the status stays -1, and the output read is whatever was written so far. p's
    // destructor kills and reaps brask when run returns.
    if (auto st = p.wait(limit))
        r.status = *st;
    r.out = slurp(dir_ / ("out" + n));
    r.err = slurp(dir_ / ("err" + n));
    return r;
}

Brask_result Brask::call_json(const std::string& sub_command, const std::string& json_argument,
                              std::chrono::seconds limit) {
    return run({sub_command, json_argument, "--url", "http://127.0.0.1:8900/", "--json"}, limit);
}

} // namespace E2e
