// The host services after corosync: dlm_controld (unit "dlm") with its two fixed configuration
// files, the shutdown hook (starts the host's "velkard-shutdown" unit), the sbd service with its
// configuration text, and corosync's quorum check, which dlm's start waits on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corosync/services.hpp"
#include "host/dlm_sbd.hpp"

namespace Dlm_direct {

// Whether corosync-quorumtool's output reports quorum: its first line beginning "Quorate:",
// the text after the colon trimmed, is "Yes". Nothing when no line begins "Quorate:".
std::optional<bool> quorate_of_output(std::string_view output);

// Runs corosync-quorumtool -spi (its exit status does not decide) and reads its output. Never
// fails: every failure is false.
boost::asio::awaitable<bool> is_quorate();

// Completes once is_quorate answers true, checking every `pause` (0.5 s); no limit of its own.
boost::asio::awaitable<void>
wait_quorum(std::chrono::steady_clock::duration pause = std::chrono::milliseconds(500));

// The fixed texts of /etc/sysconfig/dlm (99 bytes, no line feed) and /etc/dlm/dlm.conf.
std::string build_dlm_sysconf(const Cluster_interface::cluster_config&,
                              const Cluster_interface::address&);
std::string build_dlm_conf(const Cluster_interface::cluster_config&,
                           const Cluster_interface::address&);

Services::service dlm_service();
Services::service shutdown_hook_service();

} // namespace Dlm_direct

namespace Dlm_sbd {

// The text of /etc/sysconfig/sbd for these time limits.
std::string build_sbd_conf(const Timeouts& t);
Services::service sbd_service();

} // namespace Dlm_sbd
