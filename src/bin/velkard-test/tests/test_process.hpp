#pragma once
// Test fixture: velkard-test as a process (its output in a temporary folder), and a small
// blocking HTTP/1.1 client for its endpoint on 127.0.0.1:8900. Tests that start the endpoint
// hold the ctest resource lock "port8900"; a port held by a process of another test run is
// waited for (bounded) before starting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"

namespace vtest {

using Child_process::eventually;
using Child_process::Process;
using Child_process::slurp;

struct Http_reply {
    int status = 0;
    std::string body;
};

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_port(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

inline bool port_open(int port) {
    int s = connect_port(port);
    if (s < 0)
        return false;
    ::close(s);
    return true;
}

// One request on its own connection ("Connection: close"); the reply read to its end.
inline Http_reply http(const std::string& method, const std::string& target,
                       const std::string& body = "", int port = 8900) {
    int s = connect_port(port);
    if (s < 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    timeval tv{120, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Content-Type: application/json\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
        ssize_t n = ::send(s, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(s);
            throw std::runtime_error("send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n < 0) {
            ::close(s);
            throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
        }
        if (n == 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    Http_reply r;
    const auto head_end = in.find("\r\n\r\n");
    if (in.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos)
        throw std::runtime_error("not an HTTP reply: " + in);
    r.status = std::stoi(in.substr(9, 3));
    r.body = in.substr(head_end + 4);
    return r;
}

// velkard-test with the given options; its standard output and error in a temporary folder.
class Velkard_test {
public:
    cluster_test::TempDir dir;
    std::string out = dir.path() + "/out";
    std::string err = dir.path() + "/err";
    std::optional<Process> process;

    // Runs to its end (a command line that ends at once); the exit status.
    int run_to_end(std::vector<std::string> args) {
        start_process(std::move(args));
        auto st = process->wait();
        if (!st)
            throw std::runtime_error("velkard-test did not end");
        return *st;
    }

    // Starts serving; returns once the endpoint answers.
    void serve(std::vector<std::string> args) {
        if (!eventually([] { return !port_open(8900); }, std::chrono::seconds(120)))
            throw std::runtime_error("port 8900 stays in use by another process");
        start_process(std::move(args));
        if (!eventually([&] { return !process->running() || port_open(8900); }) ||
            !process->running())
            throw std::runtime_error("velkard-test did not start serving: " + slurp(err));
    }

    std::string stdout_text() const { return slurp(out); }
    std::string stderr_text() const { return slurp(err); }

private:
    void start_process(std::vector<std::string> args) {
        std::vector<std::string> argv{VELKARD_TEST_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        process.emplace(argv, out, err);
    }
};

// The JSON-RPC text of a "run" call with the given batch operation.
inline std::string run_call(const std::string& batch) {
    return R"({"jsonrpc":"2.0","method":"run","params":{"batch_operation":)" + batch +
           R"(},"id":1})";
}

} // namespace vtest
