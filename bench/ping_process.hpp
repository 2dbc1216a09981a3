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
// `Child` is that way of running the bench again, for other roles too (a relay, a busy loop): it
// runs until its standard input closes, and may first write one line the bench waits for.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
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
    // The latest end of the step `step` ("connect", "handshake", ...) from its call's start over
    // the calls answered as expected whose steps name it (the others tell why they failed
    // instead), in seconds; -1 when none does.
    double slowest_step(const std::string& step) const {
        double slowest = -1;
        const std::string word = step + " ";
        for (const Call& c : calls) {
            const auto at = c.ok ? c.text.find(word) : std::string::npos;
            if (at != std::string::npos && (at == 0 || c.text[at - 1] == ' '))
                slowest =
                    std::max(slowest, std::strtod(c.text.c_str() + at + word.size(), nullptr));
        }
        return slowest;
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

// This program run again as `role` (say "--pinger") followed by `words`, its standard input and
// output pipes of ours: it runs until that input closes. Its standard error is the bench's.
class Child {
public:
    Child(const std::string& role, const std::vector<std::string>& words) : role_(role) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for a " + role + " process: " + std::strerror(errno));
        if (::pipe2(out, O_CLOEXEC) != 0) {
            const int e = errno;
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("no pipe for a " + role + " process: " + std::strerror(e));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{"/proc/self/exe", role};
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
            pid_ = -1;
            close_pipes();
            throw std::runtime_error("could not start a " + role +
                                     " process: " + std::strerror(failed));
        }
    }
    ~Child() { finish(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line the child writes (without its end), waited for at most `limit`; throws when
    // it ends or stays silent without one.
    std::string first_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto end = read_.find('\n');
            if (end != std::string::npos) {
                std::string line = read_.substr(0, end);
                read_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || !read_some())
                throw std::runtime_error("the " + role_ + " process wrote no first line within " +
                                         std::to_string(limit.count()) +
                                         " ms (its error, if any, is above)");
        }
    }

    // Closes the child's input, reads the rest of its output and waits for it to end: its output
    // past the first line when that was read. Only the first call waits; later ones return "".
    std::string finish() {
        if (pid_ <= 0)
            return {};
        ::close(to_);
        to_ = -1;
        while (read_some()) {
        }
        close_pipes();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "(the %s process ended with status %d)\n", role_.c_str(), status);
        return std::exchange(read_, {});
    }

private:
    // Reads what the child wrote next: whether there was any (not its end, nor an error).
    bool read_some() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n > 0) {
                read_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }
    void close_pipes() {
        if (to_ >= 0)
            ::close(to_);
        if (from_ >= 0)
            ::close(from_);
        to_ = from_ = -1;
    }

    std::string role_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string read_; // what the child wrote, not yet handed on
};

// The bench's side: this program run again as "--pinger" followed by `words`, which it serves
// with serve_calls until stopped.
class Ping_process {
public:
    explicit Ping_process(const std::vector<std::string>& words) : child_("--pinger", words) {}

    // Ends the calls (the one in flight finishes first) and returns them all.
    Calls stop() {
        if (stopped_)
            return done_;
        stopped_ = true;
        std::istringstream lines(child_.finish());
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
    Child child_;
    bool stopped_ = false;
    Calls done_;
};

} // namespace ping_process
