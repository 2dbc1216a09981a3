// Managed host services: each service the daemon runs on the host is one record (its
// configuration files and their generators, folders to empty, an optional systemd unit, hooks
// and a start time limit), and five operations work over a list of them: write every file,
// remove them, start in list order, stop in reverse order, and ask which units are active.
//
// Commands and files go through Systemio. Starting and stopping are one service after another;
// writing, removing and the status query work on all at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/systemio.hpp"
#include "interfaces/cluster_interface.hpp"

namespace Services {

// The whole text of a file, from the configuration and the local address.
using Generator = std::function<std::string(const Cluster_interface::cluster_config&,
                                            const Cluster_interface::address&)>;

struct File {
    std::string path;
    Generator generate;
    // The text never reaches a log line.
    bool secret = false;
};

struct service {
    std::vector<File> files;
    // Folders whose entries wipe removes.
    std::vector<std::string> dirs;
    // Seconds for the whole start of this service; none: no limit.
    std::optional<double> start_timeout;
    // Runs first when the service starts; none: nothing.
    std::function<boost::asio::awaitable<void>()> pre_start;
    std::optional<std::string> systemd_unit;
    // Run one after another once the unit has started, each retried.
    std::vector<Systemio::Command> post_start;
    // On a forced stop the unit gets SIGKILL some time after SIGTERM.
    bool hard_kill = false;
};

// How long a forced stop waits between SIGTERM and SIGKILL, and how the pauses wait (tests
// shorten them).
struct Timing {
    std::chrono::steady_clock::duration hard_kill_delay = std::chrono::seconds(2);
    std::chrono::steady_clock::duration blackbox_limit = std::chrono::seconds(5);
    Systemio::Pause retry_pause = {};
};

// Generates every file first (a generator that fails fails create before anything is
// written), then writes all of them atomically; the first failed write is raised once all
// have ended.
boost::asio::awaitable<void> create(const std::vector<service>& list,
                                    const Cluster_interface::cluster_config& config,
                                    const Cluster_interface::address& local);

// Removes every file and empties every folder; the first failure is raised once all have ended.
boost::asio::awaitable<void> wipe(const std::vector<service>& list);

// Starts the services in list order; the first failure stops the walk. A start past its
// limit dumps corosync's black box, stops that service with force, and fails with
// "Failed to <start service U | execute service pre/post actions>: timed out".
boost::asio::awaitable<void> start(const std::vector<service>& list, Timing timing = {});

// Stops the services with a unit in reverse list order; the first failure stops the walk.
boost::asio::awaitable<void> stop(bool force, const std::vector<service>& list, Timing timing = {});

// (unit, active) for each service with a unit, in list order. Never fails.
boost::asio::awaitable<std::vector<std::pair<std::string, bool>>>
status(const std::vector<service>& list);

// Runs corosync's black-box dump under a 5 s limit. Never fails: a failure is logged.
boost::asio::awaitable<void> dump_blackbox(Timing timing = {});

} // namespace Services
