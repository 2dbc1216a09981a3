// The quebus-broker program under clients that misbehave or leave: each test runs the real
// process on a Unix socket in a temporary directory, speaks raw HTTP to it and reads its
// descriptors, memory and CPU time from /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A hang guard, not a timing assertion: a test that needs this long is broken.
constexpr auto hang_limit = 20s;

// Polls `done` until it holds or the hang limit passes; gives its last answer.
bool eventually(const std::function<bool()>& done) {
    auto end = steady::now() + hang_limit;
    while (!done()) {
        if (steady::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : received(std::move(o.received)), fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        received = std::move(o.received);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    // Bytes received and not yet taken as a reply.
    mutable std::string received;

private:
    int fd_;
};

struct Reply {
    int status = 0;
    std::string body;
};

// The broker program on a socket of its own; stopped (SIGTERM) and reaped by the destructor.
class Broker_process {
public:
    explicit Broker_process(std::optional<rlim_t> max_descriptors = std::nullopt) {
        char tmpl[] = "/tmp/quebus-broker-test-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        socket_ = dir_ + "/sock";
        log_ = dir_ + "/log";
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0)
                ::dup2(log, 2);
            ::close_range(3, ~0U, 0); // only standard input, output and error are inherited
            if (max_descriptors) {
                rlimit r{*max_descriptors, *max_descriptors};
                ::setrlimit(RLIMIT_NOFILE, &r);
            }
            // Under the sanitizer, freed memory would sit in quarantine and hide what the
            // broker itself keeps.
            std::string asan = "quarantine_size_mb=0";
            if (const char* o = ::getenv("ASAN_OPTIONS"))
                asan = std::string(o) + ":" + asan;
            ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
            // Another build of the program can be tried by naming it in the environment.
            const char* program = ::getenv("QUEBUS_BROKER_UNDER_TEST");
            if (!program)
                program = QUEBUS_BROKER_PROGRAM;
            ::execl(program, program, "--socket", socket_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The socket file appears at bind, a moment before the broker listens on it.
        if (!eventually([&] {
                try {
                    connect();
                    return true;
                } catch (const std::runtime_error&) {
                    return false;
                }
            }))
            throw std::runtime_error("the broker did not listen");
    }

    ~Broker_process() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Stops the broker (its log is complete afterwards).
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    Fd connect() const {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        return fd;
    }

    // A connection logged in with the token "t".
    Fd logged_in() const {
        Fd fd = connect();
        EXPECT_EQ(exchange(fd, "GET", "/login/t").status, 200);
        return fd;
    }

    std::size_t descriptors() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
            ++n;
        return n;
    }

    // Resident memory in kB.
    long rss_kb() const { return status_kb("VmRSS:"); }
    // Mapped memory in kB.
    long virtual_kb() const { return status_kb("VmSize:"); }

    long status_kb(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        long value = 0;
        while (in >> key) {
            if (key == field) {
                in >> value;
                return value;
            }
            in.ignore(1 << 12, '\n');
        }
        return -1;
    }

    // User and system CPU time so far.
    std::chrono::duration<double> cpu() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoll(field);
            if (i == 15)
                stime = std::stoll(field);
        }
        return std::chrono::duration<double>(double(utime + stime) /
                                             double(::sysconf(_SC_CLK_TCK)));
    }

    std::string log() const {
        std::ifstream in(log_);
        return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
    }

    static void send_all(const Fd& fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            done += std::size_t(n);
        }
    }

    static std::string request(const std::string& method, const std::string& target,
                               const std::string& body = "") {
        return method + " " + target +
               " HTTP/1.1\r\nhost: localhost\r\ncontent-length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // The next response on the connection (framed by content-length, as the broker writes it).
    static Reply read_reply(const Fd& fd) {
        std::string& in = fd.received;
        auto end = steady::now() + hang_limit;
        for (;;) {
            auto head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string head = in.substr(0, head_end);
                for (auto& ch : head)
                    ch = char(std::tolower(static_cast<unsigned char>(ch)));
                auto at = head.find("content-length:");
                std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
                if (in.size() >= head_end + 4 + length) {
                    Reply r{std::stoi(in.substr(9, 3)), in.substr(head_end + 4, length)};
                    in.erase(0, head_end + 4 + length);
                    return r;
                }
            }
            pollfd p{fd.get(), POLLIN, 0};
            if (steady::now() > end || ::poll(&p, 1, 100) < 0)
                throw std::runtime_error("no reply");
            if (!(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0)
                throw std::runtime_error("connection closed before the reply");
            in.append(buf, std::size_t(n));
        }
    }

    static Reply exchange(const Fd& fd, const std::string& method, const std::string& target,
                          const std::string& body = "") {
        send_all(fd, request(method, target, body));
        return read_reply(fd);
    }

    // Waits until the broker has read everything sent on the connection.
    static void wait_read(const Fd& fd) {
        ASSERT_TRUE(eventually([&] {
            int queued = 0;
            return ::ioctl(fd.get(), SIOCOUTQ, &queued) == 0 && queued == 0;
        }));
    }

private:
    std::string dir_, socket_, log_;
    pid_t pid_ = -1;
};

// Clients that leave while their long-poll is held take no descriptor with them.
TEST(BrokerProcess, DepartedHeldClientsReleaseTheirDescriptors) {
    struct Case {
        const char* name;
        std::function<void(const Fd&)> leave; // sends the held request and what follows it
    };
    const std::string transfer = R"({"timeout":3600,"queues":["nosuch"]})";
    const std::vector<Case> cases = {
        {"trace",
         [](const Fd& fd) {
             Broker_process::send_all(fd, Broker_process::request("GET", "/trace/999999999/3600"));
         }},
        {"transfer, then one byte",
         [&](const Fd& fd) {
             Broker_process::send_all(fd, Broker_process::request("POST", "/transfer", transfer));
             Broker_process::wait_read(fd); // held now
             Broker_process::send_all(fd, "x");
         }},
        {"transfer, then a pipelined request",
         [&](const Fd& fd) {
             Broker_process::send_all(fd, Broker_process::request("POST", "/transfer", transfer));
             Broker_process::wait_read(fd);
             Broker_process::send_all(fd, Broker_process::request("GET", "/persistent/q"));
         }},
    };
    Broker_process broker;
    {
        Fd warm = broker.logged_in(); // whatever the broker opens once, it has opened now
        EXPECT_EQ(Broker_process::exchange(warm, "POST", "/transfer",
                                           R"({"timeout":0.01,"queues":["nosuch"]})")
                      .status,
                  200);
        std::size_t with_warm = broker.descriptors();
        warm.reset();
        ASSERT_TRUE(eventually([&] { return broker.descriptors() <= with_warm - 1; }));
    }
    const std::size_t start = broker.descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 50; ++i) {
            Fd fd = broker.logged_in();
            c.leave(fd);
        }
        EXPECT_TRUE(eventually([&] { return broker.descriptors() <= start; }))
            << start << " descriptors at the start, " << broker.descriptors() << " now";
    }
    // A held request whose client stays is still answered, with the request it pipelined.
    Fd fd = broker.logged_in();
    Broker_process::send_all(
        fd, Broker_process::request("POST", "/transfer", R"({"timeout":0.2,"queues":["q"]})"));
    Broker_process::wait_read(fd);
    Broker_process::send_all(fd, Broker_process::request("GET", "/persistent/q"));
    EXPECT_EQ(Broker_process::read_reply(fd).body, R"({"messages":[],"next":"0"})");
    EXPECT_EQ(Broker_process::read_reply(fd).body, "q");
}

// Out of descriptors, the accept loop pauses instead of spinning, logs once, and serves again
// once connections close.
TEST(BrokerProcess, OutOfDescriptorsBacksOffAndRecovers) {
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer) || __has_feature(address_sanitizer)
    // The sanitizer's type check probes memory through a pipe; out of descriptors it cannot,
    // and reports the broker's first virtual call as made on a bad object.
    GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
#endif
    Broker_process broker(64);
    std::vector<Fd> idle;
    for (int i = 0; i < 80; ++i)
        idle.push_back(broker.connect());
    ASSERT_TRUE(eventually([&] { return broker.descriptors() >= 64; })) << broker.descriptors();

    auto cpu_before = broker.cpu();
    auto wall_before = steady::now();
    std::this_thread::sleep_for(1s); // a window to measure, not a wait for an event
    double share = (broker.cpu() - cpu_before) / (steady::now() - wall_before);
    // A spinning loop takes a whole core; the pauses leave it near zero.
    EXPECT_LT(share, 0.3);

    idle.clear();
    Fd fd = broker.connect();
    EXPECT_EQ(Broker_process::exchange(fd, "GET", "/login/t").status, 200);
    broker.stop();
    std::string log = broker.log();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("accept: ", at)) != std::string::npos; ++at)
        ++lines;
    // A line when an episode begins and one when it ends (spinning logged thousands a second).
    EXPECT_GE(lines, 2u) << log.substr(0, 2000);
    EXPECT_LE(lines, 10u) << log.substr(0, 2000);
}

// Acknowledged messages do not stay in memory, and the trace keeps a bounded window.
TEST(BrokerProcess, SendAndAckLeaveMemoryFlat) {
    Broker_process broker;
    Fd fd = broker.logged_in();
    ASSERT_EQ(Broker_process::exchange(fd, "GET", "/persistent/q").status, 200);
    const std::string payload(20000, 'p');
    auto pairs = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto sent = Broker_process::exchange(fd, "POST", "/request/q/r", payload);
            ASSERT_EQ(sent.status, 200);
            auto comma = sent.body.find(',');
            ASSERT_NE(comma, std::string::npos) << sent.body;
            std::string number = sent.body.substr(comma + 1, sent.body.find(']') - comma - 1);
            ASSERT_EQ(Broker_process::exchange(fd, "GET", "/ack/q/" + number).status, 200);
        }
    };
    pairs(200); // the allocator's and the trace's working set
    long before = broker.rss_kb();
    pairs(4000);
    long after = broker.rss_kb();
    EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";

    auto diagnostics = Broker_process::exchange(fd, "GET", "/");
    EXPECT_EQ(diagnostics.body.find(payload), std::string::npos) << "acknowledged messages remain";
    auto trace = Broker_process::exchange(fd, "GET", "/trace/1/0");
    EXPECT_EQ(trace.status, 200);
    EXPECT_NE(trace.body.find(payload), std::string::npos) << "the latest sends are traced";
    EXPECT_LT(trace.body.size(), std::size_t{2} << 20);
}

// Declared content lengths reserve nothing: a dozen clients that announce the largest body and
// send none leave the broker serving others.
TEST(BrokerProcess, AnnouncedBodiesReserveNothing) {
    Broker_process broker;
    long before = broker.virtual_kb();
    std::vector<Fd> announcers;
    for (int i = 0; i < 12; ++i) {
        announcers.push_back(broker.logged_in());
        Broker_process::send_all(announcers.back(),
                                 "POST /request/q/r HTTP/1.1\r\ncontent-length: 16777216\r\n\r\nx");
        Broker_process::wait_read(announcers.back());
    }
    Fd fd = broker.logged_in();
    EXPECT_EQ(Broker_process::exchange(fd, "GET", "/persistent/q").status, 200);
    EXPECT_LT(broker.virtual_kb() - before, 64 * 1024) << "announced bodies were reserved";
    // Too large a body is refused at once.
    Fd big = broker.logged_in();
    Broker_process::send_all(big,
                             "POST /request/q/r HTTP/1.1\r\ncontent-length: 1073741824\r\n\r\n");
    char c;
    pollfd p{big.get(), POLLIN, int16_t(0)};
    ASSERT_GT(::poll(&p, 1, int(std::chrono::milliseconds(hang_limit).count())), 0);
    EXPECT_LE(::recv(big.get(), &c, 1, 0), 0) << "closed without reply";
}

} // namespace
