#pragma once
// Benchmark helper: a relay that puts a slow link between a client on this host and a TCP server
// on 127.0.0.1, run in a process of its own (nothing else on its threads' CPU time). It listens on
// 127.0.0.1, on a port of the system's choice, and for each connection it accepts:
//  - `delay` after accepting it, connects to the server from the next source address (in turn
//    from `next_source`);
//  - holds every chunk it reads from either side until `delay` after it read it (on its own
//    clock), then writes it on to the other side, in order; a side's end (FIN) goes on the same
//    way, and so does a reset (the other side's connection then reset too), or a connect to the
//    server that failed (the client's reset).
// The server thus sees the flights, the end and the spacing of a link `delay` long each way: its
// connection made as the client's first flight comes, each flight of the client's `delay` after
// the flight of its own it answers reached the client. The client's own connect to the relay is
// not held (over such a link it would take 2 * delay more).
// Bounded: at most `links_at_once` connections relayed at a time (the others wait in the listen
// queue; a client that makes one call after another needs two, the one before still closing while
// the next begins, and one whose calls are second attempts four, its first attempts' links
// closing over the slow link too), and at most `held_limit` bytes held each way of a connection (past that, that
// side is not read until some have gone on). Errors (a connect to the server that failed, with
// its source address) go to standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace delay_relay {

class Relay {
public:
    static constexpr std::size_t links_at_once = 8;
    static constexpr std::size_t held_limit = 1024 * 1024;

    // Listens at once (see port()); relays when run.
    Relay(int server_port, std::chrono::milliseconds delay,
          std::function<std::string()> next_source)
        : delay_(delay), next_source_(std::move(next_source)) {
        server_.sin_family = AF_INET;
        server_.sin_port = htons(static_cast<std::uint16_t>(server_port));
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in here{};
        here.sin_family = AF_INET;
        here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof here;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&here), len) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&here), &len) != 0) {
            const std::string why = std::strerror(errno);
            if (listener_ >= 0)
                ::close(listener_);
            throw std::runtime_error("relay: cannot listen on 127.0.0.1: " + why);
        }
        port_ = ntohs(here.sin_port);
    }
    ~Relay() {
        for (auto& link : links_)
            close_link(*link, true);
        ::close(listener_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }

    // Relays until `stop_fd` is readable or ends (the bench closes the relay's standard input);
    // returns the counts for a report line.
    std::string run(int stop_fd) {
        std::vector<pollfd> fds;
        // For each pollfd past the first two: its link, and whether it is the server's side.
        std::vector<std::pair<Link*, bool>> of;
        for (;;) {
            auto now = clock::now();
            for (auto& link : links_)
                step(*link, now);
            std::erase_if(links_, [](const std::unique_ptr<Link>& link) {
                if (!link->over())
                    return false;
                close_link(*link, link->reset);
                return true;
            });
            fds.assign(
                {{stop_fd, POLLIN, 0},
                 {listener_, static_cast<short>(links_.size() < links_at_once ? POLLIN : 0), 0}});
            of.clear();
            auto wake = now + std::chrono::seconds(1);
            for (auto& link : links_) {
                watch(*link, fds, of);
                wake = std::min(wake, next_due(*link));
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max<clock::duration>(wake - clock::now(), clock::duration::zero()));
            const timespec limit{static_cast<time_t>(wait.count() / 1000000000),
                                 static_cast<long>(wait.count() % 1000000000)};
            if (::ppoll(fds.data(), fds.size(), &limit, nullptr) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("relay: poll: ") + std::strerror(errno));
            now = clock::now();
            if (fds[0].revents)
                break;
            if (fds[1].revents)
                accept_one(now);
            for (std::size_t k = 2; k < fds.size(); ++k)
                if (fds[k].revents)
                    on_ready(*of[k - 2].first, of[k - 2].second, fds[k].revents, now);
        }
        return std::to_string(relayed_) + " connections relayed, " + std::to_string(failed_) +
               " not made to the listener";
    }

private:
    using clock = std::chrono::steady_clock;

    // What one side sent, held until it is due at the other.
    struct Held {
        enum class Kind { bytes, end, reset };
        Kind kind = Kind::bytes;
        clock::time_point due;
        std::string bytes;
    };
    // One way of a connection: what was read from its source, waiting to be written to its sink.
    struct Way {
        std::deque<Held> held;
        std::size_t held_bytes = 0;
        std::size_t written = 0; // bytes of the first chunk written
        bool read_ended = false; // its source's end (or reset) has been read
        bool done = false;       // its end has gone on (or its sink is gone)
        bool blocked = false;    // the sink took less than offered: wait until it is writable
    };
    struct Link {
        int client = -1, server = -1;
        bool connecting = false; // the connect to the server is on its way
        bool opened = false;     // that connect was begun (or failed)
        clock::time_point accepted;
        std::string source;
        Way up, down; // client to server, server to client
        bool reset = false;
        bool over() const { return reset || (up.done && down.done); }
        bool server_ready() const { return server >= 0 && !connecting; }
    };

    void accept_one(clock::time_point now) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // gone before it was taken, or nothing there: the listener is polled again
        nodelay(fd);
        auto& link = *links_.emplace_back(std::make_unique<Link>());
        link.client = fd;
        link.accepted = now;
        ++relayed_;
    }

    // What is due for `link` now: its connect to the server, the chunks to write on.
    void step(Link& link, clock::time_point now) {
        if (!link.opened && now >= link.accepted + delay_)
            open_server(link, now);
        if (link.server_ready())
            deliver(link, link.up, link.server);
        deliver(link, link.down, link.client);
    }

    void open_server(Link& link, clock::time_point now) {
        link.opened = true;
        link.source = next_source_();
        sockaddr_in from{};
        from.sin_family = AF_INET;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::inet_pton(AF_INET, link.source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 &&
             errno != EINPROGRESS)) {
            const int e = errno;
            if (fd >= 0)
                ::close(fd);
            not_made(link, e, now);
            return;
        }
        nodelay(fd);
        link.server = fd;
        link.connecting = true;
    }

    // The connect to the server failed (`error`): the client is reset, `delay` later.
    void not_made(Link& link, int error, clock::time_point now) {
        std::fprintf(stderr, "relay: no connection from %s to 127.0.0.1:%d: %s\n",
                     link.source.c_str(), ntohs(server_.sin_port), std::strerror(error));
        ++failed_;
        if (link.server >= 0)
            ::close(link.server);
        link.server = -1;
        link.connecting = false;
        drop(link.up);
        link.down.held.push_back({Held::Kind::reset, now + delay_, {}});
        link.down.read_ended = true;
    }

    // The sockets of `link` that wait for something, added to `fds` (their link in `of`).
    void watch(Link& link, std::vector<pollfd>& fds, std::vector<std::pair<Link*, bool>>& of) {
        auto add = [&](int fd, short events, bool server) {
            if (fd < 0 || events == 0)
                return;
            fds.push_back({fd, events, 0});
            of.emplace_back(&link, server);
        };
        add(link.client,
            static_cast<short>((reads(link.up) ? POLLIN : 0) | (link.down.blocked ? POLLOUT : 0)),
            false);
        if (link.connecting)
            add(link.server, POLLOUT, true);
        else
            add(link.server,
                static_cast<short>((reads(link.down) ? POLLIN : 0) |
                                   (link.up.blocked ? POLLOUT : 0)),
                true);
    }

    static bool reads(const Way& way) {
        return !way.read_ended && !way.done && way.held_bytes < held_limit;
    }

    // When `link` next has something to do by the clock (far off when nothing).
    clock::time_point next_due(const Link& link) const {
        auto due = clock::time_point::max();
        if (!link.opened)
            due = link.accepted + delay_;
        if (!link.up.held.empty() && !link.up.blocked && link.server_ready())
            due = std::min(due, link.up.held.front().due);
        if (!link.down.held.empty() && !link.down.blocked)
            due = std::min(due, link.down.held.front().due);
        return due;
    }

    void on_ready(Link& link, bool server, short revents, clock::time_point now) {
        if (server && link.connecting) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(link.server, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0)
                not_made(link, error, now);
            else
                link.connecting = false;
            return;
        }
        Way& in = server ? link.down : link.up;
        Way& out = server ? link.up : link.down;
        if (revents & (POLLOUT | POLLERR | POLLHUP))
            out.blocked = false;
        if ((revents & (POLLIN | POLLERR | POLLHUP)) && reads(in))
            read_into(server ? link.server : link.client, in, now);
    }

    // Reads one chunk from `fd` and holds it (or its end, or its reset) on `way`.
    void read_into(int fd, Way& way, clock::time_point now) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            way.held.push_back(
                {Held::Kind::bytes, now + delay_, std::string(buf, static_cast<std::size_t>(n))});
            way.held_bytes += static_cast<std::size_t>(n);
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        way.held.push_back({n == 0 ? Held::Kind::end : Held::Kind::reset, now + delay_, {}});
        way.read_ended = true;
    }

    // Writes on to `to` what `way` holds that is due, as far as `to` takes it.
    void deliver(Link& link, Way& way, int to) {
        const auto now = clock::now();
        while (!way.done && !way.blocked && !way.held.empty() && way.held.front().due <= now) {
            Held& h = way.held.front();
            if (h.kind == Held::Kind::reset) {
                link.reset = true;
                return;
            }
            if (h.kind == Held::Kind::end) {
                ::shutdown(to, SHUT_WR);
                way.held.pop_front();
                way.done = true;
                return;
            }
            const ssize_t n = ::send(to, h.bytes.data() + way.written, h.bytes.size() - way.written,
                                     MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                way.blocked = true;
                return;
            }
            if (n <= 0) {
                // The sink is gone: its own end or reset comes through its reading side.
                drop(way);
                return;
            }
            way.written += static_cast<std::size_t>(n);
            if (way.written == h.bytes.size()) {
                way.held_bytes -= h.bytes.size();
                way.written = 0;
                way.held.pop_front();
            }
        }
    }

    static void drop(Way& way) {
        way.held.clear();
        way.held_bytes = 0;
        way.written = 0;
        way.done = true;
        way.blocked = false;
    }

    static void nodelay(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // Closes both sides of `link`, with a reset when `reset`.
    static void close_link(Link& link, bool reset) {
        for (int fd : {link.client, link.server}) {
            if (fd < 0)
                continue;
            if (reset) {
                linger now{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            ::close(fd);
        }
        link.client = link.server = -1;
    }

    std::chrono::milliseconds delay_;
    std::function<std::string()> next_source_;
    sockaddr_in server_{};
    int listener_ = -1;
    int port_ = 0;
    std::vector<std::unique_ptr<Link>> links_;
    long relayed_ = 0, failed_ = 0;
};

} // namespace delay_relay
