// The programs and files the real engine touches, as one process-wide setting: the defaults are
// a production host's; tests point them at stand-ins and temporary folders. (systemctl itself is
// Settings::systemctl_path().) Safe to read and write from any thread; readers get a copy.
#pragma once

#include <string>

namespace Corosync_real {

struct Paths {
    std::string corosync = "/usr/sbin/corosync";
    std::string cmapctl = "/sbin/corosync-cmapctl";
    std::string quorumtool = "/usr/sbin/corosync-quorumtool";
    std::string cfgtool = "/usr/sbin/corosync-cfgtool";
    std::string blackbox = "/usr/bin/corosync-blackbox";
    std::string dlm_tool = "/usr/sbin/dlm_tool";
    // The shutdown hook's program: looked up on the search path when it has no slash.
    std::string hook_systemctl = "systemctl";

    std::string corosync_conf = "/etc/corosync/corosync.conf";
    std::string authkey = "/etc/corosync/authkey";
    std::string corosync_state_dir = "/var/lib/corosync";
    std::string sbd_conf = "/etc/sysconfig/sbd";
    std::string dlm_sysconf = "/etc/sysconfig/dlm";
    std::string dlm_conf = "/etc/dlm/dlm.conf";
    std::string boot_record = "/var/opt/velkard/boot-times";
    // Where the fault-injection files are is Settings::fist_dir().
};

Paths paths();
void set_paths(Paths p);
// The boot record alone (the entry sets it from its boot_path option).
void set_boot_path(std::string path);

} // namespace Corosync_real
