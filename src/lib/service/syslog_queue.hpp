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
// flush waits, at most for a given time, until what was pushed before it has been handed on.
// The process's end does that for the queue given to `hand_on_at_end`: at exit, and when the
// process ends through std::terminate (an uncaught exception on any thread), before the
// terminate handler that was there before. The end has one deadline, `limit` after it began:
// after exit's flush messages are sent on the caller's thread, and the send function is told to
// wait for the logger no later than that deadline (past it, only what the logger takes at once
// goes), so a stuck logger holds up the end by at most `limit` in all.
//
// After a fork the child's queue counts the parent's messages as handled (queued or with the
// parent's logger at the fork, they are left to the parent, and so are its drops): the child's
// flush waits for its own messages only, the parent's take no room from the child's (a full queue
// is emptied by the child's next message), and the child starts its own sender thread with its
// next message.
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
    using clock = std::chrono::steady_clock;
    // Hands one message to the logger, waiting for it no later than `deadline` (beyond its own
    // limit; clock::time_point::max() from the sender thread); false when the logger did not
    // take it in time (counted as dropped).
    using Send =
        std::function<bool(int priority, const std::string& message, clock::time_point deadline)>;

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
    // is dropped and counted. Once send_directly was called, sends it on the caller's thread
    // instead, waiting for the logger no later than the end's deadline.
    bool push(int priority, std::string_view message);
    // The number of messages dropped since the last call, once the queue has room for a line
    // that reports them; 0 otherwise.
    long take_dropped();
    // Waits until every message pushed before has been handed on, for at most `limit`; true when
    // they all have.
    bool flush(clock::duration limit);

    // The end of the process, which has one deadline: `limit` after the first of these calls
    // (set before anything is waited for). flush_at_end waits until the messages pushed before
    // have been handed on, at most until the deadline (on the sender thread it returns at once);
    // send_directly does that, then sends each later message on the caller's thread, telling the
    // send function the deadline. Neither takes the queue's lock, nor does push once messages are
    // sent directly: the thread that ends the process may hold it (a failure thrown under it that
    // nothing caught), or another thread may hold it past the deadline.
    bool flush_at_end(clock::duration limit);
    void send_directly(clock::duration limit);
    // Makes `q` the queue the process hands on at its end: exit calls q.send_directly(limit),
    // std::terminate q.flush_at_end(limit) and then the terminate handler there was before. A
    // later call gives another queue (a forked child's own, say); `q` must never be destroyed.
    static void hand_on_at_end(Queue& q, clock::duration limit);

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
    // The end's deadline, set by the first call (`limit` from then on; safe from any thread).
    clock::time_point end_deadline(clock::duration limit);
    clock::time_point end_deadline() const;
    void count_dropped();
    // Drops the queued messages of the parent process, after a fork; the caller holds the lock.
    void forget_parents_locked();

    Send send_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;      // the sender thread waits for messages
    std::condition_variable handed_on_; // flush waits for the sender
    std::deque<Message> messages_;
    std::size_t bytes_ = 0;
    // Changed under the lock, read without it at the process's end.
    std::atomic<unsigned long> pushed_{0};  // messages queued so far
    std::atomic<unsigned long> handled_{0}; // of those, handed on (or given up, or the parent's)
    unsigned long forgotten_before_ = 0;    // the parent's messages, after a fork
    std::atomic<long> dropped_{0};
    std::atomic<bool> any_dropped_{false};
    bool running_ = false;
    bool stopping_ = false;
    std::atomic<bool> direct_{false};
    // The end's deadline since the clock's epoch; 0 until the end begins.
    std::atomic<clock::rep> end_deadline_{0};
    std::atomic<std::thread::id> sender_{}; // the sender thread, once it runs
    std::thread thread_;
};

} // namespace Syslog
