#pragma once
// The room request bodies hold, from the first byte of a body read until its handler has
// answered: the listener's policy for it, apart from the connections (no sockets here). Each
// holder has an allowance outside the shared budget (room for a body of Limits::small_body bytes
// and a full read buffer; none when small_body is 0), but for a large body (one that may grow past
// it: decided once, from its head, as it begins), which takes all its room from the budget; all
// room beyond the allowance comes from one budget,
// and of that at most a share for the holders of one source address (never less than what a body
// at the limit with its read buffer holds beyond the allowance; a holder alone in its address's
// share always fits it, and one alone in the budget always fits that: so a large body at the
// limit, whose room is all in the budget, may be more than its share, and then fits only while
// no other holder of its address holds room). Room is granted in the order the bodies began: a
// waiting body is not passed by a later one, but for one that waits on its own address's share.
// Whenever room is given back or a waiter leaves the queue, the waiters that fit now are granted
// theirs; when every holder that holds room waits for more, the one whose body began last is
// dropped. A holder holds only what it asked for and was granted: what it holds never grows any
// other way.
//
//     Body_room room(limits, {.granted = wake, .dropped = close});
//     room.begin(conn, large);                // a new body: ordered after those before it
//     if (room.ask(conn, body_and_buffer) == Body_room::Ask::waits) ... // until granted or left
//     room.give_back(conn, what_it_still_holds);
//     room.release(conn);                     // the connection has ended

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace Https_server {

struct Limits;

// The most a connection's read buffer holds: a request head (8 KiB at most) and one read past it,
// or one step of a body.
inline constexpr std::size_t buffer_limit = 16 * 1024;

class Body_room {
public:
    using Source = boost::asio::ip::address;

    // One connection's place in the room: what it holds of the budget, when its present body
    // began, and what it waits for. It must be released before it is destroyed.
    class Holder {
    public:
        explicit Holder(Source source) : source_(std::move(source)) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        const Source& source() const { return source_; }
        // Bytes of the shared budget held.
        std::size_t held() const { return held_; }
        bool waiting() const { return waiting_; }

    private:
        friend class Body_room;
        const Source source_;
        std::size_t held_ = 0;
        std::uint64_t order_ = 0; // when its present body began
        bool large_ = false;      // its present body takes all its room from the budget
        std::size_t wants_ = 0;   // while it waits: what it asked for
        bool waiting_ = false;
        std::list<Holder*>::iterator place_; // in the queue, while it waits
    };

    // What the room tells its owner, from within its calls (neither may call back into the
    // room): a waiting holder has been granted the room it asked for (it has left the queue); a
    // holder is dropped to unstick the others (it has left the queue and still holds its room,
    // which it gives back as its connection ends).
    struct Events {
        std::function<void(Holder&)> granted;
        std::function<void(Holder&)> dropped;
    };

    Body_room(const Limits& limits, Events events);

    // What each holder may hold outside the budget (computed once).
    std::size_t allowance() const { return allowance_; }
    // Of `total` bytes of body and read buffer that the holder holds, the part in the budget: all
    // of it for a large body, else what is beyond the allowance.
    std::size_t shared_part(const Holder& h, std::size_t total) const {
        return h.large_ ? total : beyond_allowance(total);
    }
    // What the holders of one address may hold of the budget at once.
    std::size_t share_limit() const { return share_limit_; }

    // Bytes of the budget held by all, and by the holders of one address.
    std::size_t held() const { return held_; }
    std::size_t held_by(const Source& source) const;
    std::size_t waiting() const { return queue_.size(); }

    // A new body of the holder begins: it is ordered after every body that began before; a large
    // one takes all its room from the budget, its allowance left unused.
    void begin(Holder& h, bool large);

    enum class Ask {
        granted, // it holds room for the bytes now
        waits,   // it is queued: Events::granted tells when it has the room
        dropped, // it was queued as the last of holders that all wait: Events::dropped was told
    };
    // Room for `total` bytes of body and read buffer. Granted at once when the budget's part fits
    // (or is held already) and no body that began before waits for the budget; a holder that
    // waits already must not ask again.
    Ask ask(Holder& h, std::size_t total);

    // Lowers what the holder holds to the budget's part of `total` (never raises it); what it
    // gives back goes to those waiting.
    void give_back(Holder& h, std::size_t total);

    // The holder stops waiting (its time ran out, it was closed or cancelled); those behind it
    // are granted what fits now. Nothing when it does not wait.
    void leave(Holder& h);

    // The holder's connection has ended: it leaves the queue and gives back all it holds.
    void release(Holder& h);

private:
    bool fits_budget(const Holder& h, std::size_t need) const;
    bool fits_share(const Holder& h, std::size_t need) const;
    bool may_take(const Holder& h, std::size_t need) const;
    void hold(Holder& h, std::size_t bytes);
    void enqueue(Holder& h);
    void dequeue(Holder& h);
    // Grants the waiters that fit, then drops the newest holder if every holder waits (and once
    // more grants what that lets in).
    void settle();
    void grant_fitting();
    bool drop_newest_if_stuck();

    std::size_t beyond_allowance(std::size_t total) const {
        return total - std::min(total, allowance_);
    }

    const std::size_t allowance_;
    const std::size_t budget_;
    const std::size_t share_limit_;
    Events events_;
    std::size_t held_ = 0;
    std::map<Source, std::size_t> by_source_; // addresses that hold some of the budget
    std::uint64_t begun_ = 0;                 // bodies begun: orders them
    std::list<Holder*> queue_;                // waiting, by when their bodies began
    std::size_t holding_ = 0;                 // holders with some of the budget
    std::size_t holding_waiters_ = 0;         // of those, the ones waiting for more
};

} // namespace Https_server
