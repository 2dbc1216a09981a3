// velkard's host-to-host listener under peers without the token that hold what they can for long,
// each attack against a fresh daemon on a temporary host (the stand-in broker and systemctl, the
// listener on 127.0.0.1 from a prepared store, a stand-in system logger on the daemon's
// "/dev/log"), with two legitimate peers pinging with the token meanwhile, each on a fresh TLS
// connection every 0.3 s: one from 127.0.0.1, the member the store holds (this host), one from
// 127.0.0.77, which it does not hold (a host that is joining the cluster). The attackers come from
// 127.0.1.1, 127.0.1.2, ... (127.0.2.1 after 127.0.1.254), flood's from 127.0.0.2.
//  - quiet: nobody attacks (the pings' own times, to compare two builds side by side);
//  - pipelined: 512 connections write 400 wrong-token pings each and never read an answer;
//  - holders: 600 peers send one request that ends the exchange (GET "/" with "Connection:
//    close", or DELETE "/") and keep the socket open, reconnecting every 4.5 s, the legitimate
//    peers sending each TLS flight 10 ms late;
//  - flood: connections from 127.0.0.2 held until closed and reopened, up to 9000 a second, the
//    legitimate peers sending each TLS flight 50 ms late;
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
//    nothing, reconnecting when the listener closes them:
//      near-limit, near-limit-trickle: 4 connections of one address, 1032192 bytes announced
//        each, nothing sent or 3 bytes a second;
//      sixteen: 16 connections of one address, 256 KiB announced each, nothing sent;
//      tiny-heads: 300 connections from 20 addresses, 64 bytes announced each, nothing sent;
//      trickle: one connection from each of 128 addresses, 256 KiB announced, 3 bytes a second.
//  - kept-alive tables: connections send bodies as fast as their answers come, the attackers'
//    threads at the lowest CPU priority (so is every attacker below):
//      dense-64k: 512 connections from 32 addresses, 64 KiB "ping"s whose token is 32K ints;
//      dense-64k-objects, -arrays, -strings: the same, arrays of empty objects, arrays, strings;
//      dense-16k: the same as dense-64k with 16 KiB bodies;
//      dense-and-900k: 256 such 64 KiB senders from 16 addresses and 256 senders of 900 KiB
//        bodies from 16 others;
//      config-64k: 512 connections from 512 addresses, 64 KiB "config" calls without the token
//        whose configuration has 32K "enabled_members", all 0 (each an item that fails to read);
//      config-and-1m: 448 of those, 32 senders of 1 MiB "ping"s whose token is empty objects
//        and 32 of 1 MiB such "config" calls, each from an address of its own;
//      config-control: as config-64k, the calls "ping"s whose token is 32K ints;
//      heap-mix: 64 connections from 32 addresses of 1 MiB calls whose token is an array of
//        500-deep nested arrays, half of them "ping"s and half of a method the API does not
//        declare; 320 of 64 KiB costly "config" calls from 32 others; 128 small wrong-token
//        "ping"s from 32 more (the table's 512 in all): peak RSS, and the time until RSS and
//        descriptors are back to idle after the attack;
//      kept-900k, kept-900k-costly: 500 connections from 500 addresses, 900 KiB "ping"s whose
//        wrong token is one long string (cheap to read: bytes at full rate), or 32K-per-64-KiB
//        ints;
//      dense-and-900k-256: 256 64 KiB senders as dense-64k's from 16 addresses and 256 senders of
//        900 KiB such bodies from 256 others.
//  - waiting peers (connections that hold a place by waiting, each opened again when the
//    listener closes it), with the time back to idle after each:
//      stallers: 60 addresses each keeping two connections that send a ClientHello and then
//        nothing, opened again 0.5 s after their last opening at the soonest;
//      slow-link: 1300 connections from 128 addresses that send nothing, held and reopened the
//        same way, the joining host's pings sending each TLS flight 50 ms late (how many of its
//        first 20 calls were answered);
//      local-stallers: 16 connections to the local HTTPS listener (from 127.0.0.1, as every local
//        peer) that send a ClientHello and stall, reopened when closed, while a local operator's
//        "diagnostics" over local HTTPS is timed every 0.3 s ("local-op").
//    One connection from each address, at the lowest CPU priority, opened again when the
//    listener closes it, 1 s after its last opening at the soonest; a joining host's first call
//    timed beside the pings ("first-call": a ping with the token every second on a fresh TLS
//    connection, each from an address the daemon has never seen, 127.0.100.1 on; answered,
//    closed or failed before an answer):
//      stall-head-640, stall-head-512: 640 and 512 addresses whose connection completes its TLS
//        handshake and sends the head of a POST announcing a 1000-byte body, and none of it;
//      stall-tls-512: 512 addresses whose connection completes its handshake and sends nothing;
//      trickle-head-512: 512 addresses whose connection completes its handshake and then sends a
//        head that never ends (header lines over and over), one byte per TLS record, as fast as
//        the connection takes them (how long the connections lived, min/median/max);
//      kept-wrong-512: 512 addresses whose connection completes its handshake and then sends
//        wrong-token "ping"s back to back on it, each as soon as the answer to the one before
//        has come (of the connections the listener closed less than 1 s after they were made,
//        and of all it closed: how many, how long after they were made, how many with their
//        handshake done, and the calls answered on each, min/median/max);
//      kept-wrong-512-rule: as kept-wrong-512, the openings within the churn's firewall rule
//        below (RATE a second in all, BURST at once; on four threads);
//      local-kept-alive-64 (no first call): 64 kept-alive connections to the local HTTPS listener
//        (from 127.0.0.1), each calling a method the API does not declare as fast as the answers
//        come, opened again the same way when closed, while a local operator's "diagnostics" on a
//        fresh connection is timed every second ("local-op": answered, closed before an answer).
//    Churn, within a firewall's rule that lets RATE new connections a second through in all
//    (--churn-rate, 60), BURST at once (--churn-burst, 200), and one every 5 s from each
//    address: one connection from each of 4000 addresses (127.0.1.1 to 127.0.16.190), opened
//    again when the listener closes it, 5 s after its last opening at the soonest and when the
//    rule lets it through (the attackers on four threads); the attack timed from
//    (4000 - BURST) / RATE s after they began, rounded up (64 s by default: each address has
//    opened once by then; with churn the places are never all ready at once), and the first call
//    every 0.5 s (the attackers' openings a second reached, and the rule's RATE and BURST):
//      churn-trickle: the connection completes its handshake and then sends a head that never
//        ends, one byte per TLS record every 2 ms (head bytes trickled a second, and how many
//        went more than 2 ms late: a record costs the attackers about what it costs the
//        listener, so on the daemon's own two cores they keep about two thirds of the pace;
//        with cores of their own, --daemon-cpus, they keep it);
//      churn-tls: the connection completes its handshake and sends nothing;
//      churn-body64k: the connection completes its handshake and sends the head of a POST
//        announcing a 65536-byte body, then 65000 bytes of the body, the rest withheld;
//      churn-hello: the connection sends a ClientHello and then nothing;
//      churn-trickle-late: as churn-trickle, the first call sending each of its TLS flights
//        10 ms late (its ClientHello 10 ms after its connection is made, the request 10 ms after
//        the handshake);
//      churn-waves: as churn-trickle, the openings in waves of exactly BURST every BURST / RATE
//        seconds (as many as wait for their turn, up to BURST, at once; the thread that opens
//        them wakes for the wave), not let through one by one as the rule's tokens come;
//      churn-trickle-relay, and quiet-relay with nobody attacking (the first call's own time
//        over the same link): as churn-trickle, the first call over a slow link, through a
//        relay in a process of its own (see delay_relay.hpp) that connects to the daemon from
//        the fresh address 200 ms (--relay-delay) after the first call connects to it, and
//        holds every chunk it reads, either way, until 200 ms after it read it (on its own
//        clock) before writing it on, in order, the ends and resets too: the daemon sees a
//        200 ms-each-way link's flights at their spacing (the first call's own connect, to the
//        relay, is not held: its times are 2 x 200 ms shorter than over such a link); the relay
//        takes a few connections at a time (the first call's come one after another, the one
//        before still closing as the next begins);
//      churn-trickle-busy, and quiet-busy with nobody attacking: as churn-trickle, a busy loop
//        (a process spinning at normal priority, nice 0) on the daemon's first CPU for the whole
//        attack, and the first call's process pinned to that CPU;
//      churn-waves-relay: as churn-waves, the first call through churn-trickle-relay's relay;
//      churn-trickle-relay-busy, and quiet-relay-busy with nobody attacking: as
//        churn-trickle-relay, beside churn-trickle-busy's busy loop (the relay not pinned);
//      churn-trickle-400: as churn-trickle at 400 new connections a second, beyond the rule:
//        a seat lives 512 / 400 = 1.3 s (the rule's burst as the options give it).
//    Churn from addresses never seen, within the same rule: one connection from each of 16000
//    addresses (more than the daemon remembers charges for; each opens once in the run), the
//    attack timed from 10 s after they began (the table is full by then), a first call every
//    0.5 s; each connection completes its handshake, sends the first N bytes of a head, one byte
//    per TLS record every 2 ms, and then holds its connection, sending nothing more (hold), or
//    closes it as a TLS client does, its close_notify and then a FIN (close):
//      fresh-close-24, fresh-hold-24, fresh-close-200, fresh-hold-200: N = 24 or 200;
//      fresh-close-24-400, fresh-hold-24-400, fresh-close-200-400, fresh-hold-200-400: the same
//        at 400 new connections a second, beyond the rule (timed from 3 s after they began);
//      remembered-close-24-400: as fresh-close-24-400 from the churn's 4000 addresses, each
//        back every 10 s (the same churn from addresses whose charges the daemon keeps: what the
//        loop takes for it, to compare);
//      fresh-close-24-relay, fresh-hold-200-relay: the first call through churn-trickle-relay's
//        relay;
//      fresh-close-24-retry, fresh-hold-200-retry: each first call a second attempt: from its
//        address, a first connection completes its handshake and is reset before it sends
//        anything, and the call follows at once (its time is the second attempt's).
//    (The table full of costly calls with 600 costly newcomers a second is door-600.)
//  - newcomers: fresh connections, each address at 20 a second or less, a connection not made
//    within 0.9 s counted and never tried again (no SYN sent twice); beside a table of 512
//    kept-alive 64 KiB costly "config" calls from 32 addresses (which connect again at the same
//    pace when closed), newcomers from 64 others:
//      door-none: none; door-300, door-600, door-1200: that many a second, each making one
//        costly call; door-idle-1200: 1200 a second that send nothing for 2 s;
//      door-trickle-300: 300 costly callers a second beside a table of trickled bodies instead
//        (512 connections from 32 addresses, 64 KiB announced, 3 bytes a second);
//      idle-2400, idle-4800: 2400 and 4800 a second from 120 and 240 addresses that send
//        nothing for 2 s, beside the costly table;
//    and with no table, full TLS handshakes (the static-RSA key exchange offered first, the
//    dearest for the listener) closed once done:
//      handshakes-1280, handshakes-2400: 1280 a second from 64 addresses, 2400 from 120.
// For each: the legitimate calls made, failed, and late (over 2 s), their median and slowest
// time; for the tables and the waiting peers, what the daemon logged a minute from the attack's
// start to the end of the pings, every line included ("log N KiB a minute"); the daemon's peak
// RSS, its most descriptors (sampled every 50 ms), and the longest stall
// of its event loop it logged ("Event loop stalled for up to N ms ...", each 10 s window with a
// stall of 10 ms or more: "<10" when none, "-" when the program never logs it); and the attack's
// own figures, among them the daemon's CPU and its event loop's (its main thread's) from the start
// of the attack to the end of the pings, in cores ("daemon CPU 1.23 cores, loop CPU 0.45 cores"),
// and the member's slowest connect, TLS handshake and request head together, from its call's
// start, over its calls answered ("member: connect+handshake+head slowest N s"; the head goes in
// one write with the body). Newcomer rates are what the attackers reached at their priority. A
// script, not a timed test: it prints figures. Run it on main's code and on a change, side by
// side, pinned to the daemon's cores (the daemon inherits the bench's CPUs):
//     taskset -c CPUS velkard_attack_bench [--velkard PATH] [--only NAME[,NAME...]]
//                          [--seconds N (attack length, 20)]
//                          [--connections N (pipelined, holders, bodies, tables; 512, 600, 512,
//                                            each group of the table)]
//                          [--host-logger (the daemon logs to the host's "/dev/log", if any)]
//                          [--daemon-cpus LIST (the daemon alone pinned to these CPUs, as
//                                               taskset takes them; the attackers keep CPUS)]
//                          [--churn-rate N (the churn's new connections a second in all, 60)]
//                          [--churn-burst N (the churn's new connections at once, 200)]
//                          [--relay-delay MS (the first call's relay, each way, 200)]

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>

#include "attack_peers.hpp"
#include "daemon_process.hpp"
#include "delay_relay.hpp"
#include "listener_client.hpp"
#include "newcomer_peers.hpp"
#include "ping_process.hpp"
#include "stall_peers.hpp"
#include "standin_logger.hpp"

namespace {

using namespace velkard_test;
using namespace std::chrono_literals;

const std::string token = "bench-token";
// A legitimate call that takes longer than this is counted late (answered or not).
constexpr double late_s = 2.0;
// A call slower than this shows where its time went.
constexpr double slow_s = 0.2;
const std::string diagnostics = R"({"method":"diagnostics","params":[{"dbg":"t"}],"id":1})";
// The legitimate peers' addresses: this host's own, the member the prepared store holds, and one
// it does not hold (a host that is joining the cluster). No attacker comes from either.
const std::string member_source = "127.0.0.1";
const std::string joining_source = "127.0.0.77";
constexpr auto ping_interval = 300ms;
// A joining host's first call, where an attack times it: a ping with the token every second
// (unless the attack says otherwise), each from an address the daemon has never seen,
// 127.0.100.1, 127.0.100.2, ... (the first_call_base-th source_address on: no attacker comes from
// there; the most attackers, the churn shapes' 4000, end at 127.0.16.190).
constexpr auto first_call_interval = 1s;
constexpr int first_call_base = 254 * 99;
constexpr int churn_addresses = 4000;
static_assert(churn_addresses <= first_call_base);
// The churn from addresses never seen: more than the daemon remembers charges for (8192), and
// more than a run opens connections at 400 a second.
constexpr int fresh_addresses = 16000;
static_assert(fresh_addresses <= first_call_base);
// Beside the churn (and in the quiet runs to compare with it), a first call every 0.5 s.
constexpr auto churn_first_call_interval = 500ms;
// The churn's rate beyond the firewall's rule, where an attack says so.
constexpr int beyond_rule_rate = 400;
// The line the daemon logs for each 10 s window with an event-loop stall of 10 ms or more.
const std::string stall_report = "Event loop stalled for up to ";

// What a legitimate peer calls, from a process of its own (see ping_process.hpp): `body` as a
// POST over TLS to `port` (each flight `delay` late when set), or through the broker's `socket`,
// each call within `limit`, one every `interval`, from `source` (the system's choice when empty;
// "fresh": an address never seen for each call, first_call_base's on; "fresh-retry" followed by a
// cut's name (see Cut): the same, each call a second attempt after a first connection from its
// address that was cut so), the process pinned to `cpu` when set.
struct Call_plan {
    enum class Via { https, queue };
    Via via = Via::https;
    int port = 0;
    std::string socket;
    std::string source;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds limit = 30s;
    std::chrono::milliseconds interval = ping_interval;
    std::string body;
    std::string expected = R"("error":null)";
    int cpu = -1;

    // The words the child reads back in serve_pinger.
    std::vector<std::string> words() const {
        return {via == Via::https ? "https" : "queue",
                via == Via::https ? std::to_string(port) : socket,
                source.empty() ? "-" : source,
                std::to_string(delay.count()),
                std::to_string(limit.count()),
                std::to_string(interval.count()),
                expected,
                body,
                std::to_string(cpu)};
    }
    ping_process::Ping_process start() const { return ping_process::Ping_process(words()); }
};

namespace asio = boost::asio;
namespace beast = boost::beast;

// https_post, whose failure tells when it came and how far the call got ("connect A, handshake B,
// head C": the head goes in one write with the body, so the head's end is the request's).
Answer timed_https_post(int port, const std::string& body, std::chrono::milliseconds limit,
                        const std::string& source) {
    Answer a = https_post(port, body, limit, source);
    // A call that failed tells how far it got, and when.
    if (!a.error.empty())
        a.error += " (at " + std::to_string(a.seconds).substr(0, 5) + " s" +
                   (a.steps.empty() ? std::string(", before its connect") : ", after " + a.steps) +
                   ")";
    return a;
}

// Where a joining host's first attempt is cut before its call is made again at once from the same
// address: once its TLS handshake is done; in the middle of its request's head (the head's first
// half sent as a record of its own); or in the middle of its body (the whole head as one record,
// then the body's first half as another). A cut in the request comes 50 ms after its last record
// (the listener has read what came), by a FIN (the connection shut and closed: its end follows
// what it sent) or a reset. The names as the pinger's words give them: "fresh-retry" (the
// handshake, reset), "fresh-retry-head-fin", "fresh-retry-head-reset", "fresh-retry-body-fin",
// "fresh-retry-body-reset".
struct Cut {
    enum class At { handshake, head, body };
    At at = At::handshake;
    bool reset = true;

    static std::optional<Cut> of(const std::string& source) {
        const std::pair<const char*, Cut> names[] = {{"fresh-retry", {At::handshake, true}},
                                                     {"fresh-retry-head-fin", {At::head, false}},
                                                     {"fresh-retry-head-reset", {At::head, true}},
                                                     {"fresh-retry-body-fin", {At::body, false}},
                                                     {"fresh-retry-body-reset", {At::body, true}}};
        for (const auto& [name, cut] : names)
            if (source == name)
                return cut;
        return std::nullopt;
    }
    std::string name() const {
        if (at == At::handshake)
            return "fresh-retry";
        return std::string("fresh-retry-") + (at == At::head ? "head" : "body") +
               (reset ? "-reset" : "-fin");
    }
};

// A first attempt from `source` to `port` of the POST `request` (its head and body), cut as `cut`
// says. Failures are ignored (the call after it is what is timed).
void cut_attempt(int port, const std::string& source, const std::string& request, Cut cut,
                 std::chrono::milliseconds limit) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tlsv12_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    const auto head_end = request.find("\r\n\r\n") + 4;
    const std::string head = request.substr(0, head_end), body = request.substr(head_end);
    auto attempt = [&]() -> asio::awaitable<void> {
        auto& socket = s.next_layer();
        socket.open(asio::ip::tcp::v4());
        socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
        co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                              static_cast<std::uint16_t>(port)),
                                      asio::use_awaitable);
        co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        if (cut.at == Cut::At::handshake)
            co_return;
        // Each write is a record of its own.
        if (cut.at == Cut::At::head) {
            co_await asio::async_write(s, asio::buffer(head.substr(0, head.size() / 2)),
                                       asio::use_awaitable);
        } else {
            co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
            co_await asio::async_write(s, asio::buffer(body.substr(0, body.size() / 2)),
                                       asio::use_awaitable);
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
    };
    bool done = false;
    asio::co_spawn(io, attempt(), [&](std::exception_ptr) { done = true; });
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until)
        io.run_for(10ms);
    boost::system::error_code ignored;
    if (cut.reset)
        s.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    else
        s.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
    s.next_layer().close(ignored);
}

// Pins the calling thread (and the threads it starts from then on) to `cpu`.
void pin_here(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu) + ": " +
                                 std::strerror(errno));
}

// "attackers-N": calls from the attackers' first N addresses in turn (0 for any other source).
int among_attackers(const std::string& source) {
    const std::string prefix = "attackers-";
    return source.starts_with(prefix) ? std::atoi(source.c_str() + prefix.size()) : 0;
}

// The child's side of a Call_plan: argv[2...] are its words (the last, the CPU, may be left out).
int serve_pinger(int argc, char** argv) {
    if (argc != 10 && argc != 11) {
        std::fprintf(stderr, "--pinger takes 8 words, or 9 with a CPU, not %d\n", argc - 2);
        return 2;
    }
    const std::string via = argv[2], where = argv[3], source = argv[4];
    const std::chrono::milliseconds delay(std::atol(argv[5])), limit(std::atol(argv[6])),
        interval(std::atol(argv[7]));
    const std::string expected = argv[8], body = argv[9];
    if (const int cpu = argc == 11 ? std::atoi(argv[10]) : -1; cpu >= 0)
        pin_here(cpu);
    const std::optional<Cut> retry = Cut::of(source);
    const int attackers = among_attackers(source);
    auto source_of = [source, retry, attackers, n = first_call_base, i = 0]() mutable {
        if (attackers > 0)
            return source_address(i++ % attackers);
        return source == "fresh" || retry ? source_address(n++) : source == "-" ? "" : source;
    };
    std::function<Answer()> call;
    if (via == "queue")
        call = [=] { return queue_call_within(where, body, limit); };
    else if (delay.count() > 0)
        call = [=, request = post_request(body)]() mutable {
            return slow_tls_exchange(std::stoi(where), request, delay, limit, source_of());
        };
    else
        call = [=]() mutable {
            const std::string from = source_of();
            if (retry)
                cut_attempt(std::stoi(where), from, post_request(body), *retry, limit);
            return timed_https_post(std::stoi(where), body, limit, from);
        };
    return ping_process::serve_calls(call, interval, expected);
}

// The relay's side (see delay_relay.hpp): argv[2...] are the daemon's port, the delay (ms) and the
// first of the source addresses (see source_address), and "twice" when each address is to make
// two connections in a row (a first attempt and the call after it). Writes its port, relays until
// its standard input closes, then writes its counts.
int serve_relay(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "twice") == 0)) {
        std::fprintf(stderr, "--relay takes 3 words, and \"twice\" after them, not %d\n", argc - 2);
        return 2;
    }
    const int uses = argc == 6 ? 2 : 1;
    const int attackers = among_attackers(argv[4]);
    delay_relay::Relay relay(std::atoi(argv[2]), std::chrono::milliseconds(std::atol(argv[3])),
                             [n = std::atoi(argv[4]) * uses, uses, attackers, i = 0]() mutable {
                                 return attackers > 0 ? source_address(i++ % attackers)
                                                      : source_address(n++ / uses);
                             });
    std::printf("%d\n", relay.port());
    std::fflush(stdout);
    std::printf("%s\n", relay.run(0).c_str());
    return 0;
}

// A busy loop at normal priority (nice 0) on CPU argv[2], until its standard input closes; says
// so once it spins there.
int serve_spin(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "--spin takes a CPU\n");
        return 2;
    }
    const int cpu = std::atoi(argv[2]);
    sched_param normal{};
    if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0 ||
        ::setpriority(PRIO_PROCESS, 0, 0) != 0) {
        std::fprintf(stderr, "--spin: cannot run at normal priority: %s\n", std::strerror(errno));
        return 2;
    }
    pin_here(cpu);
    std::printf("spinning on CPU %d\n", cpu);
    std::fflush(stdout);
    for (volatile unsigned long sink = 0;;) {
        for (int i = 0; i < (1 << 20); ++i)
            sink = sink + 1;
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 0) != 0)
            return 0;
    }
}

struct Options {
    std::string program = VELKARD_BIN;
    std::string only;
    std::chrono::seconds length{20};
    // Attacking connections (or peers) where the attack has a count of its own (0: the attack's).
    int connections = 0;
    // The daemon logs to the host's own "/dev/log" (the log figures are then not measured).
    bool host_logger = false;
    // The program logs its event loop's stalls (found in its text).
    bool reports_stalls = false;
    // When set, the daemon's threads are pinned to these CPUs (a taskset list) once it serves,
    // and the attackers keep the bench's own.
    std::string daemon_cpus;
    // The churn shapes' firewall rule: new connections a second in all, and at once.
    int churn_rate = 60;
    int churn_burst = 200;
    // The relay's hold each way on the first call's slow link.
    std::chrono::milliseconds relay_delay{200};
};

// Whether the file at `path` holds `text`.
bool file_holds(const std::string& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return all.find(text) != std::string::npos;
}

// The most descriptors a process held, sampled every 50 ms on a thread of its own from
// construction (or the last reset) on.
class Descriptor_peak {
public:
    explicit Descriptor_peak(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~Descriptor_peak() {
        stop_ = true;
        thread_.join();
    }
    Descriptor_peak(const Descriptor_peak&) = delete;
    Descriptor_peak& operator=(const Descriptor_peak&) = delete;
    int peak() const { return peak_; }
    void reset() { peak_ = 0; }

private:
    void run() {
        while (!stop_) {
            try {
                peak_ = std::max(peak_.load(), open_descriptors(pid_));
            } catch (const std::exception&) {
                // The process has gone: nothing more to sample.
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread thread_;
};

// The CPU time a process has had (user and system), or with `tid` one of its threads, in seconds;
// -1 if it is gone.
double cpu_seconds(pid_t pid, pid_t tid = 0) {
    std::ifstream in("/proc/" + std::to_string(pid) +
                     (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
    std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stol(field);
        if (i == 15)
            system = std::stol(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A daemon listening on 127.0.0.1 with its system logger a stand-in of ours, and what it held at
// its most (and the CPU it used) from the start of the attack (watch) on. It has the usual default
// of 1024 descriptors: its tables, its rooms (for a moment twice their bound, while a burst's first
// flights are on their way) and its own.
struct Daemon {
    static constexpr int nofile = 1024;
    Host host;
    std::optional<Standin_logger> logger;
    int port = 0;
    pid_t pid = 0;
    bool reports_stalls = false;
    std::optional<Descriptor_peak> descriptors;
    double cpu0 = 0, loop_cpu0 = 0;
    std::chrono::steady_clock::time_point watched;

    // The local HTTPS listener's port (0: none).
    int local_port = 0;

    // With `local`, the daemon listens for local HTTPS calls on 127.0.0.1 too.
    Daemon(const Options& o, Standin_logger::Mode mode, bool local = false)
        : reports_stalls(o.reports_stalls) {
        host.program = o.program;
        logger.emplace(host.root + "/log.sock", mode);
        if (!o.host_logger)
            host.log_socket = logger->path();
        if (local) {
            // As start_listening does, with the local listener beside.
            write_listening_store(host.db, token);
            host.knob("corosync.active");
            host.nofile = nofile;
            host.start_broker();
            const int remote = free_port();
            local_port = free_port();
            host.start({"--remote_port", std::to_string(remote), "--local_port",
                        std::to_string(local_port)});
            if (eventually([&] { return https_post(remote, ping_call(token)).status == 200; }, 30s))
                port = remote;
        } else {
            port = start_listening(host, token, 30s, nofile);
        }
        if (port == 0)
            throw std::runtime_error("the listener did not answer a ping\n" + host.err());
        pid = host.daemon->pid();
        if (!o.daemon_cpus.empty() && std::system(("taskset -a -p -c " + o.daemon_cpus + " " +
                                                   std::to_string(pid) + " > /dev/null")
                                                      .c_str()) != 0)
            throw std::runtime_error("taskset could not pin the daemon to " + o.daemon_cpus);
        std::this_thread::sleep_for(1s);
        watch();
    }
    ~Daemon() {
        descriptors.reset();
        logger->close();
        host.daemon->signal(SIGTERM);
        if (!host.daemon->wait(30s))
            std::printf("  (the daemon did not end within 30 s of SIGTERM)\n");
    }
    // The peaks are measured from here on.
    void watch() {
        reset_peak(pid);
        logger->reset_stall();
        cpu0 = cpu_seconds(pid);
        loop_cpu0 = cpu_seconds(pid, pid);
        watched = std::chrono::steady_clock::now();
        if (!descriptors)
            descriptors.emplace(pid);
        descriptors->reset();
    }
    // Waits for the report of the stall window that ends after the attack (when the daemon
    // reports stalls).
    void settle() const {
        if (reports_stalls)
            std::this_thread::sleep_for(10500ms);
    }
    long rss_kb() const { return status_kb(pid, "VmRSS:"); }
    // The daemon's CPU since watch() and its event loop's (the loop runs on its main thread), in
    // seconds a second (cores kept busy), for a report.
    std::string cpu() const {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - watched).count();
        if (s <= 0)
            return "daemon CPU -";
        return fmt("daemon CPU %.2f cores, loop CPU %.2f cores", (cpu_seconds(pid) - cpu0) / s,
                   (cpu_seconds(pid, pid) - loop_cpu0) / s);
    }
    // Peak RSS (MB), peak descriptors, longest stall reported (ms; "<10" for none, "-" when the
    // program reports none at all), as the table's columns.
    std::string peaks() const {
        const double stall = logger->longest_stall_ms();
        const std::string stall_text = !reports_stalls ? "-"
                                       : stall < 0     ? "<10"
                                                       : fmt("%.0f", stall);
        return fmt("%6ld %5d %6s", status_kb(pid, "VmHWM:") / 1024,
                   descriptors ? descriptors->peak() : -1, stall_text.c_str());
    }
    ping_process::Ping_process local_calls() const {
        return Call_plan{.via = Call_plan::Via::queue,
                         .socket = host.socket,
                         .limit = 60s,
                         .body = diagnostics,
                         .expected = R"("is_running":true)"}
            .start();
    }

    static std::string fmt(const char* format, auto... args) {
        char text[128];
        std::snprintf(text, sizeof text, format, args...);
        return text;
    }
};

// The two legitimate peers, from the member's address and the joining host's, each calling every
// 0.3 s from a process of its own, the member as `member_plan` says, the joining host as
// `joining_plan` does.
struct Pingers {
    ping_process::Ping_process member, joining;

    Pingers(Call_plan member_plan, Call_plan joining_plan)
        : member(from(std::move(member_plan), member_source).start()),
          joining(from(std::move(joining_plan), joining_source).start()) {}
    std::pair<Ping_record, Ping_record> stop() {
        return {member.stop().record(), joining.stop().record()};
    }

private:
    static Call_plan from(Call_plan plan, const std::string& source) {
        plan.source = source;
        return plan;
    }
};

// A ping with the token to `port`, on a fresh TLS connection each.
Call_plan token_ping(int port) { return Call_plan{.port = port, .body = ping_call(token)}; }

// The two peers' pings, each TLS flight sent `flight_delay` late when set.
Pingers pings(int port, std::chrono::milliseconds flight_delay = 0ms) {
    Call_plan plan = token_ping(port);
    plan.delay = flight_delay;
    if (flight_delay.count() > 0)
        plan.limit = 60s;
    return Pingers(plan, plan);
}

void row(const char* attack, const char* who, const Ping_record& r, const std::string& peaks,
         const std::string& extra) {
    const long late =
        std::count_if(r.seconds.begin(), r.seconds.end(), [](double s) { return s > late_s; });
    // Where a slow call's time went (the steps' ends, in seconds from its start).
    const std::string slow = r.slowest > slow_s && !r.slowest_steps.empty()
                                 ? (extra.empty() ? "slowest " : "; slowest ") + r.slowest_steps
                                 : "";
    std::printf("%-19s %-11s %5d %6d %5ld %8.3f %8.3f %s  %s%s%s%s\n", attack, who, r.sent,
                r.failed, late, r.median(), r.slowest, peaks.c_str(), extra.c_str(), slow.c_str(),
                r.failed ? "  first failure: " : "", r.first_failure.substr(0, 90).c_str());
    std::fflush(stdout);
}

// The member's row, then the joining host's, with the daemon's peaks; the attack's figures on the
// first.
void rows(const char* attack, const std::pair<Ping_record, Ping_record>& r, const Daemon& d,
          const std::string& extra) {
    const std::string peaks = d.peaks();
    row(attack, "member", r.first, peaks, extra);
    row(attack, "non-member", r.second, peaks, "");
}

// What became of a pinger's calls: answered (any HTTP answer), or not (the connection closed or
// reset, or no answer within the call's limit; the first such error shown).
std::string outcomes(const ping_process::Calls& calls) {
    const std::string first = calls.first_error();
    return std::to_string(calls.answered()) + " answered, " + std::to_string(calls.unanswered()) +
           " closed or failed before an answer" + (first.empty() ? "" : " (first: " + first + ")");
}

std::string fmt(const char* format, auto... args) {
    char text[1024];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The member's slowest connect, TLS handshake and request head together, from its call's start
// (over the calls answered as expected: the failed ones are the row's own figures).
std::string member_steps(const ping_process::Calls& calls) {
    const double head = calls.slowest_step("head");
    return head < 0 ? "member: connect+handshake+head -"
                    : fmt("member: connect+handshake+head slowest %.3f s", head);
}

// What every attack reports once its pings have stopped: the member's slowest steps up to its
// request's head, and the daemon's CPU and its loop's over the attack.
std::string at_end(const Daemon& d, Pingers& peers) {
    return member_steps(peers.member.stop()) + "; " + d.cpu();
}

// A call of `method` whose token is an array of `depth`-deep nested arrays ("[[...[0]...]]"), the
// whole text `size` bytes long.
std::string nested_call(std::size_t size, const std::string& method, int depth = 500) {
    const auto d = static_cast<std::size_t>(depth);
    const std::string ping = "\"ping\"";
    // The method's name takes the place of "ping": the rest is that much shorter.
    std::string call =
        worst_ping(size + 4 - method.size(), std::string(d, '[') + "0" + std::string(d, ']'));
    return call.replace(call.find(ping), ping.size(), "\"" + method + "\"");
}

// A "ping" whose wrong token is one long string, the whole text `size` bytes long: cheap to read,
// so that its bytes come as fast as TLS carries them.
std::string long_token_ping(std::size_t size) {
    const std::string shell = ping_call("MARK");
    const auto at = shell.find("MARK");
    return std::string(shell).replace(at, 4, std::string(size - (shell.size() - 4), 'x'));
}

// A ping with the token whose debug tag makes the whole text `size` bytes long: a large
// legitimate call (the largest a member sends is 29 kB).
std::string sized_token_ping(std::size_t size) {
    const std::string shell = ping_call(token, "MARK");
    const auto at = shell.find("MARK");
    return std::string(shell).replace(at, 4, std::string(size - (shell.size() - 4), 'x'));
}

void pipelined(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    Swarm attack(d.port);
    attack.receive_buffer = 4096;
    attack.pipelined_pings(o.connections ? o.connections : 512, 400);
    auto peers = pings(d.port);
    attack.start();
    std::this_thread::sleep_for(o.length);
    auto r = peers.stop();
    const std::string measured = at_end(d, peers);
    attack.stop();
    d.settle();
    rows("pipelined", r, d,
         fmt("%ld connected, %ld wrote 400 pings; ", attack.connected.load(),
             attack.written.load()) +
             measured);
}

void holders(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    Swarm attack(d.port);
    attack.one_request_holders(o.connections ? o.connections : 600, 4500ms);
    auto peers = pings(d.port, 10ms);
    attack.start();
    std::this_thread::sleep_for(o.length);
    auto r = peers.stop();
    const std::string measured = at_end(d, peers);
    attack.stop();
    d.settle();
    rows(
        "holders", r, d,
        fmt("%ld requests, %ld failed connections; ", attack.written.load(), attack.failed.load()) +
            measured);
}

void flood(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    Connection_flood attack(d.port, "127.0.0.2", 1000, 9000);
    std::this_thread::sleep_for(1s);
    auto peers = pings(d.port, 50ms);
    const auto t0 = std::chrono::steady_clock::now();
    const long opened0 = attack.opened();
    std::this_thread::sleep_for(o.length);
    auto r = peers.stop();
    const std::string measured = at_end(d, peers);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long opened = attack.opened() - opened0;
    attack.stop();
    d.settle();
    rows("flood", r, d,
         fmt("slow pings; %.0f connections a second, %ld closed by the listener; ", opened / s,
             attack.closed_by_listener()) +
             measured);
}

void bodies(const Options& o) {
    Daemon d(o, Standin_logger::Mode::read);
    const long idle = d.rss_kb();
    d.watch();
    Swarm attack(d.port);
    attack.costly_bodies(o.connections ? o.connections : 512, worst_ping(1024 * 1024));
    auto peers = pings(d.port);
    attack.start();
    std::this_thread::sleep_for(std::min<std::chrono::seconds>(o.length, 10s));
    attack.stop();
    const std::string cpu = d.cpu();
    const auto left = std::chrono::steady_clock::now();
    const bool back = eventually([&] { return d.rss_kb() <= idle + 16 * 1024; }, 60s);
    const double back_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    auto r = peers.stop();
    d.settle();
    rows("bodies", r, d,
         fmt("RSS idle %ld MB, back within 16 MB %s %.1f s after the attackers left (%ld sent, "
             "%ld answered); ",
             idle / 1024, back ? "" : "NOT within", back_s, attack.written.load(),
             attack.answered.load()) +
             member_steps(peers.member.stop()) + "; " + cpu);
}

// Peers that announce a body and send little or none of it.
struct Held_bodies {
    int addresses;
    int connections;
    std::size_t announced;
    int trickle; // bytes of the body sent a second by each peer
};

// Kept-alive senders of one body: `connections` from `addresses` addresses from the
// `first_source`-th on (see source_address).
struct Senders {
    int connections;
    int addresses;
    int first_source;
    std::string body;
    // When set, every other connection sends this body instead.
    std::string other_body = {};
};

// A table of connections, and newcomers beside it. The table's peers, at the lowest CPU priority,
// are kept-alive senders of bodies as fast as their answers come, or (`trickled`) peers that
// announce a body and send it a few bytes a second; the newcomers come once the table is full. The
// legitimate peers ping meanwhile, each on a fresh TLS connection every 0.3 s.
struct Table_attack {
    std::vector<Senders> senders;
    std::optional<Held_bodies> trickled;
    std::optional<Newcomers::Plan> newcomers;
    // The table's peers connect (and connect again) at 20 a second or less from each address,
    // never sending a SYN twice, as the newcomers do.
    bool paced = false;
    // After the attack, the time until the daemon's RSS is back within 16 MB of idle and its
    // descriptors within 4 of idle (30 s at most) is measured and reported.
    bool back_to_idle = false;
    // Peers that hold connections by waiting (their port is the daemon's, or its local
    // listener's with `local`), from when the table is full.
    std::optional<stall_peers::Stallers::Plan> stallers;
    // When set, the joining host's pings send each TLS flight this late; how many of its first
    // 20 calls were answered is reported.
    std::chrono::milliseconds joining_delay{0};
    // The daemon has a local HTTPS listener too, and an operator's call on it, on a fresh
    // connection, is timed every `local_interval` beside the pings.
    bool local = false;
    std::chrono::milliseconds local_interval = ping_interval;
    // A joining host's first call is timed beside the pings (see first_call_base), one every
    // `first_call_interval`, each of its TLS flights `first_call_delay` late when that is set.
    bool first_calls = false;
    std::chrono::milliseconds first_call_interval = ::first_call_interval;
    std::chrono::milliseconds first_call_delay{0};
    // When set, the first call goes through a relay of its own that holds what it carries this
    // long each way (see delay_relay.hpp): the relay connects to the daemon from the fresh
    // addresses.
    std::optional<std::chrono::milliseconds> first_call_relay;
    // A busy loop at normal priority spins on the daemon's first CPU for the whole attack, and
    // the first call's process is pinned to that CPU.
    bool busy = false;
    // When set, each first call is a second attempt, after one cut as this says.
    std::optional<Cut> first_call_retry;
    // When set, the first call is a ping with the token whose debug tag makes it this many bytes
    // (else a small one).
    std::size_t first_call_size = 0;
    // When set, the first calls come from the attackers' first this many addresses in turn (hosts
    // behind an attacker's NAT), not from addresses never seen.
    int first_call_from_attackers = 0;
    // When set, the stallers' places are not waited for until each is ready (with churn they
    // never all are at once): the attack is timed from this long after the stallers began.
    std::chrono::seconds stallers_settle{0};
    // When set, the attack lasts this long, whatever `--seconds` says (a shape that needs more
    // first calls than the bench's length makes).
    std::chrono::seconds length{0};
    // The member's and the non-member's pings (else only the attackers and the first calls).
    bool pings = true;
};

// The plan's sources: the `count` attacker addresses from the `first`-th on (see source_address).
std::vector<std::string> sources(int count, int first = 0) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i)
        all.push_back(source_address(first + i));
    return all;
}

// The first CPU the process may run on (its main thread's lowest).
int first_cpu(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(pid, sizeof set, &set) != 0)
        throw std::runtime_error("no CPUs for process " + std::to_string(pid) + ": " +
                                 std::strerror(errno));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    throw std::runtime_error("process " + std::to_string(pid) + " may run on no CPU");
}

// The port `what` wrote as its first line.
int port_of(const std::string& line, const char* what) {
    char* end = nullptr;
    const long port = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != '\0' || port <= 0 || port > 65535)
        throw std::runtime_error(std::string(what) + " gave no port: \"" + line + "\"");
    return static_cast<int>(port);
}

// `text` without the line ends it ends with (a child's last line, for a report).
std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The time until `d` holds no more than `idle_kb` + 16 MB of memory and `idle_fds` + 4
// descriptors (at most `limit`), and apart, until its descriptors alone are back, for a report:
// "back to idle in N s" or what it still holds, with its RSS as the attackers left and the most
// it had after (sampled every 50 ms, and for 5 s after it was back).
std::string time_back_to_idle(const Daemon& d, long idle_kb, int idle_fds,
                              std::chrono::seconds limit = 30s) {
    const auto left = std::chrono::steady_clock::now();
    const long at_leaving = d.rss_kb();
    long most = at_leaving;
    std::optional<double> fds_back;
    auto since = [&left] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    };
    const bool back = eventually(
        [&] {
            const long rss = d.rss_kb();
            most = std::max(most, rss);
            const bool fds = open_descriptors(d.pid) <= idle_fds + 4;
            if (fds && !fds_back)
                fds_back = since();
            return rss <= idle_kb + 16 * 1024 && fds;
        },
        limit);
    const double s = since();
    for (int i = 0; i < 100; ++i) {
        most = std::max(most, d.rss_kb());
        std::this_thread::sleep_for(50ms);
    }
    const std::string rss = fmt("RSS %ld MB as the attackers left, at most %ld MB after (%+ld MB)",
                                at_leaving / 1024, most / 1024, (most - at_leaving) / 1024);
    const std::string fds = fds_back
                                ? fmt("fds within 4 of idle %.1f s after", *fds_back)
                                : fmt("fds NOT within 4 of idle (%d)", open_descriptors(d.pid));
    if (back)
        return fmt("back to idle (RSS within 16 MB, fds within 4) %.1f s after the attackers "
                   "left, ",
                   s) +
               fds + "; " + rss;
    return fmt("NOT back to idle %.0f s after the attackers left: RSS %ld MB, ", s,
               d.rss_kb() / 1024) +
           fds + "; " + rss;
}

// What the daemon logged a minute since `bytes0` at `t0`, for a report ("-" with the host's
// logger, which the bench does not read).
std::string log_rate(const Options& o, const Daemon& d, long bytes0,
                     std::chrono::steady_clock::time_point t0) {
    if (o.host_logger)
        return "log -";
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long bytes = d.logger->bytes() - bytes0;
    return fmt("log %.0f KiB a minute (%.0f KiB in %.0f s)", s > 0 ? bytes / 1024.0 * 60 / s : 0.0,
               bytes / 1024.0, s);
}

void table_attack(const Options& o, const char* name, const Table_attack& plan) {
    Daemon d(o, Standin_logger::Mode::read, plan.local);
    const long idle = d.rss_kb();
    const int idle_fds = open_descriptors(d.pid);
    d.watch();
    const long log0 = d.logger->bytes();
    const auto run0 = std::chrono::steady_clock::now();
    const int busy_cpu = plan.busy ? first_cpu(d.pid) : -1;
    std::optional<ping_process::Child> busy;
    if (plan.busy) {
        busy.emplace("--spin", std::vector<std::string>{std::to_string(busy_cpu)});
        busy->first_line();
    }
    std::vector<std::unique_ptr<Swarm>> swarms;
    long table = 0;
    for (const auto& s : plan.senders) {
        auto& swarm = *swarms.emplace_back(std::make_unique<Swarm>(d.port));
        swarm.idle_priority = true;
        swarm.pace = plan.paced ? 50ms : 0ms;
        swarm.source_addresses = s.addresses;
        swarm.first_source = s.first_source;
        std::vector<std::string> bodies{s.body};
        if (!s.other_body.empty())
            bodies.push_back(s.other_body);
        swarm.kept_alive_senders(o.connections ? o.connections : s.connections, bodies);
        table += o.connections ? o.connections : s.connections;
    }
    if (plan.trickled) {
        auto& swarm = *swarms.emplace_back(std::make_unique<Swarm>(d.port));
        swarm.idle_priority = true;
        swarm.pace = plan.paced ? 50ms : 0ms;
        swarm.source_addresses = plan.trickled->addresses;
        swarm.announced_bodies(plan.trickled->connections, plan.trickled->announced,
                               plan.trickled->trickle);
        table += plan.trickled->connections;
    }
    for (auto& swarm : swarms)
        swarm->start();
    auto sum = [&](auto count) {
        long n = 0;
        for (auto& swarm : swarms)
            n += (swarm.get()->*count).load();
        return n;
    };
    // The table fills (its peers connected) before anything else comes.
    eventually([&] { return sum(&Swarm::connected) >= table; }, 30s);
    std::optional<Newcomers> newcomers;
    if (plan.newcomers) {
        newcomers.emplace(d.port, *plan.newcomers);
        std::this_thread::sleep_for(1s);
    } else if (!swarms.empty()) {
        std::this_thread::sleep_for(1s);
    }
    std::optional<stall_peers::Stallers> stallers;
    if (plan.stallers) {
        auto stall = *plan.stallers;
        stall.port = plan.local ? d.local_port : d.port;
        stallers.emplace(stall);
        if (plan.stallers_settle.count() > 0) {
            std::this_thread::sleep_for(plan.stallers_settle);
        } else {
            // Every place gets as far as its plan takes it once before anything else comes.
            eventually([&] { return stallers->ready >= stall.connections; }, 15s);
            std::this_thread::sleep_for(1s);
        }
    }
    const long connected0 = sum(&Swarm::connected);
    const long answered0 = sum(&Swarm::answered);
    const long opened0 = newcomers ? newcomers->opened.load() : 0;
    const long stalls0 = stallers ? stallers->opened.load() : 0;
    const long trickled0 = stallers ? stallers->trickled.load() : 0;
    const auto t0 = std::chrono::steady_clock::now();
    Call_plan joining = token_ping(d.port);
    if (plan.joining_delay.count() > 0) {
        joining.delay = plan.joining_delay;
        joining.limit = 60s;
    }
    std::optional<Pingers> peers;
    if (plan.pings)
        peers.emplace(token_ping(d.port), joining);
    std::optional<ping_process::Ping_process> operator_calls, first_pings;
    if (plan.local)
        operator_calls.emplace(Call_plan{.port = d.local_port,
                                         .interval = plan.local_interval,
                                         .body = diagnostics,
                                         .expected = R"("is_running":true)"}
                                   .words());
    std::optional<ping_process::Child> relay;
    if (plan.first_calls) {
        Call_plan first = token_ping(d.port);
        first.source = plan.first_call_retry ? plan.first_call_retry->name() : "fresh";
        if (plan.first_call_from_attackers > 0)
            first.source = "attackers-" + std::to_string(plan.first_call_from_attackers);
        if (plan.first_call_size > 0)
            first.body = sized_token_ping(plan.first_call_size);
        first.delay = plan.first_call_delay;
        first.interval = plan.first_call_interval;
        first.cpu = busy_cpu;
        if (plan.first_call_relay) {
            // The relay makes the connections to the daemon, from the fresh addresses (each twice
            // in a row for a first attempt and its call).
            std::vector<std::string> words{
                std::to_string(d.port), std::to_string(plan.first_call_relay->count()),
                plan.first_call_from_attackers > 0 ? first.source
                                                   : std::to_string(first_call_base)};
            if (plan.first_call_retry)
                words.push_back("twice");
            relay.emplace("--relay", words);
            first.port = port_of(relay->first_line(), "the relay");
            if (!plan.first_call_retry)
                first.source.clear();
        }
        first_pings.emplace(first.words());
    }
    std::this_thread::sleep_for(plan.length.count() > 0 ? plan.length : o.length);
    std::pair<Ping_record, Ping_record> r;
    std::string member = "no pings";
    ping_process::Calls joining_calls;
    if (peers) {
        r = peers->stop();
        member = member_steps(peers->member.stop());
        joining_calls = peers->joining.stop();
    }
    std::optional<ping_process::Calls> operator_record, first_record;
    if (operator_calls)
        operator_record = operator_calls->stop();
    if (first_pings)
        first_record = first_pings->stop();
    busy.reset();
    const std::string relayed = relay ? without_line_end(relay->finish()) : "";
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string cpu = d.cpu();
    std::string extra = log_rate(o, d, log0, run0) + "; ";
    if (!plan.senders.empty())
        extra += fmt("%.0f table answers a second, ", (sum(&Swarm::answered) - answered0) / s);
    if (!swarms.empty())
        extra += fmt("table of %ld: %ld connections made before the pings, %ld during them; ",
                     table, connected0, sum(&Swarm::connected) - connected0);
    if (newcomers) {
        const long opened = newcomers->opened - opened0;
        newcomers->stop();
        extra += fmt("newcomers %.0f a second (%d planned from %d addresses): %s; ", opened / s,
                     plan.newcomers->rate, plan.newcomers->addresses, newcomers->summary().c_str());
    }
    if (stallers) {
        const long opened = stallers->opened - stalls0;
        const long trickled = stallers->trickled - trickled0;
        stallers->stop();
        const auto& sp = *plan.stallers;
        extra += fmt("%d kept connections from %zu addresses, %.1f opened a second", sp.connections,
                     sp.sources.size(), opened / s);
        if (sp.rate > 0)
            extra += fmt(" (at most %d a second, %d at once%s)", sp.rate, sp.burst,
                         sp.waves ? fmt(", in waves of %d every %.2f s", sp.burst,
                                        static_cast<double>(sp.burst) / sp.rate)
                                        .c_str()
                                  : "");
        if (sp.sends == stall_peers::Sends::trickled_head)
            extra += fmt(", %.0f head bytes trickled a second", trickled / s);
        extra += ": " + stallers->summary() + "; ";
        extra += "closed by the listener once made: " + stallers->closures(1s) + "; ";
    }
    if (plan.joining_delay.count() > 0)
        extra +=
            fmt("joining host's flights %lld ms late: %d of its first %d calls answered; ",
                static_cast<long long>(plan.joining_delay.count()), joining_calls.ok_of_first(20),
                std::min(static_cast<int>(joining_calls.calls.size()), 20));
    for (auto& swarm : swarms)
        swarm->stop();
    newcomers.reset();
    stallers.reset();
    if (plan.back_to_idle)
        extra += time_back_to_idle(d, idle, idle_fds) + "; ";
    d.settle();
    rows(name, r, d, extra + member + "; " + cpu + fmt("; RSS idle %ld MB", idle / 1024));
    if (first_record)
        row(name, "first-call", first_record->record(), d.peaks(),
            (plan.first_call_from_attackers > 0
                 ? fmt("from the attackers' first %d addresses in turn",
                       plan.first_call_from_attackers)
                 : std::string("fresh addresses")) +
                (plan.first_call_size > 0 ? fmt(", %zu bytes a call", plan.first_call_size)
                                          : std::string()) +
                fmt(", one every %.1f s", plan.first_call_interval.count() / 1000.0) +
                (plan.first_call_delay.count() > 0
                     ? fmt(", each TLS flight %lld ms late",
                           static_cast<long long>(plan.first_call_delay.count()))
                     : std::string()) +
                (relay
                     ? fmt(", through a relay holding what it carries %lld ms each way (%s)",
                           static_cast<long long>(plan.first_call_relay->count()), relayed.c_str())
                     : std::string()) +
                (plan.busy
                     ? fmt(", its process pinned to CPU %d beside a busy loop there", busy_cpu)
                     : std::string()) +
                (plan.first_call_retry ? ", each a second attempt after one cut (" +
                                             plan.first_call_retry->name() + ")"
                                       : std::string()) +
                ": " + outcomes(*first_record));
    if (operator_record)
        row(name, "local-op", operator_record->record(), d.peaks(), outcomes(*operator_record));
}

// Kept-alive senders of `bodies` (peer i the (i % size)-th): `connections` from `addresses`
// addresses, and as many again of `large` bodies from as many other addresses when it is not
// empty.
void dense(const Options& o, const char* name, int connections, int addresses,
           const std::string& body, const std::string& large = {}) {
    Table_attack plan{.senders = {{connections, addresses, 0, body}}};
    if (!large.empty())
        plan.senders.push_back({connections, addresses, addresses, large});
    table_attack(o, name, plan);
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
    auto peers = pings(d.port);
    auto local = d.local_calls();
    for (int i = 0; i < 8; ++i)
        attackers.emplace_back([&] {
            while (!stop) {
                https_exchange(d.port, large, 10s);
                ++requests;
            }
        });
    std::this_thread::sleep_for(o.length);
    auto r = peers.stop();
    const std::string measured = at_end(d, peers);
    auto l = local.stop().record();
    stop = true;
    for (auto& t : attackers)
        t.join();
    d.settle();
    long seen = -1;
    eventually([&] { return std::exchange(seen, d.logger->bytes()) == seen; }, 5s);
    const long bytes = d.logger->bytes() - before;
    const std::string extra =
        mode == Standin_logger::Mode::stuck
            ? fmt("%ld requests", requests.load())
            : fmt("%ld requests, %ld log bytes per request (%.1f MB in all)", requests.load(),
                  requests ? bytes / requests : 0, bytes / 1e6);
    rows(name, r, d, extra + "; " + measured);
    row(name, "diagnostics", l, d.peaks(), "");
}

void held_bodies(const Options& o, const Held_bodies& shape, const char* name) {
    Daemon d(o, Standin_logger::Mode::read);
    Swarm attack(d.port);
    attack.source_addresses = shape.addresses;
    attack.announced_bodies(shape.connections, shape.announced, shape.trickle);
    attack.start();
    eventually([&] { return attack.written >= shape.connections; }, 30s);
    const long heads0 = attack.written;
    auto peers = pings(d.port);
    std::this_thread::sleep_for(o.length);
    auto r = peers.stop();
    const std::string measured = at_end(d, peers);
    attack.stop();
    d.settle();
    rows(name, r, d,
         fmt("%d connections, %d source addresses, %zu bytes announced, %d sent a second; %ld "
             "heads sent before the pings, %ld in all; ",
             shape.connections, shape.addresses, shape.announced, shape.trickle, heads0,
             attack.written.load()) +
             measured);
}

// ---- soak ----

// Mixed shapes at the firewall rule one after another, each for `phase`, for the attack's whole
// length (run it with --seconds 900 for a quarter of an hour), with a joining host's first call
// every 0.5 s and the member's and non-member's pings throughout: the daemon's RSS, descriptors,
// its loop's CPU and the first calls' slowest every `phase`, then, once the attackers have left,
// its RSS and descriptors after 10 s and 30 s (what stays).
void soak(const Options& o, std::vector<std::pair<std::string, stall_peers::Stallers::Plan>> shapes,
          std::chrono::seconds phase) {
    Daemon d(o, Standin_logger::Mode::read);
    const long idle = d.rss_kb();
    const int idle_fds = open_descriptors(d.pid);
    d.watch();
    auto peers = pings(d.port);
    Call_plan first = token_ping(d.port);
    first.source = "fresh";
    first.interval = churn_first_call_interval;
    std::optional<ping_process::Ping_process> first_pings(std::in_place, first.words());
    std::printf("soak: RSS idle %ld MB, %d fds; %zu shapes, %lld s each, %lld s in all\n",
                idle / 1024, idle_fds, shapes.size(), static_cast<long long>(phase.count()),
                static_cast<long long>(o.length.count()));
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    long most = idle;
    for (std::size_t k = 0; std::chrono::steady_clock::now() - t0 < o.length; ++k) {
        auto& [name, plan] = shapes[k % shapes.size()];
        plan.port = d.port;
        const double loop0 = cpu_seconds(d.pid, d.pid);
        const auto p0 = std::chrono::steady_clock::now();
        {
            stall_peers::Stallers attackers(plan);
            while (std::chrono::steady_clock::now() - p0 < phase) {
                std::this_thread::sleep_for(1s);
                most = std::max(most, d.rss_kb());
            }
            attackers.stop();
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
        std::printf(
            "  soak %6.0f s %-22s RSS %4ld MB (most %4ld MB), %4d fds, loop CPU %.2f cores\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            name.c_str(), d.rss_kb() / 1024, most / 1024, open_descriptors(d.pid),
            (cpu_seconds(d.pid, d.pid) - loop0) / s);
        std::fflush(stdout);
    }
    auto r = peers.stop();
    const std::string measured = at_end(d, peers);
    const ping_process::Calls first_calls = first_pings->stop();
    const long at_end_kb = d.rss_kb();
    std::this_thread::sleep_for(10s);
    const long after10 = d.rss_kb();
    const int fds10 = open_descriptors(d.pid);
    std::this_thread::sleep_for(20s);
    rows("soak", r, d,
         fmt("RSS idle %ld MB, most %ld MB, %ld MB at the end, %ld MB 10 s after (%d fds), %ld MB "
             "30 s after (%d fds; idle %d); ",
             idle / 1024, most / 1024, at_end_kb / 1024, after10 / 1024, fds10, d.rss_kb() / 1024,
             open_descriptors(d.pid), idle_fds) +
             measured);
    row("soak", "first-call", first_calls.record(), d.peaks(), outcomes(first_calls));
    // With MALLOC_CONF=stats_print:true in the bench's environment, jemalloc's summary at the
    // daemon's exit: what it had allocated beside what it held.
    d.host.daemon->signal(SIGTERM);
    d.host.daemon->wait(30s);
    std::istringstream err(d.host.err());
    for (std::string line; std::getline(err, line);)
        if (line.find("Allocated:") != std::string::npos ||
            line.find("Background threads:") != std::string::npos)
            std::printf("  soak: the heap at the daemon's exit: %s\n", line.c_str());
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
        std::printf("%-19s skipped: the log goes to the host's logger\n", "log-shapes");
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
    std::printf("%-19s largest %ld log bytes per request (%s)\n", "log-shapes", largest,
                worst.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // The bench run again as one of its child processes.
    const std::pair<const char*, int (*)(int, char**)> roles[] = {
        {"--pinger", serve_pinger}, {"--relay", serve_relay}, {"--spin", serve_spin}};
    for (const auto& [role, serve] : roles)
        if (argc > 1 && std::strcmp(argv[1], role) == 0) {
            try {
                return serve(argc, argv);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "velkard_attack_bench %s: %s\n", role, e.what());
                return 2;
            }
        }
    // Peers write to connections the listener may have reset: that is an error to count, not
    // the end of the bench.
    std::signal(SIGPIPE, SIG_IGN);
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
        else if (std::strcmp(argv[i], "--daemon-cpus") == 0)
            o.daemon_cpus = argv[i + 1];
        else if (std::strcmp(argv[i], "--seconds") == 0)
            o.length = std::chrono::seconds(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--churn-rate") == 0)
            o.churn_rate = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--churn-burst") == 0)
            o.churn_burst = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--relay-delay") == 0)
            o.relay_delay = std::chrono::milliseconds(std::atol(argv[i + 1]));
    }
    if (o.churn_rate <= 0 || o.churn_burst <= 0 || o.relay_delay.count() < 0) {
        std::fprintf(stderr, "--churn-rate and --churn-burst take a count above 0, --relay-delay "
                             "milliseconds (0 or more)\n");
        return 2;
    }
    o.reports_stalls = file_holds(o.program, stall_report);
    std::printf("velkard: %s; each attack %lld s, pings from a member (%s) and a non-member (%s) "
                "every %.1f s each; the daemon's peaks: RSS, descriptors, longest event-loop "
                "stall (ms)%s\n\n",
                o.program.c_str(), static_cast<long long>(o.length.count()), member_source.c_str(),
                joining_source.c_str(), ping_interval.count() / 1000.0,
                o.reports_stalls ? "" : " (not reported by this build: -)");
    std::printf("%-19s %-11s %5s %6s %5s %8s %8s %6s %5s %6s  %s\n", "attack", "calls", "made",
                "failed", ">2 s", "median", "slowest", "RSS MB", "fds", "stall", "attack figures");
    constexpr std::size_t mib = 1024 * 1024;
    const std::string config_64k = costly_config(64 * 1024);
    // The door attacks: a table of 512 kept-alive 64 KiB costly calls from 32 addresses, and
    // newcomers from other addresses (from the 32nd on), each address at 20 a second or less.
    auto costly_table = [&](std::optional<Newcomers::Plan> newcomers) {
        return Table_attack{
            .senders = {{512, 32, 0, config_64k}}, .newcomers = newcomers, .paced = true};
    };
    auto callers = [&](int rate) {
        return Newcomers::Plan{.rate = rate,
                               .addresses = 64,
                               .first_source = 32,
                               .what = Newcomers::Does::call,
                               .request = post_request(config_64k)};
    };
    auto silent = [](int rate, int addresses) {
        return Newcomers::Plan{.rate = rate,
                               .addresses = addresses,
                               .first_source = 32,
                               .what = Newcomers::Does::idle,
                               .hold = 2s};
    };
    auto handshakes = [](int rate, int addresses) {
        return Newcomers::Plan{.rate = rate,
                               .addresses = addresses,
                               .first_source = 0,
                               .what = Newcomers::Does::handshake};
    };
    // `per_address` connections from each of `addresses` addresses that send a ClientHello and
    // then nothing, each opened again when the listener closes it, 0.5 s after its last opening
    // at the soonest.
    auto stalled = [](int addresses, int per_address) {
        return stall_peers::Stallers::Plan{.connections = addresses * per_address,
                                           .sources = sources(addresses)};
    };
    // One connection from each of `addresses` addresses that `sends` as stall_peers plans it
    // (the calls `call`), opened again when the listener closes it, 1 s after its last opening at
    // the soonest; a joining host's first call timed beside the pings.
    auto held_once = [](int addresses, stall_peers::Sends sends, std::string call = {}) {
        return Table_attack{.back_to_idle = true,
                            .stallers = stall_peers::Stallers::Plan{.connections = addresses,
                                                                    .sources = sources(addresses),
                                                                    .sends = sends,
                                                                    .renew = 1s,
                                                                    .call = std::move(call)},
                            .first_calls = true};
    };
    // Churn within a firewall's rule: one connection from each of churn_addresses addresses that
    // `sends` as stall_peers plans it (with `shape`'s other settings), each address opening at
    // most once in 5 s and all of them together at most the rule's rate a second, its burst at
    // once, on four threads; the attack timed once every address has opened once (the burst at
    // once, then the rate a second: 10 s by default), a joining host's first call every 0.5 s,
    // its TLS flights `first_call_delay` late.
    // (`rate`: the rule's rate for this attack alone, when not the options'.)
    auto churn = [&o](stall_peers::Sends sends, stall_peers::Stallers::Plan shape = {},
                      std::chrono::milliseconds first_call_delay = 0ms, int rate = 0) {
        rate = rate > 0 ? rate : o.churn_rate;
        shape.connections = churn_addresses;
        shape.sources = sources(churn_addresses);
        shape.sends = sends;
        shape.renew = 5s;
        shape.rate = rate;
        shape.burst = o.churn_burst;
        shape.threads = 4;
        const int after_burst = std::max(churn_addresses - o.churn_burst, 0);
        return Table_attack{.back_to_idle = true,
                            .stallers = shape,
                            .first_calls = true,
                            .first_call_interval = churn_first_call_interval,
                            .first_call_delay = first_call_delay,
                            .stallers_settle =
                                std::chrono::seconds((after_burst + rate - 1) / rate)};
    };
    const stall_peers::Stallers::Plan trickled_2ms{.trickle_every = 2ms};
    // The first calls alone, one every 0.5 s as beside the churn, through the relay or on a busy
    // host.
    const Table_attack quiet_relay{.first_calls = true,
                                   .first_call_interval = churn_first_call_interval,
                                   .first_call_relay = o.relay_delay};
    const Table_attack quiet_busy{
        .first_calls = true, .first_call_interval = churn_first_call_interval, .busy = true};
    const Table_attack quiet_relay_busy{.first_calls = true,
                                        .first_call_interval = churn_first_call_interval,
                                        .first_call_relay = o.relay_delay,
                                        .busy = true};
    auto relayed = [&o](Table_attack plan) {
        plan.first_call_relay = o.relay_delay;
        return plan;
    };
    auto busy = [](Table_attack plan) {
        plan.busy = true;
        return plan;
    };
    // Churn from addresses never seen (see the top of this file): `records` records, then the
    // connection held or (`close`) closed; at the rule's rate, or `rate`.
    auto fresh = [&churn](std::uint64_t records, bool close, int rate = 0) {
        Table_attack plan =
            churn(stall_peers::Sends::trickled_head,
                  {.trickle_every = 2ms, .records = records, .close_after = close}, 0ms, rate);
        plan.stallers->connections = fresh_addresses;
        plan.stallers->sources = sources(fresh_addresses);
        plan.stallers_settle = rate > 0 ? 3s : 10s;
        return plan;
    };
    auto retried = [](Table_attack plan, Cut cut = {}) {
        plan.first_call_retry = cut;
        return plan;
    };
    // Churn from addresses never seen, each connection a kept-alive caller of `call` (one call,
    // then, with `fin`, its sending side shut; else, with `once`, one call; else call after call).
    auto fresh_calls = [&churn](std::string call, bool fin = false, bool once = false,
                                stall_peers::Sends sends = stall_peers::Sends::calls) {
        Table_attack plan = churn(sends, {.call = std::move(call), .fin_after = fin, .once = once});
        plan.stallers->connections = fresh_addresses;
        plan.stallers->sources = sources(fresh_addresses);
        plan.stallers_settle = 10s;
        return plan;
    };
    // The same churn's callers from the churn's 4000 addresses, back every 5 s (their charges
    // kept: they are not new).
    auto charged_calls = [&churn](std::string call, bool fin, bool once,
                                  stall_peers::Sends sends = stall_peers::Sends::calls) {
        return churn(sends, {.call = std::move(call), .fin_after = fin, .once = once});
    };
    const std::string costly_64k = worst_ping(64 * 1024);
    // Trickled churn far beyond the rule (`rate` a second, as many at once) from 8000 addresses,
    // nobody calling but the strangers and the first calls: how soon the listener closes seats
    // it has let in, from the attackers' side (their connect to its close).
    auto guard_churn = [&churn](int rate) {
        Table_attack plan =
            churn(stall_peers::Sends::trickled_head, {.trickle_every = 2ms}, 0ms, rate);
        plan.stallers->connections = 8000;
        plan.stallers->sources = sources(8000);
        plan.stallers->burst = rate;
        plan.stallers->threads = 4;
        plan.stallers_settle = 0s;
        plan.pings = false;
        return plan;
    };
    using stall_peers::Sends;
    // A wrong-token ping sent in `records` records (0: one byte a record) from new addresses, a
    // FIN after it or not; `alone`: from one peer, a connection a second, nobody else calling.
    auto records_calls = [&fresh_calls](std::uint64_t records, bool fin, bool alone) {
        Table_attack plan = fresh_calls(ping_call("not-the-token"), fin, true, Sends::call_records);
        plan.stallers->records = records;
        if (alone) {
            plan.stallers->connections = 1;
            plan.stallers->sources = sources(1);
            plan.stallers->renew = 1s;
            plan.stallers_settle = 1s;
        }
        return plan;
    };
    std::vector<std::pair<std::string, std::function<void()>>> attacks = {
        {"quiet", [&] { table_attack(o, "quiet", {}); }}, // the pings alone, nobody attacking
        {"quiet-relay", [&] { table_attack(o, "quiet-relay", quiet_relay); }},
        {"quiet-busy", [&] { table_attack(o, "quiet-busy", quiet_busy); }},
        {"quiet-relay-busy", [&] { table_attack(o, "quiet-relay-busy", quiet_relay_busy); }},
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
        {"dense-64k", [&] { dense(o, "dense-64k", 512, 32, worst_ping(64 * 1024)); }},
        {"dense-64k-objects",
         [&] { dense(o, "dense-64k-objects", 512, 32, worst_ping(64 * 1024, "{}")); }},
        {"dense-64k-arrays",
         [&] { dense(o, "dense-64k-arrays", 512, 32, worst_ping(64 * 1024, "[]")); }},
        {"dense-64k-strings",
         [&] { dense(o, "dense-64k-strings", 512, 32, worst_ping(64 * 1024, "\"\"")); }},
        {"dense-16k", [&] { dense(o, "dense-16k", 512, 32, worst_ping(16 * 1024)); }},
        {"dense-and-900k",
         [&] {
             dense(o, "dense-and-900k", 256, 16, worst_ping(64 * 1024), worst_ping(900 * 1024));
         }},
        {"config-64k",
         [&] {
             table_attack(o, "config-64k", {.senders = {{512, 512, 0, config_64k}}});
         }},
        {"config-and-1m",
         [&] {
             table_attack(o, "config-and-1m",
                          {.senders = {{448, 448, 0, config_64k},
                                       {32, 32, 448, worst_ping(mib, "{}")},
                                       {32, 32, 480, costly_config(mib)}}});
         }},
        {"config-control",
         [&] {
             table_attack(o, "config-control", {.senders = {{512, 512, 0, worst_ping(64 * 1024)}}});
         }},
        {"door-none", [&] { table_attack(o, "door-none", costly_table({})); }},
        {"door-300", [&] { table_attack(o, "door-300", costly_table(callers(300))); }},
        {"door-600", [&] { table_attack(o, "door-600", costly_table(callers(600))); }},
        {"door-1200", [&] { table_attack(o, "door-1200", costly_table(callers(1200))); }},
        {"door-idle-1200",
         [&] { table_attack(o, "door-idle-1200", costly_table(silent(1200, 64))); }},
        {"door-trickle-300",
         [&] {
             table_attack(o, "door-trickle-300",
                          {.trickled = Held_bodies{32, 512, 64 * 1024, 3},
                           .newcomers = callers(300),
                           .paced = true});
         }},
        {"handshakes-1280",
         [&] { table_attack(o, "handshakes-1280", {.newcomers = handshakes(1280, 64)}); }},
        {"handshakes-2400",
         [&] { table_attack(o, "handshakes-2400", {.newcomers = handshakes(2400, 120)}); }},
        {"idle-2400", [&] { table_attack(o, "idle-2400", costly_table(silent(2400, 120))); }},
        {"idle-4800", [&] { table_attack(o, "idle-4800", costly_table(silent(4800, 240))); }},
        {"stallers",
         [&] { table_attack(o, "stallers", {.back_to_idle = true, .stallers = stalled(60, 2)}); }},
        {"kept-900k",
         [&] {
             table_attack(
                 o, "kept-900k",
                 {.senders = {{500, 500, 0, long_token_ping(900 * 1024)}}, .back_to_idle = true});
         }},
        {"kept-900k-costly",
         [&] {
             table_attack(
                 o, "kept-900k-costly",
                 {.senders = {{500, 500, 0, worst_ping(900 * 1024)}}, .back_to_idle = true});
         }},
        {"dense-and-900k-256",
         [&] {
             table_attack(o, "dense-and-900k-256",
                          {.senders = {{256, 16, 0, worst_ping(64 * 1024)},
                                       {256, 256, 16, worst_ping(900 * 1024)}},
                           .back_to_idle = true});
         }},
        {"slow-link",
         [&] {
             table_attack(
                 o, "slow-link",
                 {.back_to_idle = true,
                  .stallers = stall_peers::Stallers::Plan{.connections = 1300,
                                                          .sources = sources(128),
                                                          .sends = stall_peers::Sends::nothing},
                  .joining_delay = 50ms});
         }},
        {"local-stallers",
         [&] {
             table_attack(o, "local-stallers",
                          {.back_to_idle = true,
                           .stallers = stall_peers::Stallers::Plan{.connections = 16,
                                                                   .sources = {"127.0.0.1"},
                                                                   .renew = 10ms},
                           .local = true});
         }},
        {"stall-head-640", [&] { table_attack(o, "stall-head-640", held_once(640, Sends::head)); }},
        {"stall-head-512", [&] { table_attack(o, "stall-head-512", held_once(512, Sends::head)); }},
        {"stall-tls-512",
         [&] { table_attack(o, "stall-tls-512", held_once(512, Sends::handshake)); }},
        {"trickle-head-512",
         [&] { table_attack(o, "trickle-head-512", held_once(512, Sends::trickled_head)); }},
        {"kept-wrong-512",
         [&] {
             table_attack(o, "kept-wrong-512",
                          held_once(512, Sends::calls, ping_call("not-the-token")));
         }},
        {"kept-wrong-512-rule",
         [&] {
             Table_attack plan = held_once(512, Sends::calls, ping_call("not-the-token"));
             plan.stallers->rate = o.churn_rate;
             plan.stallers->burst = o.churn_burst;
             plan.stallers->threads = 4;
             table_attack(o, "kept-wrong-512-rule", plan);
         }},
        {"local-kept-alive-64",
         [&] {
             table_attack(
                 o, "local-kept-alive-64",
                 {.back_to_idle = true,
                  .stallers = stall_peers::Stallers::Plan{.connections = 64,
                                                          .sources = {"127.0.0.1"},
                                                          .sends = Sends::calls,
                                                          .renew = 1s,
                                                          .call = call("\"no-such-method\"",
                                                                       "[{\"dbg\":\"t\"}]")},
                  .local = true,
                  .local_interval = 1s});
         }},
        {"churn-trickle",
         [&] { table_attack(o, "churn-trickle", churn(Sends::trickled_head, trickled_2ms)); }},
        {"churn-tls", [&] { table_attack(o, "churn-tls", churn(Sends::handshake)); }},
        {"churn-body64k",
         [&] {
             table_attack(o, "churn-body64k",
                          churn(Sends::head, {.announced = 65536, .body_sent = 65000}));
         }},
        {"churn-hello", [&] { table_attack(o, "churn-hello", churn(Sends::hello)); }},
        {"churn-trickle-late",
         [&] {
             table_attack(o, "churn-trickle-late", churn(Sends::trickled_head, trickled_2ms, 10ms));
         }},
        {"churn-trickle-relay",
         [&] {
             table_attack(o, "churn-trickle-relay",
                          relayed(churn(Sends::trickled_head, trickled_2ms)));
         }},
        {"churn-trickle-busy",
         [&] {
             table_attack(o, "churn-trickle-busy", busy(churn(Sends::trickled_head, trickled_2ms)));
         }},
        {"churn-waves",
         [&] {
             table_attack(o, "churn-waves",
                          churn(Sends::trickled_head, {.waves = true, .trickle_every = 2ms}));
         }},
        {"churn-waves-relay",
         [&] {
             table_attack(
                 o, "churn-waves-relay",
                 relayed(churn(Sends::trickled_head, {.waves = true, .trickle_every = 2ms})));
         }},
        {"churn-trickle-relay-busy",
         [&] {
             table_attack(o, "churn-trickle-relay-busy",
                          busy(relayed(churn(Sends::trickled_head, trickled_2ms))));
         }},
        // Beyond the rule: seats live 512 / 400 = 1.3 s.
        {"churn-trickle-400",
         [&] {
             table_attack(o, "churn-trickle-400",
                          churn(Sends::trickled_head, trickled_2ms, 0ms, beyond_rule_rate));
         }},
        {"fresh-close-24", [&] { table_attack(o, "fresh-close-24", fresh(24, true)); }},
        {"fresh-hold-24", [&] { table_attack(o, "fresh-hold-24", fresh(24, false)); }},
        {"fresh-close-200", [&] { table_attack(o, "fresh-close-200", fresh(200, true)); }},
        {"fresh-hold-200", [&] { table_attack(o, "fresh-hold-200", fresh(200, false)); }},
        {"fresh-close-24-400",
         [&] { table_attack(o, "fresh-close-24-400", fresh(24, true, beyond_rule_rate)); }},
        {"fresh-hold-24-400",
         [&] { table_attack(o, "fresh-hold-24-400", fresh(24, false, beyond_rule_rate)); }},
        {"fresh-close-200-400",
         [&] { table_attack(o, "fresh-close-200-400", fresh(200, true, beyond_rule_rate)); }},
        {"fresh-hold-200-400",
         [&] { table_attack(o, "fresh-hold-200-400", fresh(200, false, beyond_rule_rate)); }},
        {"remembered-close-24-400",
         [&] {
             table_attack(o, "remembered-close-24-400",
                          churn(Sends::trickled_head,
                                {.trickle_every = 2ms, .records = 24, .close_after = true}, 0ms,
                                beyond_rule_rate));
         }},
        {"fresh-close-24-relay",
         [&] { table_attack(o, "fresh-close-24-relay", relayed(fresh(24, true))); }},
        {"fresh-hold-200-relay",
         [&] { table_attack(o, "fresh-hold-200-relay", relayed(fresh(200, false))); }},
        {"fresh-close-24-retry",
         [&] { table_attack(o, "fresh-close-24-retry", retried(fresh(24, true))); }},
        {"fresh-hold-200-retry",
         [&] { table_attack(o, "fresh-hold-200-retry", retried(fresh(200, false))); }},
        // Kept-alive callers of 64 KiB costly wrong-token pings from addresses never seen.
        {"fresh-body64k", [&] { table_attack(o, "fresh-body64k", fresh_calls(costly_64k)); }},
        // A FIN after a ClientHello (100 ms after it, the connection let in by then).
        {"fin-hello",
         [&] {
             table_attack(o, "fin-hello",
                          churn(Sends::hello, {.fin_after = true, .fin_delay = 100ms}));
         }},
        // Costly 64 KiB bodies from the churn's charged addresses, one a connection, with a FIN
        // after it and without.
        {"costly-64k",
         [&] { table_attack(o, "costly-64k", charged_calls(costly_64k, false, true)); }},
        {"costly-64k-fin",
         [&] { table_attack(o, "costly-64k-fin", charged_calls(costly_64k, true, true)); }},
        // A wrong-token ping in one-byte records (2 ms apart), then a FIN, from addresses never
        // seen; and without the FIN.
        {"records-call",
         [&] {
             table_attack(
                 o, "records-call",
                 fresh_calls(ping_call("not-the-token"), false, true, Sends::call_records));
         }},
        {"records-call-fin",
         [&] {
             table_attack(o, "records-call-fin",
                          fresh_calls(ping_call("not-the-token"), true, true, Sends::call_records));
         }},
        // The same ping in 20 records, with a FIN after them and without.
        {"records20-call",
         [&] { table_attack(o, "records20-call", records_calls(20, false, false)); }},
        {"records20-call-fin",
         [&] { table_attack(o, "records20-call-fin", records_calls(20, true, false)); }},
        // One peer alone, a connection a second, each a wrong-token ping in 20 records, or one byte
        // a record, then a FIN: how many are answered with nobody else calling.
        {"alone-records20-fin",
         [&] { table_attack(o, "alone-records20-fin", records_calls(20, true, true)); }},
        {"alone-records-fin",
         [&] { table_attack(o, "alone-records-fin", records_calls(0, true, true)); }},
        // 1 MiB bodies on kept-alive connections from 512 addresses, costly or cheap to read; the
        // attackers end with their bodies unsent (their ends behind them): the time back to idle,
        // and the RSS after.
        {"gone-1m",
         [&] {
             table_attack(o, "gone-1m",
                          {.senders = {{512, 512, 0, worst_ping(mib)}}, .back_to_idle = true});
         }},
        {"gone-1m-cheap",
         [&] {
             table_attack(o, "gone-1m-cheap",
                          {.senders = {{512, 512, 0, long_token_ping(mib)}}, .back_to_idle = true});
         }},
        // 1 MiB costly calls from the churn's addresses on kept-alive connections, closed at the
        // end as a process's that ends (a FIN behind the bodies still unsent), their bodies
        // announced or chunked: the time back to idle.
        {"gone-calls-1m",
         [&] {
             Table_attack plan = charged_calls(worst_ping(mib), false, false);
             plan.stallers->close_at_end = true;
             table_attack(o, "gone-calls-1m", plan);
         }},
        {"gone-calls-1m-chunked",
         [&] {
             Table_attack plan = charged_calls(worst_ping(mib), false, false);
             plan.stallers->close_at_end = true;
             plan.stallers->chunked = true;
             table_attack(o, "gone-calls-1m-chunked", plan);
         }},
        // Waves of the rule's burst, the first call over 100 ms each way, and unattacked.
        {"churn-waves-relay-100",
         [&] {
             Table_attack plan =
                 relayed(churn(Sends::trickled_head, {.waves = true, .trickle_every = 2ms}));
             plan.first_call_relay = 100ms;
             table_attack(o, "churn-waves-relay-100", plan);
         }},
        {"quiet-relay-100",
         [&] {
             Table_attack plan = quiet_relay;
             plan.first_call_relay = 100ms;
             table_attack(o, "quiet-relay-100", plan);
         }},
        // A quarter of an hour (with --seconds 900) of the shapes above at the rule, a minute each:
        // what grows.
        {"soak",
         [&] {
             auto at_rule = [&](stall_peers::Stallers::Plan p, int addresses) {
                 p.connections = addresses;
                 p.sources = sources(addresses);
                 p.renew = 5s;
                 p.rate = o.churn_rate;
                 p.burst = o.churn_burst;
                 p.threads = 4;
                 return p;
             };
             using P = stall_peers::Stallers::Plan;
             soak(o,
                  {{"fresh-close-24", at_rule({.sends = Sends::trickled_head,
                                               .trickle_every = 2ms,
                                               .records = 24,
                                               .close_after = true},
                                              fresh_addresses)},
                   {"churn-trickle", at_rule({.sends = Sends::trickled_head, .trickle_every = 2ms},
                                             churn_addresses)},
                   {"costly-64k-fin",
                    at_rule(P{.sends = Sends::calls, .call = costly_64k, .fin_after = true},
                            churn_addresses)},
                   {"fin-hello",
                    at_rule({.sends = Sends::hello, .fin_after = true, .fin_delay = 100ms},
                            fresh_addresses)},
                   {"fresh-body64k",
                    at_rule(P{.sends = Sends::calls, .call = costly_64k}, fresh_addresses)},
                   {"body-1m",
                    at_rule(P{.sends = Sends::calls, .call = worst_ping(mib)}, churn_addresses)},
                   {"records-call-fin", at_rule(P{.sends = Sends::call_records,
                                                  .call = ping_call("not-the-token"),
                                                  .fin_after = true},
                                                fresh_addresses)},
                   {"fresh-hold-200",
                    at_rule({.sends = Sends::trickled_head, .trickle_every = 2ms, .records = 200},
                            fresh_addresses)}},
                  60s);
         }},
        // The guard far beyond the rule: 1000 and 2000 new connections a second.
        {"guard-1000", [&] { table_attack(o, "guard-1000", guard_churn(1000)); }},
        {"guard-2000", [&] { table_attack(o, "guard-2000", guard_churn(2000)); }},
        {"heap-mix",
         [&] {
             table_attack(o, "heap-mix",
                          {.senders = {{64, 32, 0, nested_call(mib, "ping"),
                                        nested_call(mib, "no-such-method")},
                                       {320, 32, 32, config_64k},
                                       {128, 32, 64, ping_call("not-the-token")}},
                           .back_to_idle = true});
         }},
    };
    // A joining host's first call as a second attempt after a first one cut in its request, by a
    // FIN or a reset: beside trickled churn, beside 64 KiB bodies from addresses never seen, over
    // the relay's slow link beside trickled churn, over it unattacked, and over it beside the
    // 64 KiB bodies ("-64k-relay").
    for (const auto& [cut_name, cut] : {std::pair{"head-fin", Cut{Cut::At::head, false}},
                                        std::pair{"head-reset", Cut{Cut::At::head, true}},
                                        std::pair{"body-fin", Cut{Cut::At::body, false}},
                                        std::pair{"body-reset", Cut{Cut::At::body, true}}}) {
        const std::string base = std::string("retry-") + cut_name;
        auto add = [&](std::string name, std::function<Table_attack()> plan) {
            attacks.emplace_back(name, [&o, name, plan] { table_attack(o, name.c_str(), plan()); });
        };
        add(base, [=] { return retried(churn(Sends::trickled_head, trickled_2ms), cut); });
        add(base + "-64k", [=] { return retried(fresh_calls(costly_64k), cut); });
        add(base + "-relay",
            [=] { return retried(relayed(churn(Sends::trickled_head, trickled_2ms)), cut); });
        add("quiet-relay-" + base, [=] { return retried(quiet_relay, cut); });
        add(base + "-64k-relay", [=] { return retried(relayed(fresh_calls(costly_64k)), cut); });
    }
    // Hosts behind an attacker's NAT: 45 addresses each holding 16 connections that trickle a head
    // (one byte a record every 2 ms), opened again when closed, within the rule (RATE a second in
    // all, BURST at once); the first calls from those same addresses in turn ("nat-trickle"), or
    // from addresses never seen ("-elsewhere"), at 0 ms or through the relay. 75 s, so that the
    // first calls pass the 45 addresses once at least through the relay too (a call each 1.2 s):
    // each answered call lends its address a member's standing for a minute, and the calls after
    // the first few dozen come from addresses whose attackers' newcomers are members' by then.
    auto nat = [&churn, &trickled_2ms](bool from_attackers) {
        Table_attack plan = churn(Sends::trickled_head, trickled_2ms);
        plan.stallers->connections = 45 * 16;
        plan.stallers->sources = sources(45);
        plan.stallers->renew = 12s; // 720 places, 60 openings a second
        plan.stallers_settle = 12s;
        plan.first_call_from_attackers = from_attackers ? 45 : 0;
        plan.length = 75s;
        return plan;
    };
    attacks.emplace_back("nat-trickle", [&] { table_attack(o, "nat-trickle", nat(true)); });
    attacks.emplace_back("nat-trickle-relay",
                         [&] { table_attack(o, "nat-trickle-relay", relayed(nat(true))); });
    attacks.emplace_back("nat-trickle-elsewhere",
                         [&] { table_attack(o, "nat-trickle-elsewhere", nat(false)); });
    attacks.emplace_back("nat-trickle-elsewhere-relay", [&] {
        table_attack(o, "nat-trickle-elsewhere-relay", relayed(nat(false)));
    });
    // A stranger's large call (29 kB, the largest a member sends, and 60 kB) as its first, from an
    // address never seen: alone, and beside trickled churn, at 0 ms and through the relay.
    for (const std::size_t size : {std::size_t{29000}, std::size_t{60000}}) {
        const std::string k = std::to_string(size / 1000) + "k";
        auto sized = [size](Table_attack plan) {
            plan.first_call_size = size;
            return plan;
        };
        const Table_attack alone{.first_calls = true,
                                 .first_call_interval = churn_first_call_interval};
        auto add = [&](std::string name, Table_attack plan) {
            attacks.emplace_back(name, [&o, name, plan] { table_attack(o, name.c_str(), plan); });
        };
        add("alone-" + k, sized(alone));
        add("alone-" + k + "-relay", sized(quiet_relay));
        add("churn-trickle-" + k, sized(churn(Sends::trickled_head, trickled_2ms)));
        add("churn-trickle-" + k + "-relay",
            sized(relayed(churn(Sends::trickled_head, trickled_2ms))));
    }
    for (const auto& [name, run] : attacks) {
        if (!o.only.empty() && ("," + o.only + ",").find("," + name + ",") == std::string::npos)
            continue;
        try {
            run();
        } catch (const std::exception& e) {
            std::printf("%-19s failed: %s\n", name.c_str(), e.what());
        }
    }
    return 0;
}
