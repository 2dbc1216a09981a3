#include "service/syslog_queue.hpp"

#include <new>
#include <utility>

namespace Syslog {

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
        lock.unlock();
        bool taken = false;
        try {
            taken = send_(priority, std::string(message));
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

bool Queue::flush(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    const unsigned long target = pushed_;
    return handed_on_.wait_for(lock, limit, [&] { return handled_ >= target; });
}

void Queue::send_directly(std::chrono::steady_clock::duration limit) {
    flush(limit);
    std::lock_guard lock(mutex_);
    direct_ = true;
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
        if (m.seq < forgotten_before_) {
            // A message of the parent process, left to it.
            ++handled_;
            continue;
        }
        lock.unlock();
        bool taken = false;
        try {
            taken = send_(m.priority, m.text);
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
    forgotten_before_ = pushed_;
}

} // namespace Syslog
