#pragma once
// Token_holders: the source addresses that lately showed the cluster's token in a call, so that a
// host that holds the token but is not a stored member (one joining, or a member whose address
// changed) goes with the members at the host-to-host listener's queues for a while. Bounded: at
// most `capacity` addresses, each held for `hold` after its latest such call; one noted beyond
// that takes the place of the one noted longest ago. On the event loop only.
//
//     holders.note("10.0.0.7");          // a call from it showed the token
//     holders.holds("10.0.0.7");          // true for `hold`

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Token_holders {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Holders {
public:
    explicit Holders(std::size_t capacity = 64,
                     std::chrono::steady_clock::duration hold = std::chrono::seconds(60),
                     Clock clock = std::chrono::steady_clock::now);

    void note(const std::string& address);
    bool holds(const std::string& address) const;

private:
    struct Entry {
        std::string address;
        std::chrono::steady_clock::time_point noted;
    };
    std::size_t capacity_;
    std::chrono::steady_clock::duration hold_;
    Clock clock_;
    std::vector<Entry> entries_; // a few dozen: a scan costs less than a lookup structure
};

} // namespace Token_holders
