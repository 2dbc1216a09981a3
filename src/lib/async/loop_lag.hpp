#pragma once
// async::LoopLag: the event loop's own measure of how long it was held. A short periodic timer
// notes how late each of its turns fired; once per window in which the longest lateness reached
// the threshold, the report gets one line, "Event loop stalled for up to N ms in the last W s"
// (N the longest lateness in whole milliseconds, W the window in whole seconds). It never reports
// more than once per window, and costs one timer wake-up a period. Runs on the loop of the
// executor it is given, from construction until stop() or destruction; the report is called on
// that loop and must not throw.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace async {

class LoopLag {
public:
    using duration = std::chrono::steady_clock::duration;
    struct Settings {
        duration period = std::chrono::milliseconds(10);    // between two turns of the timer
        duration window = std::chrono::seconds(10);         // at most one line each
        duration threshold = std::chrono::milliseconds(10); // a longest lateness below: no line
    };
    using Report = std::function<void(const std::string& line)>;

    LoopLag(boost::asio::any_io_executor ex, Report report, Settings settings);
    LoopLag(boost::asio::any_io_executor ex, Report report)
        : LoopLag(std::move(ex), std::move(report), Settings{}) {}
    ~LoopLag();
    LoopLag(const LoopLag&) = delete;
    LoopLag& operator=(const LoopLag&) = delete;

    // Ends the timer: no report after this returns. On the loop's thread only, as the destructor.
    void stop();

    // The line of a window whose longest lateness was `longest`.
    static std::string line(duration longest, duration window);

private:
    struct State;
    static void arm(const std::shared_ptr<State>& st, std::chrono::steady_clock::time_point at);

    std::shared_ptr<State> state_;
};

} // namespace async
