// A dispatcher served on a queue of the stand-in broker, called through the promise-based client.

#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "broker.hpp"
#include "listener/queue_listener.hpp"
#include "quebus/tests/loop.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Echo dispatcher: a call named "fail" throws, which drives the listener's failure path; any other
// name is answered with "hi " plus the name.
asio::awaitable<Rpc::response> listener_echo(Rpc::call c) {
    if (c.name == "fail")
        throw std::runtime_error("dispatch failed");
    co_return Rpc::success(Rpc::Value::String("hi " + c.name));
}

TEST(QueueListener, AnswersEveryMessageAndKeepsServingAfterFailures) {
    cluster_test::TempDir dir;
    const std::string path = dir / "sock";
    asio::io_context io;
    Quebus_broker::Options o;
    o.socket_path = path;
    Quebus_broker::Broker broker(io.get_executor(), o);
    broker.start();
    Protocol_async::Settings fast{std::chrono::milliseconds(20), 0.2};

    auto listening = quebus_test::run(
        io, Queue_listener::listen(listener_echo, path, "org.mirn.tavo.cluster", fast));
    ASSERT_TRUE(listening.ok());
    auto client = quebus_test::run(io, Protocol_async::Client::connect(path, fast));
    ASSERT_TRUE(client.ok());

    struct Case {
        const char* body;
        std::string expected; // empty: any non-empty failure text
    };
    // The cases share one listener and run in order, so the "join" success that comes after the
    // malformed body and the throwing dispatch shows that failures do not stop serving. Successful
    // replies are expected to carry id 0 whatever the request's id was (7 or "s").
    const Case cases[] = {
        {R"({"method":"ping","params":[{}],"id":7})",
         R"({"result":"hi ping","error":null,"id":0})"},
        {"not json at all", ""},
        {R"({"method":"fail","params":[{}],"id":1})", ""},
        {R"({"jsonrpc":"2.0","method":"join","params":{},"id":"s"})",
         R"({"result":"hi join","error":null,"id":0})"},
    };
    for (const auto& c : cases) {
        auto r = quebus_test::run(
            io, Protocol_async::Client::rpc(client.value(), "org.mirn.tavo.cluster", 20s, c.body));
        ASSERT_TRUE(r.ok()) << c.body;
        // Failure replies are checked only for being non-empty and having no "result" key, since
        // their text is not fixed here.
        if (c.expected.empty()) {
            EXPECT_FALSE(r.value().empty()) << c.body;
            EXPECT_EQ(r.value().find("\"result\""), std::string::npos) << c.body;
        } else {
            EXPECT_EQ(r.value(), c.expected);
        }
    }
    Protocol_async::Client::disconnect(client.value());
    // The listener is shut down last, after the client has disconnected, and that shutdown is run
    // to completion on the same io_context.
    quebus_test::run(io, Queue_listener::shutdown(listening.value()));
}

} // namespace
