#pragma once
// Benchmark helper: newcomers at the door of velkard's host-to-host listener on 127.0.0.1, fresh
// connections at a total rate from many loopback addresses (see source_address), each address
// paced, each connection sending nothing for a while, making a full TLS handshake and closing, or
// making one call. Non-blocking sockets on a few threads at the lowest CPU priority, so that the
// peers take only what the daemon leaves; a connection not made within 0.9 s is given up (its SYN
// is never sent twice). Every loop is bounded by the peers' stop and their time limits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attack_peers.hpp"

namespace velkard_test {

// Fresh TLS peers to 127.0.0.1:port, `rate` new connections a second in all, from `addresses`
// addresses (from the `first_source`-th on) in turn, each address at most rate / addresses a
// second. By the plan each connection sends nothing and is closed after `hold` (or when the
// listener closes it), or makes a full TLS handshake and closes, or makes the handshake, sends
// `request`, reads one answer and closes. The peers offer the static-RSA key exchange first: where
// the listener allows it, it is the dearest for the listener and cheap for the peer. A connection
// not made within 0.9 s is given up before the system would send its SYN again, and counted; none
// is tried again. Connections are reset when closed (no TIME_WAIT is left behind). The peers run
// from construction until stopped on `threads` threads at the lowest CPU priority, each over its
// share of the addresses with non-blocking sockets: the rate is what they reach (`opened`), never
// more than the plan's.
class Newcomers {
public:
    enum class Does { idle, handshake, call };
    struct Plan {
        int rate = 300;
        int addresses = 64;
        int first_source = 0;
        Does what = Does::call;
        // Does::idle: how long a connection sends nothing.
        std::chrono::milliseconds hold{2000};
        // Does::call: the raw HTTP request.
        std::string request;
        // Does::handshake and Does::call: from connecting to the end.
        std::chrono::milliseconds limit{10000};
        int threads = 2;
    };

    Newcomers(int port, Plan plan) : port_(port), plan_(std::move(plan)) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_)
            throw std::runtime_error("newcomers: no TLS context");
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_cipher_list(ctx_, "kRSA:DEFAULT");
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (int t = 0; t < std::max(plan_.threads, 1); ++t)
            threads_.emplace_back([this, t] { run(t); });
    }
    ~Newcomers() {
        stop();
        SSL_CTX_free(ctx_);
    }
    Newcomers(const Newcomers&) = delete;
    Newcomers& operator=(const Newcomers&) = delete;

    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }

    // Connections opened; refused at once (or failed to open); not made within 0.9 s; made;
    // handshakes completed; answers read; idle ones held the whole `hold`; closed by the listener
    // before their end; over their limit.
    std::atomic<long> opened{0}, refused{0}, connect_timeouts{0}, connected{0}, handshakes{0},
        answered{0}, held{0}, closed_by_listener{0}, timed_out{0};

    // The counts, for a report line.
    std::string summary() const {
        std::string s = std::to_string(opened.load()) + " opened, " +
                        std::to_string(connect_timeouts.load()) + " connect timeouts, " +
                        std::to_string(refused.load()) + " refused, " +
                        std::to_string(connected.load()) + " made";
        if (plan_.what != Does::idle)
            s += ", " + std::to_string(handshakes.load()) + " handshakes";
        if (plan_.what == Does::call)
            s += ", " + std::to_string(answered.load()) + " answered";
        if (plan_.what == Does::idle)
            s += ", " + std::to_string(held.load()) + " held " +
                 std::to_string(plan_.hold.count()) + " ms";
        s += ", " + std::to_string(closed_by_listener.load()) + " closed by the listener";
        if (plan_.what != Does::idle)
            s += ", " + std::to_string(timed_out.load()) + " over the limit";
        return s;
    }

private:
    using clock = std::chrono::steady_clock;
    static constexpr auto connect_limit = std::chrono::milliseconds(900);

    enum class Stage { connecting, handshaking, writing, reading, holding };
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        Stage stage = Stage::connecting;
        std::size_t at = 0;
        std::string answer;
        std::uint32_t serial = 0;
        clock::time_point opened, deadline;
    };
    using Due = std::pair<clock::time_point, std::uint64_t>; // deadline, slot << 32 | serial

    struct Loop {
        int epoll = -1;
        std::vector<Conn> conns;
        // TLS objects of connections gone, cleared for another (a fresh one costs the peer more
        // than the handshake it makes).
        std::vector<SSL*> spare;
        std::vector<std::uint32_t> free;
        std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    };

    void run(int t) {
        idle_priority_here();
        const int threads = std::max(plan_.threads, 1);
        std::vector<sockaddr_in> mine;
        for (int a = t; a < plan_.addresses; a += threads) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source_address(plan_.first_source + a).c_str(), &from.sin_addr);
            mine.push_back(from);
        }
        if (mine.empty() || plan_.rate <= 0)
            return;
        // This thread's share of the rate, and the least time between two connections of one
        // address.
        const double rate = plan_.rate * static_cast<double>(mine.size()) / plan_.addresses;
        const auto gap = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(static_cast<double>(plan_.addresses) / plan_.rate));
        Loop l;
        l.epoll = ::epoll_create1(EPOLL_CLOEXEC);
        const auto t0 = clock::now();
        std::vector<clock::time_point> last(mine.size(), t0 - gap);
        long k = 0;
        std::vector<epoll_event> events(256);
        while (!stop_) {
            auto now = clock::now();
            clock::time_point next_open;
            for (;;) {
                const auto i = static_cast<std::size_t>(k) % mine.size();
                const auto due = t0 + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(k / rate));
                next_open = std::max(due, last[i] + gap);
                if (next_open > now)
                    break;
                open(l, mine[i], now);
                last[i] = now;
                ++k;
            }
            while (!l.due.empty() && l.due.top().first <= now) {
                const auto [when, key] = l.due.top();
                l.due.pop();
                Conn& c = l.conns[key >> 32];
                if (c.fd >= 0 && c.serial == static_cast<std::uint32_t>(key) && c.deadline == when)
                    expire(l, static_cast<std::uint32_t>(key >> 32));
            }
            auto wake = next_open;
            if (!l.due.empty())
                wake = std::min(wake, l.due.top().first);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - clock::now());
            const int n = ::epoll_wait(l.epoll, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(std::clamp<long>(wait.count(), 0, 10)));
            for (int e = 0; e < n; ++e) {
                const auto slot = static_cast<std::uint32_t>(events[e].data.u64);
                if (l.conns[slot].fd >= 0)
                    step(l, slot, events[e].events);
            }
        }
        for (std::uint32_t s = 0; s < l.conns.size(); ++s)
            if (l.conns[s].fd >= 0)
                finish(l, s);
        for (SSL* ssl : l.spare)
            SSL_free(ssl);
        ::close(l.epoll);
    }

    void open(Loop& l, const sockaddr_in& from, clock::time_point now) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++refused;
            return;
        }
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        // The system gives up the connection rather than send its SYN again (our own limit below
        // is the first to act; this one holds when this thread gets no CPU in time).
        unsigned int syn_limit = static_cast<unsigned int>(connect_limit.count());
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &syn_limit, sizeof syn_limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        ++opened;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
            ++refused;
            ::close(fd);
            return;
        }
        std::uint32_t slot;
        if (l.free.empty()) {
            slot = static_cast<std::uint32_t>(l.conns.size());
            l.conns.emplace_back();
        } else {
            slot = l.free.back();
            l.free.pop_back();
        }
        Conn& c = l.conns[slot];
        c.fd = fd;
        c.stage = Stage::connecting;
        c.at = 0;
        c.answer.clear();
        c.opened = now;
        set_deadline(l, slot, now + connect_limit);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = slot;
        ::epoll_ctl(l.epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    static void set_deadline(Loop& l, std::uint32_t slot, clock::time_point when) {
        Conn& c = l.conns[slot];
        c.deadline = when;
        l.due.emplace(when, static_cast<std::uint64_t>(slot) << 32 | c.serial);
    }

    void expire(Loop& l, std::uint32_t slot) {
        switch (l.conns[slot].stage) {
        case Stage::connecting:
            ++connect_timeouts;
            break;
        case Stage::holding:
            ++held;
            break;
        default:
            ++timed_out;
        }
        finish(l, slot);
    }

    static void finish(Loop& l, std::uint32_t slot) {
        Conn& c = l.conns[slot];
        if (c.ssl) {
            // No session is kept: each handshake is a full one.
            SSL_set_session(c.ssl, nullptr);
            if (SSL_clear(c.ssl) == 1)
                l.spare.push_back(c.ssl);
            else
                SSL_free(c.ssl);
            ERR_clear_error();
        }
        c.ssl = nullptr;
        ::close(c.fd);
        c.fd = -1;
        ++c.serial;
        c.answer = std::string();
        l.free.push_back(slot);
    }

    // Whether a TLS call that returned `r` only waits for the socket.
    static bool waits(SSL* ssl, int r) {
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return true;
        ERR_clear_error();
        return false;
    }

    // Takes the connection as far as it goes without waiting.
    void step(Loop& l, std::uint32_t slot, std::uint32_t events) {
        Conn& c = l.conns[slot];
        auto lost = [&] {
            ++closed_by_listener;
            finish(l, slot);
        };
        for (;;) {
            switch (c.stage) {
            case Stage::connecting: {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    ++refused;
                    finish(l, slot);
                    return;
                }
                if (!(events & EPOLLOUT))
                    return;
                ++connected;
                unsigned int none = 0;
                ::setsockopt(c.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &none, sizeof none);
                if (plan_.what == Does::idle) {
                    c.stage = Stage::holding;
                    set_deadline(l, slot, clock::now() + plan_.hold);
                    continue;
                }
                if (l.spare.empty()) {
                    c.ssl = SSL_new(ctx_);
                } else {
                    c.ssl = l.spare.back();
                    l.spare.pop_back();
                }
                SSL_set_fd(c.ssl, c.fd);
                SSL_set_connect_state(c.ssl);
                c.stage = Stage::handshaking;
                set_deadline(l, slot, c.opened + plan_.limit);
                continue;
            }
            case Stage::handshaking: {
                const int r = SSL_do_handshake(c.ssl);
                if (r != 1) {
                    if (!waits(c.ssl, r))
                        lost();
                    return;
                }
                ++handshakes;
                if (plan_.what == Does::handshake) {
                    finish(l, slot);
                    return;
                }
                c.stage = Stage::writing;
                continue;
            }
            case Stage::writing: {
                const std::string& request = plan_.request;
                while (c.at < request.size()) {
                    const int r = SSL_write(c.ssl, request.data() + c.at,
                                            static_cast<int>(std::min<std::size_t>(
                                                request.size() - c.at, 16384)));
                    if (r <= 0) {
                        if (!waits(c.ssl, r))
                            lost();
                        return;
                    }
                    c.at += static_cast<std::size_t>(r);
                }
                c.stage = Stage::reading;
                continue;
            }
            case Stage::reading: {
                char buf[16384];
                for (;;) {
                    const int r = SSL_read(c.ssl, buf, sizeof buf);
                    if (r <= 0) {
                        if (!waits(c.ssl, r))
                            lost();
                        return;
                    }
                    if (c.answer.size() < 64 * 1024)
                        c.answer.append(buf, static_cast<std::size_t>(r));
                    if (whole_answer(c.answer)) {
                        ++answered;
                        finish(l, slot);
                        return;
                    }
                }
            }
            case Stage::holding: {
                char buf[4096];
                for (;;) {
                    const ssize_t n = ::read(c.fd, buf, sizeof buf);
                    if (n > 0)
                        continue;
                    if (n < 0 && errno == EAGAIN)
                        return;
                    lost();
                    return;
                }
            }
            }
        }
    }

    // Whether `text` holds a whole HTTP answer (its head, and as much body as it announces).
    static bool whole_answer(const std::string& text) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string::npos)
            return text.size() >= 64 * 1024;
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
            const auto at = text.find(name);
            if (at != std::string::npos && at < end)
                length = std::strtoul(text.c_str() + at + std::strlen(name), nullptr, 10);
        }
        return text.size() >= end + 4 + length || text.size() >= 64 * 1024;
    }

    int port_;
    Plan plan_;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace velkard_test
