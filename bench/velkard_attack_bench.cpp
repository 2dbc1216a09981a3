// velkard's host-to-host listener under peers without the token that hold what they can for long,
// each attack against a fresh daemon on a temporary host (the stand-in broker and systemctl, the
// listener on 127.0.0.1 from a prepared store, a stand-in system logger on the daemon's
// "/dev/log"), with a legitimate peer pinging with the token every 0.25 s meanwhile:
//  - pipelined: 512 connections write 400 wrong-token pings each and never read an answer;
//  - holders: 600 peers send one request that ends the exchange (GET "/" with "Connection:
//    close", or DELETE "/") and keep the socket open, reconnecting every 4.5 s, the legitimate
//    peer sending each TLS flight 10 ms late;
//  - flood: connections from 127.0.0.2 held until closed and reopened, up to 9000 a second, the
//    legitimate peer (from 127.0.0.1) sending each TLS flight 50 ms late;
//  - bodies: 512 costly 1 MiB bodies at once, half the senders gone right after sending, all
//    gone after the attack: peak RSS and the time until RSS is back within 16 MB of idle;
//  - log: wrong-token pings with a 200 kB debug tag: log bytes per request;
//  - slow-logger, stuck-logger: the same with a logger that reads 400 kB a second, or nothing;
//    diagnostics through the broker are timed beside the pings;
//  - log-shapes: requests without the token of many hostile shapes (unknown methods, parameters
//    of the wrong type, deep and wide values, control characters, multi-byte text, no JSON at
//    all), each alone on a connection of its own and no pings meanwhile: log bytes per request
//    of each shape, and the largest;
//  - held bodies: peers send the head of a POST and then a few bytes of its body a second, or
//    nothing, reconnecting when the listener closes them (the legitimate peer as for pipelined):
//      near-limit, near-limit-trickle: 4 connections of one address, 1032192 bytes announced
//        each, nothing sent or 3 bytes a second;
//      sixteen: 16 connections of one address, 256 KiB announced each, nothing sent;
//      tiny-heads: 300 connections from 20 addresses, 64 bytes announced each, nothing sent;
//      trickle: one connection from each of 128 addresses, 256 KiB announced, 3 bytes a second.
//  - dense: kept-alive connections send bodies dense with values (a "ping" whose token is an
//    array of small values) as fast as their answers come, the attackers' thread at the lowest CPU
//    priority, the legitimate peer pinging on a fresh TLS connection every 0.3 s:
//      dense-64k: 512 connections from 32 addresses, 64 KiB bodies, the token 32K ints;
//      dense-64k-objects, -arrays, -strings: the same, arrays of empty objects, arrays, strings;
//      dense-16k: the same as dense-64k with 16 KiB bodies;
//      dense-and-900k: 256 such 64 KiB senders from 16 addresses and 256 senders of 900 KiB
//        bodies from 16 others: the peak RSS too.
// For each: the legitimate calls made, failed, and late (over 2 s), their median and slowest
// time, and the attack's own figures. A script, not a timed test: it prints figures. Run it on
// main's code and on a change, side by side:
//     velkard_attack_bench [--velkard PATH] [--only NAME[,NAME...]]
//                          [--seconds N (attack length, 20)]
//                          [--connections N (pipelined, holders, bodies; 512, 600, 512)]
//                          [--host-logger (the daemon logs to the host's "/dev/log", if any)]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "attack_peers.hpp"
#include "daemon_process.hpp"
#include "listener_client.hpp"
#include "standin_logger.hpp"

namespace {

using namespace velkard_test;
using namespace std::chrono_literals;

const std::string token = "bench-token";
// A legitimate call that takes longer than this is counted late (answered or not).
constexpr double late_s = 2.0;
const std::string diagnostics = R"({"method":"diagnostics","params":[{"dbg":"t"}],"id":1})";

struct Options {
    std::string program = VELKARD_BIN;
    std::string only;
    std::chrono::seconds length{20};
    // Attacking connections (or peers) where the attack has a count of its own (0: the attack's).
    int connections = 0;
    // The daemon logs to the host's own "/dev/log" (the log figures are then not measured).
    bool host_logger = false;
};

// A daemon listening on 127.0.0.1 with its system logger a stand-in of ours.
struct Daemon {
    Host host;
    std::optional<Standin_logger> logger;
    int port = 0;
    pid_t pid = 0;

    Daemon(const Options& o, Standin_logger::Mode mode) {
        host.program = o.program;
        logger.emplace(host.root + "/log.sock", mode);
        if (!o.host_logger)
            host.log_socket = logger->path();
        port = start_listening(host, token, 30s);
        if (port == 0)
            throw std::runtime_error("the listener did not answer a ping\n" + host.err());
        pid = host.daemon->pid();
        std::this_thread::sleep_for(1s);
    }
    ~Daemon() {
        logger->close();
        host.daemon->signal(SIGTERM);
        if (!host.daemon->wait(30s))
            std::printf("  (the daemon did not end within 30 s of SIGTERM)\n");
    }
    Pinger pings() const {
        return Pinger([p = port, call = ping_call(token)] { return https_post(p, call, 60s); },
                      250ms);
    }
    Pinger local_calls() const {
        return Pinger([s = host.socket] { return queue_call_within(s, diagnostics, 60s); }, 250ms,
                      R"("is_running":true)");
    }
};

void row(const char* attack, const char* who, const Ping_record& r, const std::string& extra) {
    const long late =
        std::count_if(r.seconds.begin(), r.seconds.end(), [](double s) { return s > late_s; });
    std::printf("%-18s %-12s %5d %6d %5ld %8.3f %8.3f  %s%s%s\n", attack, who, r.sent, r.failed,
                late, r.median(), r.slowest, extra.c_str(), r.failed ? "  first failure: " : "",
                r.first_failure.substr(0, 90).c_str());
    std::fflush(stdout);
}

std::string fmt(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

void pipelined(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    Swarm attack(d.port);
    attack.receive_buffer = 4096;
    attack.pipelined_pings(o.connections ? o.connections : 512, 400);
    auto peer = d.pings();
    attack.start();
    std::this_thread::sleep_for(o.length);
    auto r = peer.stop();
    row("pipelined", "pings", r,
        fmt("%ld connected, %ld wrote 400 pings", attack.connected.load(), attack.written.load()));
}

void holders(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    Swarm attack(d.port);
    attack.one_request_holders(o.connections ? o.connections : 600, 4500ms);
    Pinger peer = slow_pinger(d.port, token, 10ms, 60s, 250ms);
    attack.start();
    std::this_thread::sleep_for(o.length);
    auto r = peer.stop();
    row("holders", "pings", r,
        fmt("%ld requests, %ld failed connections", attack.written.load(), attack.failed.load()));
}

void flood(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    Connection_flood attack(d.port, "127.0.0.2", 1000, 9000);
    std::this_thread::sleep_for(1s);
    Pinger peer = slow_pinger(d.port, token, 50ms, 60s, 250ms);
    const auto t0 = std::chrono::steady_clock::now();
    const long opened0 = attack.opened();
    std::this_thread::sleep_for(o.length);
    auto r = peer.stop();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    row("flood", "slow pings", r,
        fmt("%.0f connections a second, %ld closed by the listener",
            (attack.opened() - opened0) / s, attack.closed_by_listener()));
}

void bodies(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    const long idle = status_kb(d.pid, "VmRSS:");
    reset_peak(d.pid);
    Swarm attack(d.port);
    attack.costly_bodies(o.connections ? o.connections : 512, worst_ping(1024 * 1024));
    auto peer = d.pings();
    attack.start();
    std::this_thread::sleep_for(std::min<std::chrono::seconds>(o.length, 10s));
    attack.stop();
    const auto left = std::chrono::steady_clock::now();
    const bool back =
        eventually([&] { return status_kb(d.pid, "VmRSS:") <= idle + 16 * 1024; }, 60s);
    const double back_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    auto r = peer.stop();
    row("bodies", "pings", r,
        fmt("RSS idle %ld MB, peak %ld MB, back within 16 MB %s %.1f s after the attackers left "
            "(%ld sent, %ld answered)",
            idle / 1024, status_kb(d.pid, "VmHWM:") / 1024, back ? "" : "NOT within", back_s,
            attack.written.load(), attack.answered.load()));
}

// Kept-alive senders of `bodies` (peer i the (i % size)-th): `connections` from `addresses`
// addresses, and as many again of `large` bodies from as many other addresses when it is not
// empty. Attackers at the lowest CPU priority; the legitimate peer pings every 0.3 s.
void dense(const Options& o, const char* name, int connections, int addresses,
           const std::vector<std::string>& bodies, const std::string& large = {}) {
    Daemon d(o, Standin_logger::Mode::read);
    const long idle = status_kb(d.pid, "VmRSS:");
    reset_peak(d.pid);
    Swarm attack(d.port), large_attack(d.port);
    attack.idle_priority = large_attack.idle_priority = true;
    attack.source_addresses = large_attack.source_addresses = addresses;
    large_attack.first_source = addresses;
    attack.kept_alive_senders(o.connections ? o.connections : connections, bodies);
    if (!large.empty())
        large_attack.kept_alive_senders(o.connections ? o.connections : connections, {large});
    attack.start();
    if (!large.empty())
        large_attack.start();
    std::this_thread::sleep_for(1s);
    const long answered0 = attack.answered + large_attack.answered;
    const auto t0 = std::chrono::steady_clock::now();
    Pinger peer([p = d.port, call = ping_call(token)] { return https_post(p, call, 30s); }, 300ms);
    std::this_thread::sleep_for(o.length);
    auto r = peer.stop();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long answered = attack.answered + large_attack.answered - answered0;
    const long peak = status_kb(d.pid, "VmHWM:");
    attack.stop();
    large_attack.stop();
    row(name, "pings", r,
        fmt("%.0f attacker answers a second (%zu-byte bodies%s), %ld connections lost; RSS idle "
            "%ld MB, peak %ld MB",
            answered / s, bodies.front().size(), large.empty() ? "" : " and 900 KiB ones",
            attack.failed + large_attack.failed, idle / 1024, peak / 1024));
}

// Wrong-token pings with a 200 kB tag from 8 connections in turn for the attack's length: log
// bytes per request.
void large_tags(const Options& o, Standin_logger::Mode mode, const char* name) {
    Daemon d(o, mode);
    const std::string large = wrong_ping(std::string(200 * 1000, 'x'));
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0};
    std::vector<std::thread> attackers;
    const long before = d.logger->bytes();
    auto peer = d.pings();
    auto local = d.local_calls();
    for (int i = 0; i < 8; ++i)
        attackers.emplace_back([&] {
            while (!stop) {
                https_exchange(d.port, large, 10s);
                ++requests;
            }
        });
    std::this_thread::sleep_for(o.length);
    auto r = peer.stop();
    auto l = local.stop();
    stop = true;
    for (auto& t : attackers)
        t.join();
    long seen = -1;
    eventually([&] { return std::exchange(seen, d.logger->bytes()) == seen; }, 5s);
    const long bytes = d.logger->bytes() - before;
    const std::string extra =
        mode == Standin_logger::Mode::stuck
            ? fmt("%ld requests", requests.load())
            : fmt("%ld requests, %ld log bytes per request (%.1f MB in all)", requests.load(),
                  requests ? bytes / requests : 0, bytes / 1e6);
    row(name, "pings", r, extra);
    row(name, "diagnostics", l, "");
}

// Peers that announce a body and send little or none of it.
struct Held_bodies {
    int addresses;
    int connections;
    std::size_t announced;
    int trickle; // bytes of the body sent a second by each peer
};

void held_bodies(const Options& o, const Held_bodies& shape, const char* name) {
    Daemon d(o, Standin_logger::Mode::read);
    Swarm attack(d.port);
    attack.source_addresses = shape.addresses;
    attack.announced_bodies(shape.connections, shape.announced, shape.trickle);
    attack.start();
    eventually([&] { return attack.written >= shape.connections; }, 30s);
    const long heads0 = attack.written;
    auto peer = d.pings();
    std::this_thread::sleep_for(o.length);
    auto r = peer.stop();
    row(name, "pings", r,
        fmt("%d connections, %d source addresses, %zu bytes announced, %d sent a second; %ld "
            "heads sent before the pings, %ld in all",
            shape.connections, shape.addresses, shape.announced, shape.trickle, heads0,
            attack.written.load()));
}

// ---- log-shapes ----

// A JSON string of `n` control characters (escaped, as JSON asks).
std::string control_text(std::size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string s = "\"";
    for (std::size_t i = 0; i < n; ++i) {
        const int c = 1 + static_cast<int>(i % 31);
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s + '"';
}

// A JSON string of `count` copies of `unit` (raw text, JSON-safe).
std::string repeated(const std::string& unit, std::size_t count) {
    std::string s = "\"";
    for (std::size_t i = 0; i < count; ++i)
        s += unit;
    return s + '"';
}

// A JSON object of `count` members, each `value`.
std::string dict_of(const std::string& value, int count) {
    std::string s = "{";
    for (int i = 0; i < count; ++i)
        s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
    return s + "}";
}

std::string call(const std::string& method, const std::string& params) {
    return "{\"method\":" + method + ",\"params\":" + params + ",\"id\":1}";
}

// Named parameters with the wrong token unless `token` is given (JSON text).
std::string named(const std::string& members, const std::string& token = "\"not-the-token\"") {
    return "[{\"token\":" + token + (members.empty() ? "" : ",") + members + "}]";
}

struct Log_shape {
    const char* name;
    std::string body;
};

std::vector<Log_shape> log_shapes() {
    const std::string ctl = control_text(5000);
    const std::string ctl_dict = dict_of(ctl, 12);
    const std::string emoji = repeated("\xf0\x9f\x98\x80", 50 * 1000); // 200 kB of UTF-8
    const std::string deep = std::string(100 * 1000, '[') + "0" + std::string(100 * 1000, ']');
    std::string many_params = "[" + control_text(8);
    for (int i = 1; i < 10000; ++i)
        many_params += "," + control_text(8);
    many_params += "]";
    return {
        {"ping, 200 kB dbg", ping_call("not-the-token", std::string(200 * 1000, 'x'))},
        {"unknown method, 5000 control chars, dict of 12 such", call(ctl, "[" + ctl_dict + "]")},
        {"unknown method, 5000 control chars, 12 such params",
         call(ctl, named(ctl_dict.substr(1, ctl_dict.size() - 2)))},
        {"eject, remove a dict of 12 control strings",
         call("\"eject\"", named("\"dbg\":" + ctl + ",\"remove\":" + ctl_dict + ",\"nodeid\":1"))},
        {"eject, remove a control string, nodeid a dict",
         call("\"eject\"",
              named("\"dbg\":" + ctl + ",\"remove\":" + ctl + ",\"nodeid\":" + ctl_dict))},
        {"ping, token a dict of 12 control strings",
         call("\"ping\"", named("\"dbg\":" + ctl, ctl_dict))},
        {"ping, no token, dbg a dict", call("\"ping\"", "[{\"dbg\":" + ctl_dict + "}]")},
        {"ping, token 100000 arrays deep", call("\"ping\"", named("\"dbg\":\"t\"", deep))},
        {"ping, token an array of 256 KiB", worst_ping(256 * 1024)},
        {"ping, dbg 200 kB of 4-byte characters", call("\"ping\"", named("\"dbg\":" + emoji))},
        {"unknown method of 200 kB of 4-byte characters", call(emoji, "[]")},
        {"config, wrong token, config a dict of 12",
         call("\"config\"", named("\"dbg\":" + ctl + ",\"cluster_config_and_all_members\":" +
                                  ctl_dict + ",\"start\":" + ctl))},
        {"ping, params a 200 kB string", call("\"ping\"", repeated("x", 200 * 1000))},
        {"ping, 10000 positional params", call("\"ping\"", many_params)},
        {"ping, id a 200 kB string", "{\"method\":\"ping\",\"params\":" + named("\"dbg\":\"t\"") +
                                         ",\"id\":" + repeated("y", 200 * 1000) + "}"},
        {"not JSON: 200 kB of text", std::string(200 * 1000, 'z')},
        {"raw control bytes in the method (not JSON)",
         "{\"method\":\"" + std::string(5000, '\x01') + "\",\"params\":[],\"id\":1}"},
        {"invalid UTF-8 in the method",
         "{\"method\":\"" + std::string(5000, '\xff') + "\",\"params\":[],\"id\":1}"},
    };
}

// Each shape 4 times, each request on a connection of its own and the log let settle after:
// log bytes per request, the largest at the end. No legitimate calls meanwhile (their own lines
// would count).
void log_shapes_attack(const Options& o) {
    if (o.host_logger) {
        std::printf("%-18s skipped: the log goes to the host's logger\n", "log-shapes");
        return;
    }
    Daemon d(o, Standin_logger::Mode::read);
    constexpr int times = 4;
    long largest = 0;
    std::string worst;
    for (const auto& shape : log_shapes()) {
        long seen = -1;
        eventually([&] { return std::exchange(seen, d.logger->bytes()) == seen; }, 5s);
        const long before = d.logger->bytes();
        int answered = 0;
        int status = 0;
        for (int i = 0; i < times; ++i) {
            Answer a = https_post(d.port, shape.body, 30s);
            answered += a.status != 0;
            status = a.status;
        }
        std::this_thread::sleep_for(300ms);
        eventually([&] { return std::exchange(seen, d.logger->bytes()) == seen; }, 5s);
        const long per_request = (d.logger->bytes() - before) / times;
        std::printf("  log-shapes  %-55s %7zu bytes sent, %d/%d answered (%d), %6ld log bytes "
                    "per request\n",
                    shape.name, shape.body.size(), answered, times, status, per_request);
        if (per_request > largest) {
            largest = per_request;
            worst = shape.name;
        }
    }
    std::printf("%-18s largest %ld log bytes per request (%s)\n", "log-shapes", largest,
                worst.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--host-logger") == 0)
            o.host_logger = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--host-logger") == 0)
            --i;
        else if (std::strcmp(argv[i], "--velkard") == 0)
            o.program = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            o.only = argv[i + 1];
        else if (std::strcmp(argv[i], "--connections") == 0)
            o.connections = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            o.length = std::chrono::seconds(std::atoi(argv[i + 1]));
    }
    std::printf("velkard: %s; each attack %lld s, a legitimate call every 0.25 s\n\n",
                o.program.c_str(), static_cast<long long>(o.length.count()));
    std::printf("%-18s %-12s %5s %6s %5s %8s %8s  %s\n", "attack", "calls", "made", "failed",
                ">2 s", "median", "slowest", "attack figures");
    const std::pair<const char*, std::function<void()>> attacks[] = {
        {"pipelined", [&] { pipelined(o); }},
        {"holders", [&] { holders(o); }},
        {"flood", [&] { flood(o); }},
        {"bodies", [&] { bodies(o); }},
        {"log", [&] { large_tags(o, Standin_logger::Mode::read, "log"); }},
        {"slow-logger", [&] { large_tags(o, Standin_logger::Mode::slow, "slow-logger"); }},
        {"stuck-logger", [&] { large_tags(o, Standin_logger::Mode::stuck, "stuck-logger"); }},
        {"log-shapes", [&] { log_shapes_attack(o); }},
        {"near-limit",
         [&] {
             held_bodies(o, {1, 4, 1032192, 0}, "near-limit");
         }},
        {"near-limit-trickle",
         [&] {
             held_bodies(o, {1, 4, 1032192, 3}, "near-limit-trickle");
         }},
        {"sixteen",
         [&] {
             held_bodies(o, {1, 16, 256 * 1024, 0}, "sixteen");
         }},
        {"tiny-heads",
         [&] {
             held_bodies(o, {20, 300, 64, 0}, "tiny-heads");
         }},
        {"trickle",
         [&] {
             held_bodies(o, {128, 128, 256 * 1024, 3}, "trickle");
         }},
        {"dense-64k", [&] { dense(o, "dense-64k", 512, 32, {worst_ping(64 * 1024)}); }},
        {"dense-64k-objects",
         [&] { dense(o, "dense-64k-objects", 512, 32, {worst_ping(64 * 1024, "{}")}); }},
        {"dense-64k-arrays",
         [&] { dense(o, "dense-64k-arrays", 512, 32, {worst_ping(64 * 1024, "[]")}); }},
        {"dense-64k-strings",
         [&] { dense(o, "dense-64k-strings", 512, 32, {worst_ping(64 * 1024, "\"\"")}); }},
        {"dense-16k", [&] { dense(o, "dense-16k", 512, 32, {worst_ping(16 * 1024)}); }},
        {"dense-and-900k",
         [&] {
             dense(o, "dense-and-900k", 256, 16, {worst_ping(64 * 1024)}, worst_ping(900 * 1024));
         }},
    };
    for (const auto& [name, run] : attacks) {
        if (!o.only.empty() &&
            ("," + o.only + ",").find("," + std::string(name) + ",") == std::string::npos)
            continue;
        try {
            run();
        } catch (const std::exception& e) {
            std::printf("%-18s failed: %s\n", name, e.what());
        }
    }
    return 0;
}
