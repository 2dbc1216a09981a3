// Test support for programs run as child processes: a child with standard input from /dev/null
// and its standard output and error in files, whose every wait is bounded and which is killed and
// reaped when dropped while still running; a bounded poll for an outside condition; reading a
// whole file. Depends on nothing of the project, so the tests of any library or program can use
// it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Child_process {

// The whole file; the empty text when it cannot be read.
std::string slurp(const std::string& path);

// Polls `ready` every 20 ms up to `limit` (a bounded wait for an outside process, not a timing
// assertion); its last answer.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

class Process {
public:
    // Starts argv[0] (a path; no search) with these arguments. `env`: NAME=value entries that
    // replace or add to this process's environment. Throws std::runtime_error when the program
    // cannot be started.
    Process(const std::vector<std::string>& argv, const std::string& out_path,
            const std::string& err_path, const std::vector<std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Sends the signal unless the child has already been reaped.
    void signal(int sig) const;
    // The exit status (128 + the signal for a killed child), or nothing when the child is still
    // running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool running() { return !wait(std::chrono::milliseconds(0)); }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1; // readable once the child has ended
    std::optional<int> status_;
};

} // namespace Child_process
