// velkard's host-to-host listener under hostile peers, as a process on a temporary host (the
// stand-in broker and systemctl; the listener on 127.0.0.1 from a prepared store):
//  - ten rounds of N idle TCP connections (default 512, the listener's cap; --connections N):
//    peak resident memory while held and resident memory after all have closed;
//  - the costliest 1 MiB requests (a "ping" whose token is an array of zeros, of empty arrays, of
//    one-item arrays, of empty objects; zeros as the debug tag, which the log walks) and a 16 MiB
//    one (refused from its head): the answer's status, size and time, peak resident memory, and the
//    slowest of the legitimate pings sent meanwhile.
// A script, not a timed test: it prints figures. Run it on main's code and on a change, side by
// side.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "daemon_process.hpp"
#include "listener_client.hpp"

namespace {

using namespace velkard_test;

// Peak resident memory is measured from here on.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

template <class Pred>
bool wait_for(Pred p, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void idle_rounds(pid_t pid, int port, int connections, int base_fds) {
    std::printf("\n%d idle TCP connections, ten rounds (RSS in kB)\n", connections);
    std::printf("round  fds-held  peak-RSS  RSS-after-close  fds-after\n");
    for (int round = 1; round <= 10; ++round) {
        reset_peak(pid);
        {
            Idle_connections idle(port, connections);
            wait_for([&] { return open_descriptors(pid) >= base_fds + connections; },
                     std::chrono::seconds(2));
            int held = open_descriptors(pid);
            idle.close_all();
            wait_for([&] { return open_descriptors(pid) <= base_fds; }, std::chrono::seconds(15));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::printf("%5d  %8d  %8ld  %15ld  %9d\n", round, held - base_fds,
                        status_kb(pid, "VmHWM:"), status_kb(pid, "VmRSS:"), open_descriptors(pid));
            std::fflush(stdout);
        }
    }
}

void worst_request(pid_t pid, int port, const std::string& token, std::size_t size,
                   const std::string& item = "0", bool in_dbg = false) {
    std::string body = worst_ping(size, item, in_dbg);
    reset_peak(pid);
    long before = status_kb(pid, "VmRSS:");
    std::atomic<bool> done{false};
    Answer worst;
    std::thread sender([&] {
        worst = https_post(port, body, std::chrono::seconds(120));
        done = true;
    });
    double slowest = 0;
    int pings = 0, failed = 0;
    const std::string ping = ping_call(token);
    while (!done) {
        Answer a = https_post(port, ping, std::chrono::seconds(20));
        ++pings;
        if (a.status != 200)
            ++failed;
        slowest = std::max(slowest, a.seconds);
    }
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::printf(
        "\nworst %zu-byte request (an array of %s%s): status %d, answer %zu bytes%s%s, %.3f s\n",
        body.size(), item.c_str(), in_dbg ? ", as the debug tag" : "", worst.status,
        worst.body.size(), worst.error.empty() ? "" : ", ", worst.error.substr(0, 60).c_str(),
        worst.seconds);
    std::printf("  RSS before %ld kB, peak %ld kB, after %ld kB\n", before,
                status_kb(pid, "VmHWM:"), status_kb(pid, "VmRSS:"));
    std::printf("  legitimate pings meanwhile: %d, %d failed, slowest %.3f s\n", pings, failed,
                slowest);
    std::printf("  answer begins: %.120s\n", worst.body.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int connections = 512;
    std::string program = VELKARD_BIN;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--connections") == 0)
            connections = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--velkard") == 0)
            program = argv[i + 1];
    }

    Host host;
    host.program = program;
    std::printf("velkard: %s\n", program.c_str());
    const std::string token = "bench-token";
    write_listening_store(host.db, token);
    host.knob("corosync.active");
    host.start_broker();
    int port = free_port();
    host.start({"--remote_port", std::to_string(port)});
    if (!wait_for([&] { return https_post(port, ping_call(token)).status == 200; },
                  std::chrono::seconds(30))) {
        std::fprintf(stderr, "the listener did not answer a ping\n%s\n", host.err().c_str());
        return 1;
    }
    pid_t pid = host.daemon->pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int base_fds = open_descriptors(pid);
    std::printf("velkard idle: RSS %ld kB, %d descriptors\n", status_kb(pid, "VmRSS:"), base_fds);

    idle_rounds(pid, port, connections, base_fds);
    for (const char* item : {"0", "[]", "[0]", "{}"})
        worst_request(pid, port, token, 1024 * 1024, item);
    worst_request(pid, port, token, 1024 * 1024, "0", true);
    worst_request(pid, port, token, 16 * 1024 * 1024);

    host.daemon->signal(SIGTERM);
    host.daemon->wait();
    return 0;
}
