/*
 * Builds timestamped log lines into one string and writes them out in batches. Each call to line
 * appends a line, then either flushes at the size limit or arms the timer if it isn't already
 * armed. When the timer fires, it clears armed_ and flushes. The destructor flushes whatever is
 * left.
 */
#include "log_buffer.hpp"

#include <ctime>

namespace Quebus_broker {

Log_buffer::Log_buffer(const boost::asio::any_io_executor& ex, std::FILE* out,
                       std::chrono::milliseconds period, std::size_t limit)
    : timer_(ex), out_(out), period_(period), limit_(limit) {}

Log_buffer::~Log_buffer() { flush(); }

void Log_buffer::line(const std::string& text) {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Whole seconds select the cached stamp, and the remainder becomes the fraction: ms 5123 gives
    // second 5 and ".123". Because stamp_second_ starts at -1, the first call always formats a
    // stamp.
    long long second = ms / 1000;
    if (second != stamp_second_) {
        std::time_t t = static_cast<std::time_t>(second);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        stamp_ = stamp;
        stamp_second_ = second;
    }
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms % 1000));
    buffer_ += stamp_;
    buffer_ += millis;
    buffer_ += " quebus-broker: ";
    buffer_ += text;
    buffer_ += '\n';
    // The check runs after appending, so a batch can pass limit_ by one line. A size flush leaves
    // the timer armed, and when it fires later it finds the buffer empty or refilled.
    if (buffer_.size() >= limit_) {
        flush();
    } else if (!armed_) {
        armed_ = true;
        timer_.expires_after(period_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            // Only an abort skips the flush; any other error code still clears armed_ and writes.
            if (ec == boost::asio::error::operation_aborted)
                return; // destroyed
            armed_ = false;
            flush();
        });
    }
}

void Log_buffer::flush() {
    if (buffer_.empty())
        return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    std::fflush(out_);
    buffer_.clear();
}

} // namespace Quebus_broker
