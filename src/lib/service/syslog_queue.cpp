#include "service/syslog_queue.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

namespace Syslog {

using namespace std::chrono_literals;

namespace {

// The queue the process hands on at its end (see hand_on_at_end), never destroyed.
struct Process_end {
    std::atomic<Queue*> queue{nullptr};
    std::atomic<Queue::clock::rep> limit{0};
    std::terminate_handler before = nullptr;

    Queue::clock::duration end_limit() const {
        return Queue::clock::duration(limit.load(std::memory_order_relaxed));
    }
};

Process_end& process_end() {
    static Process_end e;
    return e;
}

// The process ends through std::terminate: the lines logged before go to the logger first, then
// the handler that was there before ends it as before. Those lines tell why the process ends only
// when the code logged that before throwing: the failure that ends it is not logged here (the
// C++ library's own handler writes it to standard error).
[[noreturn]] void hand_on_then_terminate() noexcept {
    Process_end& e = process_end();
    if (Queue* q = e.queue.load(std::memory_order_acquire)) {
        try {
            q->flush_at_end(e.end_limit());
        } catch (...) {
        }
    }
    if (e.before)
        e.before();
    std::abort();
}

} // namespace

Queue::Queue(Send send) : Queue(std::move(send), Options{}) {}

Queue::Queue(Send send, Options options) : send_(std::move(send)), options_(options) {}

Queue::~Queue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void Queue::count_dropped() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    any_dropped_.store(true, std::memory_order_relaxed);
}

void Queue::forget_parents_locked() {
    while (!messages_.empty() && messages_.front().seq < forgotten_before_) {
        bytes_ -= messages_.front().text.size();
        messages_.pop_front();
    }
}

bool Queue::push(int priority, std::string_view message) {
    if (direct_.load(std::memory_order_acquire)) {
        // The process is ending: sent here, without the queue's lock (which the ending thread
        // itself may hold).
        bool taken = false;
        try {
            taken = send_(priority, std::string(message), end_deadline());
        } catch (...) {
        }
        if (!taken)
            count_dropped();
        return taken;
    }
    std::unique_lock lock(mutex_);
    // In a forked child, the parent's lines take no room from the child's.
    forget_parents_locked();
    if (messages_.size() >= options_.max_messages || bytes_ + message.size() > options_.max_bytes) {
        count_dropped();
        return false;
    }
    if (!running_) {
        try {
            thread_ = std::thread([this] { run(); });
            running_ = true;
        } catch (...) {
            count_dropped(); // no thread to send it: the message is lost, and counted
            return false;
        }
    }
    messages_.push_back(
        Message{pushed_.load(std::memory_order_relaxed), priority, std::string(message)});
    bytes_ += message.size();
    pushed_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    return true;
}

long Queue::take_dropped() {
    if (!any_dropped_.load(std::memory_order_relaxed))
        return 0;
    if (direct_.load(std::memory_order_acquire)) {
        // The report is sent directly too, and the lock is not to be waited for at the end.
        any_dropped_.store(false, std::memory_order_relaxed);
        return dropped_.exchange(0, std::memory_order_relaxed);
    }
    std::lock_guard lock(mutex_);
    forget_parents_locked();
    // A report waits until it would not be dropped in turn.
    if (messages_.size() * 2 > options_.max_messages || bytes_ * 2 > options_.max_bytes)
        return 0;
    any_dropped_.store(false, std::memory_order_relaxed);
    return dropped_.exchange(0, std::memory_order_relaxed);
}

bool Queue::flush(clock::duration limit) {
    std::unique_lock lock(mutex_);
    const unsigned long target = pushed_.load(std::memory_order_relaxed);
    return handed_on_.wait_for(lock, limit,
                               [&] { return handled_.load(std::memory_order_relaxed) >= target; });
}

Queue::clock::time_point Queue::end_deadline(clock::duration limit) {
    clock::rep none = 0;
    const clock::rep mine = (clock::now() + limit).time_since_epoch().count();
    // The first caller's stays: a later one (a terminate in the middle of exit) gets it too.
    end_deadline_.compare_exchange_strong(none, std::max<clock::rep>(mine, 1),
                                          std::memory_order_acq_rel);
    return end_deadline();
}

Queue::clock::time_point Queue::end_deadline() const {
    return clock::time_point(clock::duration(end_deadline_.load(std::memory_order_acquire)));
}

// Takes no lock: the thread that ends the process may hold the queue's lock itself (a failure
// thrown under it that nothing caught), or another thread may hold it for longer than the end may
// take. Progress is read from counters the sender thread keeps, a millisecond apart; the end is
// when that wait is rare and short.
bool Queue::flush_at_end(clock::duration limit) {
    const clock::time_point deadline = end_deadline(limit);
    if (sender_.load(std::memory_order_acquire) == std::this_thread::get_id())
        return false; // the sender thread would wait for itself
    const unsigned long target = pushed_.load(std::memory_order_acquire);
    for (;;) {
        if (handled_.load(std::memory_order_acquire) >= target)
            return true;
        const clock::time_point now = clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<clock::duration>(deadline - now, 1ms));
    }
}

void Queue::send_directly(clock::duration limit) {
    flush_at_end(limit);
    direct_.store(true, std::memory_order_release);
}

void Queue::hand_on_at_end(Queue& q, clock::duration limit) {
    Process_end& e = process_end();
    e.limit.store(limit.count(), std::memory_order_relaxed);
    e.queue.store(&q, std::memory_order_release);
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit([] {
            Process_end& e = process_end();
            e.queue.load(std::memory_order_acquire)->send_directly(e.end_limit());
        });
        process_end().before = std::get_terminate();
        std::set_terminate(hand_on_then_terminate);
    });
}

void Queue::run() {
    sender_.store(std::this_thread::get_id(), std::memory_order_release);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !messages_.empty(); });
        if (stopping_)
            return;
        Message m = std::move(messages_.front());
        messages_.pop_front();
        bytes_ -= m.text.size();
        if (m.seq < forgotten_before_)
            continue; // a message of the parent process, left to it (and counted at the fork)
        lock.unlock();
        bool taken = false;
        try {
            taken = send_(m.priority, m.text, clock::time_point::max());
        } catch (...) {
        }
        lock.lock();
        if (!taken)
            count_dropped();
        handled_.fetch_add(1, std::memory_order_release);
        handed_on_.notify_all();
    }
}

void Queue::before_fork() { mutex_.lock(); }

void Queue::after_fork_in_parent() { mutex_.unlock(); }

void Queue::after_fork_in_child() {
    // The parent's sender thread does not exist here: its waits and the lock it may have held
    // are forgotten by making them anew (nothing is allocated between fork and exec).
    new (&mutex_) std::mutex();
    new (&wake_) std::condition_variable();
    new (&handed_on_) std::condition_variable();
    new (&thread_) std::thread(); // the parent's, which is not here
    running_ = false;
    sender_.store(std::thread::id(), std::memory_order_relaxed);
    // What the parent had pushed is the parent's: the messages still queued here (freed by the
    // child's first push, out of the fork handler) and the one its sender thread may have had
    // with the logger, which is in no queue and would never be counted otherwise; and so are the
    // parent's drops, which the parent reports.
    forgotten_before_ = pushed_.load(std::memory_order_relaxed);
    handled_.store(forgotten_before_, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_relaxed);
    any_dropped_.store(false, std::memory_order_relaxed);
}

} // namespace Syslog
