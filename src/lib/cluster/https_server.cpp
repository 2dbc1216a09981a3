/*
 * Serves HTTP/1.1 over TLS or plain TCP on an Asio executor, handing each request to a Handler
 * coroutine and writing back its Reply. The Server constructor opens the listening acceptor; run
 * accepts connections and spawns one session per socket into a TaskGroup, while a detached watcher
 * calls stop_now when the OneShot resolves. Server::State is shared by the server, the watcher and
 * every session, so it outlives a destroyed Server. Each session registers a Conn so that stop_now
 * can cancel connections waiting between requests. Busy connections finish their reply and then
 * close, because keep-alive is refused once stopped.
 */
#include "cluster/https_server.hpp"

#include <list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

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

// Strips the query: "/?x=1" gives "/"; a target with no '?' comes back whole, since find yields
// npos and substr takes everything.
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
// request. `stream` points into the session's frame and is valid while the Conn is alive.
struct Conn {
    beast::tcp_stream* stream = nullptr;
    // True while the session waits for a request; stop_now cancels only idle connections, so a
    // reply under way is not cut off.
    bool idle = true;
};

// Declared ahead because the State constructor's session callback uses it before its definition
// below.
bool ends_quietly(const std::exception_ptr& e);

struct Server::State {
    State(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls, Handler handler,
          Limits limits)
        : acceptor(ex), tls(std::move(tls)), handler(std::move(handler)), limits(limits),
          sessions(ex, [](std::exception_ptr e) {
              // Disconnects, cancellations and timeouts that ends_quietly accepts are not logged;
              // any other exception is logged at debug level.
              if (!ends_quietly(e))
                  logger().debug("HTTP connection ended: %s", Rpc::error_text(e));
          }) {}

    tcp::acceptor acceptor;
    std::shared_ptr<ssl::context> tls;
    Handler handler;
    Limits limits;
    // Read back after bind, so a requested port 0 reports the port the system chose.
    uint16_t port = 0;
    bool stopped = false;
    // Weak pointers: each session owns its Conn, so an ended session's entry expires; run prunes
    // expired entries before each spawn.
    std::list<std::weak_ptr<Conn>> conns;
    async::TaskGroup sessions;

    // Repeated calls do nothing after the first. Closing the acceptor ends the pending accept, and
    // cancelling an idle stream ends its pending read, which ends that session. Busy connections
    // are left alone and see `stopped` after their reply.
    void stop_now() {
        if (stopped)
            return;
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& w : conns)
            if (auto c = w.lock(); c && c->idle)
                c->stream->cancel();
        conns.clear();
    }
};

namespace {

template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Server::State> st, std::shared_ptr<Conn> conn,
                                     Stream& stream, beast::tcp_stream& lowest) {
    beast::flat_buffer buffer;
    for (;;) {
        if (st->stopped)
            co_return;
        conn->idle = true;
        // The read deadline covers the idle wait for the next request as well as reading it.
        lowest.expires_after(st->limits.read_request);
        http::request_parser<http::string_body> parser;
        parser.body_limit(st->limits.body);
        // Bytes read past this request stay in `buffer` for the next pass of the loop.
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        conn->idle = false;
        // No deadline while the handler runs: bounding it is up to the handler.
        lowest.expires_never();
        auto req = parser.release();
        // The reply uses the request's HTTP version, and keeps the connection open only if the
        // client asked for it and the server is not stopping.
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
        // The write deadline is separate, so a slow handler does not eat into the time allowed to
        // send its reply.
        lowest.expires_after(st->limits.write_reply);
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!res.keep_alive())
            co_return;
    }
}

asio::awaitable<void> session(std::shared_ptr<Server::State> st, tcp::socket socket) {
    auto conn = std::make_shared<Conn>();
    st->conns.push_back(conn);
    // With a TLS context every connection is TLS. The Conn tracks the lowest TCP layer, which is
    // what the deadlines and stop_now's cancel act on.
    if (st->tls) {
        beast::ssl_stream<beast::tcp_stream> tls_stream(beast::tcp_stream(std::move(socket)),
                                                        *st->tls);
        auto& lowest = beast::get_lowest_layer(tls_stream);
        conn->stream = &lowest;
        // The read-request limit also bounds the handshake.
        lowest.expires_after(st->limits.read_request);
        co_await tls_stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await serve_requests(st, conn, tls_stream, lowest);
        // A bounded close_notify exchange before the stream is destroyed.
        lowest.expires_after(std::chrono::seconds(5));
        auto [ec] = co_await tls_stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)ec; // the peer may well have gone
    } else {
        beast::tcp_stream plain_stream(std::move(socket));
        conn->stream = &plain_stream;
        co_await serve_requests(st, conn, plain_stream, plain_stream);
        boost::system::error_code ignored;
        // Only the send side is shut here; the socket itself closes when plain_stream is destroyed
        // at scope end.
        plain_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

} // namespace

// Rethrows so the error code can be matched. Peer close, a stop's cancel, a deadline, a reset, or
// a TLS peer leaving without close_notify all count as an ordinary end. Any other exception,
// including ones that are not system errors, returns false.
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
    // make_address throws on an unparsable address, and open, set_option, bind and listen throw on
    // failure, so a constructed Server is always listening.
    tcp::endpoint ep(asio::ip::make_address(address), port);
    state_->acceptor.open(ep.protocol());
    // Lets a restarted process bind a port still held by connections in TIME_WAIT.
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
    // The local copy keeps the state alive for the whole coroutine, even if the Server is
    // destroyed while run is suspended.
    auto st = state_;
    auto ex = co_await asio::this_coro::executor;
    // The watcher stops the server when `stop` resolves; it is cancelled when run() ends first.
    // Its signal is shared with it, so it outlives this frame as long as the watcher needs it.
    auto watch_cancel = std::make_shared<asio::cancellation_signal>();
    auto watcher = [st, stop, watch_cancel]() -> asio::awaitable<void> {
        co_await stop.wait();
        st->stop_now();
    };
    // Detached: nothing awaits the watcher. Terminal cancellation through the bound slot is how
    // run ends it.
    asio::co_spawn(ex, std::move(watcher),
                   asio::bind_cancellation_slot(watch_cancel->slot(), asio::detached));

    while (!st->stopped) {
        // With as_tuple, accept errors arrive as values rather than exceptions, so a close by
        // stop_now or a cancellation of run lands in `ec`.
        auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // A stop closes the acceptor, which also completes the accept with an error; `stopped`
        // tells that case apart from a cancellation of run itself.
        if (st->stopped)
            break;
        if (ec == asio::error::operation_aborted) {
            st->stop_now(); // this coroutine was cancelled: so are the connections
            st->sessions.cancel_all();
            break;
        }
        if (ec) {
            logger().warn("Exception: %s\n", ec.message());
            // A failed accept is logged and retried after a pause, so a lasting error does not
            // spin the loop.
            co_await async::sleep(std::chrono::milliseconds(100)); // e.g. out of descriptors
            continue;
        }
        st->conns.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
        st->sessions.spawn(session(st, std::move(socket)));
    }
    // Cancels the watcher when run ends before `stop` resolves.
    watch_cancel->emit(asio::cancellation_type::terminal);
}

// Stops accepting and cancels idle connections, then waits until the session group has shut down.
asio::awaitable<void> Server::drain() {
    state_->stop_now();
    auto st = state_;
    co_await st->sessions.shutdown();
}

// Counts the sessions in the group, not the entries of `conns`.
std::size_t Server::connections() const { return state_->sessions.size(); }

// Runs a server with default limits until `stop` resolves; when run returns, the server is
// destroyed, which stops its remaining idle connections.
asio::awaitable<void> serve(std::string address, uint16_t port, std::shared_ptr<ssl::context> tls,
                            Handler handler, async::OneShot<> stop) {
    auto ex = co_await asio::this_coro::executor;
    logger().debug("Listening on port %d", port);
    Server server(ex, address, port, std::move(tls), std::move(handler));
    co_await server.run(std::move(stop));
}

} // namespace Https_server
