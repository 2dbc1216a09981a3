#include "service/syslog_queue.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

namespace Syslog {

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

// The process ends through std::terminate: what waits goes to the logger first (the lines that
// tell why it ended are among them), then the handler that was there before ends it as before.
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

bool Queue::push(int priority, std::string_view message) {
    std::unique_lock lock(mutex_);
    if (direct_) {
        const clock::time_point deadline = end_deadline_;
        lock.unlock();
        bool taken = false;
        try {
            taken = send_(priority, std::string(message), deadline);
        } catch (...) {
        }
        if (!taken) {
            lock.lock();
            ++dropped_;
            any_dropped_.store(true, std::memory_order_relaxed);
        }
        return taken;
    }
    if (messages_.size() >= options_.max_messages || bytes_ + message.size() > options_.max_bytes) {
        ++dropped_;
        any_dropped_.store(true, std::memory_order_relaxed);
        return false;
    }
    if (!running_) {
        try {
            thread_ = std::thread([this] { run(); });
            running_ = true;
        } catch (...) {
            ++dropped_; // no thread to send it: the message is lost, and counted
            any_dropped_.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    messages_.push_back(Message{pushed_, priority, std::string(message)});
    bytes_ += message.size();
    ++pushed_;
    wake_.notify_one();
    return true;
}

long Queue::take_dropped() {
    if (!any_dropped_.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard lock(mutex_);
    // A report waits until it would not be dropped in turn.
    if (messages_.size() * 2 > options_.max_messages || bytes_ * 2 > options_.max_bytes)
        return 0;
    any_dropped_.store(false, std::memory_order_relaxed);
    return std::exchange(dropped_, 0);
}

bool Queue::flush(clock::duration limit) {
    std::unique_lock lock(mutex_);
    const unsigned long target = pushed_;
    return handed_on_.wait_for(lock, limit, [&] { return handled_ >= target; });
}

Queue::clock::time_point Queue::end_deadline_locked(clock::duration limit) {
    if (!ending_) {
        ending_ = true;
        end_deadline_ = clock::now() + limit;
    }
    return end_deadline_;
}

bool Queue::flush_at_end(clock::duration limit) {
    // A thread that ends the process may hold the lock itself (a failure that nothing caught):
    // the lock is waited for no longer than the end may take.
    const clock::time_point give_up = clock::now() + limit;
    std::unique_lock lock(mutex_, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    const clock::time_point deadline = end_deadline_locked(limit);
    if (thread_.get_id() == std::this_thread::get_id())
        return false; // the sender thread would wait for itself
    const unsigned long target = pushed_;
    return handed_on_.wait_until(lock, deadline, [&] { return handled_ >= target; });
}

void Queue::send_directly(clock::duration limit) {
    flush_at_end(limit);
    std::lock_guard lock(mutex_);
    direct_ = true;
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
        if (!taken) {
            ++dropped_;
            any_dropped_.store(true, std::memory_order_relaxed);
        }
        ++handled_;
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
    // What the parent had pushed is the parent's: the messages still queued here and the one its
    // sender thread may have had with the logger, which is in no queue and would never be
    // counted otherwise.
    forgotten_before_ = pushed_;
    handled_ = pushed_;
}

} // namespace Syslog
