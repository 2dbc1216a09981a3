#pragma once
// Test and benchmark helper: a stand-in system logger on a Unix stream socket of the test's (the
// daemon's "/dev/log" in its mount namespace, see Host::log_socket). It accepts every connection
// and, by its mode, reads all it is sent (counting bytes and NUL-ended lines), reads slowly (4 KiB
// every 10 ms per connection, as a loaded logger would), or never reads (a stuck logger). What it
// reads it searches for the daemon's report of its event loop's stalls ("Event loop stalled for up
// to N ms ..."), keeping the largest N. Its one thread polls with a short timeout; it ends, closing
// every connection, when the logger is dropped or closed.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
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
    // The longest event-loop stall the daemon reported since the start or the last reset, in
    // milliseconds (-1: none reported).
    double longest_stall_ms() const { return stall_ms_; }
    void reset_stall() { stall_ms_ = -1; }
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
        // The end of what each connection sent last, for a report split between two reads.
        std::map<int, std::string> tails;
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
                    scan(tails[fds[i].fd], buf.data(), static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EAGAIN) {
                    ::close(fds[i].fd);
                    std::erase(peers, fds[i].fd);
                    tails.erase(fds[i].fd);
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

    static constexpr std::string_view stall_report = "Event loop stalled for up to ";

    // Keeps the largest stall reported in `tail` (the end of the connection's earlier text, then
    // updated) followed by the n bytes at `data`.
    void scan(std::string& tail, const char* data, std::size_t n) {
        constexpr std::size_t keep = stall_report.size() + 24;
        std::string seam = tail;
        seam.append(data, std::min(n, keep));
        find_stalls(seam);
        find_stalls(std::string_view(data, n));
        if (n >= keep)
            tail.assign(data + n - keep, keep);
        else
            tail = seam.substr(seam.size() - std::min(seam.size(), keep));
    }

    void find_stalls(std::string_view text) {
        for (auto at = text.find(stall_report); at != std::string_view::npos;
             at = text.find(stall_report, at + 1)) {
            const auto digits = at + stall_report.size();
            auto end = digits;
            while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                         text[end] == '.'))
                ++end;
            // A number cut off by the end of this text is read whole with the next.
            if (end == digits || end == text.size())
                continue;
            const double ms = std::strtod(std::string(text.substr(digits, end - digits)).c_str(),
                                          nullptr);
            if (ms > stall_ms_)
                stall_ms_ = ms;
        }
    }

    std::string path_;
    Mode mode_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
    std::atomic<long> lines_{0};
    std::atomic<int> accepted_{0};
    std::atomic<double> stall_ms_{-1};
    std::thread thread_;
};

} // namespace velkard_test
