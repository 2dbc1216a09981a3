// The stack the JSON reader keeps the items of its open containers on (internal to the rpc
// library): items are built in place and never move until taken; a closed container takes its
// items off the top into a vector of exactly their number. One thread at a time.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// In an unnamed namespace: json_reader.cpp is its one user, and internal linkage leaves the
// compiler free to inline its members into the reader's loops.
namespace Jsonrpc {
namespace {

// The items of the containers being read, innermost last: room for the first N in the object
// itself, so that a typical message is read without allocating for it; beyond N the items go to
// blocks, so that they never move once built. The first block is at most 64 KiB and each next one
// twice the one before, up to 2 to 2.5 MiB: what a call of up to 64 KiB needs (at most 32K items,
// 1.3 MB) stays in blocks under 2 MiB, which the heap reuses from call to call, while a large
// body's items go mostly to the largest blocks, which velkard's heap (jemalloc; see
// heap_settings.cpp) keeps apart and gives back as they are freed. A finished container moves its
// items out into a vector of exactly their number, giving back each block as it is emptied. One
// emptied block is kept for the next container, so that a stack going to and fro over a block's
// edge does not allocate each time.
template <class T, size_t N>
class Item_stack {
public:
    Item_stack() = default;
    Item_stack(const Item_stack&) = delete;
    Item_stack& operator=(const Item_stack&) = delete;
    ~Item_stack() {
        pop_to(0);
        for (size_t k = 0; k < blocks_.size(); ++k)
            free_block(blocks_[k], k);
        free_block(spare_, spare_index_);
    }

    size_t size() const { return size_; }
    T& operator[](size_t i) {
        if (i < N)
            return inline_items()[i];
        const size_t k = block_of(i - N);
        return blocks_[k][i - N - block_start(k)];
    }

    // Constructs an item on top and gives it; references to items stay valid until they are
    // taken or popped (an item never moves).
    template <class... A>
    T& emplace(A&&... a) {
        T* item = ::new (static_cast<void*>(room())) T(std::forward<A>(a)...);
        push();
        return *item;
    }

    // The storage of the next item, not constructed: construct it there, then push(). Nothing
    // else may be pushed in between.
    T* room() {
        if (top_ == top_end_) [[unlikely]]
            next_block();
        return top_;
    }
    void push() {
        ++top_;
        ++size_;
    }

    // The items from base up, popped into a vector.
    std::vector<T> take_from(size_t base) {
        std::vector<T> out;
        out.reserve(size_ - base);
        size_t i = base;
        if (i < N) {
            const size_t end = std::min(size_, N);
            move_out(inline_items() + i, inline_items() + end, out);
            i = end;
        }
        while (i < size_) {
            const size_t k = block_of(i - N);
            T* b = blocks_[k];
            const size_t first = i - N - block_start(k);
            const size_t end = std::min(size_ - N - block_start(k), block_size(k));
            move_out(b + first, b + end, out);
            i = N + block_start(k) + end;
            if (first == 0 && end == block_size(k))
                release_block(k); // wholly taken: given back at once
        }
        size_ = base;
        trim_blocks();
        find_top();
        return out;
    }

private:
    static_assert(std::is_nothrow_move_constructible_v<T>);
    // Items in the first block, and how many times the blocks double: then they are 2 to 2.5 MiB
    // each (the first block is 32 to 64 KiB), so that emptying a large stack into its vector holds
    // no more than one such block beside it.
    static constexpr size_t first_block = std::bit_floor(64 * 1024 / sizeof(T));
    static constexpr size_t doublings = 6;
    static constexpr size_t largest_block = first_block << doublings;
    // Items in the blocks before the first of the largest size.
    static constexpr size_t growing_items = first_block * ((size_t{1} << doublings) - 1);

    // Block k holds first_block << min(k, doublings) items, from block_start(k) items past the
    // inline room.
    static size_t block_size(size_t k) { return first_block << std::min(k, doublings); }
    static size_t block_start(size_t k) {
        if (k <= doublings)
            return first_block * ((size_t{1} << k) - 1);
        return growing_items + (k - doublings) * largest_block;
    }
    // The block of the item j items past the inline room.
    static size_t block_of(size_t j) {
        if (j < growing_items)
            return static_cast<size_t>(std::bit_width(j / first_block + 1)) - 1;
        return doublings + (j - growing_items) / largest_block;
    }

    T* inline_items() { return std::launder(reinterpret_cast<T*>(inline_)); }

    // One pass: each item is moved and destroyed while in cache; all of it inline (the vector
    // has room for them all).
    [[gnu::flatten]] static void move_out(T* from, T* to, std::vector<T>& out) {
        for (; from != to; ++from) {
            out.emplace_back(std::move(*from));
            from->~T();
        }
    }

    // Sets top_ and top_end_ from size_: the place of the next item and the end of its storage
    // (top_ == top_end_ when it has no storage yet).
    void find_top() {
        if (size_ < N) {
            top_ = inline_items() + size_;
            top_end_ = inline_items() + N;
            return;
        }
        const size_t k = block_of(size_ - N);
        if (k < blocks_.size()) {
            top_ = blocks_[k] + (size_ - N - block_start(k));
            top_end_ = blocks_[k] + block_size(k);
        } else {
            top_ = top_end_ = nullptr;
        }
    }

    // Storage for the next item when top_ has reached the end of its own: the next block.
    [[gnu::noinline]] void next_block() {
        const size_t k = blocks_.size();
        T* b = spare_ && spare_index_ == k ? std::exchange(spare_, nullptr)
                                           : std::allocator<T>().allocate(block_size(k));
        blocks_.push_back(b);
        top_ = b;
        top_end_ = b + block_size(k);
    }

    static void free_block(T* b, size_t k) {
        if (b)
            std::allocator<T>().deallocate(b, block_size(k));
    }

    // Gives back block k, or keeps it as the spare (the one kept before, if any, is given back).
    void release_block(size_t k) {
        T* b = std::exchange(blocks_[k], nullptr);
        free_block(std::exchange(spare_, b), spare_index_);
        spare_index_ = k;
    }

    // Drops the block entries above size_ (their items are gone); a partly taken last block
    // keeps its place.
    void trim_blocks() {
        const size_t needed = size_ <= N ? 0 : block_of(size_ - N - 1) + 1;
        while (blocks_.size() > needed) {
            if (blocks_.back())
                release_block(blocks_.size() - 1);
            blocks_.pop_back();
        }
    }

    void pop_to(size_t base) {
        for (size_t i = base; i < size_; ++i)
            (*this)[i].~T();
        size_ = base;
        find_top();
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    std::vector<T*> blocks_; // blocks_[k] holds the items from N + block_start(k)
    T* spare_ = nullptr;
    size_t spare_index_ = 0; // the block index spare_ was made for
    size_t size_ = 0;
    T* top_ = inline_items();
    T* top_end_ = inline_items() + N;
};

} // namespace
} // namespace Jsonrpc
