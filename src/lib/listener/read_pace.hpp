#pragma once
// Read_pace: when the listener hands strangers' TLS reads (handshake steps and records) on to the
// TLS layer. Its rules:
// - Rounds: a round of the event loop (the handlers that run between two polls) hands on reads
//   while their turns fit in `per_round` (a read takes Place::cost turns: a handshake step more
//   than a record), so a round does little TLS work however many peers sent at once. The first turn
//   taken in a round posts the opening of the next round, which runs once the loop has polled
//   again.
// - Charges: what each read cost the loop's thread in CPU time, measured by the listener with
//   cpu_now() and charged here (charge()), plus `floor` for each read handed on (its wake-up and
//   system calls, which nobody measures), is charged to the read's source address, as a handshake
//   step's or a record's. An address's charges are kept while it has connections (join() to
//   part()) and for `memory` after its last one ends, for `remembered` such addresses at most
//   (those idle longest forgotten first): an address that comes back starts from what it cost
//   before, not from nothing.
// - New addresses: a handshake step of an address whose steps have cost it less than `allowance`,
//   and a record of a connection whose records have cost less than `records_allowance` (a joining
//   host's handshake, and its one small call on a connection of its own, whatever its earlier
//   attempts, or other hosts behind its address, sent on theirs), is a new address's read. New
//   addresses' reads wait
//   for no budget but their own (`fresh_share`; none by default): what holds strangers back
//   falls on the addresses that have cost the most, and new addresses together take no more of the
//   loop than their own share, which is not taken from the others' (their steps wait for `share`
//   only, their records for `records_share` too, which new addresses' reads do not pay).
// - Budgets: what every read costs is paid from budgets that fill with the wall clock, up to
//   `burst` each: every read from one that fills at `share` (so all strangers' reads, new
//   addresses' included, take that share of the loop at most, while `fresh_share` is no more); new
//   addresses' reads from one more
//   that fills at `fresh_share`; the others' records (reads that are not handshake steps) from one
//   more that fills at `records_share`. A read waits while a budget it pays from and waits for is
//   spent, its bytes held back, until half of `burst` has filled again (the loop wakes for them in
//   slices of its time, not for each). A spent budget owes a second of its filling at most.
// - Order: queued reads go in turn order, first come among ties; within an address, first come
//   first served, but a read whose connection's peer has ended (Place::ended) goes behind the
//   address's others: a closing connection holds its address's newer ones back nowhere. The turn of
//   an address's read is what the address has been charged (all its connections' reads, handshake
//   steps and records alike), least first; with `lag_limit`, it is when the read came, put back by
//   `lag_per_charge` times that charge, by `lag_limit` at most: an address that has cost little
//   still goes first, and no read is passed by reads that come more than `lag_limit` after it, so
//   every read waits a bounded time however many come.
// On the loop only. The round's opening does nothing once the pace is destroyed.
//
//     Read_pace::Place place;
//     place.wake = &timer;                  // cancelled when a queued place gets its turn
//     place.source = peer_address;
//     if (!pace.take(place)) { wait on timer; granted if place.granted; else pace.leave(place); }
//     const auto began = pace.cpu_now();
//     ... the read is handed on ...; pace.charge(peer_address, pace.cpu_now() - began, step,
//                                                place.fresh);

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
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
    // The CPU time the loop's thread has used (by default, the calling thread's).
    using Cpu_clock = std::function<Duration()>;

    struct Settings {
        // Turns a round of the loop hands on (at least one).
        std::size_t per_round = 16;
        // Of the wall clock, the loop's time strangers' reads may take (above 0, at most 1; 1: the
        // whole loop, the rounds alone bound them), the records' of addresses past the records'
        // allowance (at most `share`), and new addresses' reads' (above 0, at most 1; none: they
        // wait for no budget). New addresses' reads pay `share`'s budget too without waiting for
        // it: with `fresh_share` no more than `share`, all strangers' reads take `share` at most.
        double share = 1.0;
        double records_share = 1.0;
        std::optional<double> fresh_share;
        // What a read handed on costs at least, besides what is measured.
        Duration floor{};
        // The budget kept unspent at most: what reads may take at once after a quiet while. A
        // spent budget is waited for until half of it has filled again.
        Duration burst = std::chrono::milliseconds(2);
        // An address whose handshake steps have cost it less has its steps read as a new
        // address's; a connection whose records have cost less (Place::connection_records), its
        // records, whatever its address's other connections cost (they are lined up by that
        // charge among new addresses' reads all the same).
        Duration allowance{};
        Duration records_allowance{};
        // With a lag limit, a queued read's turn is when it came, put back by this many times its
        // address's charge, by the limit at most (0: turns go by charge alone).
        double lag_per_charge = 0;
        Duration lag_limit{};
        // How long an address's charge is kept once its last connection has ended, and for how
        // many such addresses at most (0: forgotten at once).
        Duration memory{};
        std::size_t remembered = 0;
    };

    // One read asking for its turn. `wake` and `source` are set before take() and kept while it is
    // queued; the place leaves (or has been granted) before it is destroyed.
    struct Place {
        boost::asio::steady_timer* wake = nullptr;
        Address source;
        // Turns the read takes of its round (1 to per_round): what it costs the loop.
        std::size_t cost = 1;
        // A handshake step (else a record).
        bool step = false;
        // A record's: what the records of its connection have cost so far (the listener counts
        // them: the pace charges addresses).
        Duration connection_records{};
        // Its connection's peer has ended it: it goes behind its address's other reads.
        bool ended = false;
        // Set by take(): a new address's read (to be charged as one).
        bool fresh = false;
        bool granted = false; // a queued place's turn came
        // How long it was queued before its turn (zero when it went at once): time the peer
        // spent waiting for the daemon, not for itself.
        Duration waited{};

    private:
        friend class Read_pace;
        bool queued_ = false;
        std::size_t line_ = 0;
        std::list<Place*>::iterator at_; // in its address's queue
        std::chrono::steady_clock::time_point since_;
    };

    static Duration thread_cpu_time();

    // Throws std::invalid_argument when per_round is 0, or share, records_share or fresh_share
    // is not in (0, 1], or lag_per_charge is negative.
    Read_pace(boost::asio::any_io_executor ex, Settings settings,
              Clock clock = std::chrono::steady_clock::now, Cpu_clock cpu = thread_cpu_time);
    Read_pace(const Read_pace&) = delete;
    Read_pace& operator=(const Read_pace&) = delete;

    // True: the read goes now. False: the place is queued; its turn cancels its `wake` with
    // `granted` set and `waited` measured.
    bool take(Place& p);
    // A queued place that gives up (its connection closed, its deadline passed); no-op otherwise.
    void leave(Place& p);
    // The place's connection's peer has ended it: it is `ended` from now on, and a queued one
    // goes behind its address's other reads.
    void ended(Place& p);
    // What a read of `source` cost the loop once handed on (`step`: a handshake step's; `fresh`:
    // one that take() let go as a new address's). Returns what the read was charged in all, the
    // floor included.
    Duration charge(const Address& source, Duration spent, bool step = false, bool fresh = false);
    // What a read of `source` that went without a turn cost (the listener's own few, a peer's
    // lone alert, say): charged to the address and paid from the budget of all reads, and no
    // other. Returns what the read was charged in all, the floor included.
    Duration charge_unpaced(const Address& source, Duration spent, bool step);

    // An address's connection begins and ends.
    void join(const Address& a);
    void part(const Address& a);

    // The CPU time of the loop's thread, by the pace's clock of it.
    Duration cpu_now() const { return cpu_(); }
    // Places queued.
    std::size_t waiting() const { return waiting_; }
    // What an address has been charged (zero once it is forgotten): in all, or for its
    // handshake steps or its records alone.
    Duration charged(const Address& a) const;
    Duration charged(const Address& a, bool step) const;
    // Addresses whose charge is kept without a connection.
    std::size_t remembered() const { return idle_.size(); }

private:
    // A budget of the loop's time, filled at a share of the wall clock up to a burst.
    struct Budget {
        double share;
        Duration level{};   // may be spent beyond nothing: then its reads wait until paid back
        bool spent = false; // it went below nothing: its reads wait until half a burst is back
        void fill(double elapsed_ns, Duration burst);
        void spend(Duration cost);
        // How long until its reads may go again (zero: now).
        Duration until_open(Duration burst) const;
    };
    // The lines queued reads wait in, each held by its own budgets: new addresses' reads, the
    // other addresses' handshake steps, and their records.
    enum Line : std::size_t { fresh_line, steps_line, records_line, lines };
    // A place in a line: its turn (see Settings: a charge, or a time put back by one, in
    // nanoseconds), then when it came (ties).
    using Key = std::tuple<double, std::uint64_t, Address>;
    // An address's queued places in one line, and its place in that line.
    struct Lane {
        std::list<Place*> places; // first come first
        std::optional<Key> in_line;
    };
    struct Account {
        Duration charged{}, steps{}, records{}; // in all, and of each kind
        std::size_t connections = 0;
        std::array<Lane, lines> lanes;
        // While it has no connection and nothing queued: its place among the remembered, and
        // when it became so.
        std::optional<std::pmr::list<Address>::iterator> idle_at;
        std::chrono::steady_clock::time_point idle_since;
        bool idle() const {
            return connections == 0 && std::all_of(lanes.begin(), lanes.end(),
                                                   [](const Lane& l) { return l.places.empty(); });
        }
    };
    using Accounts = std::pmr::map<Address, Account>;

    // The line a read of the account goes in.
    Line line_for(const Account& a, const Place& p) const;
    // Whether the reads of a line wait for a spent budget.
    bool held(Line line) const;
    // The turn of a read of an address charged `charged` that came at `since`.
    double turn(Duration charged, std::chrono::steady_clock::time_point since) const;
    // The line whose first queued place goes next, if one may go now: the first in turn order of
    // the lines' first places that no budget holds, when its turns fit in the round.
    std::optional<Line> next() const;
    void open_round();
    void grant_first(Line line);
    // Opens the next round after the next poll, or when a budget a queued read needs has filled.
    void arm();
    // Fills the budgets for the time since they were last filled.
    void fill();
    // Which budgets a read pays from: all reads' and new addresses', all reads' and the
    // records', all reads' alone.
    enum class Paid { fresh, records, all };
    static Paid paid(bool step, bool fresh) {
        return fresh ? Paid::fresh : step ? Paid::all : Paid::records;
    }
    // Charges `cost` to the address (as a step's or a record's) and pays it from the budgets; its
    // places in line follow.
    void pay(Accounts::iterator it, Duration cost, bool step, Paid paid);
    void spend(Duration cost, Paid paid);
    // The address's place in the line, from its first queued place (`came`: when it lined up).
    void line_up(Accounts::iterator it, Line line, std::optional<std::uint64_t> came = {});
    // Queues the place in its address's lane of the line (see Order above).
    void queue_in(Accounts::iterator it, Line line, Place& p);
    Accounts::iterator account(const Address& a);
    // An account with no connection and nothing queued is remembered while it has a charge, or
    // forgotten; those remembered too long, or beyond their number, are forgotten.
    void settle(Accounts::iterator it);
    void forget_old();

    boost::asio::steady_timer round_;
    Clock clock_;
    Cpu_clock cpu_;
    Settings settings_;
    Budget all_, records_, fresh_;
    std::chrono::steady_clock::time_point filled_;
    // Turns put back by a charge count from here.
    std::chrono::steady_clock::time_point origin_;
    // The accounts and the list of those remembered come from a pool of their own: they live for
    // minutes beside the connections' short-lived blocks, and each one left in a page of the
    // common heap would keep the whole page (thousands of them, tens of MB, after churn from many
    // addresses). The pool holds what the most accounts at once took, and no more.
    std::pmr::unsynchronized_pool_resource pool_;
    Accounts accounts_{&pool_};
    std::pmr::list<Address> idle_{&pool_}; // remembered addresses, idle longest first
    // Addresses with a queued place, in turn order, in each line.
    std::array<std::set<Key>, lines> lines_;
    std::uint64_t arrivals_ = 0;
    std::size_t waiting_ = 0;
    std::size_t taken_ = 0; // turns taken in the present round
    bool armed_ = false;
    // When the round timer is due (nothing while the opening is posted, or not armed).
    std::optional<std::chrono::steady_clock::time_point> timer_due_;
    // Shared with the round's opening, which may run after the pace is gone (a posted handler, or
    // a timer already due, completes even when the pace is destroyed).
    std::shared_ptr<Read_pace*> alive_;
};

} // namespace Https_server
