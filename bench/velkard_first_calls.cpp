// A legitimate peer's host-to-host calls, timed from outside the bench (a cluster in network
// namespaces): a "ping" with the cluster's `--token` over TLS 1.2 to `--target`:`--port`, each on
// a fresh connection, one every `--interval-ms` (the next one begins that long after the last
// began, or when it ends if it takes longer; with `--overlap`, that long after the last began
// whether it has ended or not, each call on a thread of its own), each from the next address of
// `--sources` (a joining host's first calls: each from an address the listener has never seen;
// the calls stop when the addresses run out), or with `--same`, every call from the first of them
// (a member). Each call is given `--limit-ms`. Runs until SIGTERM or SIGINT (or `--seconds`; the
// calls under way end first), printing one line per call as it ends and a summary at the end.
//
// Each call's outcome says where in the exchange it ended: answered (with its HTTP status; it
// counts as answered as expected when 200 with a null "error"), no connection, or the connection
// reset or ended by the listener before its first byte, during the TLS handshake, after the
// handshake before any answer byte, or during the answer; or no answer within the limit (at which
// of those points). Its steps are the times from its start at which the connection was made, the
// first byte of the listener came, the handshake was done and the answer was whole.
//
// With `--retry`, each call is a second attempt: from the same address, a first connection does
// its TLS handshake and is then cut, and the call is made at once after it; the call's time is the
// second attempt's. `--cut` says where and how the first one is cut: handshake (the default: reset
// once its handshake is done, before it sends anything), head-fin, head-reset (the first half of
// the request's head sent as a record of its own), body-fin, body-reset (the whole head as one
// record, then the first half of the body as another); a cut in the request comes 50 ms after its
// last record, by a FIN (the sending side shut, then the connection closed) or a reset.
//     velkard_first_calls --target ADDR --port N --sources A[,B...] --token T [--same]
//                         [--overlap] [--interval-ms N (500)] [--limit-ms N (10000)]
//                         [--seconds N (0: until a signal)] [--label NAME (calls)] [--dbg TEXT]
//                         [--retry [--cut handshake|head-fin|head-reset|body-fin|body-reset]]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/remote_api.hpp"
#include "rpc/idl.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

// A call counts as late when it takes longer than this, answered or not.
constexpr double late_s = 2.0;

// Where an exchange had got to.
enum class Stage { connecting, awaiting_first_byte, handshaking, awaiting_answer, answering };

const char* stage_name(Stage s) {
    switch (s) {
    case Stage::connecting:
        return "before the connection was made";
    case Stage::awaiting_first_byte:
        return "before the first server byte";
    case Stage::handshaking:
        return "during the handshake";
    case Stage::awaiting_answer:
        return "after the handshake";
    case Stage::answering:
        return "during the answer";
    }
    return "?";
}

// One call's outcome.
struct Outcome {
    double at = 0;      // when it began, seconds from the first call's start
    double seconds = 0; // how long it took
    int status = 0;     // the HTTP status (0: no answer)
    bool ok = false;    // answered 200 with a null "error"
    // What it came to, the key it is counted under: "answered 200", "reset before the first
    // server byte", "ended after the handshake", "no answer within the limit, during the
    // handshake", ...
    std::string kind;
    std::string detail; // the system's or TLS's error text, or the body when not as expected
    std::string steps;  // "connect A, first byte B, handshake C, answer D" (seconds)
    std::string source;
};

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::string tls_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "no TLS error queued";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The whole POST "/" of `body` to `host`.
std::string post_request(const std::string& host, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The host-to-host "ping" with this token and debug tag, as the daemons write it.
std::string ping_body(const std::string& token, const std::string& dbg) {
    const auto& api = Remote_interface::remote_api();
    return Jsonrpc::string_of_call(Idl::make_call(api.interface, api.ping, dbg, token));
}

// Where a first attempt is cut (see --cut), if it is one.
struct Cut {
    enum class At { none, handshake, head, body };
    At at = At::none;
    bool reset = true;
};

bool cut_of(const std::string& name, Cut& cut) {
    const std::pair<const char*, Cut> names[] = {{"handshake", {Cut::At::handshake, true}},
                                                 {"head-fin", {Cut::At::head, false}},
                                                 {"head-reset", {Cut::At::head, true}},
                                                 {"body-fin", {Cut::At::body, false}},
                                                 {"body-reset", {Cut::At::body, true}}};
    for (const auto& [n, c] : names)
        if (name == n) {
            cut = c;
            return true;
        }
    return false;
}

// One exchange over a non-blocking socket, the TLS engine fed through memory buffers, so that
// every byte the listener sends is seen as it comes.
class Exchange {
public:
    // With a `cut`, the exchange ends where it says: once the handshake is done, or once part of
    // the request has gone (see --cut).
    Exchange(SSL_CTX* ctx, const sockaddr_in& from, const sockaddr_in& to, std::string request,
             std::chrono::milliseconds limit, Cut cut = {})
        : request_(std::move(request)), t0_(clock_type::now()), deadline_(t0_ + limit), cut_(cut) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            fail("no socket", std::strerror(errno));
            return;
        }
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            fail("no connection", std::string("bind: ") + std::strerror(errno));
            return;
        }
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS) {
            fail("no connection", std::string("connect: ") + std::strerror(errno));
            return;
        }
        ssl_ = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!ssl_ || !in || !out) {
            BIO_free(in);
            BIO_free(out);
            fail("no TLS session", tls_error_text());
            return;
        }
        in_ = in;
        out_ = out;
        SSL_set_bio(ssl_, in, out);
        SSL_set_connect_state(ssl_);
    }
    ~Exchange() {
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Outcome run() {
        while (!done_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_type::now())
                    .count();
            if (left <= 0) {
                fail(std::string("no answer within the limit, ") + stage_name(stage_), "");
                break;
            }
            const bool out = stage_ == Stage::connecting || wants_write();
            pollfd p{fd_, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) < 0 && errno != EINTR) {
                fail("poll failed", std::strerror(errno));
                break;
            }
            if (stage_ == Stage::connecting) {
                if (!(p.revents & (POLLOUT | POLLERR | POLLHUP)))
                    continue;
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    fail("no connection", std::strerror(error));
                    break;
                }
                step("connect");
                stage_ = Stage::awaiting_first_byte;
                advance_tls();
                if (!done_)
                    flush();
                continue;
            }
            if (p.revents & (POLLIN | POLLERR | POLLHUP))
                read_socket();
            if (!done_)
                advance_tls();
            if (!done_ && !flush())
                break;
        }
        outcome_.seconds = seconds();
        return outcome_;
    }

private:
    double seconds() const {
        return std::chrono::duration<double>(clock_type::now() - t0_).count();
    }
    void step(const char* what) {
        char text[48];
        std::snprintf(text, sizeof text, "%s%s %.3f", outcome_.steps.empty() ? "" : ", ", what,
                      seconds());
        outcome_.steps += text;
    }
    void fail(std::string kind, std::string detail) {
        outcome_.kind = std::move(kind);
        outcome_.detail = std::move(detail);
        done_ = true;
    }
    bool wants_write() const { return BIO_ctrl_pending(out_) > 0 || !pending_.empty(); }

    // Writes what the TLS engine has for the listener: false when the connection is lost.
    bool flush() {
        char buf[16384];
        while (BIO_ctrl_pending(out_) > 0) {
            const int n = BIO_read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        while (!pending_.empty()) {
            const ssize_t w = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return true;
                lost(errno == ECONNRESET || errno == EPIPE ? "reset" : "failed",
                     std::string("send: ") + std::strerror(errno));
                return false;
            }
            pending_.erase(0, static_cast<std::size_t>(w));
        }
        return true;
    }
    // Reads what the socket has into the TLS engine; notes the listener's first byte and its
    // close (a reset or an end).
    void read_socket() {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                if (!heard_) {
                    heard_ = true;
                    step("first byte");
                    if (stage_ == Stage::awaiting_first_byte)
                        stage_ = Stage::handshaking;
                }
                BIO_write(in_, buf, static_cast<int>(n));
                continue;
            }
            if (n == 0) {
                closed_ = "ended";
                return;
            }
            if (errno == EAGAIN || errno == EINTR)
                return;
            closed_ = errno == ECONNRESET ? "reset" : "failed";
            closed_detail_ = std::string("read: ") + std::strerror(errno);
            return;
        }
    }

    // Takes the exchange as far as the bytes read so far allow; a close the socket showed ends it
    // where it got to.
    void advance_tls() {
        if (stage_ == Stage::awaiting_first_byte || stage_ == Stage::handshaking) {
            const int r = SSL_do_handshake(ssl_);
            if (r == 1) {
                step("handshake");
                if (cut_.at == Cut::At::handshake) {
                    linger reset{1, 0};
                    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    outcome_.ok = true;
                    fail("cut after the handshake", "");
                    return;
                }
                if (cut_.at != Cut::At::none) {
                    send_part();
                    return;
                }
                stage_ = Stage::awaiting_answer;
                const int w = SSL_write(ssl_, request_.data(), static_cast<int>(request_.size()));
                if (w <= 0) {
                    fail("failed to write the request", tls_error_text());
                    return;
                }
            } else {
                const int e = SSL_get_error(ssl_, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    lost("failed", "handshake: " + tls_error_text());
                    return;
                }
            }
        }
        if (stage_ == Stage::awaiting_answer || stage_ == Stage::answering) {
            char buf[16384];
            for (;;) {
                const int r = SSL_read(ssl_, buf, sizeof buf);
                if (r > 0) {
                    stage_ = Stage::answering;
                    answer_.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                const int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    break;
                if (e == SSL_ERROR_ZERO_RETURN) {
                    closed_ = "ended";
                    break;
                }
                lost("failed", "read: " + tls_error_text());
                return;
            }
            if (answer_whole()) {
                step("answer");
                answered();
                return;
            }
        }
        if (!closed_.empty())
            lost(closed_, closed_detail_);
    }

    // The first attempt's part of the request, each piece a record of its own, then its cut (see
    // --cut) 50 ms after it has gone.
    void send_part() {
        const auto head_end = request_.find("\r\n\r\n") + 4;
        std::vector<std::string> pieces;
        if (cut_.at == Cut::At::head)
            pieces = {request_.substr(0, head_end / 2)};
        else
            pieces = {request_.substr(0, head_end),
                      request_.substr(head_end, (request_.size() - head_end) / 2)};
        for (const std::string& piece : pieces)
            if (SSL_write(ssl_, piece.data(), static_cast<int>(piece.size())) <= 0) {
                fail("failed to write the request", tls_error_text());
                return;
            }
        const auto until = clock_type::now() + std::chrono::milliseconds(50);
        while (wants_write() && clock_type::now() < deadline_) {
            if (!flush())
                return;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
        while (clock_type::now() < until)
            std::this_thread::sleep_for(until - clock_type::now());
        if (cut_.reset) {
            linger reset{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
            ::shutdown(fd_, SHUT_WR);
        }
        outcome_.ok = true;
        fail(std::string("cut in the request's ") + (cut_.at == Cut::At::head ? "head" : "body") +
                 (cut_.reset ? " by a reset" : " by a FIN"),
             "");
    }

    // Whether the answer has its head and as many body bytes as the head announces.
    bool answer_whole() {
        const auto head_end = answer_.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return false;
        std::string head = answer_.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto field = head.find("\r\ncontent-length:");
        const std::size_t body =
            field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 17, nullptr, 10);
        if (answer_.size() < head_end + 4 + body)
            return false;
        if (head.rfind("http/1.", 0) == 0 && head.size() > 12)
            outcome_.status = std::atoi(head.c_str() + 9);
        body_ = answer_.substr(head_end + 4, body);
        return true;
    }

    void answered() {
        outcome_.ok = outcome_.status == 200 && body_.find(R"("error":null)") != std::string::npos;
        outcome_.kind = "answered " + std::to_string(outcome_.status);
        if (!outcome_.ok) {
            outcome_.kind += " not as expected";
            outcome_.detail = body_.substr(0, 200);
        }
        done_ = true;
    }

    // The listener closed the connection (or it failed) where the exchange has got to.
    void lost(const std::string& how, const std::string& detail) {
        fail(how + " " + stage_name(stage_), detail);
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;  // owned by ssl_: what the listener sent, for the engine
    BIO* out_ = nullptr; // owned by ssl_: what the engine has for the listener
    std::string request_;
    std::string pending_; // engine output not yet taken by the socket
    std::string answer_;
    std::string body_;
    clock_type::time_point t0_, deadline_;
    Stage stage_ = Stage::connecting;
    Cut cut_;
    bool heard_ = false;
    bool done_ = false;
    std::string closed_; // "reset", "ended" or "failed" once the socket showed a close
    std::string closed_detail_;
    Outcome outcome_;
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, ask_stop);
    std::signal(SIGINT, ask_stop);
    std::string target, token, label = "calls", dbg = "first-calls";
    std::vector<std::string> sources;
    int port = 0, seconds = 0;
    bool same = false, overlap = false, retry = false;
    Cut cut{Cut::At::handshake, true};
    std::chrono::milliseconds interval{500}, limit{10000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--same")
            same = true;
        else if (a == "--overlap")
            overlap = true;
        else if (a == "--retry")
            retry = true;
        else if (a == "--cut" && has_value && cut_of(argv[i + 1], cut))
            ++i;
        else if (a == "--target" && has_value)
            target = argv[++i];
        else if (a == "--port" && has_value)
            port = std::atoi(argv[++i]);
        else if (a == "--sources" && has_value)
            sources = split(argv[++i]);
        else if (a == "--token" && has_value)
            token = argv[++i];
        else if (a == "--interval-ms" && has_value)
            interval = std::chrono::milliseconds(std::atol(argv[++i]));
        else if (a == "--limit-ms" && has_value)
            limit = std::chrono::milliseconds(std::atol(argv[++i]));
        else if (a == "--seconds" && has_value)
            seconds = std::atoi(argv[++i]);
        else if (a == "--label" && has_value)
            label = argv[++i];
        else if (a == "--dbg" && has_value)
            dbg = argv[++i];
        else {
            std::fprintf(stderr, "velkard_first_calls: unknown or incomplete option %s\n",
                         a.c_str());
            return 2;
        }
    }
    if (target.empty() || port <= 0 || port > 65535 || sources.empty() || token.empty() ||
        interval.count() <= 0 || limit.count() <= 0) {
        std::fprintf(stderr, "velkard_first_calls: needs --target, --port (1-65535), --sources and "
                             "--token, and a positive interval and limit\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "velkard_first_calls: --target is not an IPv4 address: %s\n",
                     target.c_str());
        return 2;
    }
    std::vector<sockaddr_in> from(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        from[i].sin_family = AF_INET;
        if (::inet_pton(AF_INET, sources[i].c_str(), &from[i].sin_addr) != 1) {
            std::fprintf(stderr, "velkard_first_calls: not an IPv4 address in --sources: %s\n",
                         sources[i].c_str());
            return 2;
        }
    }
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()),
                                                     SSL_CTX_free);
    if (!ctx) {
        std::fprintf(stderr, "velkard_first_calls: no TLS context: %s\n", tls_error_text().c_str());
        return 1;
    }
    // As a joining host's daemon calls: TLS 1.2, no session kept from one call to the next.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    const std::string request = post_request(target, ping_body(token, dbg));

    // Each call's outcome in the order the calls began (with --overlap, filled in by the call's
    // own thread as it ends, under `mutex`).
    std::deque<Outcome> calls;
    std::mutex mutex;
    std::vector<std::thread> running;
    auto report = [&](std::size_t n, Outcome o) {
        std::lock_guard lock(mutex);
        std::printf("%s %zu at %.2f s from %s: %s in %.3f s%s%s%s%s\n", label.c_str(), n + 1, o.at,
                    o.source.c_str(), o.kind.c_str(), o.seconds, o.steps.empty() ? "" : " (",
                    o.steps.c_str(), o.steps.empty() ? "" : ")",
                    o.detail.empty() ? "" : (": " + o.detail).c_str());
        std::fflush(stdout);
        calls[n] = std::move(o);
    };
    const auto start = clock_type::now();
    std::size_t next_source = 0;
    bool ran_out = false;
    while (!stop_asked) {
        const auto began = clock_type::now();
        if (seconds > 0 && began - start >= std::chrono::seconds(seconds))
            break;
        if (next_source >= from.size()) {
            ran_out = true;
            break;
        }
        const std::size_t s = same ? 0 : next_source++;
        std::size_t n;
        {
            std::lock_guard lock(mutex);
            n = calls.size();
            calls.emplace_back();
        }
        auto call = [&, s, n, began] {
            std::string first;
            if (retry) {
                const Outcome first_attempt =
                    Exchange(ctx.get(), from[s], to, request, limit, cut).run();
                char text[64];
                std::snprintf(text, sizeof text, "%.3f s", first_attempt.seconds);
                first = "; its first attempt: " + first_attempt.kind + " in " + text;
                if (!first_attempt.steps.empty())
                    first += " (" + first_attempt.steps + ")";
            }
            Outcome o = Exchange(ctx.get(), from[s], to, request, limit).run();
            o.at = std::chrono::duration<double>(began - start).count();
            o.source = sources[s];
            if (!first.empty())
                o.detail = o.detail.empty() ? first.substr(2) : o.detail + first;
            report(n, std::move(o));
        };
        if (overlap)
            running.emplace_back(call);
        else
            call();
        const auto next = began + interval;
        while (!stop_asked && clock_type::now() < next)
            std::this_thread::sleep_for(std::min<clock_type::duration>(
                next - clock_type::now(), std::chrono::milliseconds(20)));
    }
    // The calls under way end within their limit.
    for (auto& t : running)
        t.join();

    // The summary: counts by outcome, and the times as the bench gives them.
    std::map<std::string, int> kinds;
    std::vector<double> all, answered;
    int ok = 0, late = 0;
    const Outcome* slowest = nullptr;
    for (const Outcome& c : calls) {
        ++kinds[c.kind];
        all.push_back(c.seconds);
        if (c.status != 0)
            answered.push_back(c.seconds);
        ok += c.ok;
        late += c.seconds > late_s;
        if (!slowest || c.seconds > slowest->seconds)
            slowest = &c;
    }
    std::string by_kind;
    for (const auto& [kind, n] : kinds)
        by_kind += (by_kind.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
    std::printf("%s: %zu calls, %d answered as expected, %zu failed, %d late (over %.0f s); "
                "median %.3f s, slowest %.3f s",
                label.c_str(), calls.size(), ok, calls.size() - static_cast<std::size_t>(ok), late,
                late_s, median(all), slowest ? slowest->seconds : 0.0);
    if (slowest)
        std::printf(" (at %.1f s: %s%s%s)", slowest->at, slowest->kind.c_str(),
                    slowest->steps.empty() ? "" : ", ", slowest->steps.c_str());
    std::printf("; answered: median %.3f s, slowest %.3f s; outcomes: %s%s\n", median(answered),
                answered.empty() ? 0.0 : *std::max_element(answered.begin(), answered.end()),
                by_kind.empty() ? "none" : by_kind.c_str(),
                ran_out ? " (stopped early: every source address used once)" : "");
    return 0;
}
