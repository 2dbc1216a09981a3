#pragma once
// An HTTP/1.1 server on the event loop, over TLS (the daemon's HTTPS listeners) or plain TCP (the
// test daemon's endpoint): it binds an address and port, serves each connection as its own
// coroutine, hands every request to a handler, and runs until a stop promise resolves.
//
//     Https_server::Server server(ex, "127.0.0.1", 0, tls_ctx, Https_server::post_root(process));
//     co_await server.run(stop);          // returns once `stop` has resolved and accepting ended
//
// The handler answers a request with a status and a body, or with nothing: then the connection is
// closed without an answer (a failing handler does the same; its failure is logged, a stranger's
// as Limits::strangers admits it). Once stopped,
// no connection is accepted, connections waiting for a request are closed, and a request being
// handled is answered before its connection closes; run() does not wait for those.
//
// What one peer can take is bounded before any handler runs (see Limits): the number of
// connections, and of connections from one source address; the time for the TLS handshake and
// request head, the idle time between requests, the time for the body, and the body's size; the
// time a reply may make no progress, and the time the TLS close waits for the peer's. A body over
// the limit is refused with 413 from its head, without being read.
//
// At each wake-up the listener takes every connection the kernel holds off its queue (in batches,
// the loop's other work between them) into a waiting room of its own, and lets them in to its
// table as the admission rule says (door.hpp, waiting_room.hpp). Newcomers of the addresses
// Limits::first picks (a cluster's members) are let in before any stranger's; strangers' take
// turns fair between their addresses, over TLS only once their first bytes have come, and one
// that must wait does not hold up those behind it. Strangers' TLS reads (handshake steps and
// records) are paced, a round of the loop handing on a few, new addresses' and those charged least
// for the loop's time first, every read within a bounded wait (read_pace.hpp): that bounds the
// loop's TLS work, the table bounds how many handshakes are under way. Beyond Limits::waiting
// (newcomers within Limits::silence_grace of their accept that have sent nothing yet not counted,
// up to as many again), an address that holds the most in the room and at the table loses a
// newcomer: one that has sent nothing for Limits::silence_grace first, then the one that came
// first, never the newcomer for it (never a member's for a stranger's).
//
// A seat's place in line is its time at the table by the wall clock, from its letting in. Only a
// connection whose request is with the handler is kept whatever comes; every other one (in its
// handshake, waiting for or reading a request, writing its answer, closing) may give way to a
// newcomer once it has been at the table for Limits::guard. An address at its share takes the
// place of its own connection held longest, but never of one writing the answer to a handled call
// (with none such, its newcomer is closed). At the connection limit a member's newcomer takes a
// stranger's place however young; otherwise a seat gives way to a newcomer of its own kind when
// its address holds at least as many as the newcomer's (at the table and in the room, the
// newcomer counted); of those, strangers' first, then of the address that holds the most, then the
// one held longest, and while that one is younger than the guard the newcomer waits for it. When
// none may, the newcomer waits in the room for its turn to come again, and others' newcomers may
// pass it. A stranger's connection whose peer has ended it (a FIN) no longer counts in what its
// address holds (at the table and in the room), and while its request is not with the handler
// nor its answer being written it is closing: it no longer counts against its address's share
// either (while its request is with the handler or its answer is written, it does), past the
// guard, it gives way before any other seat, its own address's newcomer's included, and its
// reads wait behind its address's others in the read pace.
//
// Time limits count what the peer has not sent: a newcomer that has sent nothing for
// Limits::head is closed, one that has waits for its turn, and the handshake and first head end
// within Limits::head of its letting in, less its silence in the room. In every phase whose time
// is bounded (the handshake and a head, a body, the TLS close) a read's wait for its turn in the
// pace ends by the phase's limit, moved on by what the connection's reads waited for their turns
// (that credit capped at Limits::head over the connection's life), but for a large body (one
// announced beyond Limits::small_body, or chunked), which has Limits::large_body_time from its
// head whatever it waits for. A newcomer whose peer
// has gone by its turn (reset, or closed with nothing left unread; over TLS, shut its sending
// side) is closed. A stranger's TLS connection at the table whose peer goes (a reset, or its
// sending side shut) sees that end as soon as it arrives, whatever its reads wait for: one reset
// is closed at once; after a FIN, a handshake ends at once, and otherwise what the peer sent
// before is read in its turns as any read (a whole request among it is answered, in however many
// records it came, and none after it), within Limits::after_end of the end, then it writes its
// close_notify and closes. A request with the handler is answered first. The listener answers a
// peer's close_notify (or the end of its stream) with its own, within Limits::shutdown.
// Descriptors: the table, the room and two more.
//
// A body holds room only for the bytes that have arrived (at most twice as much, or 4 KiB),
// never for the length its head announces. It is read in steps of at most 16 KiB: once there are
// bytes to read, room is taken for the body grown by all that are there and for a full read
// buffer, 16 KiB however few came, before they are read. The bytes read with the head go into
// the body only once it has room for them too; till then they wait in the read buffer that read
// the head (every connection may hold one while it reads a head). A connection that has sent
// nothing more of its body holds room for what it has and no read buffer: its buffer is emptied
// meanwhile. Each connection may hold room for a body of Limits::small_body bytes and a full read
// buffer outside the shared budget (none when small_body is 0), so bodies up to that size never
// wait for others'. All room beyond that, until the handler has answered, comes from one budget
// that all bodies share: a step that does not fit waits, its bytes unread in the kernel, within
// the body's time limit and Limits::room_wait, and still open to replacement. Bodies get room in
// the order they began: a waiting body is not passed by a later one (but for one that waits on
// its own address's share), one that leaves the queue lets in those behind it that fit, and no
// address holds more than its share. When every body holding room waits for more, none could go on
// before its time runs out: the one that began last is closed. A handler may ask whether its peer
// has gone (Request::gone), to skip costly work for nobody.
//
// Connections are children of the server's task group and own what they use, so they may outlive
// the Server object (a stop ends the accept loop only). Cancelling run() cancels them all (a
// handler being run unwinds at its next wait); drain() cancels them and waits until every one has
// ended, for an owner that must not be destroyed before them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "async/oneshot.hpp"

namespace boost::asio::ssl {
class context;
}

namespace Stranger_log {
class Log;
}

namespace Https_server {

namespace asio = boost::asio;

// Tells, without waiting, whether the peer of a request has gone (reset or closed its connection,
// or the connection was closed to make room). A peer that only shut its sending side reads as
// gone too: nobody can tell it from a close without writing to it. Empty where nobody can tell.
using Gone = std::function<bool()>;

struct Request {
    std::string method; // "POST", "GET", ... as sent
    std::string target; // path and query, as sent
    std::string body;
    Gone gone;
    std::string from; // the peer's source address ("127.0.0.1", "::1")
};

struct Reply {
    unsigned status = 200;
    std::string body;
};

using Handler = std::function<asio::awaitable<std::optional<Reply>>(Request)>;
// Request body in, response body out; `gone` and `from` as in Request.
using Processor =
    std::function<asio::awaitable<std::string>(std::string body, Gone gone, std::string from)>;

// Whether a request goes to the processor: a POST to the path "/" (a query is ignored).
bool posts_to_root(const Request& r);

// The JSON-RPC endpoint rule: POST to the path "/" (a query is ignored) gives 200 with the
// processor's text; GET and PUT give 405 with "<html><h1>Not allowed</h1></html>"; anything else
// is not answered (the connection is closed).
Handler post_root(Processor process);

// The test daemon's rule: POST to "/" as above; every other request gets the 405 answer.
Handler post_root_else_405(Processor process);

struct Limits {
    // Connections served at once (one descriptor each).
    std::size_t connections = 64;
    // Connections accepted and waiting to be let in (at least one; one descriptor each, and one
    // more for a connection being accepted): beyond it one is put out, never a member's for a
    // stranger's. Those that have sent nothing yet within silence_grace of their accept (a burst
    // whose first flights are on their way) do not count, up to as many again.
    std::size_t waiting = 64;
    // Of the connections served, those from one source address (no share below the whole table by
    // default).
    std::size_t per_address = std::numeric_limits<std::size_t>::max();
    // What a peer may take to send what it owes: its first bytes, in the waiting room; then, from
    // its letting in (less that), its TLS handshake and first request head. Its waits for the
    // daemon (for its turn to be let in, or to be read) are not counted, those for reads up to
    // one more `head` in all.
    std::chrono::steady_clock::duration head = std::chrono::seconds(10);
    // A connection at the table for less (by the wall clock, from its letting in: its wait in the
    // room before is not counted) never gives way to a stranger's newcomer: what a connection let
    // in is sure of, whatever strangers do (see docs/listener.md); a member's newcomer takes a
    // stranger's seat however young.
    // With the table's seats it sets the rate at which strangers' seats can turn over
    // (connections / guard a second). Below that rate a seat lives connections / rate, which is
    // what a slow peer's handshake and call must fit in.
    std::chrono::steady_clock::duration guard = std::chrono::seconds(1);
    // A newcomer that has sent nothing is taken for silent (the first to go from a full room)
    // only once it has sent nothing for this long: a peer's first bytes may trail its connect.
    std::chrono::steady_clock::duration silence_grace = std::chrono::milliseconds(200);
    // Strangers' TLS reads (handshake steps and records; see read_pace.hpp): the turns a round of
    // the loop hands on (a handshake step takes four, a record one); the share of the loop's time
    // they may take together (1: the whole loop, the rounds alone bound them), of that the
    // records' of addresses past the records' allowance, and new addresses' reads' (none: they
    // wait for no budget); what each read costs at least besides the loop thread's CPU time
    // measured for it (its wake-up and system calls); the budget a quiet while leaves unspent at
    // most; what an address's handshake steps, and a connection's records, may have cost and still
    // be read as a new address's (0: none); how a queued read's turn is put back by its address's
    // charge (the lag per unit of charge, and its limit; 0: turns by charge alone); and how long,
    // and for how many addresses at most, an address's charges are kept once its connections have
    // all ended (0: forgotten at once).
    std::size_t reads_per_round = 16;
    double strangers_share = 1.0;
    double records_share = 1.0;
    std::optional<double> fresh_share;
    std::chrono::steady_clock::duration read_floor{};
    std::chrono::steady_clock::duration read_burst = std::chrono::milliseconds(2);
    std::chrono::steady_clock::duration read_allowance{};
    std::chrono::steady_clock::duration read_records_allowance{};
    double read_lag_per_charge = 0;
    std::chrono::steady_clock::duration read_lag_limit{};
    std::chrono::steady_clock::duration read_memory{};
    std::size_t read_remembered = 0;
    // A kept-alive connection waiting for its next request head.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
    // The request body, once its head is in (waiting for the body budget included).
    std::chrono::steady_clock::duration body_time = std::chrono::seconds(60);
    // A body that asks for room in the shared budget waits for it this long at most, then its
    // connection is closed (within body_time in any case).
    std::chrono::steady_clock::duration room_wait = std::chrono::hours(24);
    // A large body (its head announces more than small_body, or no length: chunked; one that
    // takes all its room in the shared budget) is read within this long of its head, whatever it
    // waited for (room, or its reads' turns: no credit moves this), or its connection is closed.
    std::chrono::steady_clock::duration large_body_time = std::chrono::hours(24);
    // A reply that makes no progress for this long (the peer reads nothing) ends the connection.
    std::chrono::steady_clock::duration write_progress = std::chrono::seconds(5);
    // The TLS close waits this long for the peer's close_notify, or to write its own after the
    // peer's.
    std::chrono::steady_clock::duration shutdown = std::chrono::seconds(1);
    // Once a stranger's TLS peer has shut its sending side (a FIN), what it sent before is read
    // in its turns for this long at most (a whole request among it is answered); past it, its
    // connection is closed, unless its request is with the handler or its answer is being
    // written.
    std::chrono::steady_clock::duration after_end = std::chrono::seconds(1);
    // Largest request body, in bytes.
    std::size_t body = 1024 * 1024;
    // A body up to this size never waits for others': each connection may hold room for such a
    // body and a full read buffer outside the shared budget (the connection limit bounds what
    // they hold so together).
    std::size_t small_body = 0;
    // Bytes of bodies (and the read buffers of the connections reading them) held at once beyond
    // each connection's small_body; with small_body 0, all of them, the bytes that came with a
    // head too. A body larger than the budget is let in alone.
    std::size_t body_budget = 4 * 1024 * 1024;
    // Of the budget, what the connections of one source address may hold at once (no share below
    // the whole budget by default); never less than what a body at the limit with its read
    // buffer holds beyond small_body's allowance. A large body takes all its room from the
    // budget, so one at the limit may be more than the share: it fits only while no other body
    // of its address holds room in the budget, and otherwise waits (within room_wait).
    std::size_t body_share = std::numeric_limits<std::size_t>::max();
    // Source addresses whose connections a newcomer of another address replaces only when it is
    // picked too, and whose newcomers replace the others' first (a cluster's members); asked once
    // for each connection as it is accepted, on the loop. Empty: no address is picked.
    std::function<bool(const asio::ip::address&)> first;
    // The line a connection's failure writes ("HTTP connection ended: ..."; not for the ends that
    // are a peer's own: a close, a reset, a time-out): when the address is a stranger's to this
    // log, written only as the log admits it in full (after its head line), else only counted.
    // Empty: always written.
    std::shared_ptr<Stranger_log::Log> strangers;
};

class Server {
public:
    // Binds and listens at once (port 0: an ephemeral port); failures throw
    // boost::system::system_error. No TLS when `tls` is null.
    Server(asio::any_io_executor ex, const std::string& address, uint16_t port,
           std::shared_ptr<asio::ssl::context> tls, Handler handler, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound port (also after the server has stopped).
    uint16_t port() const;

    // Accepts and serves until `stop` resolves (or this coroutine is cancelled). Call once.
    asio::awaitable<void> run(async::OneShot<> stop);

    // Stops accepting, cancels every connection and waits until all have ended (shielded: a
    // cancellation of the caller does not cut the wait short).
    asio::awaitable<void> drain();

    // Connections being served now.
    std::size_t connections() const;

    // Connections accepted and waiting to be let in.
    std::size_t waiting() const;

    // Bytes of the shared body budget held now (what connections hold within their small_body
    // is not counted).
    std::size_t body_bytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Binds on the calling coroutine's executor and serves until `stop` resolves.
asio::awaitable<void> serve(std::string address, uint16_t port,
                            std::shared_ptr<asio::ssl::context> tls, Handler handler,
                            async::OneShot<> stop, Limits limits = {});

} // namespace Https_server
