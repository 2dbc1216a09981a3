#pragma once
// Benchmark helper: a legitimate peer's calls made from a process of its own, as a real peer's
// would be. Inside the bench the attackers' threads run at the lowest CPU priority; a call made
// on a thread of the same process can wait for one of them that holds a lock of the process (its
// memory map, the allocator), for as long as the busy cores give that thread no time, and the
// bench would count that wait as the daemon's.
//
// The bench starts `Ping_process` with the words that say what to call; the child, the bench run
// again with "--pinger" first, rebuilds the call from them and hands it to `serve_calls`, which
// makes it every interval until its standard input closes, then writes each call's outcome, one
// line each, on its standard output. `Ping_process::stop` closes that input and reads them back.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "attack_peers.hpp"
#include "listener_client.hpp"

extern char** environ;

namespace ping_process {

// One call's outcome.
struct Call {
    double at = 0;      // when it began, in seconds from the first call's start
    double seconds = 0; // how long it took
    int status = 0;     // the HTTP status (0: no answer)
    bool ok = false;    // answered 200 with what was expected
    std::string text;   // where its time went when ok; otherwise why it failed
};

// What the child's calls came to, as the bench counts them.
struct Calls {
    std::vector<Call> calls;

    velkard_test::Ping_record record() const {
        velkard_test::Ping_record r;
        for (const Call& c : calls)
            r.add(c.at, c.seconds, c.ok, c.ok ? c.text : "failed", c.text);
        return r;
    }
    // Calls answered at all (any status), and the rest.
    int answered() const {
        int n = 0;
        for (const Call& c : calls)
            n += c.status != 0;
        return n;
    }
    int unanswered() const { return static_cast<int>(calls.size()) - answered(); }
    // Why the first call without an answer had none (empty when all were answered).
    std::string first_error() const {
        for (const Call& c : calls)
            if (c.status == 0)
                return c.text.substr(0, 90);
        return {};
    }
    // How many of the first `n` calls were answered as expected.
    int ok_of_first(std::size_t n) const {
        int ok = 0;
        for (std::size_t i = 0; i < calls.size() && i < n; ++i)
            ok += calls[i].ok;
        return ok;
    }
};

namespace detail {

inline std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return s;
}

} // namespace detail

// The child's side: makes `call` every `interval` (on a thread of its own) until standard input
// closes, then writes one line per call on standard output. A call fails unless it answers 200
// with `expected` in its body. Returns the process's exit status.
inline int serve_calls(std::function<velkard_test::Answer()> call,
                       std::chrono::milliseconds interval, const std::string& expected) {
    std::mutex mutex;
    std::vector<Call> calls;
    const auto start = std::chrono::steady_clock::now();
    velkard_test::Pinger pinger(
        [&] {
            const double at =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            velkard_test::Answer a = call();
            Call c{at,
                   a.seconds,
                   a.status,
                   a.status == 200 && a.body.find(expected) != std::string::npos,
                   {}};
            c.text = c.ok ? a.steps : velkard_test::failure_text(a);
            std::lock_guard lock(mutex);
            calls.push_back(std::move(c));
            return a;
        },
        interval, expected);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    pinger.stop();
    std::lock_guard lock(mutex);
    for (const Call& c : calls)
        std::printf("%.6f %.6f %d %d %s\n", c.at, c.seconds, c.status, c.ok ? 1 : 0,
                    detail::one_line(c.text).c_str());
    std::fflush(stdout);
    return 0;
}

// The bench's side: this program run again as "--pinger" followed by `words`, which it serves
// with serve_calls until stopped.
class Ping_process {
public:
    explicit Ping_process(const std::vector<std::string>& words) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for a pinger process");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{"/proc/self/exe", "--pinger"};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int failed =
            posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (failed != 0) {
            close_pipes();
            throw std::runtime_error("could not start a pinger process");
        }
    }
    ~Ping_process() { stop(); }
    Ping_process(const Ping_process&) = delete;
    Ping_process& operator=(const Ping_process&) = delete;

    // Ends the calls (the one in flight finishes first) and returns them all.
    Calls stop() {
        if (pid_ <= 0)
            return done_;
        ::close(to_);
        to_ = -1;
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(from_, buf, sizeof buf)) != 0;) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        close_pipes();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            Call c;
            int ok = 0;
            words >> c.at >> c.seconds >> c.status >> ok;
            c.ok = ok != 0;
            std::getline(words >> std::ws, c.text);
            done_.calls.push_back(std::move(c));
        }
        return done_;
    }

private:
    void close_pipes() {
        if (to_ >= 0)
            ::close(to_);
        if (from_ >= 0)
            ::close(from_);
        to_ = from_ = -1;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    Calls done_;
};

} // namespace ping_process
