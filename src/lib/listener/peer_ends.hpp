#pragma once
// Peer_ends: tells the listener when the peers of the sockets it watches end their connections (a
// reset, or their sending side shut: a FIN), without waking for the bytes they send. A socket's
// reads may wait for their turn in the read pace with no read of the socket under way; its peer's
// end would then go unseen until that turn. Each watched socket is in an epoll set of its own that
// asks only for those ends (EPOLLRDHUP, and the errors and hang-ups epoll always reports), edge
// triggered: a socket's end is told once (and once more if a reset follows a FIN), whatever the
// peer sends before it. The loop waits for the set as for any descriptor.
//
// Contract: on the loop only. watch() a socket once it is open and forget() it while it is still
// open (closing a socket takes it out of the set by itself, so one closed without forget() is never
// told of again; its key is never reused). Told: `key` as given to watch(), and whether the peer
// reset (else it shut its sending side). A told end comes from the loop, never from within
// watch(); none comes once the Peer_ends is destroyed.
//
//     Peer_ends ends(ex, [](std::uint64_t key, bool reset) { ... });
//     ends.watch(socket.native_handle(), key);
//     ...
//     if (socket.is_open()) ends.forget(socket.native_handle());

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace Https_server {

class Peer_ends {
public:
    using Told = std::function<void(std::uint64_t key, bool reset)>;

    // Throws boost::system::system_error when the set cannot be made.
    Peer_ends(boost::asio::any_io_executor ex, Told told);
    ~Peer_ends();
    Peer_ends(const Peer_ends&) = delete;
    Peer_ends& operator=(const Peer_ends&) = delete;

    // Whether the socket could be watched (false: the system refused; its end then goes unseen as
    // before, until a read finds it).
    bool watch(int fd, std::uint64_t key);
    void forget(int fd);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Https_server
