/*
 * Keeps each noted address with its latest note time in a small vector scanned linearly; note()
 * renews or adds an entry, and holds() counts only one younger than the hold, so expired entries
 * stay until renewed or replaced.
 */
#include "token_holders.hpp"

#include <algorithm>
#include <utility>

namespace Token_holders {

Holders::Holders(std::size_t capacity, std::chrono::steady_clock::duration hold, Clock clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), hold_(hold), clock_(std::move(clock)) {
    entries_.reserve(capacity_);
}

void Holders::note(const std::string& address) {
    const auto now = clock_();
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.address == address; });
    // When full, the entry noted longest ago is overwritten; any expired entry is older than every
    // live one, so it goes first.
    if (it == entries_.end() && entries_.size() == capacity_)
        it = std::min_element(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return a.noted < b.noted; });
    if (it == entries_.end()) {
        entries_.push_back({address, now});
        return;
    }
    it->address = address;
    it->noted = now;
}

bool Holders::holds(const std::string& address) const {
    const auto now = clock_();
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.address == address && now - e.noted < hold_;
    });
}

} // namespace Token_holders
