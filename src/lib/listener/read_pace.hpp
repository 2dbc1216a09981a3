#pragma once
// Read_pace: when the listener hands strangers' TLS reads (handshake steps and records) on to the
// TLS layer. Three rules:
// - Rounds: a round of the event loop (the handlers that run between two polls) hands on reads
//   while their turns fit in `per_round` (a read takes Place::cost turns: a handshake step more
//   than a record), so a round does little TLS work however many peers sent at once. The first turn
//   taken in a round arms a timer already due, whose handler (run after the next poll) opens the
//   next round.
// - A share of the loop: what each read cost the loop, measured by the listener and charged here
//   (charge()), plus `floor` for each read handed on (its wake-up and system calls, which nobody
//   measures), is paid from a budget that fills at `share` of the wall clock, up to `burst`. While
//   the budget is spent no read is handed on: the reads wait, their bytes unread in the kernel, so
//   their peers' sending slows, until it has filled again. So strangers' reads take at most about
//   `share` of the loop's time, however much they send, and the rest is the members'.
// - Order: queued reads go in order of what their source address has been charged while it has
//   connections (join() to part()), least first, ties first come first served; within an address,
//   first come first served. A peer with few reads (a handshake's steps, a joining host's one call)
//   goes before peers that have taken many (a trickled head), and an address with many connections
//   is charged for all of them. An address whose connections have all ended starts from nothing.
// On the loop only. The timers' handlers do nothing once the pace is destroyed.
//
//     Read_pace::Place place;
//     place.wake = &timer;                  // cancelled when a queued place gets its turn
//     place.source = peer_address;
//     if (!pace.take(place)) { wait on timer; granted if place.granted; else pace.leave(place); }
//     ... the read is handed on ...; pace.charge(peer_address, what it cost the loop);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Https_server {

class Read_pace {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Duration = std::chrono::steady_clock::duration;
    using Address = boost::asio::ip::address;

    struct Settings {
        // Turns a round of the loop hands on (at least one).
        std::size_t per_round = 16;
        // Of the wall clock, the loop's time strangers' reads may take (above 0, at most 1; 1: the
        // whole loop, the rounds alone bound them).
        double share = 1.0;
        // What a read handed on costs at least, besides what is measured.
        Duration floor{};
        // The budget kept unspent at most: what reads may take at once after a quiet while.
        Duration burst = std::chrono::milliseconds(2);
    };

    // One read asking for its turn. `wake` and `source` are set before take() and kept while it is
    // queued; the place leaves (or has been granted) before it is destroyed.
    struct Place {
        boost::asio::steady_timer* wake = nullptr;
        Address source;
        // Turns the read takes of its round (1 to per_round): what it costs the loop.
        std::size_t cost = 1;
        bool granted = false; // a queued place's turn came
        // How long it was queued before its turn (zero when it went at once): time the peer
        // spent waiting for the daemon, not for itself.
        Duration waited{};

    private:
        friend class Read_pace;
        bool queued_ = false;
        std::list<Place*>::iterator at_; // in its address's queue
        std::chrono::steady_clock::time_point since_;
    };

    // Throws std::invalid_argument when per_round is 0 or share is not in (0, 1].
    Read_pace(boost::asio::any_io_executor ex, Settings settings,
              Clock clock = std::chrono::steady_clock::now);
    Read_pace(const Read_pace&) = delete;
    Read_pace& operator=(const Read_pace&) = delete;

    // True: the read goes now. False: the place is queued; its turn cancels its `wake` with
    // `granted` set and `waited` measured.
    bool take(Place& p);
    // A queued place that gives up (its connection closed, its deadline passed); no-op otherwise.
    void leave(Place& p);
    // What a read of `source` cost the loop once handed on (or a record the TLS layer held
    // already, which takes no turn).
    void charge(const Address& source, Duration spent);

    // An address's connection begins and ends: while it has one, what it was charged is kept.
    void join(const Address& a);
    void part(const Address& a);

    // The pace's clock.
    std::chrono::steady_clock::time_point now() const { return clock_(); }
    // Places queued.
    std::size_t waiting() const { return waiting_; }
    // What an address has been charged (zero when it has no connection and no read queued).
    Duration charged(const Address& a) const;

private:
    // An address's place in line: what it was charged, then when it came (ties).
    using Key = std::tuple<Duration, std::uint64_t, Address>;
    struct Account {
        Duration charged{};
        std::size_t connections = 0;
        std::list<Place*> queue; // its queued places, first come first
        std::optional<Key> in_line;
    };

    void open_round();
    void grant_next();
    // Arms the round timer: due now, or when the budget has filled again.
    void arm();
    // Fills the budget for the time since it was last filled.
    void fill();
    void pay(Account& a, const Address& source, Duration cost);
    void line_up(Account& a, const Address& source);
    void forget_if_idle(std::map<Address, Account>::iterator it);

    boost::asio::steady_timer round_;
    Clock clock_;
    Settings settings_;
    std::map<Address, Account> accounts_;
    std::set<Key> line_; // addresses with a queued place, in turn order
    std::uint64_t arrivals_ = 0;
    std::size_t waiting_ = 0;
    std::size_t taken_ = 0; // turns taken in the present round
    Duration budget_{};     // may be spent beyond nothing: then reads wait until it is paid back
    std::chrono::steady_clock::time_point filled_;
    bool armed_ = false;
    // Shared with the round timer's handler, which may run after the pace is gone (a timer
    // already due completes with success even when destroyed).
    std::shared_ptr<Read_pace*> alive_;
};

} // namespace Https_server
