// A history of entries numbered in the order they were added (from 0), kept within a count and a
// byte budget: adding an entry drops the oldest ones until both bounds hold again, so an entry
// larger than the whole byte budget is dropped at once. Numbers stay stable as entries go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace Quebus_broker {

template <class T>
class Bounded_history {
public:
    Bounded_history(std::size_t max_count, std::size_t max_bytes)
        : max_count_(max_count), max_bytes_(max_bytes) {}

    // Adds an entry that takes about `bytes` bytes and gives its number.
    std::uint64_t push(T value, std::size_t bytes) {
        std::uint64_t number = first_ + items_.size();
        items_.push_back(std::move(value));
        sizes_.push_back(bytes);
        bytes_ += bytes;
        while (!items_.empty() && (items_.size() > max_count_ || bytes_ > max_bytes_)) {
            bytes_ -= sizes_.front();
            items_.pop_front();
            sizes_.pop_front();
            ++first_;
        }
        return number;
    }

    // The entry of that number, or null once it has been dropped.
    T* find(std::uint64_t number) {
        if (number < first_ || number - first_ >= items_.size())
            return nullptr;
        return &items_[number - first_];
    }

    // Number of the oldest entry kept (the next entry's number when none is kept).
    std::uint64_t first_number() const { return first_; }
    std::size_t bytes() const { return bytes_; }
    // The entries kept, oldest first.
    const std::deque<T>& entries() const { return items_; }

private:
    std::size_t max_count_;
    std::size_t max_bytes_;
    std::deque<T> items_;
    std::deque<std::size_t> sizes_;
    std::uint64_t first_ = 0;
    std::size_t bytes_ = 0;
};

} // namespace Quebus_broker
