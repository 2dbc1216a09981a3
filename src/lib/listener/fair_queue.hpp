#pragma once
// Fair_queue: turns at one worker for the jobs of many peers, fair between their source addresses,
// on one event loop. A listener's processor takes a turn for each request body it reads, so that
// no address's requests, however many or costly, hold another's longer than one job each:
//
//     auto turn = co_await queue.turn(peer_address, gone);
//     if (!turn) ...                   // the peer had gone by its turn: its job is dropped
//     ... run the job ...              // one turn at a time; the Turn passes on when destroyed
//
// - One turn at a time. When it passes on, the next job is of the address after the last served,
//   in turn over the addresses that wait (round-robin), those `first` picks (a cluster's members)
//   before all others; within one address, jobs take their turns in the order they asked (FIFO).
//   `first` is asked once for each job as it asks, so a change shows from the next job on.
// - A job whose `gone` says, when its turn comes, that its peer has gone is dropped: it resumes
//   with nothing and the turn passes on at once.
// - A waiter whose cancellation slot fires leaves the queue (the others keep their places) and
//   fails with boost::system::system_error(operation_aborted); one already picked gets its turn
//   all the same, which passes on as its caller unwinds.
// - Single-threaded: every call on the loop thread that runs the waiters. Destroy the queue only
//   when nobody waits or holds a turn (the owner's coroutines keep it alive).

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace Fair_queue {

// Tells, without waiting, whether a job's peer has gone; empty where nobody can tell.
using Gone = std::function<bool()>;
// Whether jobs from this source address go before all others; empty: none does.
using First = std::function<bool(const std::string& address)>;

class Queue {
public:
    class [[nodiscard]] Turn {
    public:
        Turn(Turn&& o) noexcept : q_(std::exchange(o.q_, nullptr)) {}
        Turn& operator=(Turn&& o) noexcept {
            if (this != &o) {
                release();
                q_ = std::exchange(o.q_, nullptr);
            }
            return *this;
        }
        ~Turn() { release(); }
        // Passes the turn on early; later calls and the destructor do nothing.
        void release() noexcept {
            if (q_)
                std::exchange(q_, nullptr)->pass_on();
        }

    private:
        friend class Queue;
        explicit Turn(Queue* q) noexcept : q_(q) {}
        Queue* q_ = nullptr;
    };

    explicit Queue(First first = {});
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Waits for the turn of a job from `from` (empty for a peer without an address: all such
    // share one place in the rounds). Nothing when its peer had gone by its turn.
    boost::asio::awaitable<std::optional<Turn>> turn(std::string from, Gone gone);

    // Jobs waiting for their turn, and whether a turn is held (or handed to a job about to run).
    std::size_t waiting() const noexcept { return waiting_; }
    bool busy() const noexcept { return busy_; }

private:
    struct Waiter;
    struct Lane {
        bool first = false;
        std::list<Waiter*> waiters;         // FIFO
        std::list<Lane*>::iterator in_ring; // its place in the round of its class
    };
    using Lanes = std::map<std::string, Lane>;

    void pass_on() noexcept;
    void leave(Waiter& w) noexcept;
    void drop_lane(Lanes::iterator it) noexcept;
    std::list<Lane*>& ring_of(const Lane& l) noexcept { return l.first ? first_ring_ : rest_ring_; }

    First first_;
    Lanes lanes_;
    std::list<Lane*> first_ring_; // lanes of the addresses served first, in their round's order
    std::list<Lane*> rest_ring_;
    std::size_t waiting_ = 0;
    bool busy_ = false;
};

} // namespace Fair_queue
