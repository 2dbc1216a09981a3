// Syslog_queue: hands messages to the system logger from a thread of its own, so that a slow or
// stuck logger never holds up the thread that logs (an event loop, say).
//
// A message goes into a bounded queue (by count and by bytes) and push returns at once; one
// sender thread, started with the first message, takes them out in order and hands each to the
// send function. When the queue is full the message is dropped and counted, and so is one the
// send function reports the logger did not take in time; take_dropped gives the count once the
// queue has room again, for a line that reports it. Messages that are sent keep the order in
// which they were pushed.
//
// flush waits, at most for a given time, until what was pushed before it has been handed on; the
// process's exit does that (once, for at most exit_wait) for the queue that `at_exit` was asked
// to, and from then on messages are sent on the caller's thread (each still within the send
// function's own limit). After a fork the child starts its own sender thread with its next
// message; messages the parent had queued are left to the parent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Syslog {

class Queue {
public:
    // Hands one message to the logger; false when the logger did not take it in time (counted
    // as dropped).
    using Send = std::function<bool(int priority, const std::string& message)>;

    struct Options {
        std::size_t max_messages = 4096;
        std::size_t max_bytes = 4 * 1024 * 1024;
    };

    explicit Queue(Send send);
    Queue(Send send, Options options);
    // Waits for the message being sent, then ends the sender thread; what still waits is dropped.
    // (The process's own queue is never destroyed: threads may log while the process exits.)
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Queues one message; never waits for the logger. False when the queue was full: the message
    // is dropped and counted.
    bool push(int priority, std::string_view message);
    // The number of messages dropped since the last call, once the queue has room for a line
    // that reports them; 0 otherwise.
    long take_dropped();
    // Waits until every message pushed before has been handed on, for at most `limit`; true when
    // they all have.
    bool flush(std::chrono::steady_clock::duration limit);
    // From now on each message is sent on the caller's thread, after what waits (for at most
    // `limit`): for the end of the process.
    void send_directly(std::chrono::steady_clock::duration limit);

    // Fork handlers: the queue is locked across a fork, and the child forgets the parent's
    // sender thread and its messages.
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

private:
    struct Message {
        unsigned long seq;
        int priority;
        std::string text;
    };
    void run();

    Send send_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;      // the sender thread waits for messages
    std::condition_variable handed_on_; // flush waits for the sender
    std::deque<Message> messages_;
    std::size_t bytes_ = 0;
    unsigned long pushed_ = 0;           // messages queued so far
    unsigned long handled_ = 0;          // of those, handed on (or given up) so far
    unsigned long forgotten_before_ = 0; // the parent's messages, after a fork
    long dropped_ = 0;
    std::atomic<bool> any_dropped_{false};
    bool running_ = false;
    bool stopping_ = false;
    bool direct_ = false;
    std::thread thread_;
};

} // namespace Syslog
