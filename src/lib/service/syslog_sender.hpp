// Syslog_sender: hands finished messages to the local system logger over its Unix socket
// ("/dev/log"), in the line form the C library's syslog(3) writes: "<PRI>Mmm dd hh:mm:ss IDENT: "
// and the message, IDENT being the program's short name; a stream socket gets a NUL after each
// message.
//
// Unlike syslog(3), an absent logger costs one clock read per message, and a connection attempt
// never waits (a stream logger that accepts nothing fails it at once): after a failed connection
// the next attempt waits for the retry period (1 s), and messages in between are dropped. A
// connected sender whose send fails reconnects at once (within the same period rule) and sends the
// message again; a message too large for a datagram is dropped without dropping the connection.
//
// A send waits for the logger at most `send_limit` (a slow or stuck logger costs a bounded wait,
// and the message is dropped), and no later than the deadline the caller gives, the wait for
// another thread's send included. On a stream socket a message goes whole or not at all: a message
// only partly written when the limit passes (or the connection fails) leaves the stream mid-record,
// so that connection is closed and the next message starts a new one. Safe from any thread (one
// internal mutex).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace Syslog {

class Sender {
public:
    using clock = std::chrono::steady_clock;

    struct Options {
        std::string path = "/dev/log";
        clock::duration retry = std::chrono::seconds(1);
        // The clock that paces connection attempts; empty: clock::now.
        std::function<clock::time_point()> now;
        // Empty: the program's short name.
        std::string ident;
        // How long one message may wait for the logger to take it.
        clock::duration send_limit = std::chrono::seconds(1);
    };

    enum class Outcome {
        sent,
        no_logger, // not connected (absent, or within the retry period)
        refused,   // the logger refused it (too large, or the connection failed)
        too_slow,  // the logger did not take it within send_limit
    };

    Sender();
    explicit Sender(Options options);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Sends one message with the given priority; false when it was dropped.
    bool send(int priority, std::string_view message);
    // Waits no later than `deadline`: past it, the message goes only if the sender is free and
    // the logger takes it at once (too_slow otherwise).
    Outcome send_message(int priority, std::string_view message,
                         clock::time_point deadline = clock::time_point::max());
    // Closes the connection; the next message connects again (within the period rule).
    void close();
    // How many times a connection was tried.
    long connect_attempts() const;

private:
    bool connect_locked(clock::time_point now);
    void close_locked();
    Outcome send_locked(const std::string& line, clock::time_point deadline);

    Options options_;
    mutable std::timed_mutex mutex_;
    int fd_ = -1;
    int type_;
    bool tried_ = false;
    clock::time_point last_attempt_{};
    long attempts_ = 0;
};

// The header syslog(3) puts before a message: "<PRI>Mmm dd hh:mm:ss IDENT: ", the time in local
// time as `t` gives it.
std::string syslog_header(int priority, std::time_t t, std::string_view ident);

} // namespace Syslog
