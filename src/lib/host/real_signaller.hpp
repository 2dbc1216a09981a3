// Real_signaller: the fault-injection rendezvous between the daemon and a test harness on the
// same host, through three files per point in the folder Settings::fist_dir():
//
//   fist-<point>            armed file: the point is armed; for a value point its first line is
//                           the override
//   fist-<point>.completed  created by the daemon when it reaches the point; the harness deletes
//                           it to let the daemon go on
//   fist-<point>.reached    created by the harness before it waits; the daemon deletes it when it
//                           reaches the point
//
// The folder is world-writable (/tmp), so the daemon honours an armed file only when it is a
// regular file (not a symlink) owned by root or by the daemon's own user; any other is logged
// and ignored. It creates the completed file exclusively and never through a symlink.
//
// Waits for a file to disappear use inotify on the event loop; a cancelled wait closes its
// inotify instance. File calls run on the blocking pool, never on the loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/fist.hpp"

namespace Real_signaller {

struct Files {
    std::string armed;
    std::string completed;
    std::string reached;
};

// The three files of a point in Settings::fist_dir() (read at each call).
Files filenames_of_fp(Fist::t point);

// ---- daemon side -------------------------------------------------------------------------------

// The daemon's handle of a point: its file names.
Files init(Fist::t point);

// Whether the armed file is there and trusted (lstat: a regular file owned by root or by us).
// An armed file that is not trusted is logged and counts as absent. Blocking.
bool is_armed(const std::string& armed_file);

// Creates the completed file (empty; a stale one is replaced), then deletes the reached file;
// fails with Rpc::Failure "Error: file <reached> didn't exist!" when there is none.
boost::asio::awaitable<void> signal_fistpoint_reached(Files handle);

// Waits until the completed file has been deleted (inotify). Fails with the kernel's error when
// the file is already gone as the watch is added.
boost::asio::awaitable<void> wait_fistpoint_completed(Files handle);

// The whole daemon side at a rendezvous point: when the point is armed, tell the harness
// (signal_fistpoint_reached) and wait for it to let us go on (wait_fistpoint_completed); when it
// is not armed, go on at once.
boost::asio::awaitable<void> check_fistpoint(Fist::t point);

// The first line (without its line end) of the point's armed file, or nothing (no file, not
// trusted, unreadable, empty). Blocking.
std::optional<std::string> read_first_line(Fist::t point);

// The override of a value point: `parser` applied to the first line of its armed file; when
// that fails in any way, the default. Logs an active override at warn level, a failure at debug
// level. Blocking: call at start-up or through run_blocking.
template <class T>
T maybe_read(const std::function<T(const std::string&)>& parser, T default_value, Fist::t point);

// ---- harness side ------------------------------------------------------------------------------

// One point's rendezvous as the harness drives it, in this order: arm_fistpoint;
// prepare_wait_fistpoint_reached; start the operation under test; wait_fistpoint_reached;
// inspect or disturb; signal_fistpoint_completed; disarm_fistpoint. The in-memory rendezvous of
// the test daemon implements the same operations.
class Signal {
public:
    virtual ~Signal() = default;
    virtual boost::asio::awaitable<void> prepare_wait_fistpoint_reached() = 0;
    virtual boost::asio::awaitable<void> wait_fistpoint_reached() = 0;
    virtual boost::asio::awaitable<void> signal_fistpoint_completed() = 0;
    virtual boost::asio::awaitable<void> arm_fistpoint() = 0;
    virtual boost::asio::awaitable<void> disarm_fistpoint() = 0;
};

// The Signaller set's init: the rendezvous of one point on one host.
class Signaller {
public:
    virtual ~Signaller() = default;
    virtual std::shared_ptr<Signal> init(Fist::t point, std::string host) = 0;
};

// The harness side over this host's files (the host name is only carried along).
class File_signaller : public Signaller {
public:
    std::shared_ptr<Signal> init(Fist::t point, std::string host) override;
};

// ---- details -----------------------------------------------------------------------------------

namespace detail {
void log_override_active(const std::string& armed_file, const std::string& line);
void log_override_failed(const std::string& armed_file, const std::string& why);
} // namespace detail

template <class T>
T maybe_read(const std::function<T(const std::string&)>& parser, T default_value, Fist::t point) {
    const std::string armed = filenames_of_fp(point).armed;
    try {
        auto line = read_first_line(point);
        if (!line)
            throw std::runtime_error("no trusted armed file with a first line");
        T value = parser(*line);
        detail::log_override_active(armed, *line);
        return value;
    } catch (const std::exception& e) {
        detail::log_override_failed(armed, e.what());
    }
    return default_value;
}

} // namespace Real_signaller
