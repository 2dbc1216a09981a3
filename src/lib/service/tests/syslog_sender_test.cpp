// The system-logger sender against a logger socket of the test's own, and without one.
#include "service/syslog_sender.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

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

} // namespace
