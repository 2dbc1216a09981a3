/*
 * Serves a message-queue protocol over HTTP on a Unix-domain stream socket. Each accepted
 * connection runs a `serve` coroutine that parses one request at a time from its buffer, answers
 * it from the shared queue, session and history state in `Impl`, and writes the reply, keeping the
 * connection while keep-alive holds. A send numbers its message from one counter shared by all
 * queues and records a trace event. Transfers and traces with nothing to give are held as
 * long-polls whose timers `wake` cancels when a queue changes, while a watch reads ahead on the
 * held socket to notice the client leaving. Transient queues belong to a login token's session and
 * are purged once that session has had no connection for the grace period.
 */
#include "broker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "bounded_history.hpp"
#include "growing_body.hpp"
#include "quebus/connection.hpp"

namespace Quebus_broker {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace P = Quebus_core::Protocol;
using local = asio::local::stream_protocol;
using clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

using shared_message = std::shared_ptr<const P::Message::t>;

// A message held in a queue. The payload is shared with the trace event of its sending, so it is
// stored once.
struct Stored {
    // The sender's login token, wrapped as `P::Name` by `send`.
    P::origin origin;
    // Whole wall-clock seconds at sending, shown in diagnostics entries.
    int64_t time = 0;
    shared_message message;
};

// Message numbers come from the broker-wide counter, so one queue's keys ascend but have gaps
// where other queues' messages fell.
struct Queue {
    bool transient = false;
    std::string owner;                  // the session that created a transient queue
    std::map<int64_t, Stored> messages; // unacknowledged, by number
};

// `connections` counts the connections currently logged in with this token; `idle_since` is set
// when it drops to zero and is compared with `transient_grace` by `purge_idle_sessions`.
struct Session {
    int connections = 0;
    clock::time_point idle_since;
};

// A trace event as kept: a message passing (with its message) or an acknowledgement (without).
struct Stored_event {
    // Wall-clock seconds with fractions; `input` is the token of the connection that sent or
    // acknowledged.
    double time = 0;
    std::optional<std::string> input;
    P::message_id id;
    shared_message message;
};

struct Conn {
    explicit Conn(local::socket s) : socket(std::move(s)) {}
    // Taken from `connection_count`, so the first connection is 1; used only in log lines and
    // `Served` entries.
    int number = 0;
    local::socket socket;
    // Absent until a Login; `leave_session` resets it, which makes a second call a no-op.
    std::optional<std::string> token;
    boost::beast::flat_buffer buffer; // bytes read but not yet parsed

    // The watch on the socket while a request is held: it reads ahead whatever the client sends
    // (the next request, parsed once this one is answered) and notices the client leaving.
    bool watching = false;                // a read is outstanding
    bool watch_ending = false;            // the hold is over: no further read
    bool gone = false;                    // the client left, failed or sent too much
    asio::steady_timer* waiter = nullptr; // the held request's timer, woken by the watch
};

// A held transfer or trace, woken when something it may be waiting for happens.
struct Poller {
    // The hold's own timer; cancelling it makes the hold look again.
    asio::steady_timer* timer = nullptr;
    const std::vector<std::string>* queues = nullptr; // a transfer's queues; none for a trace
};

// Trace event times, with sub-second precision.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Times of queue entries and of diagnostics.
int64_t wall_whole_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An absent cursor, or one `Rpc::int64_of_rpc` rejects with `Rpc::Failure`, gives nullopt, which
// `collect` treats as reading from the start of each queue.
std::optional<int64_t> cursor_of(const std::optional<std::string>& from) {
    if (!from)
        return std::nullopt;
    try {
        return Rpc::int64_of_rpc(Rpc::Value::String(*from));
    } catch (const Rpc::Failure&) {
        return std::nullopt;
    }
}

// Timeouts are clamped to 0..3600 seconds: a negative one gives a deadline of now (one look, no
// wait), and 7200 holds at most an hour.
clock::time_point deadline_after(double seconds) {
    return clock::now() + std::chrono::duration_cast<clock::duration>(
                              std::chrono::duration<double>(std::clamp(seconds, 0.0, 3600.0)));
}

// The text of a system error, without a virtual call into its category (which the sanitizer's
// type check cannot verify once the process is out of descriptors).
std::string describe(const error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return std::strerror(ec.value());
    return ec.message();
}

// Compared by value: the descriptor and memory shortages accept reports.
bool out_of_resources(const error_code& ec) {
    // Errors of any other category never count as shortages.
    if (ec.category() != boost::system::system_category())
        return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// About how much memory a kept request takes: its texts and, for a send, its payload.
std::size_t size_of(const Served& s) {
    // Only a rough figure for the history's byte budget: the fixed struct size plus the lengths of
    // the texts.
    std::size_t n =
        sizeof(Served) + s.method.size() + s.target.size() + (s.token ? s.token->size() : 0);
    if (s.request)
        if (const auto* send = std::get_if<P::In::Send>(&*s.request))
            n += send->queue.size() + send->message.payload.size();
    return n;
}

// The payload is counted here even though the queue's `Stored` shares it.
std::size_t size_of(const Stored_event& e) {
    return sizeof(Stored_event) + e.id.queue.size() + (e.input ? e.input->size() : 0) +
           (e.message ? sizeof(P::Message::t) + e.message->payload.size() : 0);
}

} // namespace

// Coroutines and handlers keep a `shared_from_this` reference, so this state lives on while any of
// them runs, even after the `Broker` is gone.
class Broker::Impl : public std::enable_shared_from_this<Impl> {
public:
    // The login history is bounded by count only: its byte budget is the largest `size_t` and each
    // login is pushed as 0 bytes.
    Impl(const asio::any_io_executor& ex, Options o)
        : ex(ex), options(std::move(o)), history(options.history_requests, options.history_bytes),
          login_history(options.history_requests, std::size_t(-1)),
          events(options.trace_events, options.trace_bytes) {}

    asio::any_io_executor ex;
    Options options;
    // Shared with `accept_loop`; `stop` closes and drops it.
    std::shared_ptr<local::acceptor> acceptor;
    // Gates `start` and `stop`, and ends every held long-poll once false.
    bool running = false;
    // Only grows, so connection numbers are never reused.
    int connection_count = 0;
    // Lets `stop` close every connection and `open_connections` count them; `serve` removes its
    // own entry as it ends.
    std::set<std::shared_ptr<Conn>> conns;
    // Pointers into the frames of waiting holds, each inserted only for the span of one timer
    // wait, so `wake` never reaches a finished hold.
    std::set<Poller*> pollers;

    std::map<std::string, Queue> queues;
    std::map<std::string, Session> sessions;
    // The number of the last message sent; the first send gets 1.
    int64_t counter = 0;
    int64_t start_time = wall_whole_seconds();
    Bounded_history<Served> history;
    Bounded_history<std::string> login_history;
    Bounded_history<Stored_event> events; // event number = history number + 1

    void log(const std::string& line) const {
        if (options.log)
            options.log(line);
    }

    // Wakes every held long-poll to look again.
    void wake() {
        // A cancelled timer's wait completes with `operation_aborted`, which `hold` captures and
        // answers by collecting again.
        for (auto* p : pollers)
            p->timer->cancel();
    }

    // Wakes the held long-polls that may find something new after a change to `queue`: the
    // traces, and the transfers waiting on it unless only the traces care.
    void wake(const std::string& queue, bool transfers) {
        // Traces have no queue list, so every change wakes them; transfers wake only for a message
        // or a queue change on one of their own queues.
        for (auto* p : pollers)
            if (!p->queues || (transfers && std::find(p->queues->begin(), p->queues->end(),
                                                      queue) != p->queues->end()))
                p->timer->cancel();
    }

    // Every send and every effective acknowledgement becomes one event, and the oldest events drop
    // once the trace's count or byte bound is exceeded.
    void record(const P::message_id& id, shared_message m,
                const std::optional<std::string>& input) {
        // Only traces care about an acknowledgement; a message wakes its queue's transfers too.
        const bool is_message = m != nullptr;
        Stored_event e{wall_seconds(), input, id, std::move(m)};
        std::size_t bytes = size_of(e);
        events.push(std::move(e), bytes);
        wake(id.queue, is_message);
    }

    // Called at the start of every request: drops each session that has been idle for at least the
    // grace period, together with the transient queues it owns, without waking any held transfer.
    void purge_idle_sessions() {
        auto now = clock::now();
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second.connections == 0 &&
                now - it->second.idle_since >= options.transient_grace) {
                for (auto q = queues.begin(); q != queues.end();) {
                    if (q->second.transient && q->second.owner == it->first)
                        q = queues.erase(q);
                    else
                        ++q;
                }
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }

    // `stop` and the end of `serve` both call this for the same connection; the reset token keeps
    // the count from being decremented twice.
    void leave_session(Conn& c) {
        if (!c.token)
            return;
        auto& s = sessions[*c.token];
        if (--s.connections == 0)
            s.idle_since = clock::now();
        c.token.reset();
    }

    // Decides the `Alive` filter of `list`: a transient queue counts only while its owner's
    // session has a connection.
    bool alive(const Queue& q) const {
        if (!q.transient)
            return true;
        auto s = sessions.find(q.owner);
        return s != sessions.end() && s->second.connections > 0;
    }

    static P::Entry::t entry_of(const Stored& s) {
        return P::Entry::make(s.time, s.origin, *s.message);
    }

    // Every queue with all its unacknowledged messages in number order, split into transient and
    // permanent lists.
    P::Diagnostics::t diagnostics() const {
        P::Diagnostics::t d;
        d.start_time = start_time;
        d.current_time = wall_whole_seconds();
        for (const auto& [name, q] : queues) {
            P::queue dq;
            for (const auto& [n, s] : q.messages)
                dq.queue_contents.emplace_back(P::message_id{name, n}, entry_of(s));
            (q.transient ? d.transient_queues : d.permanent_queues)
                .emplace_back(name, std::move(dq));
        }
        return d;
    }

    // Merges the messages after the cursor from the named queues in number order, skipping unknown
    // queues. Messages stay queued until acknowledged, and a queue named twice gives each message
    // once, since `emplace` keeps the first entry per number.
    P::Out::transfer collect(const P::In::transfer& t) const {
        P::Out::transfer out;
        auto after = cursor_of(t.from);
        int64_t last = after.value_or(0);
        std::map<int64_t, std::pair<const std::string*, const Stored*>> found;
        for (const auto& name : t.queues) {
            auto q = queues.find(name);
            if (q == queues.end())
                continue;
            // Keys strictly above the cursor, so the message the cursor names is not given again.
            auto it = after ? q->second.messages.upper_bound(*after) : q->second.messages.begin();
            for (; it != q->second.messages.end(); ++it)
                found.emplace(it->first, std::make_pair(&q->first, &it->second));
        }
        out.messages.reserve(found.size());
        for (const auto& [n, m] : found) {
            out.messages.emplace_back(P::message_id{*m.first, n}, *m.second->message);
            last = std::max(last, n);
        }
        // With a cursor and nothing found, the cursor comes back unchanged, even one that did not
        // parse; otherwise the highest number given, or "0" without a cursor. From "4" with queue
        // a holding 3 and 5 and queue b holding 6, the reply is 5 and 6 with next "6".
        out.next = t.from && found.empty() ? *t.from : std::to_string(last);
        return out;
    }

    // Gives every kept event numbered `from` or later. With the oldest kept history number 10 and
    // `from` 13, `want` is 12 and the loop starts at index 2, giving event number 10+2+1 = 13. Any
    // `from` of 1 or below, or older than what is kept, starts at the oldest kept event.
    P::Out::trace collect_trace(int64_t from) const {
        P::Out::trace out;
        // Event numbers count from 1 and follow the history's numbering.
        std::uint64_t first = events.first_number();
        std::uint64_t want = from <= 1 ? 0 : static_cast<std::uint64_t>(from - 1);
        const auto& kept = events.entries();
        for (std::size_t i = want > first ? want - first : 0; i < kept.size(); ++i) {
            const Stored_event& e = kept[i];
            // An acknowledgement unless the event carries its message.
            P::Event::message m = P::Event::Ack{e.id};
            if (e.message)
                m = P::Event::Msg{e.id, *e.message};
            out.events.emplace_back(
                static_cast<int64_t>(first + i + 1),
                P::Event::t{e.time, e.input, e.id.queue, std::nullopt, std::move(m), std::nullopt});
        }
        return out;
    }

    // The watch on a held request's socket (see Conn). Re-arms itself after each read.
    void watch(const std::shared_ptr<Conn>& c) {
        // At most one read is outstanding per connection; none starts once the hold is ending or
        // the client has gone.
        if (c->watching || c->watch_ending || c->gone || !c->socket.is_open())
            return;
        c->watching = true;
        // Reads into the same buffer that `serve`'s parser reads from, so what arrives early is
        // parsed as the next request.
        auto space = c->buffer.prepare(4096);
        c->socket.async_read_some(
            space, [this, self = shared_from_this(), c](const error_code& ec, std::size_t n) {
                c->watching = false;
                if (!ec) {
                    c->buffer.commit(n);
                    // Read-ahead beyond `max_read_ahead` bytes marks the client gone, and `serve`
                    // then closes it without a reply.
                    if (c->buffer.size() > options.max_read_ahead) {
                        log("conn " + std::to_string(c->number) +
                            ": sent too much while its request was held, closing");
                        c->gone = true;
                    }
                } else if (ec != asio::error::operation_aborted) {
                    c->gone = true; // end of input or a socket failure: nobody waits for the reply
                }
                if (!c->gone && !c->watch_ending)
                    watch(c);
                // Wakes the hold, both to see `gone` and to let its closing loop see that the read
                // is over.
                if (c->waiter)
                    c->waiter->cancel();
            });
    }

    // Holds a transfer or trace until `ready` gives a reply, the deadline passes, the broker
    // stops or the client leaves; gives the last reply looked at.
    template <class Collect>
    asio::awaitable<decltype(std::declval<Collect>()())>
    hold(std::shared_ptr<Conn> c, clock::time_point deadline,
         const std::vector<std::string>* queues, Collect collect_now) {
        // The timer and the poller live in this coroutine frame; their addresses in `pollers` and
        // `c->waiter` are removed before it returns.
        asio::steady_timer timer(ex);
        Poller poller{&timer, queues};
        c->waiter = &timer;
        error_code ec;
        // One look before waiting: a reply with content returns at once.
        auto out = collect_now();
        // Most holds end within moments; the watch starts only for those that last.
        const auto watch_from = clock::now() + options.watch_delay;
        // Also ends once the broker stops, the socket is closed by `stop`, or the watch marked the
        // client gone.
        while (out.empty_reply && clock::now() < deadline && running && c->socket.is_open() &&
               !c->gone) {
            const bool watch_now = clock::now() >= watch_from;
            if (watch_now)
                watch(c);
            // Before the watch is due, the wait ends at `watch_from` so that the next round starts
            // the watch.
            timer.expires_at(watch_now ? deadline : std::min(deadline, watch_from));
            pollers.insert(&poller);
            // Ends on expiry, on `wake` after a change, or on the watch's callback.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            pollers.erase(&poller);
            out = collect_now();
        }
        // Ends the watch before the connection's next request is read from the same buffer.
        c->watch_ending = true;
        // The cancelled read completes with `operation_aborted`; its callback clears `watching`
        // and cancels this timer.
        if (c->watching)
            c->socket.cancel(ec);
        while (c->watching) {
            // Waits without a deadline, only until that callback cancels the timer.
            timer.expires_at(clock::time_point::max());
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        c->watch_ending = false;
        c->waiter = nullptr;
        co_return out;
    }

    // The reply together with the flag `hold` tests to decide whether to keep waiting.
    template <class T>
    struct Looked {
        T reply;
        bool empty_reply;
    };

    asio::awaitable<P::Out::t> transfer(std::shared_ptr<Conn> c, P::In::transfer t) {
        // `t` lives in this frame for the whole hold, so the queue list pointer given to the
        // poller stays valid.
        auto looked = co_await hold(c, deadline_after(t.timeout), &t.queues, [&] {
            auto out = collect(t);
            bool empty = out.messages.empty();
            return Looked<P::Out::transfer>{std::move(out), empty};
        });
        co_return P::Out::Transfer{std::move(looked.reply)};
    }

    asio::awaitable<P::Out::t> trace(std::shared_ptr<Conn> c, int64_t from, double timeout) {
        auto looked = co_await hold(c, deadline_after(timeout), nullptr, [&] {
            auto out = collect_trace(from);
            bool empty = out.events.empty();
            return Looked<P::Out::trace>{std::move(out), empty};
        });
        co_return P::Out::Trace{std::move(looked.reply)};
    }

    // An existing name is left as it is, whatever kind it was, and the reply names it either way.
    // A transient queue is owned by the caller's token, which `answer` ensures is set.
    P::Out::t create(const Conn& c, const std::string& name, bool transient) {
        if (!queues.count(name)) {
            Queue q;
            q.transient = transient;
            if (transient)
                q.owner = *c.token;
            queues.emplace(name, std::move(q));
            wake(name, true);
        }
        return P::Out::Create{name};
    }

    // Drops the queue with its unacknowledged messages; unknown names change nothing but still
    // wake.
    void destroy(const std::string& name) {
        queues.erase(name);
        wake(name, true);
    }

    P::Out::t send(const Conn& c, P::In::Send& s) {
        auto q = queues.find(s.queue);
        // An unknown queue gets a reply without a message id, and no number is used up.
        if (q == queues.end())
            return P::Out::Send{std::nullopt};
        int64_t n = ++counter;
        auto m = std::make_shared<const P::Message::t>(std::move(s.message));
        q->second.messages.emplace(n, Stored{P::Name{*c.token}, wall_whole_seconds(), m});
        P::message_id id{s.queue, n};
        record(id, std::move(m), c.token);
        return P::Out::Send{std::move(id)};
    }

    // Acknowledging an unknown or already acknowledged id still replies Ack, but records no event.
    P::Out::t ack(const Conn& c, const P::message_id& id) {
        auto q = queues.find(id.queue);
        if (q != queues.end() && q->second.messages.erase(id.number))
            record(id, nullptr, c.token);
        return P::Out::Ack{};
    }

    // Prefix match by `compare`; an empty prefix matches every queue.
    P::Out::t list(const std::string& prefix, P::In::filter f) const {
        P::Out::queue_list names;
        for (const auto& [name, q] : queues)
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                (f == P::In::filter::All || alive(q)))
                names.push_back(name);
        return P::Out::List{std::move(names)};
    }

    // A plain-text page naming the socket, the requested path and the number of queues.
    P::Out::t get(const std::vector<std::string>& path) const {
        std::string text = "quebus-broker (stand-in) on " + options.socket_path + "\n";
        for (const auto& p : path)
            text += "/" + p;
        text += "\nqueues: " + std::to_string(queues.size()) + "\n";
        return P::Out::Get{std::move(text)};
    }

    // The requests answered without waiting.
    P::Out::t answer_now(const Conn& c, P::In::t& r, bool& stop_after) {
        if (auto* x = std::get_if<P::In::CreatePersistent>(&r))
            return create(c, x->name, false);
        if (auto* x = std::get_if<P::In::CreateTransient>(&r))
            return create(c, x->name, true);
        if (auto* x = std::get_if<P::In::Destroy>(&r)) {
            destroy(x->name);
            return P::Out::Destroy{};
        }
        if (auto* x = std::get_if<P::In::Send>(&r))
            return send(c, *x);
        if (auto* x = std::get_if<P::In::Ack>(&r))
            return ack(c, x->id);
        if (auto* x = std::get_if<P::In::List>(&r))
            return list(x->prefix, x->filter);
        if (std::holds_alternative<P::In::Diagnostics>(r))
            return P::Out::Diagnostics{diagnostics()};
        if (std::holds_alternative<P::In::Shutdown>(r)) {
            stop_after = true;
            return P::Out::Shutdown{};
        }
        if (auto* x = std::get_if<P::In::Get>(&r))
            return get(x->path);
        return P::Out::Login{}; // Login and the waiting requests are answered by the caller
    }

    // Answers one request (a send's payload is moved out of it); the boolean asks the broker to
    // stop once the reply is written.
    asio::awaitable<std::pair<P::Out::t, bool>> answer(std::shared_ptr<Conn> c, P::In::t& r) {
        // Purging first means a request never sees queues of a session already past its grace.
        purge_idle_sessions();
        // A Login moves the connection from its old session to the token's one; logging in again
        // with the same token leaves the count unchanged.
        if (auto* login = std::get_if<P::In::Login>(&r)) {
            leave_session(*c);
            c->token = login->token;
            sessions[login->token].connections++;
            login_history.push(login->token, 0);
            co_return std::make_pair(P::Out::t(P::Out::Login{}), false);
        }
        // Every request but Login needs a token.
        if (!c->token)
            co_return std::make_pair(P::Out::t(P::Out::Not_logged_in{}), false);
        P::Out::t out = P::Out::Ack{};
        bool stop_after = false;
        if (auto* transfer_req = std::get_if<P::In::Transfer>(&r)) {
            auto transferred = co_await transfer(c, transfer_req->transfer);
            out = std::move(transferred);
        } else if (auto* trace_req = std::get_if<P::In::Trace>(&r)) {
            auto traced = co_await trace(c, trace_req->from, trace_req->timeout);
            out = std::move(traced);
        } else {
            out = answer_now(*c, r, stop_after);
        }
        co_return std::make_pair(std::move(out), stop_after);
    }

    // The token shown is the one the connection had when the request arrived.
    std::string log_line(const Conn& c, const std::optional<std::string>& token,
                         std::string_view method, std::string_view target, unsigned status,
                         const P::Out::t* reply) const {
        std::string line = "conn " + std::to_string(c.number) +
                           (token ? " [" + *token + "]" : " [-]") + ": " + std::string(method) +
                           " " + std::string(target) + " -> " + std::to_string(status);
        if (reply)
            if (const auto* t = std::get_if<P::Out::Transfer>(reply))
                line += " (" + std::to_string(t->transfer.messages.size()) + " messages, next " +
                        t->transfer.next + ")";
        return line;
    }

    asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
        auto self = shared_from_this(); // the broker's state outlives every connection
        // A `history_requests` of 0 keeps no served requests at all.
        const bool keep = options.history_requests > 0;
        try {
            for (;;) {
                // A fresh parser per request, with the body capped at `max_body`; a read error,
                // end of input or a request over the cap ends the connection.
                http::request_parser<Growing_string_body> parser;
                parser.body_limit(options.max_body);
                error_code ec;
                co_await http::async_read(c->socket, c->buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
                auto& req = parser.get();
                const std::string_view method = req.method_string();
                const std::string_view target = req.target();
                // Captured before answering, so a Login is logged and kept under the token it
                // replaced.
                const std::optional<std::string> token = c->token;
                std::optional<P::In::t> request;
                std::optional<std::uint64_t> kept;
                P::Out::http_response reply{404, "Unknown request"};
                std::optional<P::Out::t> answered;
                bool stop_after = false;
                try {
                    request = P::In::of_request(req.body(), method, target);
                } catch (const std::exception& e) {
                    reply = {400, std::string("Bad request: ") + e.what()};
                }
                // Kept before answering with status 0, so a held request shows in `served()` while
                // it waits; the status is filled in afterwards.
                if (keep) {
                    Served s{c->number,           token,   std::string(method),
                             std::string(target), request, 0};
                    std::size_t bytes = size_of(s);
                    kept = history.push(std::move(s), bytes);
                }
                if (request) {
                    try {
                        auto result = co_await answer(c, *request);
                        reply = P::Out::to_response(result.first);
                        stop_after = result.second;
                        answered = std::move(result.first);
                    } catch (const std::exception& e) {
                        reply = {400, std::string("Bad request: ") + e.what()};
                    }
                }
                // No reply is written once `stop` closed the socket or the watch marked the client
                // gone.
                if (!c->socket.is_open() || c->gone)
                    break; // stopped or left while held
                // Looked up again, because pushes from other connections during a hold may have
                // dropped the entry.
                Served* entry = kept ? history.find(*kept) : nullptr;
                if (entry)
                    entry->status = reply.status;
                if (options.log)
                    log(log_line(*c, token, method, target, reply.status,
                                 answered ? &*answered : nullptr));
                // HTTP/1.1.
                http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
                res.body() = std::move(reply.body);
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                co_await http::async_write(c->socket, res,
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (!ec && options.after_request) {
                    // `after_request` sees the kept entry, or a temporary one when history is off
                    // or the entry is dropped.
                    entry = kept ? history.find(*kept) : nullptr;
                    if (entry) {
                        options.after_request(*entry);
                    } else {
                        Served s{c->number,           token,   std::string(method),
                                 std::string(target), request, reply.status};
                        options.after_request(s);
                    }
                }
                // A Shutdown stops the broker only after its reply is written.
                if (stop_after) {
                    stop_self();
                    break;
                }
                if (ec || !res.keep_alive())
                    break;
            }
        } catch (const std::exception& e) {
            log("conn " + std::to_string(c->number) + ": " + e.what());
        }
        // Runs on every way out of the loop, including after an exception.
        leave_session(*c);
        error_code ignored;
        c->socket.close(ignored);
        conns.erase(c);
    }

    // After `stop` closes the acceptor, the pending accept completes and the `is_open` check ends
    // the loop.
    asio::awaitable<void> accept_loop(std::shared_ptr<local::acceptor> a) {
        auto self = shared_from_this();
        asio::steady_timer pause(ex);
        // Counts consecutive failed accepts; a success logs the count and resets it.
        std::size_t failures = 0; // of the current episode
        for (;;) {
            error_code ec;
            local::socket s =
                co_await a->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (!a->is_open())
                co_return;
            if (ec) {
                // Logged once per episode; without descriptors, pause instead of spinning on a
                // listener that stays readable.
                if (failures++ == 0)
                    log("accept: " + describe(ec));
                if (out_of_resources(ec)) {
                    pause.expires_after(options.accept_pause);
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
                continue;
            }
            if (failures > 0) {
                log("accept: working again after " + std::to_string(failures) + " failed attempts");
                failures = 0;
            }
            // Each connection is served by its own coroutine on the broker's executor.
            auto c = std::make_shared<Conn>(std::move(s));
            c->number = ++connection_count;
            conns.insert(c);
            asio::co_spawn(ex, serve(c), asio::detached);
        }
    }

    // Removes a leftover file at the socket path only if it is a socket. `open`, `bind` and
    // `listen` are the throwing overloads, so a failure leaves `running` false and `start` may be
    // tried again.
    void start() {
        if (running)
            return;
        struct stat st {};
        if (::lstat(options.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(options.socket_path.c_str());
        auto a = std::make_shared<local::acceptor>(ex);
        local::endpoint ep(options.socket_path);
        a->open(ep.protocol());
        a->bind(ep);
        a->listen();
        acceptor = a;
        running = true;
        asio::co_spawn(ex, accept_loop(a), asio::detached);
        log("listening on " + options.socket_path);
    }

    // Closing every socket makes each `serve` coroutine end, and `wake` makes held long-polls see
    // `running` false and return.
    void stop() {
        if (!running)
            return;
        running = false;
        error_code ignored;
        acceptor->close(ignored);
        acceptor.reset();
        ::unlink(options.socket_path.c_str());
        for (const auto& c : conns) {
            leave_session(*c);
            c->socket.close(ignored);
        }
        wake();
        log("stopped");
    }

    // Used for the Shutdown request, after which `on_shutdown` is told.
    void stop_self() {
        stop();
        if (options.on_shutdown)
            options.on_shutdown();
    }
};

Broker::Broker(const asio::any_io_executor& ex, Options options)
    : impl_(std::make_shared<Impl>(ex, std::move(options))) {}

// Coroutines still running keep `impl_` alive after this.
Broker::~Broker() { impl_->stop(); }

void Broker::start() { impl_->start(); }
void Broker::stop() { impl_->stop(); }
bool Broker::running() const { return impl_->running; }
// A live reference into the history, oldest first; later requests can drop entries from it.
const std::deque<Served>& Broker::served() const { return impl_->history.entries(); }
// A copy of the kept login tokens, oldest first, at most `history_requests` of them.
std::vector<std::string> Broker::logins() const {
    const auto& kept = impl_->login_history.entries();
    return {kept.begin(), kept.end()};
}
std::size_t Broker::open_connections() const { return impl_->conns.size(); }

// A copy of the queue's unacknowledged messages in number order; an unknown queue gives none.
std::vector<std::pair<P::message_id, P::Message::t>>
Broker::pending(const std::string& queue) const {
    std::vector<std::pair<P::message_id, P::Message::t>> out;
    auto q = impl_->queues.find(queue);
    if (q == impl_->queues.end())
        return out;
    for (const auto& [n, s] : q->second.messages)
        out.emplace_back(P::message_id{queue, n}, *s.message);
    return out;
}

bool Broker::has_queue(const std::string& queue) const { return impl_->queues.count(queue) > 0; }
void Broker::destroy_queue(const std::string& queue) { impl_->destroy(queue); }
// Holds currently waiting on their timer, not those in between looks.
std::size_t Broker::held_polls() const { return impl_->pollers.size(); }

} // namespace Quebus_broker
