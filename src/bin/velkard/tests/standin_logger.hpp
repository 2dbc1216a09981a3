#pragma once
// Test and benchmark helper: a stand-in system logger on a Unix stream socket of the test's (the
// daemon's "/dev/log" in its mount namespace, see Host::log_socket). It accepts every connection
// and, by its mode, reads all it is sent (counting bytes and NUL-ended lines), reads slowly (4 KiB
// every 10 ms per connection, as a loaded logger would), or never reads (a stuck logger). Its one
// thread polls with a short timeout; it ends, closing every connection, when the logger is
// dropped or closed.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkard_test {

class Standin_logger {
public:
    enum class Mode { read, slow, stuck };

    Standin_logger(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path_.size() >= sizeof a.sun_path)
            throw std::runtime_error("logger socket path too long: " + path_);
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("stand-in logger on " + path_ + ": " + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~Standin_logger() { close(); }
    Standin_logger(const Standin_logger&) = delete;
    Standin_logger& operator=(const Standin_logger&) = delete;

    const std::string& path() const { return path_; }
    // Bytes and lines received so far (none in the stuck mode).
    long bytes() const { return bytes_; }
    long lines() const { return lines_; }
    // Connections accepted so far.
    int connections() const { return accepted_; }
    // Ends the thread and closes every connection (a stuck logger's writer is then released).
    void close() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void serve() {
        std::vector<int> peers;
        std::vector<char> buf(mode_ == Mode::slow ? 4096 : 256 * 1024);
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            if (mode_ != Mode::stuck)
                for (int p : peers)
                    fds.push_back({p, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                int p = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (p >= 0) {
                    peers.push_back(p);
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
                if (n > 0) {
                    bytes_ += n;
                    for (ssize_t k = 0; k < n; ++k)
                        lines_ += buf[k] == '\0';
                } else if (n == 0 || errno != EAGAIN) {
                    ::close(fds[i].fd);
                    std::erase(peers, fds[i].fd);
                }
            }
            if (mode_ == Mode::slow)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int p : peers)
            ::close(p);
        ::close(listener_);
        ::unlink(path_.c_str());
    }

    std::string path_;
    Mode mode_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
    std::atomic<long> lines_{0};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

} // namespace velkard_test
