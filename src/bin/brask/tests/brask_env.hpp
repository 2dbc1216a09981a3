// Runs the built brask as a process in a temporary folder, with a recording `systemctl` first
// on its PATH, and small JSON-RPC peers for it to call: an HTTP server on a Unix-domain socket
// or on 127.0.0.1 (any free port) that answers through a responder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.hpp"

namespace brask_test {

using Child_process::slurp;

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string last_err_line() const {
        const auto ls = lines_of(err);
        return ls.empty() ? "" : ls.back();
    }
};

class Env {
public:
    Env() {
        char tmpl[] = "/tmp/brask-test-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        const std::string script = "#!/bin/sh\n"
                                   "echo \"$*\" >> '" +
                                   file("calls") +
                                   "'\n"
                                   "case \"$1\" in\n"
                                   "is-active) exit $(cat '" +
                                   file("active") +
                                   "') ;;\n"
                                   "is-enabled) exit $(cat '" +
                                   file("enabled") +
                                   "') ;;\n"
                                   "esac\n"
                                   "exit 1\n";
        std::ofstream(file("systemctl")) << script;
        ::chmod(file("systemctl").c_str(), 0755);
        set_unit(true, true);
    }
    ~Env() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    // What the recording systemctl answers.
    void set_unit(bool active, bool enabled) {
        std::ofstream(file("active")) << (active ? 0 : 3) << "\n";
        std::ofstream(file("enabled")) << (enabled ? 0 : 1) << "\n";
    }
    // Every systemctl command line run so far; forgets them.
    std::vector<std::string> take_systemctl_calls() {
        auto out = lines_of(slurp(file("calls")));
        std::filesystem::remove(file("calls"));
        return out;
    }

    // brask with these arguments, bounded by two minutes (status -1 when it had to be killed).
    Outcome run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{BRASK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r;
        {
            Child_process::Process p(argv, file("out"), file("err"),
                                     {"PATH=" + dir_ + ":/usr/bin:/bin"});
            r.status = p.wait(std::chrono::minutes(2)).value_or(-1);
        }
        r.out = slurp(file("out"));
        r.err = slurp(file("err"));
        return r;
    }

private:
    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// A one-request-per-connection HTTP server on its own thread.

struct Request {
    std::string head; // request line and headers
    std::string body;
};

struct Reply {
    std::string status = "200 OK";
    std::string body;
};

class Http_server {
public:
    using responder = std::function<Reply(const Request&)>;

    // On a Unix-domain socket at `path`.
    Http_server(const std::string& path, responder r) : respond_(std::move(r)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 5) != 0)
            throw std::runtime_error("cannot listen on " + path);
        start();
    }
    // On 127.0.0.1, a free port.
    explicit Http_server(responder r) : respond_(std::move(r)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 5) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        start();
    }
    ~Http_server() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    Http_server(const Http_server&) = delete;
    Http_server& operator=(const Http_server&) = delete;

    unsigned port() const { return port_; }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return requests_;
    }

private:
    void start() {
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                serve(c);
                ::close(c);
            }
        });
    }
    void serve(int c) {
        std::string data;
        char buf[4096];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0)
                return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Request req{data.substr(0, head_end), data.substr(head_end + 4)};
        std::string lower = req.head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        std::size_t length = 0;
        if (auto p = lower.find("content-length:"); p != std::string::npos)
            length = std::stoul(lower.substr(p + 15));
        while (req.body.size() < length) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0)
                return;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> l(m_);
            requests_.push_back(req);
        }
        const Reply r = respond_(req);
        const std::string text = "HTTP/1.1 " + r.status +
                                 "\r\ncontent-length: " + std::to_string(r.body.size()) +
                                 "\r\nconnection: close\r\n\r\n" + r.body;
        std::size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = ::send(c, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += static_cast<std::size_t>(n);
        }
    }

    responder respond_;
    int fd_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<Request> requests_;
};

} // namespace brask_test
