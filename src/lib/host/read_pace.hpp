#pragma once
// Read_pace: how many steps of body reading the listener starts in one round of its event loop
// (the handlers that run between two polls of the loop's descriptors and timers). A step that
// finds the round's turns all taken waits in a queue, first come first served, and gets its turn
// in a later round, up to `per_round` of them each; so a round holds few such steps however many
// connections have bytes ready, and the timers and other connections' handlers that became ready
// with them do not wait behind hundreds. The first turn taken in a round arms a timer that is
// already due, whose handler (run after the next poll) opens the next round. On the loop only.
//
//     Read_pace::Place place;
//     place.wake = &timer;                  // cancelled when a queued place gets its turn
//     if (!pace.take(place)) { wait on timer; granted if place.granted; else pace.leave(place); }

#include <cstddef>
#include <list>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Https_server {

class Read_pace {
public:
    // One step asking for its turn. `wake` must be set before take(), and the place must leave()
    // (or have been granted) before it is destroyed.
    struct Place {
        boost::asio::steady_timer* wake = nullptr;
        bool granted = false; // a queued place's turn came
    private:
        friend class Read_pace;
        bool queued_ = false;
        std::list<Place*>::iterator at_;
    };

    Read_pace(boost::asio::any_io_executor ex, std::size_t per_round);
    Read_pace(const Read_pace&) = delete;
    Read_pace& operator=(const Read_pace&) = delete;

    // True: the step goes now. False: the place is queued; its turn cancels its `wake` with
    // `granted` set.
    bool take(Place& p);
    // A queued place that gives up (its connection closed, its deadline passed); no-op otherwise.
    void leave(Place& p);

    std::size_t waiting() const { return queue_.size(); }

private:
    void open_round();
    void arm();

    boost::asio::steady_timer round_;
    std::list<Place*> queue_;
    std::size_t per_round_;
    std::size_t taken_ = 0; // turns taken in the present round
    bool armed_ = false;
};

} // namespace Https_server
