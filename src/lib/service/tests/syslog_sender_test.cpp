// The system-logger sender against a logger socket of the test's own, and without one.
#include "service/syslog_sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_peer.hpp"

namespace {

using Syslog::Sender;
using namespace std::chrono_literals;

// A logger socket bound at `path`: datagram or stream.
class Logger_socket {
public:
    Logger_socket(const std::string& path, int type) : path_(path), type_(type) {
        fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (type == SOCK_STREAM)
            EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~Logger_socket() {
        if (peer_ >= 0)
            ::close(peer_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // The next message as received (a stream's bytes up to now, NUL included).
    std::string receive() {
        char buf[4096];
        int from = fd_;
        if (type_ == SOCK_STREAM) {
            if (peer_ < 0)
                peer_ = ::accept(fd_, nullptr, nullptr);
            from = peer_;
        }
        const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int type_;
    int fd_ = -1;
    int peer_ = -1;
};

struct Fixture {
    http_peer::TempDir dir;
    std::string path = dir.file("log");
    Sender::clock::time_point t{};
    Sender sender{Sender::Options{path, 1s, [this] { return t; }, "vtest"}};
};

const std::regex line_form(R"(<30>[A-Z][a-z]{2} [ 123][0-9] \d\d:\d\d:\d\d vtest: hello %s)");

TEST(SyslogSender, AbsentLoggerIsTriedAtMostOncePerPeriod) {
    Fixture f;
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(f.sender.send(LOG_DAEMON | LOG_INFO, "lost"));
    EXPECT_EQ(f.sender.connect_attempts(), 1);
    f.t += 999ms;
    EXPECT_FALSE(f.sender.send(LOG_DAEMON | LOG_INFO, "lost"));
    EXPECT_EQ(f.sender.connect_attempts(), 1);
    f.t += 1ms;
    EXPECT_FALSE(f.sender.send(LOG_DAEMON | LOG_INFO, "lost"));
    EXPECT_EQ(f.sender.connect_attempts(), 2);
}

TEST(SyslogSender, LinesHaveTheSystemFormOnDatagramAndStreamSockets) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        Fixture f;
        Logger_socket logger(f.path, type);
        ASSERT_TRUE(f.sender.send(LOG_DAEMON | LOG_INFO, "hello %s"));
        std::string got = logger.receive();
        if (type == SOCK_STREAM) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), '\0') << "a stream carries a NUL after each message";
            got.pop_back();
        }
        EXPECT_TRUE(std::regex_match(got, line_form)) << got;
    }
}

TEST(SyslogSender, LoggerThatAppearsOrRestartsIsReachedWithinAPeriod) {
    Fixture f;
    EXPECT_FALSE(f.sender.send(LOG_DAEMON | LOG_INFO, "before"));
    {
        Logger_socket logger(f.path, SOCK_DGRAM);
        EXPECT_FALSE(f.sender.send(LOG_DAEMON | LOG_INFO, "too soon"));
        f.t += 1s;
        ASSERT_TRUE(f.sender.send(LOG_DAEMON | LOG_INFO, "hello %s"));
        EXPECT_TRUE(std::regex_match(logger.receive(), line_form));
    }
    // The logger restarts on the same path: the old connection fails, a new one is made.
    Logger_socket again(f.path, SOCK_DGRAM);
    f.t += 1s;
    ASSERT_TRUE(f.sender.send(LOG_DAEMON | LOG_INFO, "hello %s"));
    EXPECT_TRUE(std::regex_match(again.receive(), line_form));
    EXPECT_EQ(f.sender.connect_attempts(), 3);
}

// A stream logger whose reading the test controls: it accepts one connection with a small
// receive buffer, and reads only when asked.
class Slow_stream_logger {
public:
    explicit Slow_stream_logger(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Slow_stream_logger() {
        for (int p : peers_)
            ::close(p);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Accepts what connected, then gives the bytes that wait on every connection so far, one
    // text per connection (a connection closed by the sender ends its text).
    std::vector<std::string> read_all(std::chrono::milliseconds for_how_long) {
        const auto end = std::chrono::steady_clock::now() + for_how_long;
        while (std::chrono::steady_clock::now() < end) {
            for (int p; (p = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                int small = 4096;
                ::setsockopt(p, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                peers_.push_back(p);
                got_.emplace_back();
            }
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                char buf[65536];
                for (ssize_t n; (n = ::recv(peers_[i], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                    got_[i].append(buf, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(5ms);
        }
        return got_;
    }
    // Accepts the first connection and makes its buffer small, without reading.
    void accept_one() {
        int p = -1;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while ((p = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) < 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(p, 0);
        int small = 4096;
        ::setsockopt(p, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        peers_.push_back(p);
        got_.emplace_back();
    }
    // Bytes waiting unread on the first connection.
    int waiting() {
        int n = 0;
        ::ioctl(peers_.at(0), FIONREAD, &n);
        return n;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<int> peers_;
    std::vector<std::string> got_;
};

// The records a stream carries: each ends with a NUL; a text that ends without one was cut.
std::vector<std::string> records_of(const std::string& stream) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nul; (nul = stream.find('\0', start)) != std::string::npos; start = nul + 1)
        out.push_back(stream.substr(start, nul - start));
    return out;
}

void no_signal_action(int) {}

// Half a record never stays on a stream: a send interrupted part way goes on with the rest, and
// one the logger does not take within the limit closes the connection, so the next record
// starts on a new one. Every record received is whole; the sender never waits much past the
// limit.
TEST(SyslogSender, AStreamCarriesWholeRecordsOnlyAndASlowLoggerCostsABoundedWait) {
    struct sigaction sa {};
    sa.sa_handler = no_signal_action; // no SA_RESTART: a blocked send returns what it wrote
    struct sigaction old {};
    ::sigaction(SIGUSR1, &sa, &old);
    http_peer::TempDir dir;
    const std::string path = dir.file("log");
    Slow_stream_logger logger(path);
    Sender sender{Sender::Options{path, 1s, {}, "vtest", 300ms}};
    const std::string big(256 * 1024, 'b');
    std::atomic<bool> first_done{false};
    std::atomic<int> outcome{-1};
    std::thread t([&] {
        outcome = sender.send(LOG_DAEMON | LOG_INFO, big) ? 1 : 0;
        first_done = true;
        sender.send(LOG_DAEMON | LOG_INFO, "second");
    });
    logger.accept_one();
    // Once part of the record waits unread, interrupt the sender while it waits for room.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (logger.waiting() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    if (!first_done)
        ::pthread_kill(t.native_handle(), SIGUSR1);
    // Nobody reads for well past the limit: the first record cannot have gone whole.
    const auto sent_by = std::chrono::steady_clock::now() + 5s;
    while (!first_done && std::chrono::steady_clock::now() < sent_by)
        std::this_thread::sleep_for(5ms);
    const bool bounded = first_done.load();
    const auto streams = logger.read_all(bounded ? 500ms : 2s);
    t.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(bounded) << "the send waited for the logger without limit";
    EXPECT_EQ(outcome, 0) << "a record the logger did not take counts as sent";
    std::vector<std::string> records;
    for (const auto& s : streams)
        for (auto& r : records_of(s))
            records.push_back(r);
    for (const auto& r : records) {
        // "<30>Mmm dd hh:mm:ss vtest: " and one whole message.
        const std::size_t at = r.find(" vtest: ");
        const std::string text = at == std::string::npos ? "" : r.substr(at + 8);
        const bool whole = r.rfind("<30>", 0) == 0 && at == 19 && (text == big || text == "second");
        EXPECT_TRUE(whole) << "a record cut or run into the next: " << r.size() << " bytes, ends "
                           << r.substr(r.size() > 40 ? r.size() - 40 : 0);
    }
    EXPECT_FALSE(records.empty());
    if (!records.empty())
        EXPECT_NE(records.back().find("second"), std::string::npos);
}

// A stream logger that is stuck accepts no connection, and once its backlog is full a blocking
// connect would wait for it without end: the sender's connection attempt never waits.
TEST(SyslogSender, AStreamLoggerWhoseBacklogIsFullCostsNoWaitToConnect) {
    http_peer::TempDir dir;
    const std::string path = dir.file("log");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Connections nobody accepts fill the backlog.
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            break;
    }
    Sender sender{Sender::Options{path, 1s, {}, "vtest", 300ms}};
    std::atomic<bool> done{false};
    std::atomic<int> outcome{-1};
    std::thread t([&] {
        outcome = static_cast<int>(sender.send_message(LOG_DAEMON | LOG_INFO, "hello"));
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const bool returned = done.load();
    // Closing the logger's socket ends a connect that waits for it.
    ::close(listener);
    t.join();
    for (int fd : waiting)
        ::close(fd);
    EXPECT_TRUE(returned) << "the connection attempt waited for the logger";
    EXPECT_EQ(outcome, static_cast<int>(Sender::Outcome::no_logger));
}

// A send given a deadline (the process's end) waits no later than it, also when another thread's
// send holds the sender while it waits for a stuck logger.
TEST(SyslogSender, ASendWaitsNoLaterThanItsDeadlineWhileAnotherWaitsForTheLogger) {
    http_peer::TempDir dir;
    const std::string path = dir.file("log");
    Slow_stream_logger logger(path);
    Sender sender{Sender::Options{path, 1s, {}, "vtest", 2s}};
    std::atomic<bool> first_done{false};
    std::thread t([&] {
        sender.send(LOG_DAEMON | LOG_INFO, std::string(256 * 1024, 'b'));
        first_done = true;
    });
    logger.accept_one();
    // Part of the record waits unread: the first send waits for room, holding the sender.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (logger.waiting() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const auto outcome =
        sender.send_message(LOG_DAEMON | LOG_INFO, "at the end", Sender::clock::now() + 100ms);
    const bool first_still_waiting = !first_done;
    t.join();
    EXPECT_EQ(outcome, Sender::Outcome::too_slow);
    EXPECT_TRUE(first_still_waiting) << "the send waited for the other one to end";
}

} // namespace
