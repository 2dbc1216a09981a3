#include "listener/https_server.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "async/sleep.hpp"
#include "async/task_group.hpp"
#include "listener/arrived_body.hpp"
#include "listener/body_room.hpp"
#include "listener/door.hpp"
#include "listener/peer_ends.hpp"
#include "listener/read_pace.hpp"
#include "listener/seat_clock.hpp"
#include "listener/stranger_log.hpp"
#include "listener/waiting_room.hpp"
#include "rpc/errors.hpp"
#include "service/debug.hpp"

namespace Https_server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

const Debug::Logger& logger() {
    static const Debug::Logger log("ringd");
    return log;
}

const char* const not_allowed = "<html><h1>Not allowed</h1></html>";

// Connections taken off the kernel's queue at one turn of the loop, before its other work runs.
constexpr std::size_t accept_batch = 64;

// Newcomers a letting in lets in, closes or looks at in one turn of the loop; the rest wait for a
// later turn (200 seats passing the guard at once held the loop 36-52 ms in one letting in).
constexpr std::size_t let_in_batch = 32;

// What a step of a stranger's TLS handshake costs of a round, in reads: the dearest, the server's
// RSA operation, costs about a millisecond, so a round takes four at most however many handshakes
// are under way.
constexpr std::size_t tls_handshake_step_cost = 4;

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Parameters by value: the frame owns everything it uses.
asio::awaitable<std::optional<Reply>> answer(Processor process, Request r, bool else_405) {
    if (posts_to_root(r)) {
        auto pending = process(std::move(r.body), std::move(r.gone), std::move(r.from));
        std::string body = co_await std::move(pending);
        co_return Reply{200, std::move(body)};
    }
    if (else_405 || r.method == "GET" || r.method == "PUT")
        co_return Reply{405, not_allowed};
    co_return std::nullopt;
}

} // namespace

bool posts_to_root(const Request& r) { return r.method == "POST" && path_of(r.target) == "/"; }

Handler post_root(Processor process) {
    return
        [process = std::move(process)](Request r) { return answer(process, std::move(r), false); };
}

Handler post_root_else_405(Processor process) {
    return
        [process = std::move(process)](Request r) { return answer(process, std::move(r), true); };
}

// What an address holds: connections at the table (live, not closed to make room, and not closing)
// and newcomers in the waiting room; and the connections registered with the server that point at
// this count (see Conn::of_address), counted or not: the count is kept while any does.
struct Held {
    std::size_t table = 0;
    std::size_t room = 0;
    std::size_t seated = 0;
};

// One live connection, known to the server so that a stop can close it while it waits for a
// request, and so that a new connection at the limit can replace it. `stream` points into the
// session's frame and is set while that frame's stream lives. As a holder of body room, it is
// known to the server's Body_room by its source address.
struct Conn : Body_room::Holder, std::enable_shared_from_this<Conn> {
    enum class Phase {
        request, // in its TLS handshake, or waiting for (or reading) a request head
        body,    // waiting for its part of the body budget, or reading the body
        handler, // its request is with the handler: the one phase never closed to make room
        answer,  // writing the answer to a handled call: not closed for its own address's newcomer
        reply,   // writing a refusal, or closing
    };

    using Clock = std::chrono::steady_clock;

    Conn(asio::ip::address address, bool first, Clock::time_point seated_at,
         Clock::time_point head_due, Clock::duration head)
        : Holder(std::move(address)), first(first), deadline(head_due), clock(seated_at, head) {}

    // Its peer's end, as Server::State::take_end alone moves it on: none seen; its peer has ended
    // it (a FIN, or a reset while its request is with the handler or its answer is written: what
    // it sent before is read in its turns, for the request in flight alone, until `after_end`
    // fires); its reading is over (every read ends the stream, eof). From its peer's end on it no
    // longer counts in what its address holds, and while its request is not with the handler it
    // is closing: it holds its address's newer connections back nowhere, at the door, in the
    // room or in the read pace's line.
    enum class End { open, ended, read_out };

    const bool first; // of an address Limits::first picks (a cluster's member)
    // What its address holds (the server's count, kept while this connection is registered).
    const Held* of_address = nullptr;
    // While its peer owes bytes (its handshake and first head, a later head after an idle wait, a
    // body, or the TLS close): when that wait ends. A read's wait for its turn in the pace ends by
    // then at the latest (with what credit is left), and pushes it back by the credit the wait
    // earns: the peer is not charged for the daemon's time.
    std::optional<Clock::time_point> deadline;

    // Its time at the table, and the credit for its waits for the daemon.
    Seat_clock clock;

    beast::tcp_stream* stream = nullptr;
    Phase phase = Phase::request;
    bool dropped = false;     // closed to make room; its session is unwinding
    bool handshaking = false; // a stranger's TLS handshake, not ended: its steps cost more turns
    End end = End::open;
    std::optional<asio::steady_timer> after_end;
    bool peer_left() const { return end != End::open; }
    bool reading_ended() const { return end == End::read_out; }
    // Whether it counts in what its address holds at the table.
    bool counted() const { return !dropped && end == End::open; }
    // What its records have cost the loop, as charged to the read pace (see Read_pace::Place).
    std::chrono::steady_clock::duration records_charged{};
    // While its phase's deadline may not move past this, whatever its reads wait for (a large
    // body's: see read_body).
    std::optional<Clock::time_point> last_deadline;
    // A read that held nothing but an alert record (a close_notify, say) went without its turn:
    // one does, once a connection.
    bool alert_read = false;
    // While it waits (for body room, or for a read's turn in the pace; never both at once): the
    // timer a grant or a close cancels. `granted` says whether body room was granted.
    asio::steady_timer* wake_on_close = nullptr;
    bool granted = false;
    // While a read of its waits for its turn: its place in the read pace's line.
    Read_pace::Place* in_line = nullptr;
};

bool ends_quietly(const std::exception_ptr& e);

// An accepted connection not yet let in to the table: it costs its descriptor only.
struct Newcomer {
    tcp::socket socket;
    asio::ip::address source;
    std::chrono::steady_clock::time_point accepted;
    std::optional<std::chrono::steady_clock::time_point> ready; // its first bytes came
};

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls, Handler handler,
          Limits limits)
        : acceptor(ex), tls(std::move(tls)),
          pace(ex, {.per_round = limits.reads_per_round,
                    .share = limits.strangers_share,
                    .records_share = limits.records_share,
                    .fresh_share = limits.fresh_share,
                    .floor = limits.read_floor,
                    .burst = limits.read_burst,
                    .allowance = limits.read_allowance,
                    .records_allowance = limits.read_records_allowance,
                    .lag_per_charge = limits.read_lag_per_charge,
                    .lag_limit = limits.read_lag_limit,
                    .memory = limits.read_memory,
                    .remembered = limits.read_remembered}),
          ends(ex, [this](std::uint64_t key, bool reset) { peer_gone(key, reset); }),
          handler(std::move(handler)), limits(limits),
          room(limits, {.granted = [](Body_room::Holder& h) { granted(static_cast<Conn&>(h)); },
                        .dropped = [this](Body_room::Holder& h) { close(static_cast<Conn&>(h)); }}),
          waiting(std::max<std::size_t>(limits.waiting, 1), limits.silence_grace),
          waiting_timer(ex), door_timer(ex), sessions(ex, [](std::exception_ptr e) {
              if (!ends_quietly(e))
                  logger().debug("HTTP connection ended: %s",
                                 Debug::cut(Rpc::error_text(e), Debug::failure_text_limit));
          }) {}

    tcp::acceptor acceptor;
    std::shared_ptr<ssl::context> tls;
    Read_pace pace; // strangers' TLS reads a round of the loop hands on, the least charged first
    // Strangers' TLS connections whose peers' ends are watched (see peer_gone), by their keys.
    Peer_ends ends;
    std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> watched;
    std::uint64_t last_watched = 0;
    Handler handler;
    Limits limits;
    uint16_t port = 0;
    bool stopped = false;
    std::list<Conn*> conns; // registered by the sessions, in accept order
    std::size_t live = 0;   // registered and not dropped: what counts against the limit
    // What each address holds at the table and in the room (addresses that hold something).
    std::map<asio::ip::address, Held> held;
    Body_room room;                                 // what the bodies hold, and who waits for room
    Waiting_room waiting;                           // newcomers not let in yet, and their turns
    std::map<Waiting_room::Id, Newcomer> newcomers; // their sockets
    Waiting_room::Id last_id = 0;
    // Closes newcomers that have sent nothing for Limits::head, and keeps the room within its
    // bound once the grace's extra entries count.
    asio::steady_timer waiting_timer;
    std::optional<std::chrono::steady_clock::time_point> waiting_due;
    bool door_woken = false; // a let_in() is posted
    // Lets newcomers in when a seat that was too young to give way passes the guard.
    asio::steady_timer door_timer;
    std::optional<std::chrono::steady_clock::time_point> door_due;
    async::TaskGroup sessions;

    void stop_now() {
        if (stopped)
            return;
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (Conn* c : conns) {
            if (c->phase != Conn::Phase::request && c->phase != Conn::Phase::body)
                continue; // a request being handled is still answered
            if (c->stream)
                c->stream->cancel();
            if (c->wake_on_close)
                c->wake_on_close->cancel();
        }
        while (!newcomers.empty())
            leave_room(newcomers.begin()->first);
        waiting_timer.cancel();
        door_timer.cancel();
    }

    void enter(Conn& c, Conn::Phase phase) {
        const bool was_held = c.phase == Conn::Phase::handler || c.phase == Conn::Phase::answer;
        c.phase = phase;
        if (was_held)
            wake_door(); // a newcomer that waits may take this one's place now
    }

    // Lets newcomers in soon, from the loop (never from within the caller).
    void wake_door() {
        if (door_woken || stopped)
            return;
        door_woken = true;
        asio::post(acceptor.get_executor(), [st = shared_from_this()] {
            st->door_woken = false;
            st->let_in();
        });
    }

    // Lets newcomers in after `in`, unless an earlier wake-up is due by then.
    void wake_door_in(std::chrono::steady_clock::duration in) {
        const auto at = std::chrono::steady_clock::now() + in;
        if (stopped || (door_due && *door_due <= at))
            return;
        door_due = at;
        door_timer.expires_at(at);
        door_timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
            auto st = w.lock();
            if (!st || ec)
                return; // moved on, or the server is gone
            st->door_due.reset();
            st->let_in();
        });
    }

    void arrive(tcp::socket socket);
    void watch_first_bytes(Waiting_room::Id id, tcp::socket& socket);
    // A newcomer the room has put out, or that left it: its socket closes.
    void forget_newcomer(Waiting_room::Id id);
    // A newcomer leaves the room (let in, or closed).
    void leave_room(Waiting_room::Id id);
    // Closes a newcomer; its address holds less, so another newcomer of its may go in now.
    void close_newcomer(Waiting_room::Id id);
    void arm_waiting_timer();
    void let_in();
    Conn& seat(Waiting_room::Id id, const Waiting_room::Entry& entry);

    const Held& holds(const asio::ip::address& a) {
        static const Held none;
        auto it = held.find(a);
        return it == held.end() ? none : it->second;
    }
    // What the room asks of the table.
    Waiting_room::At_table at_table() const {
        return [this](const asio::ip::address& a) {
            auto it = held.find(a);
            return it == held.end() ? std::size_t{0} : it->second.table;
        };
    }
    // One less of `what` (&Held::table or &Held::room) for the address.
    void hold_less(const asio::ip::address& a, std::size_t Held::*what) {
        auto it = held.find(a);
        --(it->second.*what);
        if (it->second.table == 0 && it->second.room == 0 && it->second.seated == 0)
            held.erase(it);
    }

    // A connection that waited for body room has it: its wait ends.
    static void granted(Conn& c) {
        c.granted = true;
        if (c.wake_on_close)
            c.wake_on_close->cancel();
    }

    // Closes a connection: its descriptor goes now; its session unwinds. (Reentrant: nothing here
    // runs another connection's code, nor the body room's.)
    void close(Conn& c) {
        if (c.dropped)
            return; // closed already (a read of its may have completed before it resumed)
        if (c.counted())
            hold_less(c.source(), &Held::table);
        c.dropped = true;
        --live;
        if (c.wake_on_close)
            c.wake_on_close->cancel();
        boost::system::error_code ignored;
        if (c.stream)
            c.stream->socket().close(ignored);
        wake_door();
    }

    // Closes a connection to make room for a newcomer; if it waited for body room, those behind
    // it are looked at.
    void drop(Conn& c) {
        close(c);
        room.leave(c);
    }

    // A watched connection's peer has gone: one that reset it is closed at once, unless its
    // request is with the handler or its answer is being written (those go on as any other; a
    // write to a peer that reset fails). After a FIN nothing more can come: a handshake ends at
    // once (no client finishes one after its end), and otherwise what the peer sent before is read
    // as any read is, in its turns, for the request in flight alone (a whole request is answered,
    // then the connection closes), within Limits::after_end of the end.
    void peer_gone(std::uint64_t key, bool reset) {
        auto it = watched.find(key);
        if (it == watched.end())
            return;
        auto c = it->second.lock();
        if (!c || c->dropped)
            return;
        const bool held = c->phase == Conn::Phase::handler || c->phase == Conn::Phase::answer;
        if (reset && !held)
            drop(*c);
        else
            take_end(*c, c->handshaking ? Conn::End::read_out : Conn::End::ended);
    }

    // The one way a connection's peer's end moves on (see Conn::End), never back. At the first
    // end it stops counting in what its address holds, its read that waits for a turn goes behind
    // its address's other reads, and newcomers that wait are looked at again (it is closing: its
    // seat is past the guard). An end while its request is read arms `after_end`: past it, its
    // reading ends where it got to (what waits for a turn, or for body room, ends as the stream's
    // end), and it writes its close_notify and closes. At read_out, what waits ends now.
    void take_end(Conn& c, Conn::End to) {
        if (c.dropped || c.end >= to)
            return;
        if (c.end == Conn::End::open) {
            hold_less(c.source(), &Held::table);
            if (c.in_line)
                pace.ended(*c.in_line);
            wake_door();
        }
        c.end = to;
        if (to == Conn::End::read_out) {
            if (c.wake_on_close)
                c.wake_on_close->cancel();
            return;
        }
        if (c.phase != Conn::Phase::request && c.phase != Conn::Phase::body)
            return; // nothing more is read
        c.after_end.emplace(acceptor.get_executor(),
                            std::chrono::steady_clock::now() + limits.after_end);
        c.after_end->async_wait(
            [w = weak_from_this(), wc = c.weak_from_this()](const boost::system::error_code& ec) {
                auto st = w.lock();
                auto conn = wc.lock();
                if (ec || !st || !conn)
                    return;
                if (conn->phase == Conn::Phase::request || conn->phase == Conn::Phase::body)
                    st->take_end(*conn, Conn::End::read_out);
            });
    }

    // The line a connection's failure writes when it is answered rather than thrown (a body over
    // the limit): a stranger's only as its log admits it in full, as for the session's failures.
    void log_failure(const Conn& c, const std::string& text) const {
        const auto& strangers = limits.strangers;
        const std::string from = c.source().to_string();
        if (strangers && strangers->stranger(from) &&
            !strangers->admit(from, Stranger_log::Kind::failed))
            return;
        logger().debug("HTTP connection ended: %s", Debug::cut(text, Debug::failure_text_limit));
    }

    // What a connection's address holds at the table and in the room, as the door weighs it.
    static std::size_t holdings(const Conn& c) { return c.of_address->table + c.of_address->room; }

    // The table as the admission rule sees it; `seated[i]` is the connection of `seats[i]`. A
    // connection whose peer has ended and whose request is not with the handler is closing (see
    // Door::Seat).
    void seat_plan(std::vector<Door::Seat>& seats, std::vector<Conn*>& seated) const {
        seats.clear();
        seated.clear();
        const auto now = std::chrono::steady_clock::now();
        for (Conn* c : conns) {
            if (c->dropped)
                continue;
            using Hold = Door::Seat::Hold;
            const auto hold = c->phase == Conn::Phase::handler  ? Hold::handled
                              : c->phase == Conn::Phase::answer ? Hold::answer
                                                                : Hold::other;
            seats.push_back({c->source(), c->first, hold, c->clock.held(now), holdings(*c),
                             c->peer_left() && hold == Hold::other});
            seated.push_back(c);
        }
    }
};

namespace {

// Keeps a connection registered with its server from its acceptance to the end of its session
// (also when the session is cancelled before it first runs).
class Registration {
public:
    Registration(std::shared_ptr<Server::State> st, asio::ip::address address, bool first,
                 std::chrono::steady_clock::time_point seated_at,
                 std::chrono::steady_clock::time_point head_due)
        : st_(std::move(st)), conn_(std::make_shared<Conn>(std::move(address), first, seated_at,
                                                           head_due, st_->limits.head)) {
        at_ = st_->conns.insert(st_->conns.end(), conn_.get());
        ++st_->live;
        Held& held = st_->held[conn_->source()];
        ++held.table;
        ++held.seated;
        conn_->of_address = &held;
        st_->pace.join(conn_->source());
    }
    Registration(Registration&& o) noexcept = default;
    ~Registration() {
        if (!st_)
            return;
        Conn& c = *conn_;
        st_->conns.erase(at_);
        if (c.counted())
            st_->hold_less(c.source(), &Held::table);
        if (!c.dropped)
            --st_->live;
        st_->hold_less(c.source(), &Held::seated);
        st_->pace.part(c.source());
        st_->room.release(c);
        st_->wake_door();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    Conn& conn() { return *conn_; }
    std::weak_ptr<Conn> watch() const { return conn_; }

private:
    std::shared_ptr<Server::State> st_;
    std::shared_ptr<Conn> conn_;
    std::list<Conn*>::iterator at_;
};

// Points the Conn at its session's stream for as long as the stream lives.
class Stream_seen {
public:
    Stream_seen(Conn& c, beast::tcp_stream& s) : c_(c) { c_.stream = &s; }
    ~Stream_seen() { c_.stream = nullptr; }
    Stream_seen(const Stream_seen&) = delete;
    Stream_seen& operator=(const Stream_seen&) = delete;

private:
    Conn& c_;
};

// The peer reset its connection, or closed or shut its sending side (nobody can tell those two
// apart without writing to it). With `unread_waits`, a peer that shut its sending side after
// bytes not read yet has not gone: they may hold a whole request, whose answer it waits for.
bool peer_has_gone(int fd, bool unread_waits = false) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return true;
    if ((p.revents & POLLRDHUP) == 0)
        return false;
    char byte = 0;
    return !unread_waits || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

Gone gone_check(std::weak_ptr<Conn> watched) {
    return [watched] {
        auto c = watched.lock();
        return !c || c->dropped || !c->stream || peer_has_gone(c->stream->socket().native_handle());
    };
}

// Waits until the connection may hold `total` bytes of body and read buffer, at most until
// `deadline` and for Limits::room_wait (the caller keeps the state alive).
asio::awaitable<void> take_room(Server::State& st, Conn& conn, std::size_t total,
                                std::chrono::steady_clock::time_point deadline) {
    // A connection closed while a read of its was completing asks for nothing: it unwinds. One
    // whose reading has ended after its peer's end reads nothing more.
    if (conn.dropped || st.stopped)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (conn.reading_ended())
        throw boost::system::system_error(asio::error::eof);
    if (st.room.shared_part(conn, total) <= conn.held())
        co_return;
    asio::steady_timer wake(
        co_await asio::this_coro::executor,
        std::min(deadline, std::chrono::steady_clock::now() + st.limits.room_wait));
    conn.granted = false;
    const Body_room::Ask asked = st.room.ask(conn, total);
    if (asked == Body_room::Ask::granted)
        co_return;
    if (asked == Body_room::Ask::dropped)
        throw boost::system::system_error(asio::error::operation_aborted);
    conn.wake_on_close = &wake;
    struct Leave { // the queue, on every way out (a cancellation included)
        Server::State& st;
        Conn& conn;
        ~Leave() {
            conn.wake_on_close = nullptr;
            st.room.leave(conn);
        }
    } leave{st, conn};
    // (The body's own deadline counts the wait; its credit does not move the room's limit.)
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (std::exchange(conn.granted, false))
        co_return;
    if (conn.reading_ended() && !conn.dropped && !st.stopped)
        throw boost::system::system_error(asio::error::eof);
    if (ec == asio::error::operation_aborted || conn.dropped || st.stopped)
        throw boost::system::system_error(asio::error::operation_aborted);
    throw boost::system::system_error(beast::error::timeout);
}

// The TCP stream under a connection's TLS stream: a read, once its bytes have come, waits for
// the connection's turn in the server's Read_pace before the TLS layer gets them, so that a round
// of the loop decrypts few records and takes few handshake steps however many connections sent
// at once, and strangers' reads take no more than their share of the loop. Each record the TLS
// layer holds already, from bytes read before, it hands on through a read of nothing: that takes
// its turn too. What the loop then spends on a read (the TLS layer's work, and the request's
// parsing, up to the next wait) is measured and charged to the pace, and a record's to its
// connection too. A member's connection (Limits::first) takes no turn and is not charged: its
// bytes go on at once. A close of the connection, or a cancellation, ends the wait
// (operation_aborted). Once the peer has shut its sending side (a FIN seen: Conn::End), a
// handshake step ends the stream at once (eof), what it read dropped; any other read takes its
// turn as before. A read that holds nothing but one alert record (a peer's close_notify, say)
// goes without its turn, once a connection: the peer's close is answered within the TLS close's
// limit, however busy the pace. That read pays the budget of all reads alone.
class Paced_stream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;
    using lowest_layer_type = beast::tcp_stream::socket_type;

    Paced_stream(beast::tcp_stream next, std::shared_ptr<Server::State> st, std::weak_ptr<Conn> c)
        : next_(std::move(next)), st_(std::move(st)), conn_(std::move(c)) {}

    executor_type get_executor() { return next_.get_executor(); }
    next_layer_type& next_layer() { return next_; }
    const next_layer_type& next_layer() const { return next_; }
    lowest_layer_type& lowest_layer() { return next_.socket(); }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return next_.async_write_some(b, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Read_op<Buffers>{*this, b, 0, nullptr}, token, next_);
    }

private:
    // A read's place in the pace's queue, left on every way out.
    struct Turn {
        Turn(std::shared_ptr<Server::State> s, std::weak_ptr<Conn> c, executor_type ex)
            : st(std::move(s)), conn(std::move(c)), wake(std::move(ex)) {
            place.wake = &wake;
        }
        ~Turn() {
            st->pace.leave(place);
            if (auto c = conn.lock()) {
                if (c->wake_on_close == &wake)
                    c->wake_on_close = nullptr;
                if (c->in_line == &place)
                    c->in_line = nullptr;
            }
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        std::shared_ptr<Server::State> st;
        std::weak_ptr<Conn> conn;
        asio::steady_timer wake;
        Read_pace::Place place;
    };

    // Whether the `n` bytes read are one whole alert record and nothing more.
    template <class Buffers>
    static bool lone_alert(const Buffers& b, std::size_t n) {
        // An alert's record: its type (21), the protocol's major version (3), the minor, and the
        // length of what follows, two bytes (encrypted, an alert takes a few dozen).
        constexpr std::size_t head_size = 5, longest = 256;
        std::array<unsigned char, head_size> head{};
        if (n < head_size || n > head_size + longest ||
            asio::buffer_copy(asio::buffer(head), b, head_size) != head_size)
            return false;
        return head[0] == 21 && head[1] == 3 &&
               head_size + (std::size_t{head[3]} << 8 | std::size_t{head[4]}) == n;
    }

    template <class Buffers>
    struct Read_op {
        Paced_stream& s;
        Buffers buffers;
        std::size_t got = 0;
        std::unique_ptr<Turn> turn;

        template <class Self>
        void operator()(Self& self) {
            auto c = s.conn_.lock();
            if (c && c->reading_ended())
                return asio::post(s.next_.get_executor(),
                                  asio::append(std::move(self), asio::error::eof, std::size_t{0}));
            // A read of nothing needs no I/O: it goes to its turn at once (from the loop, never
            // within the call that began it).
            if (asio::buffer_size(buffers) == 0)
                return asio::post(
                    s.next_.get_executor(),
                    asio::append(std::move(self), boost::system::error_code{}, std::size_t{0}));
            s.next_.async_read_some(buffers, std::move(self));
        }
        // The bytes have come.
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
            got = n;
            auto c = s.conn_.lock();
            // A member's bytes never wait behind strangers': members are few, and their reads are
            // not what fills a round.
            if (ec || !c || c->first)
                return self.complete(ec, n);
            if (c->dropped) // closed to make room as its bytes came
                return self.complete(asio::error::operation_aborted, 0);
            if (c->reading_ended())
                return self.complete(asio::error::eof, 0);
            if (!c->alert_read && lone_alert(buffers, n)) {
                c->alert_read = true;
                return charged(self, *c, n, false, true);
            }
            // (A read of nothing is the TLS layer's own: it hands on a record it holds already,
            // from bytes read before. It takes its turn like any read: a read of many trickled
            // records is many turns, not one.)
            turn = std::make_unique<Turn>(s.st_, s.conn_, s.next_.get_executor());
            turn->place.source = c->source();
            turn->place.cost = c->handshaking ? tls_handshake_step_cost : 1;
            turn->place.step = c->handshaking;
            turn->place.connection_records = c->records_charged;
            turn->place.ended = c->peer_left();
            if (s.st_->pace.take(turn->place))
                return charged(self, *c, n, turn->place.fresh);
            // A read waits no later than its phase's deadline could be moved on to: past it, the
            // peer is late whatever the wait earns.
            turn->wake.expires_at(
                c->deadline ? std::min(*c->deadline + c->clock.credit_left(),
                                       c->last_deadline.value_or(Conn::Clock::time_point::max()))
                            : asio::steady_timer::time_point::max());
            c->wake_on_close = &turn->wake; // a close wakes it
            c->in_line = &turn->place;
            turn->wake.async_wait(std::move(self));
        }
        // Its turn came, or the connection closed, or the read was cancelled, or its head is late.
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec) {
            const bool granted = turn->place.granted;
            const bool fresh = turn->place.fresh;
            const auto waited = turn->place.waited;
            turn.reset();
            auto c = s.conn_.lock();
            if (c && !c->dropped && c->reading_ended())
                return self.complete(asio::error::eof, 0);
            if (!granted && c && !c->dropped && !ec)
                return self.complete(beast::error::timeout, 0);
            if (!granted || !c || c->dropped)
                return self.complete(asio::error::operation_aborted, 0);
            // The wait was the daemon's: the phase's deadline moves on by what the wait earned.
            const auto earned = c->clock.credit(waited);
            if (c->deadline) {
                *c->deadline += earned;
                if (c->last_deadline)
                    c->deadline = std::min(*c->deadline, *c->last_deadline);
                s.next_.expires_at(*c->deadline);
            }
            charged(self, *c, got, fresh);
        }

        // Hands the bytes on, and charges the pace with the CPU time the loop's thread spent on
        // them until the next wait (not the wall clock's: time the thread was preempted is not
        // the read's). (The completion may end the connection and this stream: only locals
        // after.)
        // (`unpaced`: the read went without its turn; else `fresh` tells how it took its turn.)
        template <class Self>
        void charged(Self& self, const Conn& c, std::size_t n, bool fresh, bool unpaced = false) {
            const std::shared_ptr<Server::State> st = s.st_;
            const std::weak_ptr<Conn> conn = s.conn_;
            const asio::ip::address source = c.source();
            const bool step = c.handshaking;
            const auto began = st->pace.cpu_now();
            self.complete({}, n);
            const auto spent = st->pace.cpu_now() - began;
            const auto cost = unpaced ? st->pace.charge_unpaced(source, spent, step)
                                      : st->pace.charge(source, spent, step, fresh);
            if (auto held = conn.lock(); held && !step)
                held->records_charged += cost;
        }
    };

    beast::tcp_stream next_;
    std::shared_ptr<Server::State> st_;
    std::weak_ptr<Conn> conn_;
};

// Bytes that can be read at once, without waiting: decrypted in the TLS layer, or in the kernel.
std::size_t ready_to_read(beast::ssl_stream<Paced_stream>& s) {
    const int n = ::SSL_pending(s.native_handle());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
std::size_t ready_to_read(beast::tcp_stream& s) {
    boost::system::error_code ec;
    const std::size_t n = s.socket().available(ec);
    return ec ? 0 : n;
}

// Writes a message; each step of it may take `progress` at most, however long the whole takes.
template <class Stream, class Message>
asio::awaitable<void> write_message(Stream& stream, beast::tcp_stream& lowest, Message& msg,
                                    std::chrono::steady_clock::duration progress) {
    http::serializer<false, typename Message::body_type, typename Message::fields_type> sr{msg};
    do {
        lowest.expires_after(progress);
        co_await http::async_write_some(stream, sr, asio::use_awaitable);
    } while (!sr.is_done());
}

template <class Stream>
asio::awaitable<void> refuse_too_large(Stream& stream, beast::tcp_stream& lowest,
                                       const Limits& limits, unsigned version) {
    http::response<http::string_body> res{http::status::payload_too_large, version};
    res.body() = "<html><h1>Request too large</h1></html>";
    res.keep_alive(false);
    res.prepare_payload();
    co_await write_message(stream, lowest, res, limits.write_progress);
}

// Reads the body of the request whose head `parser` holds, taking room for each step before it
// is read; false when it went over the limit (it was refused, and the connection ends). Whether a
// body is large is decided once, from its head: one whose head announces more than a connection
// may hold outside the shared budget, or announces no length (chunked: it may grow past that),
// needs shared room sooner or later. A large body takes all its room from the budget, as it
// grows, and room for its first step before any of its bytes is read: it waits for room (within
// Limits::room_wait) before the daemon reads it, not after a first part read at the strangers'
// pace; and it has Limits::large_body_time from its head to be read in all, whatever it waits
// for. A peer that went with such a body unsent leaves its connection within that time.
template <class Stream>
asio::awaitable<bool> read_body(Server::State& st, Conn& conn, Stream& stream,
                                beast::tcp_stream& lowest, beast::flat_buffer& buffer,
                                http::request_parser<Arrived_body>& parser) {
    st.enter(conn, Conn::Phase::body);
    const bool large =
        st.room.allowance() > 0 &&
        (parser.chunked() || parser.content_length().value_or(0) > st.limits.small_body);
    st.room.begin(conn, large);
    // (Its reads' waits for their turns move it on, as a head's.)
    conn.deadline = std::chrono::steady_clock::now() + st.limits.body_time;
    auto& body = parser.get().body();
    body.set_limit(st.limits.body);
    lowest.expires_at(*conn.deadline);
    if (large) {
        conn.last_deadline = std::chrono::steady_clock::now() + st.limits.large_body_time;
        conn.deadline = std::min(*conn.deadline, *conn.last_deadline);
        lowest.expires_at(*conn.deadline);
    }
    while (!parser.is_done()) {
        if (buffer.size() > 0) {
            // Bytes read with the head go into the body only once it has room for them, as
            // those of a step do (they wait in the read buffer, as a head's bytes do).
            std::size_t there = buffer.size();
            if (auto left = parser.content_length_remaining())
                there = std::min<std::size_t>(there, *left);
            co_await take_room(st, conn, body.capacity_after(there) + buffer.capacity(),
                               *conn.deadline);
            boost::system::error_code body_ec;
            buffer.consume(parser.put(buffer.data(), body_ec));
            if (body_ec == http::error::body_limit) {
                st.log_failure(conn, "a request body over the limit of " +
                                         std::to_string(st.limits.body) + " bytes: refused");
                st.room.give_back(conn, 0);
                st.enter(conn, Conn::Phase::reply);
                co_await refuse_too_large(stream, lowest, st.limits, parser.get().version());
                co_return false;
            }
            if (body_ec && body_ec != http::error::need_more)
                throw boost::system::system_error(body_ec);
            if (!body_ec && buffer.size() > 0)
                continue; // the next chunk, or the body is done
            if (parser.is_done())
                break;
        }
        if (buffer.size() >= buffer_limit)
            throw boost::system::system_error(http::error::buffer_overflow);
        // While it waits for the peer's next bytes, the connection holds room only for what
        // has come (and no read buffer): the first of them is read on its own, then, before
        // the rest that is there is read with it (a step), room is taken for the body grown by
        // the step and a full read buffer (16 KiB), however few bytes came.
        if (buffer.size() == 0)
            buffer.shrink_to_fit();
        st.room.give_back(conn, body.capacity() + buffer.capacity());
        if (large && body.size() == 0 && buffer.size() == 0) {
            const std::size_t step = std::min<std::size_t>(
                parser.content_length_remaining().value_or(buffer_limit), buffer_limit);
            co_await take_room(st, conn, body.capacity_after(step) + buffer_limit, *conn.deadline);
        }
        char first = 0;
        co_await stream.async_read_some(asio::buffer(&first, 1), asio::use_awaitable);
        const std::size_t more = std::min(ready_to_read(stream), buffer_limit - buffer.size() - 1);
        // (The body grows by what its announced length leaves at most: the parser takes no
        // more into it.)
        std::size_t coming = buffer.size() + 1 + more;
        if (auto left = parser.content_length_remaining())
            coming = std::min<std::size_t>(coming, *left);
        co_await take_room(st, conn, body.capacity_after(coming) + buffer_limit, *conn.deadline);
        buffer.reserve(buffer.size() + 1 + more);
        *static_cast<char*>(buffer.prepare(1).data()) = first;
        buffer.commit(1);
        if (more > 0) {
            auto read = asio::async_read(stream, buffer.prepare(more), asio::use_awaitable);
            const std::size_t got = co_await std::move(read);
            buffer.commit(got);
        }
    }
    co_return true;
}

template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Server::State> st, Registration& registered,
                                     Stream& stream, beast::tcp_stream& lowest) {
    Conn& conn = registered.conn();
    beast::flat_buffer buffer(buffer_limit);
    for (bool first = true;; first = false) {
        // After its peer's end, only the request in flight was read.
        if (st->stopped || (!first && conn.peer_left()))
            co_return;
        // A fresh connection's head is due by the deadline set at its letting in; a kept-alive
        // one's next head within the idle limit.
        if (!first) {
            st->enter(conn, Conn::Phase::request);
            conn.deadline = std::chrono::steady_clock::now() + st->limits.idle;
            lowest.expires_at(*conn.deadline);
        }
        http::request_parser<Arrived_body> parser;
        parser.body_limit(st->limits.body);
        auto [head_ec, head_n] = co_await http::async_read_header(
            stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)head_n;
        conn.deadline.reset();
        if (head_ec == http::error::body_limit) {
            // Content-Length over the limit: answered from the head, the body never read.
            st->log_failure(conn, "a request body over the limit of " +
                                      std::to_string(st->limits.body) +
                                      " bytes: refused from its head");
            st->enter(conn, Conn::Phase::reply);
            co_await refuse_too_large(stream, lowest, st->limits, parser.get().version());
            co_return;
        }
        if (head_ec)
            throw boost::system::system_error(head_ec);
        if (!co_await read_body(*st, conn, stream, lowest, buffer, parser))
            co_return;
        // Closed to make room as its last bytes came: its request goes nowhere.
        if (conn.dropped)
            throw boost::system::system_error(asio::error::operation_aborted);
        conn.last_deadline.reset();
        st->enter(conn, Conn::Phase::handler);
        conn.deadline.reset();
        lowest.expires_never();
        auto req = parser.release();
        std::string text = req.body().take();
        buffer.shrink_to_fit(); // an idle connection keeps no room for its largest request
        st->room.give_back(conn, text.capacity() + buffer.capacity());
        const bool keep_alive = req.keep_alive();
        const unsigned version = req.version();
        Request request{std::string(req.method_string()), std::string(req.target()),
                        std::move(text), gone_check(registered.watch()), conn.source().to_string()};
        auto pending = st->handler(std::move(request));
        std::optional<Reply> reply = co_await std::move(pending);
        st->room.give_back(conn, 0); // the handler is done with the body
        if (!reply) {
            st->enter(conn, Conn::Phase::reply);
            co_return; // no answer: the connection closes
        }
        st->enter(conn, Conn::Phase::answer);
        http::response<http::string_body> res{static_cast<http::status>(reply->status), version};
        res.body() = std::move(reply->body);
        res.keep_alive(keep_alive && !st->stopped && !conn.peer_left());
        res.prepare_payload();
        co_await write_message(stream, lowest, res, st->limits.write_progress);
        if (!res.keep_alive())
            co_return;
    }
}

// Watches a stranger's connection for its peer's end (see Server::State::peer_gone) while its
// stream is open.
class End_watched {
public:
    End_watched(Server::State& st, std::weak_ptr<Conn> conn, beast::tcp_stream& lowest)
        : st_(st), lowest_(lowest), key_(++st.last_watched) {
        if (st_.ends.watch(lowest_.socket().native_handle(), key_))
            st_.watched.emplace(key_, std::move(conn));
        else
            key_ = 0;
    }
    ~End_watched() {
        if (key_ == 0)
            return;
        st_.watched.erase(key_);
        if (lowest_.socket().is_open()) // a closed one has left the set by itself
            st_.ends.forget(lowest_.socket().native_handle());
    }
    End_watched(const End_watched&) = delete;
    End_watched& operator=(const End_watched&) = delete;

private:
    Server::State& st_;
    beast::tcp_stream& lowest_;
    std::uint64_t key_;
};

// Whether a connection's failure is its peer's end of the stream (with or without its
// close_notify), after which the listener's own close_notify is still written.
bool peer_ended(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        const auto& c = se.code();
        return c == http::error::end_of_stream || c == http::error::partial_message ||
               c == asio::error::eof || c == asio::ssl::error::stream_truncated;
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> st, tcp::socket socket,
                                       Registration& registered) {
    Conn& conn = registered.conn();
    if (st->tls) {
        beast::ssl_stream<Paced_stream> tls_stream(
            Paced_stream(beast::tcp_stream(std::move(socket)), st, registered.watch()), *st->tls);
        auto& lowest = beast::get_lowest_layer(tls_stream);
        Stream_seen seen(conn, lowest);
        std::optional<End_watched> watched;
        if (!conn.first)
            watched.emplace(*st, registered.watch(), lowest);
        lowest.expires_at(*conn.deadline);
        bool handshaken = false;
        std::exception_ptr failed;
        try {
            co_await tls_stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            handshaken = true;
            conn.handshaking = false;
            lowest.expires_at(*conn.deadline); // (moved on by the handshake's waits for turns)
            co_await serve_requests(st, registered, tls_stream, lowest);
        } catch (...) {
            failed = std::current_exception();
        }
        // The TLS close: once the requests are served, and after the peer's own close (its
        // close_notify, or the end of its stream) the listener's close_notify answers it. Not
        // after a failure of the connection, nor for one closed to make room.
        const bool theirs =
            (::SSL_get_shutdown(tls_stream.native_handle()) & SSL_RECEIVED_SHUTDOWN) != 0;
        if (handshaken && !conn.dropped && !st->stopped &&
            (!failed || theirs || conn.peer_left() || peer_ended(failed))) {
            st->enter(conn, Conn::Phase::reply);
            conn.deadline = std::chrono::steady_clock::now() + st->limits.shutdown;
            lowest.expires_at(*conn.deadline);
            auto [ec] = co_await tls_stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
            (void)ec; // the peer may well have gone, or not answer
        }
        if (failed)
            std::rethrow_exception(failed);
    } else {
        beast::tcp_stream plain_stream(std::move(socket));
        Stream_seen seen(conn, plain_stream);
        plain_stream.expires_at(*conn.deadline);
        co_await serve_requests(st, registered, plain_stream, plain_stream);
        boost::system::error_code ignored;
        plain_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// Whether a connection's failure is a stranger's that its log only counts (no line written).
bool counted_only(const Server::State& st, const Conn& conn, const std::exception_ptr& failed) {
    const auto& strangers = st.limits.strangers;
    if (!strangers || ends_quietly(failed))
        return false;
    const std::string from = conn.source().to_string();
    return strangers->stranger(from) && !strangers->admit(from, Stranger_log::Kind::failed);
}

// A connection's life at the table. One closed to make room ends quietly, however its operations
// on the closed socket failed.
asio::awaitable<void> session(std::shared_ptr<Server::State> st, tcp::socket socket,
                              Registration registered) {
    Conn& conn = registered.conn();
    if (st->stopped || conn.dropped)
        co_return;
    std::exception_ptr failed;
    try {
        co_await serve_connection(st, std::move(socket), registered);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed && !conn.dropped && !counted_only(*st, conn, failed))
        std::rethrow_exception(failed);
}

} // namespace

bool ends_quietly(const std::exception_ptr& e) {
    if (!e)
        return true;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        const auto& c = se.code();
        return c == http::error::end_of_stream || c == asio::error::eof ||
               c == asio::error::operation_aborted || c == beast::error::timeout ||
               c == asio::error::connection_reset || c == asio::ssl::error::stream_truncated;
    } catch (...) {
        return false;
    }
}

// Takes a newcomer off the kernel's queue into the waiting room. A stranger's takes turns once
// its first bytes have come when a TLS handshake is to follow (one that sends nothing costs no
// turn); a member's, and any without TLS, at once.
void Server::State::arrive(tcp::socket socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec)
        return; // gone already
    const bool first = limits.first && limits.first(peer.address());
    const auto id = ++last_id;
    const auto now = std::chrono::steady_clock::now();
    bool ready = first || !tls;
    if (!ready) {
        // Most peers send their first bytes with their connect: they take turns at once.
        pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) {
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                return; // gone already
            ready = (p.revents & POLLIN) != 0;
        }
    }
    const auto out = waiting.enter(id, peer.address(), first, ready, now, at_table());
    if (out == id)
        return; // closed with this frame's socket
    if (out)
        forget_newcomer(*out);
    auto& newcomer = newcomers
                         .emplace(id, Newcomer{std::move(socket), peer.address(), now,
                                               ready ? std::optional(now) : std::nullopt})
                         .first->second;
    ++held[peer.address()].room;
    if (!ready)
        watch_first_bytes(id, newcomer.socket);
    arm_waiting_timer();
}

// The stranger's first bytes (or its peer's close) have come: it takes turns, or is closed. Once
// it counts against the room's bound, the room may have to put out an entry.
void Server::State::watch_first_bytes(Waiting_room::Id id, tcp::socket& socket) {
    socket.async_wait(tcp::socket::wait_read,
                      [w = weak_from_this(), id](const boost::system::error_code& ec) {
                          auto st = w.lock();
                          if (!st || ec)
                              return; // closed meanwhile
                          auto it = st->newcomers.find(id);
                          if (it == st->newcomers.end())
                              return;
                          if (peer_has_gone(it->second.socket.native_handle())) {
                              st->close_newcomer(id);
                              return;
                          }
                          const auto now = std::chrono::steady_clock::now();
                          it->second.ready = now;
                          st->waiting.ready(id);
                          for (const auto out : st->waiting.trim(now, st->at_table(), id))
                              st->forget_newcomer(out);
                          st->wake_door();
                          st->arm_waiting_timer();
                      });
}

void Server::State::forget_newcomer(Waiting_room::Id id) {
    auto it = newcomers.find(id);
    if (it == newcomers.end())
        return;
    const asio::ip::address source = it->second.source;
    newcomers.erase(it);
    hold_less(source, &Held::room);
}

void Server::State::leave_room(Waiting_room::Id id) {
    waiting.leave(id);
    forget_newcomer(id);
}

void Server::State::close_newcomer(Waiting_room::Id id) {
    leave_room(id);
    wake_door();
}

// Closes the newcomers that have sent nothing for Limits::head, at the time the oldest's runs out
// (one that is ready waits for the daemon: that is not held against it), and puts out those the
// room's bound no longer has room for once entries pass the grace.
void Server::State::arm_waiting_timer() {
    if (stopped)
        return;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> due;
    if (const auto* oldest = waiting.oldest_silent())
        due = oldest->since + limits.head;
    if (const auto over = waiting.over_bound_at(now); over && (!due || *over < *due))
        due = over;
    if (!due || (waiting_due && *waiting_due <= *due))
        return;
    waiting_due = due;
    waiting_timer.expires_at(*due);
    waiting_timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
        auto st = w.lock();
        if (!st || ec)
            return; // the server is gone, stopped, or the timer was set again
        st->waiting_due.reset();
        const auto now = std::chrono::steady_clock::now();
        for (const auto* e = st->waiting.oldest_silent(); e && e->since + st->limits.head <= now;
             e = st->waiting.oldest_silent())
            st->close_newcomer(e->id);
        for (const auto out : st->waiting.trim(now, st->at_table())) {
            st->forget_newcomer(out);
            st->wake_door();
        }
        st->arm_waiting_timer();
    });
}

// Lets the newcomers in whose turn it is, as the admission rule (Door::admit) says: members' first,
// then strangers'. A newcomer that must wait goes after the others of its kind, and does not hold
// up those behind it; each address of a kind is passed once at most in a letting in (one that had
// to wait cannot go in once others have, but for the victims' own, which the next one looks at
// again: their closes wake the door). One that waits for a seat to pass the guard leaves a wake-up
// for then; every other wait ends with an event that wakes the door (a connection that ends or
// leaves the handler, a newcomer that comes, becomes ready or is closed). A letting in lets in,
// closes or looks at let_in_batch newcomers at most in one turn of the loop, and leaves the rest to
// a later turn.
void Server::State::let_in() {
    std::vector<Door::Seat> seats;
    std::vector<Conn*> seated;
    bool planned = false; // `seats` is the table as it is
    // After a connection closes or a newcomer goes, what addresses hold is read again.
    const auto holds_again = [&] {
        if (planned)
            for (std::size_t i = 0; i < seats.size(); ++i)
                seats[i].holds = holdings(*seated[i]);
    };
    std::size_t work = 0;
    const Door::Bounds bounds{limits.connections, limits.per_address, limits.guard};
    for (const bool members : {true, false}) {
        // At a full table, a stranger's newcomer whose address holds this many or more waits: one
        // of an address that held as many had to (see Door), and the table has not changed since.
        std::optional<std::size_t> waits_from;
        for (std::size_t passed = 0; !stopped && passed < waiting.turns(members);) {
            const auto id = waiting.next(members);
            if (!id)
                break;
            if (work == let_in_batch) {
                wake_door(); // the rest in a later turn
                return;
            }
            const Waiting_room::Entry entry = *waiting.find(*id);
            Newcomer& newcomer = newcomers.at(*id);
            // A TLS peer that shut its sending side cannot end its handshake; a plain one may have
            // sent its whole request.
            if (!entry.first && peer_has_gone(newcomer.socket.native_handle(), !tls)) {
                close_newcomer(*id);
                ++work;
                holds_again();
                continue;
            }
            const Held& held_now = holds(entry.source);
            const std::size_t address_holds = held_now.table + held_now.room;
            const bool at_share = held_now.table >= bounds.per_address;
            const bool full = live >= bounds.connections;
            // Room below the share and the limit: in, without a look at the table.
            Door::Verdict verdict = Door::Verdict::in();
            if (at_share || full) {
                if (!members && !at_share && waits_from && address_holds >= *waits_from) {
                    waiting.pass(*id);
                    ++passed;
                    continue;
                }
                if (!planned)
                    seat_plan(seats, seated);
                planned = true;
                ++work;
                verdict = Door::admit(seats, {entry.source, entry.first, address_holds}, bounds);
                if (verdict.kind == Door::Verdict::Kind::wait && !members && !at_share)
                    waits_from = std::min(waits_from.value_or(address_holds), address_holds);
            }
            if (verdict.kind == Door::Verdict::Kind::wait) {
                if (verdict.retry)
                    wake_door_in(*verdict.retry);
                // No stranger's seat may give way at a full table: no stranger's newcomer goes in.
                if (!members && full && !verdict.others_may)
                    break;
                waiting.pass(*id);
                ++passed;
                continue;
            }
            if (verdict.kind == Door::Verdict::Kind::close) {
                close_newcomer(*id);
                ++work;
                holds_again();
                continue;
            }
            if (verdict.victim)
                drop(*seated[*verdict.victim]);
            Conn& in = seat(*id, entry);
            ++work;
            // The plan follows the table: the newcomer takes its victim's place, or a new one. (A
            // newcomer that had to wait may not go in now, the seats that could give way being
            // fewer, but for one of the victim's address, which holds less: the victim's close
            // wakes the door for it.)
            if (planned) {
                const Door::Seat fresh{entry.source, entry.first, Door::Seat::Hold::other, {}, 0};
                if (verdict.victim) {
                    seats[*verdict.victim] = fresh;
                    seated[*verdict.victim] = &in;
                } else {
                    seats.push_back(fresh);
                    seated.push_back(&in);
                }
                holds_again();
            }
        }
    }
}

// Lets a newcomer in to the table: its session begins. Returns its connection.
Conn& Server::State::seat(Waiting_room::Id id, const Waiting_room::Entry& entry) {
    Newcomer& newcomer = newcomers.at(id);
    tcp::socket socket = std::move(newcomer.socket);
    // Its seat's age runs from now; its head's time from now too, less what its peer took to send
    // its first bytes: its wait for its turn is the daemon's, not its peer's.
    const auto now = std::chrono::steady_clock::now();
    const auto silence = newcomer.ready.value_or(now) - newcomer.accepted;
    leave_room(id);
    Registration registered(shared_from_this(), entry.source, entry.first, now,
                            now - silence + limits.head);
    Conn& in =
        registered.conn(); // (the session keeps it until it ends, on a later turn of the loop)
    in.handshaking = tls && !entry.first;
    sessions.spawn(session(shared_from_this(), std::move(socket), std::move(registered)));
    return in;
}

Server::Server(asio::any_io_executor ex, const std::string& address, uint16_t port,
               std::shared_ptr<ssl::context> tls, Handler handler, Limits limits)
    : state_(std::make_shared<State>(ex, std::move(tls), std::move(handler), limits)) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    state_->acceptor.non_blocking(true); // accepts after a wake-up return at once when none waits
    state_->port = state_->acceptor.local_endpoint().port();
}

Server::~Server() {
    // Connections being served own the state and end on their own.
    state_->stop_now();
}

uint16_t Server::port() const { return state_->port; }

asio::awaitable<void> Server::run(async::OneShot<> stop) {
    auto st = state_;
    auto ex = co_await asio::this_coro::executor;
    // The watcher stops the server when `stop` resolves; it is cancelled when run() ends first.
    // Its signal is shared with it, so it outlives this frame as long as the watcher needs it.
    auto watch_cancel = std::make_shared<asio::cancellation_signal>();
    auto watcher = [st, stop, watch_cancel]() -> asio::awaitable<void> {
        co_await stop.wait();
        st->stop_now();
    };
    asio::co_spawn(ex, std::move(watcher),
                   asio::bind_cancellation_slot(watch_cancel->slot(), asio::detached));

    // After each wake-up, every connection the kernel holds is taken into the waiting room, in
    // batches with the loop's other work between them; then those whose turn it is are let in.
    while (!st->stopped) {
        auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (st->stopped)
            break;
        if (ec == asio::error::operation_aborted) {
            st->stop_now(); // this coroutine was cancelled: so are the connections
            st->sessions.cancel_all();
            break;
        }
        if (ec) {
            logger().warn("Exception: %s\n", ec.message());
            co_await async::sleep(std::chrono::milliseconds(100)); // e.g. out of descriptors
            continue;
        }
        st->arrive(std::move(socket));
        for (std::size_t taken = 1; !st->stopped; ++taken) {
            if (taken % accept_batch == 0) {
                st->let_in();
                co_await asio::post(ex, asio::use_awaitable);
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) {
                    st->stop_now();
                    st->sessions.cancel_all();
                    break;
                }
                continue;
            }
            tcp::socket next(st->acceptor.get_executor());
            boost::system::error_code next_ec;
            st->acceptor.accept(next, next_ec);
            if (next_ec == asio::error::would_block || next_ec == asio::error::try_again ||
                st->stopped)
                break;
            if (next_ec == asio::error::connection_aborted)
                continue;
            if (next_ec) {
                logger().warn("Exception: %s\n", next_ec.message());
                break; // the next wake-up tries again
            }
            st->arrive(std::move(next));
        }
        st->let_in();
    }
    watch_cancel->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Server::drain() {
    state_->stop_now();
    auto st = state_;
    co_await st->sessions.shutdown();
}

std::size_t Server::connections() const { return state_->sessions.size(); }

std::size_t Server::waiting() const { return state_->newcomers.size(); }

std::size_t Server::body_bytes() const { return state_->room.held(); }

asio::awaitable<void> serve(std::string address, uint16_t port, std::shared_ptr<ssl::context> tls,
                            Handler handler, async::OneShot<> stop, Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    Server server(ex, address, port, std::move(tls), std::move(handler), limits);
    co_await server.run(std::move(stop));
}

} // namespace Https_server
