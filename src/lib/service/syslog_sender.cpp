#include "service/syslog_sender.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
// socket is of that type.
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
        const int fd = ::socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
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

bool Sender::send_locked(const std::string& line) {
    // A stream socket carries a NUL after each message as its record end.
    const size_t size = line.size() + (type_ == SOCK_STREAM ? 1 : 0);
    return ::send(fd_, line.c_str(), size, MSG_NOSIGNAL) >= 0;
}

bool Sender::send(int priority, std::string_view message) {
    std::lock_guard lock(mutex_);
    const clock::time_point now = options_.now();
    if (!connect_locked(now))
        return false;
    std::string line = syslog_header(priority, std::time(nullptr), options_.ident);
    line.append(message);
    if (send_locked(line))
        return true;
    if (errno == EMSGSIZE)
        return false; // this message only; the connection is fine
    // The logger may have gone and come back: one new connection, then one more try.
    close_locked();
    if (!connect_locked(now))
        return false;
    if (send_locked(line))
        return true;
    close_locked();
    return false;
}

} // namespace Syslog
