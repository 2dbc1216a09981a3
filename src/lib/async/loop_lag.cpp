#include "async/loop_lag.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace async {

struct LoopLag::State {
    State(boost::asio::any_io_executor ex, Report report, Settings settings)
        : timer(std::move(ex)), report(std::move(report)), settings(settings) {}

    boost::asio::steady_timer timer;
    Report report;
    Settings settings;
    std::chrono::steady_clock::time_point window_end;
    duration longest{0};
    bool stopped = false;
};

void LoopLag::arm(const std::shared_ptr<State>& st, std::chrono::steady_clock::time_point at) {
    st->timer.expires_at(at);
    st->timer.async_wait([st](const boost::system::error_code& ec) {
        if (ec || st->stopped)
            return;
        // One clock read a turn: lateness, the window's end and the next turn all use it. The
        // next turn is a period from now, not from the missed deadline, so that a stall is
        // followed by no burst of turns that catch up.
        const auto now = std::chrono::steady_clock::now();
        st->longest = std::max(st->longest, now - st->timer.expiry());
        if (now >= st->window_end) {
            if (st->longest >= st->settings.threshold)
                st->report(LoopLag::line(st->longest, st->settings.window));
            st->longest = duration{0};
            st->window_end = now + st->settings.window;
        }
        arm(st, now + st->settings.period);
    });
}

LoopLag::LoopLag(boost::asio::any_io_executor ex, Report report, Settings settings)
    : state_(std::make_shared<State>(std::move(ex), std::move(report), settings)) {
    const auto now = std::chrono::steady_clock::now();
    state_->window_end = now + settings.window;
    arm(state_, now + settings.period);
}

LoopLag::~LoopLag() { stop(); }

void LoopLag::stop() {
    state_->stopped = true;
    state_->timer.cancel();
}

std::string LoopLag::line(duration longest, duration window) {
    using std::chrono::duration_cast;
    return "Event loop stalled for up to " +
           std::to_string(duration_cast<std::chrono::milliseconds>(longest).count()) +
           " ms in the last " + std::to_string(duration_cast<std::chrono::seconds>(window).count()) +
           " s";
}

} // namespace async
