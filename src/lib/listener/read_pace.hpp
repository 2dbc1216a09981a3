#pragma once
// Read_pace: how many of strangers' TLS reads (handshake steps and records) the listener
// hands on in one round of its event loop (the handlers that run between two polls). A read that
// finds the round's turns all taken is queued and gets its turn in a later round, `per_round` a
// round; queued reads take turns round-robin over their source addresses, first come first
// served within one address. So a round does little TLS work however many peers sent at once,
// and an address with many connections waits no less than one with few. The first turn taken in
// a round arms a timer already due, whose handler (run after the next poll) opens the next round.
// A read may cost more than one turn (`Place::cost`): a round hands on reads while their costs fit
// in `per_round`, in turn order. On the loop only; the timer's handler does nothing once the pace
// is destroyed.
//
//     Read_pace::Place place;
//     place.wake = &timer;                  // cancelled when a queued place gets its turn
//     place.source = peer_address;
//     if (!pace.take(place)) { wait on timer; granted if place.granted; else pace.leave(place); }

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Https_server {

class Read_pace {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // One read asking for its turn. `wake` and `source` are set before take() and kept while it is
    // queued; the place leaves (or has been granted) before it is destroyed.
    struct Place {
        boost::asio::steady_timer* wake = nullptr;
        boost::asio::ip::address source;
        // Turns the read takes of its round (1 to per_round): what it costs the loop.
        std::size_t cost = 1;
        bool granted = false; // a queued place's turn came
        // How long it was queued before its turn (zero when it went at once): time the peer
        // spent waiting for the daemon, not for itself.
        std::chrono::steady_clock::duration waited{};

    private:
        friend class Read_pace;
        bool queued_ = false;
        std::list<Place*>::iterator at_; // in its address's lane
        std::chrono::steady_clock::time_point since_;
    };

    Read_pace(boost::asio::any_io_executor ex, std::size_t per_round,
              Clock clock = std::chrono::steady_clock::now);
    Read_pace(const Read_pace&) = delete;
    Read_pace& operator=(const Read_pace&) = delete;

    // True: the read goes now. False: the place is queued; its turn cancels its `wake` with
    // `granted` set and `waited` measured.
    bool take(Place& p);
    // A queued place that gives up (its connection closed, its deadline passed); no-op otherwise.
    void leave(Place& p);

    // Places queued.
    std::size_t waiting() const { return waiting_; }

private:
    struct Lane {
        std::list<Place*> queue;                               // first come first
        std::list<boost::asio::ip::address>::iterator in_ring; // its address's turn
    };

    void open_round();
    void grant_next();
    void arm();

    boost::asio::steady_timer round_;
    Clock clock_;
    std::map<boost::asio::ip::address, Lane> lanes_; // addresses with a queued place
    std::list<boost::asio::ip::address> ring_;       // those addresses, in turn order
    std::size_t waiting_ = 0;
    std::size_t per_round_;
    std::size_t taken_ = 0; // turns taken in the present round
    bool armed_ = false;
    // Shared with the round timer's handler, which may run after the pace is gone (a timer
    // already due completes with success even when destroyed).
    std::shared_ptr<Read_pace*> alive_;
};

} // namespace Https_server
