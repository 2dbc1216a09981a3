/*
 * Reads the two sbd overrides once per process and validates them. read_overrides asks
 * Real_signaller::maybe_read for each fault-injection knob, passing a parser and a fallback value.
 * init runs it under a once_flag, and timeouts() returns those cached values after that.
 * parse_sbd_timeout accepts an optional sign followed by decimal digits in 1..max_sbd_timeout.
 * parse_extra_options accepts only a small character set and prefixes a blank.
 */
#include "host/dlm_sbd.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "host/real_signaller.hpp"
#include "service/debug.hpp"

namespace Dlm_sbd {

namespace {

const Debug::Logger& dlm_sbd_logger() {
    static const Debug::Logger log("velkard-dlm-sbd");
    return log;
}

std::once_flag once;
Timeouts values;

} // namespace

int parse_sbd_timeout(const std::string& line) {
    std::size_t i = 0;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-'))
        negative = line[i++] == '-';
    // An empty line, or a lone "+" or "-", has no digits and is rejected.
    if (i == line.size())
        throw std::invalid_argument("not an integer: " + line);
    long value = 0;
    for (; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9')
            throw std::invalid_argument("not an integer: " + line);
        value = value * 10 + (line[i] - '0');
        // Stopping as soon as the bound is passed keeps value near the bound, so a very long digit
        // string cannot overflow long.
        if (value > max_sbd_timeout)
            break; // out of range already; no overflow
    }
    if (negative)
        value = -value;
    // A sign is parsed, but any result below 1 is rejected here. For example, "-5" gives -5 and
    // "0" gives 0, and both fail; "0030" gives 30.
    if (value < 1 || value > max_sbd_timeout)
        throw std::invalid_argument("sbd timeout out of range 1-3600: " + line);
    return static_cast<int>(value);
}

std::string parse_extra_options(const std::string& line) {
    for (char c : line) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == ' ' || c == '_' || c == '=' || c == '.';
        if (!ok) {
            dlm_sbd_logger().warn(
                "Ignoring the sbd extra options override: only letters, digits, blanks "
                "and -_=. are allowed");
            throw std::invalid_argument(
                "sbd extra options with a character outside [-A-Za-z0-9 _=.]");
        }
    }
    // An allowed line is returned with one leading blank, for example "-v" becomes " -v". An empty
    // line yields " ".
    return " " + line;
}

Timeouts read_overrides() {
    Timeouts t;
    // In this order: the extra options first, then the timeout.
    t.extra_sbd_options = Real_signaller::maybe_read<std::string>(
        parse_extra_options, std::string(), Fist::t::Sbd_extra_options);
    t.sbd_timeout = Real_signaller::maybe_read<int>(parse_sbd_timeout, default_sbd_timeout,
                                                    Fist::t::Sbd_timeout);
    return t;
}

void init() {
    // values is written only inside this call_once, so concurrent first callers see it fully set.
    std::call_once(once, [] { values = read_overrides(); });
}

const Timeouts& timeouts() {
    // The first call to timeouts() reads the knobs; later calls return the same values.
    init();
    return values;
}

void detail::log_timed_out(std::chrono::steady_clock::duration elapsed) {
    // The elapsed time is converted to fractional seconds; for example, 1500 ms logs as "1.500s".
    dlm_sbd_logger().warn("Operation timed out after %.3fs",
                          std::chrono::duration<double>(elapsed).count());
}

} // namespace Dlm_sbd
