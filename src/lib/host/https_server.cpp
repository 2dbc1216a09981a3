#include "host/https_server.hpp"

#include <malloc.h>

#include <list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "async/run_blocking.hpp"
#include "async/sleep.hpp"
#include "async/task_group.hpp"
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

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Parameters by value: the frame owns everything it uses.
asio::awaitable<std::optional<Reply>> answer(Processor process, Request r, bool else_405) {
    if (r.method == "POST" && path_of(r.target) == "/") {
        auto pending = process(std::move(r.body));
        std::string body = co_await std::move(pending);
        co_return Reply{200, std::move(body)};
    }
    if (else_405 || r.method == "GET" || r.method == "PUT")
        co_return Reply{405, not_allowed};
    co_return std::nullopt;
}

} // namespace

Handler post_root(Processor process) {
    return
        [process = std::move(process)](Request r) { return answer(process, std::move(r), false); };
}

Handler post_root_else_405(Processor process) {
    return
        [process = std::move(process)](Request r) { return answer(process, std::move(r), true); };
}

// One live connection, known to the server so that a stop can close it while it waits for a
// request, and so that a new connection at the limit can replace it. `stream` points into the
// session's frame and is valid while the Conn is registered.
struct Conn {
    beast::tcp_stream* stream = nullptr; // set once its session runs
    bool busy = false;    // its request is with the handler, or its answer being written
    bool dropped = false; // closed to make room; its session is unwinding
    std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
};

bool ends_quietly(const std::exception_ptr& e);

struct Server::State {
    State(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls, Handler handler,
          Limits limits)
        : acceptor(ex), tls(std::move(tls)), handler(std::move(handler)), limits(limits),
          slot_freed(ex, std::chrono::steady_clock::time_point::max()), trim_timer(ex),
          sessions(ex, [](std::exception_ptr e) {
              if (!ends_quietly(e))
                  logger().debug("HTTP connection ended: %s", Rpc::error_text(e));
          }) {}

    tcp::acceptor acceptor;
    std::shared_ptr<ssl::context> tls;
    Handler handler;
    Limits limits;
    uint16_t port = 0;
    bool stopped = false;
    std::list<Conn*> conns;          // registered by the sessions, in accept order
    asio::steady_timer slot_freed;   // a paused accept loop waits on it; cancelled to wake it
    asio::steady_timer trim_timer;   // gives freed memory back a moment after connections close
    bool trim_pending = false;       // a trim is waiting for its moment or running
    bool trim_running = false;
    bool trim_again = false;         // a connection closed while it ran: trim once more after it
    async::TaskGroup sessions;

    void stop_now() {
        if (stopped)
            return;
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (Conn* c : conns)
            if (!c->busy && c->stream)
                c->stream->cancel();
        slot_freed.cancel();
    }

    // Connections that count against the limit.
    std::size_t live() const {
        std::size_t n = 0;
        for (const Conn* c : conns)
            n += c->dropped ? 0 : 1;
        return n;
    }

    // Called as a connection stops being busy or ends.
    void slot_maybe_free() { slot_freed.cancel(); }

    // Closes the connection that has waited longest for (or is still sending) its request;
    // false when every connection is busy.
    bool drop_oldest_waiting() {
        Conn* oldest = nullptr;
        for (Conn* c : conns)
            if (!c->busy && !c->dropped && c->stream &&
                (!oldest || c->waiting_since < oldest->waiting_since))
                oldest = c;
        if (!oldest)
            return false;
        oldest->dropped = true;
        boost::system::error_code ignored;
        oldest->stream->socket().close(ignored); // its descriptor goes now; its session unwinds
        return true;
    }
};

namespace {

// Keeps a connection registered with its server from its acceptance to the end of its session
// (also when the session is cancelled before it first runs).
class Registration {
public:
    explicit Registration(std::shared_ptr<Server::State> st)
        : st_(std::move(st)), conn_(std::make_unique<Conn>()) {
        at_ = st_->conns.insert(st_->conns.end(), conn_.get());
    }
    Registration(Registration&& o) noexcept = default;
    ~Registration() {
        if (!st_)
            return;
        st_->conns.erase(at_);
        st_->slot_maybe_free();
        schedule_trim(st_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    Conn& conn() { return *conn_; }

private:
    // Connections leave freed blocks spread over the heap: a second after a connection closes,
    // the free pages are handed back to the system. Trimming walks the whole heap and can take
    // long on a large one, so it runs on a worker thread, one trim at a time.
    static void schedule_trim(const std::shared_ptr<Server::State>& st) {
        if (!st->limits.trim_heap)
            return;
        if (st->trim_pending) {
            st->trim_again = st->trim_running; // a running trim may have passed this one's memory
            return;
        }
        st->trim_pending = true;
        st->trim_timer.expires_after(std::chrono::seconds(1));
        st->trim_timer.async_wait([st](const boost::system::error_code&) {
            asio::co_spawn(st->trim_timer.get_executor(), trim(st), asio::detached);
        });
    }

    static asio::awaitable<void> trim(std::shared_ptr<Server::State> st) {
        auto job = [] { return ::malloc_trim(0); };
        st->trim_running = true;
        co_await async::run_blocking(std::move(job));
        st->trim_running = false;
        st->trim_pending = false;
        if (std::exchange(st->trim_again, false))
            schedule_trim(st);
    }

    std::shared_ptr<Server::State> st_;
    std::unique_ptr<Conn> conn_;
    std::list<Conn*>::iterator at_;
};

template <class Stream>
asio::awaitable<void> refuse_too_large(Stream& stream, beast::tcp_stream& lowest,
                                       const Limits& limits, unsigned version) {
    http::response<http::string_body> res{http::status::payload_too_large, version};
    res.body() = "<html><h1>Request too large</h1></html>";
    res.keep_alive(false);
    res.prepare_payload();
    lowest.expires_after(limits.write_reply);
    co_await http::async_write(stream, res, asio::use_awaitable);
}

template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Server::State> st, Conn& conn,
                                     Stream& stream, beast::tcp_stream& lowest) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (st->stopped)
            co_return;
        conn.busy = false;
        conn.waiting_since = std::chrono::steady_clock::now();
        st->slot_maybe_free();
        if (!first)
            lowest.expires_after(st->limits.idle); // a fresh connection's limit runs from accept
        http::request_parser<http::string_body> parser;
        parser.body_limit(st->limits.body);
        auto [head_ec, head_n] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)head_n;
        if (head_ec == http::error::body_limit) {
            // Content-Length over the limit: answered from the head, the body never read.
            co_await refuse_too_large(stream, lowest, st->limits, parser.get().version());
            co_return;
        }
        if (head_ec)
            throw boost::system::system_error(head_ec);
        lowest.expires_after(st->limits.body_time);
        auto [body_ec, body_n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)body_n;
        if (body_ec == http::error::body_limit) {
            co_await refuse_too_large(stream, lowest, st->limits, parser.get().version());
            co_return;
        }
        if (body_ec)
            throw boost::system::system_error(body_ec);
        conn.busy = true;
        lowest.expires_never();
        buffer.shrink_to_fit(); // an idle connection keeps no room for its largest request
        auto req = parser.release();
        const bool keep_alive = req.keep_alive();
        const unsigned version = req.version();
        Request request{std::string(req.method_string()), std::string(req.target()),
                        std::move(req.body())};
        auto pending = st->handler(std::move(request));
        std::optional<Reply> reply = co_await std::move(pending);
        if (!reply)
            co_return; // no answer: the connection closes
        http::response<http::string_body> res{static_cast<http::status>(reply->status), version};
        res.body() = std::move(reply->body);
        res.keep_alive(keep_alive && !st->stopped);
        res.prepare_payload();
        lowest.expires_after(st->limits.write_reply);
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!res.keep_alive())
            co_return;
    }
}

asio::awaitable<void> session(std::shared_ptr<Server::State> st, tcp::socket socket,
                              Registration registered) {
    Conn& conn = registered.conn();
    if (st->stopped)
        co_return;
    if (st->tls) {
        beast::ssl_stream<beast::tcp_stream> tls_stream(beast::tcp_stream(std::move(socket)),
                                                        *st->tls);
        auto& lowest = beast::get_lowest_layer(tls_stream);
        conn.stream = &lowest;
        lowest.expires_after(st->limits.head);
        co_await tls_stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await serve_requests(st, conn, tls_stream, lowest);
        lowest.expires_after(std::chrono::seconds(5));
        auto [ec] = co_await tls_stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)ec; // the peer may well have gone
    } else {
        beast::tcp_stream plain_stream(std::move(socket));
        conn.stream = &plain_stream;
        plain_stream.expires_after(st->limits.head);
        co_await serve_requests(st, conn, plain_stream, plain_stream);
        boost::system::error_code ignored;
        plain_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// Waits until one more connection may be served: a slot is free, or one is made by dropping a
// waiting connection. False when the server stopped meanwhile, or this coroutine was cancelled
// (then the connections are cancelled too).
asio::awaitable<bool> make_room(std::shared_ptr<Server::State> st) {
    while (!st->stopped && st->live() >= st->limits.connections) {
        if (st->drop_oldest_waiting())
            co_return true;
        st->slot_freed.expires_at(std::chrono::steady_clock::time_point::max());
        auto [ec] = co_await st->slot_freed.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec; // cancelled: a slot may be free, or the server stopped
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            st->stop_now();
            st->sessions.cancel_all();
            co_return false;
        }
    }
    co_return !st->stopped;
}

} // namespace

bool ends_quietly(const std::exception_ptr& e) {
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

Server::Server(asio::any_io_executor ex, const std::string& address, uint16_t port,
               std::shared_ptr<ssl::context> tls, Handler handler, Limits limits)
    : state_(std::make_shared<State>(ex, std::move(tls), std::move(handler), limits)) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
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
        bool room = co_await make_room(st);
        if (!room)
            break;
        st->sessions.spawn(session(st, std::move(socket), Registration(st)));
    }
    watch_cancel->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Server::drain() {
    state_->stop_now();
    auto st = state_;
    co_await st->sessions.shutdown();
}

std::size_t Server::connections() const { return state_->sessions.size(); }

asio::awaitable<void> serve(std::string address, uint16_t port, std::shared_ptr<ssl::context> tls,
                            Handler handler, async::OneShot<> stop, Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    Server server(ex, address, port, std::move(tls), std::move(handler), limits);
    co_await server.run(std::move(stop));
}

} // namespace Https_server
