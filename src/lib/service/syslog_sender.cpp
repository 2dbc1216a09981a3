#include "service/syslog_sender.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

extern char* program_invocation_short_name;

namespace Syslog {

std::string syslog_header(int priority, std::time_t t, std::string_view ident) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    if (!localtime_r(&t, &tm))
        return fmt::format("<{}>{}: ", priority, ident);
    return fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {}: ", priority, months[tm.tm_mon % 12],
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ident);
}

Sender::Sender() : Sender(Options{}) {}

Sender::Sender(Options options) : options_(std::move(options)), type_(SOCK_DGRAM) {
    if (!options_.now)
        options_.now = [] { return clock::now(); };
    if (options_.ident.empty() && program_invocation_short_name)
        options_.ident = program_invocation_short_name;
}

Sender::~Sender() { close(); }

long Sender::connect_attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

void Sender::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

void Sender::close_locked() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// One attempt per retry period: a datagram socket first, a stream socket when the logger's
// socket is of that type. The socket never blocks: a stream logger that accepts nothing (its
// backlog full) fails the attempt at once rather than holding the connect up.
bool Sender::connect_locked(clock::time_point now) {
    if (fd_ >= 0)
        return true;
    if (tried_ && now - last_attempt_ < options_.retry)
        return false;
    tried_ = true;
    last_attempt_ = now;
    ++attempts_;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options_.path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, options_.path.c_str(), options_.path.size() + 1);
    for (int round = 0; round < 2; ++round) {
        const int fd = ::socket(AF_UNIX, type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            tried_ = false; // the period rule paces failed attempts only
            return true;
        }
        const int err = errno;
        ::close(fd);
        if (err != EPROTOTYPE)
            return false;
        type_ = type_ == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
    }
    return false;
}

namespace {

// Waits until the socket takes more, at most until `deadline`; false when it did not.
bool wait_writable(int fd, Sender::clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - Sender::clock::now();
        if (left <= Sender::clock::duration::zero())
            return false;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

Sender::Outcome Sender::send_locked(const std::string& line, clock::time_point deadline) {
    // A stream socket carries a NUL after each message as its record end.
    const bool stream = type_ == SOCK_STREAM;
    const size_t size = line.size() + (stream ? 1 : 0);
    deadline = std::min(deadline, clock::now() + options_.send_limit);
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::send(fd_, line.c_str() + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            if (!stream) // a datagram goes whole or not at all
                break;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
            break;
        if (!wait_writable(fd_, deadline)) {
            errno = ETIMEDOUT;
            break;
        }
    }
    if (done == size || (!stream && done > 0))
        return Outcome::sent;
    const int err = errno;
    if (stream && done > 0) {
        // Half a record is on the stream: only a new connection starts clean.
        close_locked();
        errno = err;
    }
    return err == ETIMEDOUT ? Outcome::too_slow : Outcome::refused;
}

bool Sender::send(int priority, std::string_view message) {
    return send_message(priority, message) == Outcome::sent;
}

Sender::Outcome Sender::send_message(int priority, std::string_view message,
                                     clock::time_point deadline) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (deadline == clock::time_point::max())
        lock.lock();
    else if (!lock.try_lock_until(deadline))
        return Outcome::too_slow; // another thread's send holds the logger up
    const clock::time_point now = options_.now();
    if (!connect_locked(now))
        return Outcome::no_logger;
    std::string line = syslog_header(priority, std::time(nullptr), options_.ident);
    line.append(message);
    const Outcome first = send_locked(line, deadline);
    if (first == Outcome::sent || first == Outcome::too_slow)
        return first;
    if (errno == EMSGSIZE)
        return Outcome::refused; // this message only; the connection is fine
    // The logger may have gone and come back: one new connection, then one more try.
    close_locked();
    if (!connect_locked(now))
        return Outcome::no_logger;
    const Outcome second = send_locked(line, deadline);
    if (second != Outcome::sent && fd_ >= 0 && second != Outcome::too_slow)
        close_locked();
    return second;
}

} // namespace Syslog
