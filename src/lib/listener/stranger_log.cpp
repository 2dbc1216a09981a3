/*
 * Decides, counts and logs the requests of addresses taken for strangers. Tally keeps remembered
 * addresses in a list ordered by when each was last seen, indexed by address, plus the times of
 * recent full writes. Each admit first rolls an ended interval into summary lines, then either
 * grants a full write or counts the request for its address. Log drives Tally on the event loop,
 * writes the lines it returns, and arms a timer for the interval's end, holding only a weak
 * reference to itself.
 */
#include "listener/stranger_log.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace Stranger_log {

namespace {

std::uint64_t total(const std::array<std::uint64_t, 3>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// "1 call", "2 calls".
std::string count_of(std::uint64_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// What an address's counted requests were, when not all were refused calls.
std::string kinds_text(const std::array<std::uint64_t, 3>& counts) {
    // A suffix appears only when something other than refused calls was counted, so an address
    // that sent only refused calls gets the bare line.
    if (counts[1] == 0 && counts[2] == 0)
        return {};
    return fmt::format(" ({} refused, {}, {})", counts[0],
                       count_of(counts[1], "failed connection", "failed connections"),
                       count_of(counts[2], "other request", "other requests"));
}

const char* kind_text(Kind kind) {
    switch (kind) {
    case Kind::refused:
        return "a refused call";
    case Kind::failed:
        return "a connection that ended on a failure";
    case Kind::other:
        return "a request other than a call";
    }
    return "a request";
}

// The Counts array follows Kind's declared order: refused 0, failed 1, other 2.
std::size_t index_of(Kind kind) { return static_cast<std::size_t>(kind); }

} // namespace

Tally::Tally(Policy policy, Clock clock) : policy_(policy), clock_(std::move(clock)) {
    // With at least one address allowed, forget_oldest is only reached while the list is nonempty.
    policy_.addresses = std::max<std::size_t>(policy_.addresses, 1);
    policy_.memory = std::max(policy_.memory, policy_.interval);
}

Verdict Tally::admit(const std::string& from, Kind kind) {
    Verdict v;
    // An ended interval is summarized before this request is counted, so the request opens the
    // next interval instead of joining the old one.
    v.summary = roll();
    const auto now = clock_();
    if (!start_)
        start_ = now;
    // Only full writes within the last interval's time stay, so written_.size() is the sliding
    // window's count checked against in_full.
    while (!written_.empty() && now - written_.front() >= policy_.interval)
        written_.pop_front();
    forget_silent(now);
    auto found = index_.find(from);
    // A new address evicts the one seen longest ago when the table is full; a known one moves to
    // the front, keeping the list ordered by last seen.
    if (found == index_.end()) {
        if (index_.size() >= policy_.addresses)
            forget_oldest();
        entries_.push_front(Entry{.address = from, .seen = now});
        found = index_.emplace(from, entries_.begin()).first;
    } else {
        entries_.splice(entries_.begin(), entries_, found->second);
    }
    Entry& e = *found->second;
    e.seen = now;
    // With per_address 3 and in_full 10, an address's fourth request is counted even if the window
    // has room, and an eleventh full write within 10 s is counted even for a new address.
    if (e.shown < policy_.per_address && written_.size() < policy_.in_full) {
        ++e.shown;
        written_.push_back(now);
        v.in_full = true;
        v.nth = e.shown;
        return v;
    }
    ++e.counted[index_of(kind)];
    ++counted_;
    return v;
}

// The interval ends here even when it counted nothing, and the next admit starts a new one.
std::vector<std::string> Tally::roll() {
    if (!start_)
        return {};
    const auto now = clock_();
    if (now - *start_ < policy_.interval)
        return {};
    std::vector<std::string> lines = summary(now);
    start_.reset();
    return lines;
}

// No due time is given while nothing was counted, so Log arms no timer for an interval with
// nothing to summarize.
std::optional<std::chrono::steady_clock::time_point> Tally::due() const {
    if (!start_ || counted_ == 0)
        return std::nullopt;
    return *start_ + policy_.interval;
}

std::vector<std::string> Tally::summary(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> lines;
    if (counted_ == 0)
        return lines;
    // Rounded up: an interval closed 10.2 s after its start reads "11 s".
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - *start_).count();
    // At most Policy::addresses of them: a walk once an interval costs less than keeping a list.
    std::vector<Entry*> rows;
    for (Entry& e : entries_)
        if (total(e.counted) > 0)
            rows.push_back(&e);
    // Only the first `listed` rows are ordered, most counted first and by address on ties. For
    // example, 20 rows with summaries 16 give 16 lines of their own and one shared line for the
    // other 4, plus addresses forgotten meanwhile.
    const auto listed = std::min(rows.size(), policy_.summaries);
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(listed), rows.end(),
                      [](const Entry* a, const Entry* b) {
                          const auto ta = total(a->counted), tb = total(b->counted);
                          return ta != tb ? ta > tb : a->address < b->address;
                      });
    std::uint64_t rest_calls = unlisted_calls_;
    std::size_t rest_addresses = unlisted_addresses_;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t calls = total(rows[i]->counted);
        if (i < listed) {
            lines.push_back(fmt::format("{} without the token from {} in the last {} s{}",
                                        count_of(calls, "more call", "more calls"),
                                        rows[i]->address, seconds, kinds_text(rows[i]->counted)));
        } else {
            rest_calls += calls;
            ++rest_addresses;
        }
        // Every row's counts are cleared, listed or not, so the next interval starts from zero.
        rows[i]->counted = {};
    }
    if (rest_calls > 0)
        lines.push_back(fmt::format("{} without the token from {} in the last {} s",
                                    count_of(rest_calls, "more call", "more calls"),
                                    count_of(rest_addresses, "more address", "more addresses"),
                                    seconds));
    counted_ = 0;
    unlisted_calls_ = 0;
    unlisted_addresses_ = 0;
    return lines;
}

// A forgotten address's counts move to the shared "more addresses" line instead of being lost.
void Tally::forget_oldest() {
    Entry& oldest = entries_.back();
    if (const std::uint64_t calls = total(oldest.counted); calls > 0) {
        unlisted_calls_ += calls;
        ++unlisted_addresses_;
    }
    index_.erase(oldest.address);
    entries_.pop_back();
}

// The loop stops at the first entry seen recently enough, since the list's back is always the one
// seen longest ago.
void Tally::forget_silent(std::chrono::steady_clock::time_point now) {
    while (!entries_.empty() && now - entries_.back().seen >= policy_.memory)
        forget_oldest();
}

struct Log::Timer {
    explicit Timer(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> due; // by the Log's clock, while armed
};

Log::Log(boost::asio::any_io_executor ex, Stranger stranger, Policy policy, Clock clock,
         std::string component)
    : ex_(std::move(ex)), stranger_(std::move(stranger)), tally_(policy, clock),
      clock_(std::move(clock)), log_(std::move(component)), timer_(std::make_unique<Timer>(ex_)) {}

// Cancelling ends the pending wait with an error, on which the handler returns without touching
// the Log.
Log::~Log() { timer_->timer.cancel(); }

bool Log::admit(const std::string& from, Kind kind) {
    Verdict v = tally_.admit(from, kind);
    write(v.summary);
    if (v.in_full)
        log_.info("From %s without the token (%zu of the %zu an address gets in full; later ones "
                  "are counted): %s",
                  from, v.nth, tally_.policy().per_address, kind_text(kind));
    else
        arm();
    return v.in_full;
}

void Log::flush() {
    timer_->due.reset();
    write(tally_.roll());
    arm(); // a clock of a test's own may not have reached the end yet
}

void Log::write(const std::vector<std::string>& summary) const {
    for (const std::string& line : summary)
        log_.info("%s", line);
}

void Log::arm() {
    const auto due = tally_.due();
    // The timer is re-armed only when nothing is pending or the new end comes earlier; flush
    // clears the pending due time first.
    if (!due || (timer_->due && *timer_->due <= *due))
        return;
    timer_->due = due;
    timer_->timer.expires_after(*due - clock_());
    timer_->timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
        auto self = w.lock();
        // Because the handler holds only a weak pointer, the Log can be destroyed while a wait is
        // still pending.
        if (!self || ec)
            return; // cancelled, or the log is gone
        self->flush();
    });
}

} // namespace Stranger_log
