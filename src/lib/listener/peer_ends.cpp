#include "listener/peer_ends.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

namespace Https_server {

struct Peer_ends::State : std::enable_shared_from_this<State> {
    State(boost::asio::any_io_executor ex, Told told) : set(std::move(ex)), told(std::move(told)) {}

    boost::asio::posix::stream_descriptor set; // owns the epoll descriptor
    Told told;

    void wait() {
        set.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [w = weak_from_this()](const boost::system::error_code& ec) {
                           auto self = w.lock();
                           if (!self || ec)
                               return; // destroyed meanwhile
                           self->drain();
                       });
    }

    // Tells every end the set holds, then waits for the next.
    void drain() {
        std::array<epoll_event, 64> events{};
        for (;;) {
            const int n = ::epoll_wait(set.native_handle(), events.data(),
                                       static_cast<int>(events.size()), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // The listener may forget or close other watched sockets as it is told: the keys are
            // copied first, and a key told after its socket was closed finds nothing.
            std::array<std::pair<std::uint64_t, bool>, 64> ends;
            for (int i = 0; i < n; ++i) {
                // (epoll_event is packed: its fields are copied, never bound to a reference.)
                const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
                const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
                ends[static_cast<std::size_t>(i)] = {key, (what & (EPOLLERR | EPOLLHUP)) != 0};
            }
            for (int i = 0; i < n; ++i) {
                told(ends[static_cast<std::size_t>(i)].first,
                     ends[static_cast<std::size_t>(i)].second);
                if (!set.is_open())
                    return; // the Peer_ends was destroyed as it was told
            }
            if (n < static_cast<int>(events.size()))
                break;
        }
        wait();
    }
};

Peer_ends::Peer_ends(boost::asio::any_io_executor ex, Told told) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        throw boost::system::system_error(errno, boost::system::system_category(),
                                          "epoll_create1 for the peers' ends");
    state_ = std::make_shared<State>(std::move(ex), std::move(told));
    state_->set.assign(fd);
    state_->wait();
}

Peer_ends::~Peer_ends() {
    boost::system::error_code ignored;
    state_->set.close(ignored);
}

bool Peer_ends::watch(int fd, std::uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key;
    return ::epoll_ctl(state_->set.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Peer_ends::forget(int fd) {
    ::epoll_ctl(state_->set.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

} // namespace Https_server
