// A command whose exit status and both outputs the caller needs (corosync-cmapctl, whose
// standard error tells a missing node key from a real failure). Runs the program as Systemio
// does (standard input from /dev/null, both outputs read while it runs, SIGKILL at the time
// limit, 127 for a program that cannot be executed), with the wait on a worker thread.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/systemio.hpp"

namespace Corosync_real {

struct Captured {
    Systemio::Process_status status;
    std::string out;
    std::string err;
};

// Fails only when no process can be created (Unixext::Unix_error).
Captured run_captured_blocking(const Systemio::Command& cmd, Systemio::Seconds timeout);
boost::asio::awaitable<Captured>
run_captured(Systemio::Command cmd, Systemio::Seconds timeout = Systemio::default_timeout);

} // namespace Corosync_real
