// How long the event loop's allocations wait while the memory of a burst goes back to the system,
// for each heap velkard could run in, side by side in one run: a worker thread builds four trees
// of 600k small blocks at once (about 170 MB, as reading four costly 1 MiB bodies does), frees
// them but one block in 16K, and a second later the freed memory goes back; meanwhile a "loop"
// thread allocates and frees blocks of up to 2 KB, each timed. Eight such rounds, then the
// survivors are freed too. Each heap runs in a child process of its own (this program again):
//   - glibc + trim: the C library's heap with velkard's former settings (one arena, blocks mapped
//     apart from 2 MiB, 8 MiB of freed top kept), and malloc_trim after each round, as velkard's
//     listener did;
//   - jemalloc: preloaded, with velkard's settings: the very string velkard gives jemalloc
//     (src/bin/velkard/heap_settings.cpp, built into this program), passed in MALLOC_CONF; the
//     child prints the settings jemalloc holds; no trim;
//   - mimalloc: preloaded with its defaults, no trim (when Debian's libmimalloc2 is installed).
// Per round: the trim's time, the loop's longest allocation or free during it, and the resident
// size a second after the burst; at the end, the peak and the resident size 3.5 s after the last
// round. Pin it to two cores: taskset -c 3,4 build/default/bench/heap_return_bench
#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// velkard's settings for jemalloc (heap_settings.cpp).
extern "C" const char* malloc_conf;

namespace {

using Clock = std::chrono::steady_clock;

long status_mb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string l;
    while (std::getline(f, l))
        if (l.rfind(key, 0) == 0)
            return std::atol(l.c_str() + std::strlen(key)) / 1024;
    return -1;
}

void raise_to(std::atomic<long>& to, long v) {
    long m = to;
    while (v > m && !to.compare_exchange_weak(m, v)) {
    }
}

void* filled(std::size_t n, int byte) {
    void* p = std::malloc(n);
    std::memset(p, byte, n);
    return p;
}

// In the preloaded jemalloc's child: the settings jemalloc holds, read back through its mallctl.
void print_jemalloc_settings() {
    using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
    const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
    if (mallctl == nullptr)
        return;
    const auto read = [&](const char* name, auto value) {
        std::size_t n = sizeof value;
        const int e = mallctl(name, &value, &n, nullptr, 0);
        return e != 0 ? std::string(std::strerror(e)) : std::to_string(value);
    };
    std::printf("  jemalloc holds: background_thread %s, narenas %s, oversize_threshold %s, "
                "dirty_decay_ms %s, muzzy_decay_ms %s\n",
                read("background_thread", false).c_str(), read("opt.narenas", 0U).c_str(),
                read("opt.oversize_threshold", std::size_t{0}).c_str(),
                read("opt.dirty_decay_ms", ssize_t{0}).c_str(),
                read("opt.muzzy_decay_ms", ssize_t{0}).c_str());
}

int run_heap(bool trim) {
    if (trim) {
        ::mallopt(M_ARENA_MAX, 1);
        ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> round_ns{0}, all_ns{0};
    std::thread loop([&] {
        std::mt19937 r(1);
        std::vector<void*> kept(4096, nullptr);
        while (!stop) {
            for (int i = 0; i < 200; ++i) {
                const auto t0 = Clock::now();
                void*& k = kept[r() % kept.size()];
                std::free(k);
                k = filled(16 + r() % 2000, 2);
                const long ns = std::chrono::nanoseconds(Clock::now() - t0).count();
                raise_to(round_ns, ns);
                raise_to(all_ns, ns);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (void* p : kept)
            std::free(p);
    });
    const long idle = status_mb("VmRSS:");
    std::mt19937 r(2);
    std::vector<void*> survivors;
    for (int round = 0; round < 8; ++round) {
        std::vector<std::vector<void*>> trees(4);
        for (auto& t : trees) {
            t.reserve(600000);
            for (int i = 0; i < 600000; ++i)
                t.push_back(filled(24 + r() % 96, 1));
        }
        for (auto& t : trees)
            for (void* p : t)
                if (r() % 16384 == 0)
                    survivors.push_back(p);
                else
                    std::free(p);
        trees.clear();
        if (survivors.size() > 2000) {
            const auto half = static_cast<std::ptrdiff_t>(survivors.size() / 2);
            for (auto it = survivors.begin(); it != survivors.begin() + half; ++it)
                std::free(*it);
            survivors.erase(survivors.begin(), survivors.begin() + half);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        round_ns = 0;
        const auto t0 = Clock::now();
        if (trim)
            ::malloc_trim(0);
        const double trim_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        std::printf("  round %d: trim %7.1f ms, loop's longest malloc/free %7.2f ms, RSS %4ld MB\n",
                    round, trim_ms, round_ns / 1e6, status_mb("VmRSS:"));
    }
    for (void* p : survivors)
        std::free(p);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (trim)
        ::malloc_trim(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    loop.join();
    std::printf("  RSS idle %ld MB, peak %ld MB, %ld MB 3.5 s after the last round; the loop's "
                "longest malloc/free %.2f ms\n",
                idle, status_mb("VmHWM:"), status_mb("VmRSS:"), all_ns / 1e6);
    std::fflush(stdout);
    return 0;
}

// Runs this program as a child with `env` added, in the heap `mode` names.
void child(const char* name, const char* self, const char* mode, std::vector<std::string> env) {
    std::printf("%s\n", name);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (auto& e : env)
            ::putenv(e.data());
        ::execl(self, self, mode, static_cast<char*>(nullptr));
        std::perror("heap_return_bench: exec");
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--glibc-trim") == 0)
        return run_heap(true);
    if (argc > 1 && std::strcmp(argv[1], "--preloaded") == 0) {
        print_jemalloc_settings();
        return run_heap(false);
    }
    const std::string lib = "/usr/lib/x86_64-linux-gnu/";
    child("glibc + trim (velkard's former heap)", argv[0], "--glibc-trim", {});
    if (::access((lib + "libjemalloc.so.2").c_str(), R_OK) == 0)
        child(
            "jemalloc (velkard's heap)", argv[0], "--preloaded",
            {"LD_PRELOAD=" + lib + "libjemalloc.so.2", std::string("MALLOC_CONF=") + malloc_conf});
    if (::access((lib + "libmimalloc.so.2").c_str(), R_OK) == 0)
        child("mimalloc (defaults)", argv[0], "--preloaded",
              {"LD_PRELOAD=" + lib + "libmimalloc.so.2"});
    return 0;
}
