// Reading a 64 KiB call dense with values in velkard's own heap, side by side with Boost.JSON's
// parse of the same text, in one run. This program is linked with velkard's allocator and its
// settings (src/bin/velkard/heap_settings.cpp), so every column reads in velkard's heap: a child
// process times our reader, and this process times Boost.JSON and our reader (in a heap that has
// served the other columns too); the three are timed in turn, shape by shape, repetition by
// repetition.
// Pin it to one core:
//     taskset -c 6 build/default/bench/jsonrpc_heap_bench [--reps N (15)] [--ms N (30)]
// Per shape: the call's size and values, then min and median of each column in microseconds per
// call read, and the ratios of ours in velkard's settings to Boost.JSON (by min and by median).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dense_calls.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using namespace Dense_calls;
using Clock = std::chrono::steady_clock;

// Seconds per call read, over as many reads as fill `ms` milliseconds (at least 3).
template <class Read>
double time_reads(Read&& read, int ms) {
    int n = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::milliseconds(ms);
    auto now = start;
    do {
        read();
        ++n;
        now = Clock::now();
    } while (n < 3 || now < until);
    return std::chrono::duration<double>(now - start).count() / n;
}

double read_ours(const std::string& text, int ms) {
    return time_reads(
        [&] {
            auto r = Jsonrpc::version_id_and_call_of_string(text);
            asm volatile("" : : "r"(&r) : "memory");
        },
        ms);
}

double read_boost(const std::string& text, int ms) {
    return time_reads(
        [&] {
            auto v = boost::json::parse(text);
            asm volatile("" : : "r"(&v) : "memory");
        },
        ms);
}

struct Request {
    int shape;
    int ms;
};

void write_all(int fd, const void* p, std::size_t n) {
    if (::write(fd, p, n) != static_cast<ssize_t>(n)) {
        std::perror("jsonrpc_heap_bench: write");
        std::exit(1);
    }
}
bool read_all(int fd, void* p, std::size_t n) {
    return ::read(fd, p, n) == static_cast<ssize_t>(n);
}

// The child: our reader timed on request, in a heap of its own.
[[noreturn]] void serve_in_velkard_settings(const std::vector<Shape>& all, int in, int out) {
    Request rq{};
    while (read_all(in, &rq, sizeof rq)) {
        const double t = read_ours(all[static_cast<std::size_t>(rq.shape)].text, rq.ms);
        write_all(out, &t, sizeof t);
    }
    std::_Exit(0);
}

struct Stats {
    double min, median;
};
Stats stats_of(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return {xs.front() * 1e6, xs[xs.size() / 2] * 1e6};
}

} // namespace

int main(int argc, char** argv) {
    int reps = 15;
    int ms = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--ms") == 0)
            ms = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::vector<Shape> all = shapes(64 * 1024);
    // Every text is read once by ours here, so that a shape ours refuses is seen before timing.
    for (const Shape& s : all)
        (void)Jsonrpc::version_id_and_call_of_string(s.text);

    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
        std::perror("jsonrpc_heap_bench: pipe");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("jsonrpc_heap_bench: fork");
        return 1;
    }
    if (child == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        serve_in_velkard_settings(all, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);

    const std::size_t n = all.size();
    std::vector<std::vector<double>> velkard(n), ours(n), boost(n);
    for (int r = 0; r < reps; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            const Request rq{static_cast<int>(i), ms};
            write_all(to_child[1], &rq, sizeof rq);
            double t = 0;
            if (!read_all(from_child[0], &t, sizeof t)) {
                std::fprintf(stderr, "jsonrpc_heap_bench: the child stopped\n");
                return 1;
            }
            velkard[i].push_back(t);
            boost[i].push_back(read_boost(all[i].text, ms));
            ours[i].push_back(read_ours(all[i].text, ms));
        }
    }
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(child, &status, 0);

    std::printf("%d repetitions of %d ms each; microseconds per call read (min / median)\n", reps,
                ms);
    std::printf("%-15s %6s %6s | %-17s | %-17s | %-17s | %s\n", "shape", "bytes", "values",
                "ours, child", "Boost", "ours, parent", "child / Boost");
    for (std::size_t i = 0; i < n; ++i) {
        const Stats v = stats_of(velkard[i]), b = stats_of(boost[i]), o = stats_of(ours[i]);
        std::printf(
            "%-15s %6zu %6zu | %7.1f / %7.1f | %7.1f / %7.1f | %7.1f / %7.1f | %5.2fx / %5.2fx\n",
            all[i].name, all[i].text.size(), all[i].values, v.min, v.median, b.min, b.median, o.min,
            o.median, v.min / b.min, v.median / b.median);
    }
    return 0;
}
