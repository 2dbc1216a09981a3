/*
 * Implements the quorum check and the service definitions declared in the header. is_quorate runs
 * corosync-quorumtool, takes the first line starting with "Quorate:" through quorate_line, and
 * compares the trimmed text after the colon with "Yes". wait_quorum polls is_quorate with a pause
 * between tries. dlm_service installs wait_quorum as its pre_start step, so dlm's unit is started
 * only after quorum has been seen. The sbd configuration text is formatted from timeouts() each
 * time the file is built, so it reflects the time limits current at that moment.
 */
#include "corosync/dlm_direct.hpp"

#include <exception>

#include <fmt/format.h>

#include "async/sleep.hpp"
#include "corosync/paths.hpp"
#include "host/systemio.hpp"
#include "rpc/errors.hpp"
#include "service/debug.hpp"

namespace Dlm_direct {

namespace asio = boost::asio;

namespace {
const Debug::Logger& dlm_direct_logger() {
    static const Debug::Logger log("dlm_direct");
    return log;
}

// A string of only whitespace gives an empty view. For "  Yes \n": b=2, e=4, so substr(2, 3) is
// "Yes".
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The last line may lack a trailing '\n', since substr with npos takes the rest of the text. The
// match is case-sensitive and must start the line, so "  Quorate:" is skipped. The result points
// into output, which must outlive it.
std::optional<std::string_view> quorate_line(std::string_view output) {
    std::size_t start = 0;
    for (;;) {
        auto end = output.find('\n', start);
        auto line = output.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.starts_with("Quorate:"))
            return line;
        if (end == std::string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
}
} // namespace

std::optional<bool> quorate_of_output(std::string_view output) {
    auto line = quorate_line(output);
    if (!line)
        return std::nullopt;
    // find(':') always succeeds, because the line begins "Quorate:". For "Quorate:   Yes": after
    // the colon the text is "   Yes", trimmed to "Yes", giving true. "No" or "yes" give false.
    return trim(line->substr(line->find(':') + 1)) == "Yes";
}

asio::awaitable<bool> is_quorate() {
    dlm_direct_logger().debug("Checking whether we are quorate");
    std::string output;
    std::exception_ptr failure;
    // With ignore_failure set, a non-zero exit status still yields the output. Only an exception
    // from the run itself lands in the handler.
    try {
        output = co_await Systemio::run_exn({Corosync_real::paths().quorumtool, "-spi"},
                                            {.ignore_failure = true});
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception is only recorded in the handler and acted on here, so that any failure becomes
    // false instead of propagating.
    if (failure) {
        dlm_direct_logger().debug(" - couldn't parse corosync-quorumtool");
        co_return false;
    }
    dlm_direct_logger().debug("Full output was '%s'", output);
    // Repeats quorate_of_output's steps so that each intermediate value can be logged.
    auto line = quorate_line(output);
    if (!line) {
        dlm_direct_logger().debug(" - couldn't parse corosync-quorumtool");
        co_return false;
    }
    dlm_direct_logger().debug(" - quorate line was '%s'", std::string(*line));
    auto text = trim(line->substr(line->find(':') + 1));
    dlm_direct_logger().debug(" - quorate str was '%s'", std::string(text));
    co_return text == "Yes";
}

// Has no attempt limit or deadline. It returns only after a check answers true.
asio::awaitable<void> wait_quorum(std::chrono::steady_clock::duration pause) {
    for (;;) {
        dlm_direct_logger().debug("Waiting for quorum");
        bool quorate = co_await is_quorate();
        if (quorate)
            co_return;
        co_await async::sleep(pause);
    }
}

// Both arguments are ignored, so every cluster and address gets the same text.
std::string build_dlm_sysconf(const Cluster_interface::cluster_config&,
                              const Cluster_interface::address&) {
    return " DLM_CONTROLD_OPTS=\"--enable_fencing=1 --enable_quorum_fencing=1 -K "
           "--enable_concurrent_fencing=1\" ";
}

std::string build_dlm_conf(const Cluster_interface::cluster_config&,
                           const Cluster_interface::address&) {
    return "fence_all /usr/sbin/fence_ack.sh\n";
}

Services::service dlm_service() {
    auto p = Corosync_real::paths();
    Services::service s;
    s.files = {{p.dlm_sysconf, build_dlm_sysconf, false}, {p.dlm_conf, build_dlm_conf, false}};
    // Each pre_start call gets a fresh awaitable with the default 500 ms pause.
    s.pre_start = [] { return wait_quorum(); };
    s.systemd_unit = "dlm";
    s.hard_kill = false;
    return s;
}

Services::service shutdown_hook_service() {
    Services::service s;
    // After start, runs hook_systemctl with "start velkard-shutdown".
    s.post_start = {{Corosync_real::paths().hook_systemctl, "start", "velkard-shutdown"}};
    s.hard_kill = true;
    return s;
}

} // namespace Dlm_direct

namespace Dlm_sbd {

std::string build_sbd_conf(const Timeouts& t) {
    // The placeholders are filled in order: extra_sbd_options after "-x", then sbd_timeout, then
    // self_fence_timeout(). The text opens with a blank line.
    return fmt::format(
        "\n"
        "SBD_DELAY_START=no\n"
        "SBD_OPTS=\"-c -x{}\"\n"
        "SBD_PACEMAKER=no\n"
        "SBD_STARTMODE=always\n"
        "SBD_WATCHDOG_DEV=/dev/watchdog\n"
        "SBD_WATCHDOG_TIMEOUT={}\n"
        "SELF_FENCE_TIMEOUT={} # not used by SBD, store here to have a single config for "
        "fencing\n",
        t.extra_sbd_options, t.sbd_timeout, t.self_fence_timeout());
}

Services::service sbd_service() {
    Services::service s;
    s.files = {{Corosync_real::paths().sbd_conf,
                [](const Cluster_interface::cluster_config&, const Cluster_interface::address&) {
                    return build_sbd_conf(timeouts());
                },
                false}};
    s.hard_kill = false;
    return s;
}

} // namespace Dlm_sbd
