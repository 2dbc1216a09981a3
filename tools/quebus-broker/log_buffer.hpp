// Log lines for a program on an event loop, stamped with the wall-clock time and written to a
// stdio stream in batches: a line is appended to a buffer, and the buffer is written when it grows
// past a size, on a short timer armed by its first line, and when the Log_buffer is destroyed. So
// a busy loop pays no system call per line, and an idle one no timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <string>

namespace Quebus_broker {

class Log_buffer {
public:
    Log_buffer(const boost::asio::any_io_executor& ex, std::FILE* out,
               std::chrono::milliseconds period = std::chrono::milliseconds(200),
               std::size_t limit = 64 * 1024);
    ~Log_buffer();
    Log_buffer(const Log_buffer&) = delete;
    Log_buffer& operator=(const Log_buffer&) = delete;

    // Adds "<date> <time>.<ms> quebus-broker: <text>" and a line end.
    void line(const std::string& text);
    // Writes what is buffered now.
    void flush();

private:
    boost::asio::steady_timer timer_;
    std::FILE* out_;
    std::chrono::milliseconds period_;
    std::size_t limit_;
    std::string buffer_;
    bool armed_ = false;
    // The stamp's date and time part is made once per second.
    long long stamp_second_ = -1;
    std::string stamp_;
};

} // namespace Quebus_broker
