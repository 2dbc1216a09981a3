// Test fixture: a temporary host for the real engine: stand-in tools (the recording systemctl
// and the fake corosync and dlm tools) on their production names in <tmp>/bin, every engine file
// under <tmp>, and the log of the calls the stand-ins received.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corosync/paths.hpp"
#include "host/settings.hpp"

namespace corosync_test {

class Standin_host {
public:
    Standin_host() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "corosync-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/state");
        std::filesystem::create_directories(root + "/var/lib/corosync");
        for (const char* tool : {"systemctl", "corosync", "corosync-cmapctl", "corosync-cfgtool",
                                 "corosync-quorumtool", "corosync-blackbox", "dlm_tool"})
            std::filesystem::create_symlink(std::string(COROSYNC_STANDINS) + "/fake-tool",
                                            root + "/bin/" + tool);
        std::filesystem::create_directories(root + "/fist");
        Settings::set_fist_dir(root + "/fist");
        ::setenv("VELKARD_STANDIN_DIR", (root + "/state").c_str(), 1);
        Settings::set_systemctl_path(root + "/bin/systemctl");
        Corosync_real::Paths p;
        p.corosync = root + "/bin/corosync";
        p.cmapctl = root + "/bin/corosync-cmapctl";
        p.quorumtool = root + "/bin/corosync-quorumtool";
        p.cfgtool = root + "/bin/corosync-cfgtool";
        p.blackbox = root + "/bin/corosync-blackbox";
        p.dlm_tool = root + "/bin/dlm_tool";
        p.hook_systemctl = root + "/bin/systemctl";
        p.corosync_conf = root + "/etc/corosync/corosync.conf";
        p.authkey = root + "/etc/corosync/authkey";
        p.corosync_state_dir = root + "/var/lib/corosync";
        p.sbd_conf = root + "/etc/sysconfig/sbd";
        p.dlm_sysconf = root + "/etc/sysconfig/dlm";
        p.dlm_conf = root + "/etc/dlm/dlm.conf";
        p.boot_record = root + "/var/opt/velkard/boot-times";
        Corosync_real::set_paths(p);
    }
    ~Standin_host() {
        Corosync_real::set_paths({});
        Settings::set_systemctl_path(std::string(Settings::default_systemctl_path));
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    Standin_host(const Standin_host&) = delete;
    Standin_host& operator=(const Standin_host&) = delete;

    // A knob or state file of the stand-ins.
    void knob(const std::string& name, const std::string& content = "") const {
        std::ofstream(root + "/state/" + name, std::ios::binary) << content;
    }
    bool has(const std::string& name) const {
        return std::filesystem::exists(root + "/state/" + name);
    }
    // The calls received so far, one per line, without the folder of the tool.
    std::vector<std::string> log() const {
        std::ifstream in(root + "/state/log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    void clear_log() const { std::filesystem::remove(root + "/state/log"); }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root;
};

} // namespace corosync_test
