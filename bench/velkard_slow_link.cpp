// A slow link between two network namespaces, for measurements where the kernel has no delaying
// queue discipline: two TAP devices, one end in each namespace (`--end NETNS:DEVICE`, the
// namespace by its name under /run/netns, as `ip netns` makes them), and every Ethernet frame sent
// through one end comes out of the other `--delay-ms` later, in the order sent, as a veth pair
// would carry it with the same delay on both its ends. Each way holds at most `--queue` frames;
// frames beyond it are dropped and counted. The program creates the devices (they go when it
// ends: the caller sets their addresses, bridges and state up), then prints "ready". It runs at a
// real-time priority when it may, so that the load of the machine it measures does not lengthen
// the delay. Runs until SIGTERM or SIGINT, then prints its counts.
//     velkard_slow_link --delay-ms N --end NETNS:DEVICE --end NETNS:DEVICE [--queue N (100000)]

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

struct Frame {
    clock_type::time_point due;
    std::vector<char> bytes;
};

// One end: its TAP device's descriptor, and the frames on their way out of it.
struct End {
    std::string netns, device;
    int fd = -1;
    std::deque<Frame> out;
    long sent = 0;    // frames written out of this end
    long dropped = 0; // frames for this end dropped: its queue full, or the device refused them
    std::string last_error;
};

// Creates the TAP device of `end` inside its namespace; the thread goes back to its own after.
void open_end(End& end) {
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0)
        throw std::runtime_error(std::string("opening /proc/self/ns/net: ") + std::strerror(errno));
    const std::string path = "/run/netns/" + end.netns;
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        ::close(own);
        throw std::runtime_error("opening " + path + ": " + std::strerror(errno));
    }
    std::string error;
    if (::setns(ns, CLONE_NEWNET) != 0) {
        error = "entering " + path + ": " + std::strerror(errno);
    } else {
        end.fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (end.fd < 0) {
            error = std::string("opening /dev/net/tun: ") + std::strerror(errno);
        } else {
            ifreq request{};
            request.ifr_flags = IFF_TAP | IFF_NO_PI;
            std::strncpy(request.ifr_name, end.device.c_str(), IFNAMSIZ - 1);
            if (::ioctl(end.fd, TUNSETIFF, &request) != 0)
                error = "creating TAP device " + end.device + " in " + end.netns + ": " +
                        std::strerror(errno);
        }
        if (::setns(own, CLONE_NEWNET) != 0 && error.empty())
            error =
                std::string("returning to the program's own namespace: ") + std::strerror(errno);
    }
    ::close(ns);
    ::close(own);
    if (!error.empty())
        throw std::runtime_error(error);
}

// Reads every frame `from` has, each due out of `to` `delay` from now.
void take_frames(End& from, End& to, clock_type::duration delay, std::size_t queue) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                from.last_error = std::string("read: ") + std::strerror(errno);
            return;
        }
        if (to.out.size() >= queue) {
            ++to.dropped;
            continue;
        }
        to.out.push_back(Frame{clock_type::now() + delay, std::vector<char>(buf, buf + n)});
    }
}

// Writes the frames of `end` that are due.
void send_due(End& end, clock_type::time_point now) {
    while (!end.out.empty() && end.out.front().due <= now) {
        const Frame& f = end.out.front();
        if (::write(end.fd, f.bytes.data(), f.bytes.size()) == static_cast<ssize_t>(f.bytes.size()))
            ++end.sent;
        else {
            ++end.dropped;
            end.last_error = std::string("write: ") + std::strerror(errno);
        }
        end.out.pop_front();
    }
}

bool end_of(const std::string& text, End& end) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.size() - colon - 1 >= IFNAMSIZ)
        return false;
    end.netns = text.substr(0, colon);
    end.device = text.substr(colon + 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, ask_stop);
    std::signal(SIGINT, ask_stop);
    long delay_ms = -1;
    std::size_t queue = 100000;
    std::vector<End> ends;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        End end;
        if (a == "--delay-ms" && has_value)
            delay_ms = std::atol(argv[++i]);
        else if (a == "--queue" && has_value)
            queue = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--end" && has_value && end_of(argv[i + 1], end)) {
            ++i;
            ends.push_back(end);
        } else {
            std::fprintf(stderr, "velkard_slow_link: unknown or incomplete option %s\n", a.c_str());
            return 2;
        }
    }
    if (delay_ms < 0 || ends.size() != 2 || queue == 0) {
        std::fprintf(stderr, "velkard_slow_link: needs --delay-ms (0 or more) and two --end "
                             "NETNS:DEVICE (a device name of at most 15 characters)\n");
        return 2;
    }
    try {
        for (End& e : ends)
            open_end(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkard_slow_link: %s\n", e.what());
        return 1;
    }
    sched_param realtime{};
    realtime.sched_priority = 10;
    if (::sched_setscheduler(0, SCHED_FIFO, &realtime) != 0)
        std::fprintf(stderr,
                     "velkard_slow_link: no real-time priority (%s): the delay may grow with "
                     "the machine's load\n",
                     std::strerror(errno));
    std::printf("ready\n");
    std::fflush(stdout);

    const clock_type::duration delay = std::chrono::milliseconds(delay_ms);
    while (!stop_asked) {
        auto now = clock_type::now();
        auto wake = now + std::chrono::milliseconds(100);
        for (const End& e : ends)
            if (!e.out.empty())
                wake = std::min(wake, e.out.front().due);
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max<clock_type::duration>(wake - now, clock_type::duration::zero()));
        const timespec limit{static_cast<time_t>(wait.count() / 1000000000),
                             static_cast<long>(wait.count() % 1000000000)};
        pollfd fds[2] = {{ends[0].fd, POLLIN, 0}, {ends[1].fd, POLLIN, 0}};
        if (::ppoll(fds, 2, &limit, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "velkard_slow_link: ppoll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN)
            take_frames(ends[0], ends[1], delay, queue);
        if (fds[1].revents & POLLIN)
            take_frames(ends[1], ends[0], delay, queue);
        now = clock_type::now();
        for (End& e : ends)
            send_due(e, now);
    }
    for (const End& e : ends)
        std::printf("out of %s in %s: %ld frames, %ld dropped%s%s\n", e.device.c_str(),
                    e.netns.c_str(), e.sent, e.dropped, e.last_error.empty() ? "" : "; last error ",
                    e.last_error.c_str());
    return 0;
}
