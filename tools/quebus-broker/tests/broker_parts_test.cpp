// The broker's small parts: the bounded history and the request body that grows as it arrives.
#include <gtest/gtest.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

#include "bounded_history.hpp"
#include "growing_body.hpp"

namespace {

using Quebus_broker::Bounded_history;

// Push returns each entry's number, counting from 0. In "a large entry pushes out several", sizes
// 5, 5, 5, 20 total 35 against 25 bytes. Dropping entry 0 leaves 30 and dropping entry 1 leaves
// 25, so 2 and 3 remain. In the over-budget case, 5 and 30 drop to nothing, yet the second entry
// was still numbered 1.
TEST(BoundedHistory, DropsTheOldestPastEitherBound) {
    struct Case {
        const char* name;
        std::size_t max_count, max_bytes;
        std::vector<std::size_t> sizes; // of the entries pushed, numbered 0, 1, ...
        std::vector<int> kept;
    };
    const std::vector<Case> cases = {
        {"within both", 3, 100, {10, 10, 10}, {0, 1, 2}},
        {"by count", 2, 100, {10, 10, 10}, {1, 2}},
        {"by bytes", 10, 25, {10, 10, 10}, {1, 2}},
        {"a large entry pushes out several", 10, 25, {5, 5, 5, 20}, {2, 3}},
        {"an entry over the whole budget goes at once", 10, 25, {5, 30}, {}},
        {"count 0 keeps none", 0, 100, {1, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bounded_history<int> h(c.max_count, c.max_bytes);
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            EXPECT_EQ(h.push(int(i), c.sizes[i]), i);
        EXPECT_EQ(std::vector<int>(h.entries().begin(), h.entries().end()), c.kept);
        std::size_t bytes = 0;
        for (int k : c.kept)
            bytes += c.sizes[std::size_t(k)];
        EXPECT_EQ(h.bytes(), bytes);
        // Numbers count every push, so the oldest kept number equals the number dropped: three
        // pushed and two kept gives 1.
        EXPECT_EQ(h.first_number(), c.sizes.size() - c.kept.size());
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            int* e = h.find(i);
            bool kept = std::find(c.kept.begin(), c.kept.end(), int(i)) != c.kept.end();
            ASSERT_EQ(e != nullptr, kept) << i;
            if (e)
                EXPECT_EQ(*e, int(i));
        }
        // The next number, which has not been pushed yet, is not found either.
        EXPECT_EQ(h.find(c.sizes.size()), nullptr);
    }
}

TEST(GrowingBody, ReservesOnlyWhatArrives) {
    namespace http = boost::beast::http;
    http::request_parser<Quebus_broker::Growing_string_body> parser;
    // Raised to 1 GiB so the announced 100,000,000 bytes are not refused before the body is read.
    parser.body_limit(std::uint64_t{1} << 30);
    const std::string head = "POST /request/q/r HTTP/1.1\r\ncontent-length: 100000000\r\n\r\n";
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string chunk(1000, 'b');
    parser.put(boost::asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().body(), chunk);
    // With 100,000,000 bytes declared and 1000 arrived, capacity stays at most 1 MiB, so
    // reservation follows arrival.
    EXPECT_LE(parser.get().body().capacity(), std::size_t{1} << 20);

    // A whole body arrives in pieces, in order.
    http::request_parser<Quebus_broker::Growing_string_body> whole;
    std::string text = "POST /x HTTP/1.1\r\ncontent-length: 200000\r\n\r\n";
    whole.put(boost::asio::buffer(text), ec);
    std::string body;
    for (int i = 0; i < 200; ++i)
        body += std::string(1000, char('a' + i % 26));
    // 200,000 bytes go in as 28 pieces of 7000 and a last piece of 4000, with boundaries that fall
    // inside the 1000-byte letter blocks. So the body matches only if each piece is appended in
    // order.
    for (std::size_t at = 0; at < body.size(); at += 7000) {
        std::size_t n = std::min<std::size_t>(7000, body.size() - at);
        whole.put(boost::asio::buffer(body.data() + at, n), ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    // Done once exactly the announced 200,000 bytes have been put.
    EXPECT_TRUE(whole.is_done());
    EXPECT_EQ(whole.get().body(), body);
}

} // namespace
