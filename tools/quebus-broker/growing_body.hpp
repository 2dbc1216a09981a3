// A Beast body for requests: a std::string that grows as the body's bytes arrive, instead of
// reserving the whole declared content length before any of it came (a client declaring a huge
// length and sending nothing costs nothing).
#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

namespace Quebus_broker {

struct Growing_string_body {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        // Reserved at most up front; beyond it the string grows geometrically as bytes come.
        static constexpr std::uint64_t initial_reserve = 64 * 1024;

        template <bool isRequest, class Fields>
        explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            body_.clear();
            if (length)
                body_.reserve(static_cast<std::size_t>(std::min(*length, initial_reserve)));
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

} // namespace Quebus_broker
