// A stand-in quebus broker for tests and demos: the server side of the quebus HTTP protocol on a
// Unix-domain socket, with its state in memory. Not a product broker (no persistence, no access
// control), but it holds up under clients that misbehave or leave: a held long-poll ends when its
// client goes away, accepts back off while descriptors run out, and every history it keeps is
// bounded by count and by bytes.
//
// It runs on the caller's io_context thread; every member function must be called there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quebus/protocol.hpp"

namespace Quebus_broker {

// One request the broker received, in the order received.
struct Served {
    int connection = 0;               // numbered from 1 in accept order
    std::optional<std::string> token; // the connection's session when the request came
    std::string method;
    std::string target;
    std::optional<Quebus_core::Protocol::In::t> request; // none when not understood
    unsigned status = 0; // 0 while held, or when the broker stopped before answering
};

struct Options {
    std::string socket_path;
    // Receives one line per request served (and a few life-cycle lines). None: silent.
    std::function<void(const std::string&)> log;
    // Called once the broker has stopped after a Shutdown request.
    std::function<void()> on_shutdown;
    // A session's transient queues are dropped once no connection has been logged in with its
    // token for this long.
    std::chrono::steady_clock::duration transient_grace = std::chrono::seconds(60);
    // Called after each reply was written, before the connection's next request is read (tests
    // use it to act between two requests of a client).
    std::function<void(const Served&)> after_request;

    // The requests kept for served(), newest last: at most this many, taking at most about this
    // many bytes (payloads included); the oldest go first. 0 keeps none.
    std::size_t history_requests = 10000;
    std::size_t history_bytes = std::size_t{16} << 20;
    // The trace events kept for Trace requests, bounded the same way.
    std::size_t trace_events = 1000;
    std::size_t trace_bytes = std::size_t{1} << 20;
    // The largest request body accepted; a body is read as it arrives, never reserved up front.
    std::uint64_t max_body = std::uint64_t{16} << 20;
    // How much a client may send ahead while one of its requests is held; a client that sends
    // more is closed.
    std::size_t max_read_ahead = std::size_t{1} << 20;
    // How long a request is held before its socket is watched for the client leaving.
    std::chrono::steady_clock::duration watch_delay = std::chrono::milliseconds(50);
    // The pause before accepting again after an accept failed for want of descriptors or memory.
    std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(100);
};

class Broker {
public:
    Broker(const boost::asio::any_io_executor& ex, Options options);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Listens on the socket path (a stale socket file there is removed first) and serves in the
    // background. Throws boost::system::system_error when it cannot listen.
    void start();
    // Closes the listener and every connection (held long-polls end without reply) and removes
    // the socket file. Queues, messages and the message counter are kept, so a later start()
    // resumes like a broker restarted with its state.
    void stop();
    bool running() const;

    // The kept requests (see Options::history_requests), oldest first.
    const std::deque<Served>& served() const;
    // Tokens of the Logins, in order (as many as the history keeps requests).
    std::vector<std::string> logins() const;
    // Number of connections open now.
    std::size_t open_connections() const;
    // Unacknowledged messages of a queue (empty when it does not exist).
    std::vector<std::pair<Quebus_core::Protocol::message_id, Quebus_core::Protocol::Message::t>>
    pending(const std::string& queue) const;
    bool has_queue(const std::string& queue) const;
    // Removes a queue as a Destroy request would.
    void destroy_queue(const std::string& queue);
    // Number of transfers and traces being held (waiting for a message or their time-out).
    std::size_t held_polls() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Quebus_broker
