#pragma once
// A request body for Beast's parser that holds room only for the bytes that have arrived, never
// for the length a head announces. The bytes go into pieces that grow with the body (each as
// large as the body's room so far, from 4 KiB to 64 KiB, the last one cut at the body's limit),
// so a body holds at most twice what arrived, or 4 KiB; capacity_after() tells beforehand what
// it will hold once more bytes have come, and take() joins the pieces into one string that
// reserves the body's size (both exact with libstdc++; see least_piece).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace Https_server {

struct Arrived_body {
    class value_type {
    public:
        // Bytes a body may grow to (beyond it, room is never made); the parser refuses more.
        void set_limit(std::size_t limit) { limit_ = limit; }
        std::size_t size() const { return size_; }
        // Room held by the pieces.
        std::size_t capacity() const { return capacity_; }

        // Room held once `n` more bytes have been put (never past the limit).
        std::size_t capacity_after(std::size_t n) const {
            std::size_t cap = capacity_;
            std::size_t end = std::min(size_ + n, std::max(limit_, size_));
            while (cap < end)
                cap += piece_after(cap);
            return cap;
        }

        void append(const char* p, std::size_t n) {
            while (n > 0) {
                if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
                    std::string piece;
                    piece.reserve(piece_after(capacity_));
                    capacity_ += piece.capacity();
                    pieces_.push_back(std::move(piece));
                }
                std::string& last = pieces_.back();
                const std::size_t k = std::min(n, last.capacity() - last.size());
                last.append(p, k);
                p += k;
                n -= k;
                size_ += k;
            }
        }

        // The whole body in one string; this one is left empty.
        std::string take() {
            std::string whole;
            whole.reserve(size_);
            for (const std::string& piece : pieces_)
                whole += piece;
            *this = value_type{};
            return whole;
        }

    private:
        static constexpr std::size_t smallest_piece = 4 * 1024;
        static constexpr std::size_t largest_piece = 64 * 1024;
        // No piece is smaller. With libstdc++ a string reserves exactly what it is asked for from
        // this size on (past its 15 inline bytes), so capacity_after() foretells the room exactly;
        // another library may round a reservation up, and then the pieces hold that much more
        // than foretold (capacity() counts what they were given).
        static constexpr std::size_t least_piece = 32;

        // The next piece after `cap` bytes of room: as large as the room so far, within bounds,
        // and not past the limit (but for a few bytes: once there, the parser refuses more).
        std::size_t piece_after(std::size_t cap) const {
            std::size_t piece = std::clamp(cap, smallest_piece, largest_piece);
            if (limit_ > cap)
                piece = std::min(piece, limit_ - cap);
            return std::max(piece, least_piece);
        }

        std::vector<std::string> pieces_;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
        std::size_t limit_ = SIZE_MAX;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // Nothing is reserved for an announced length.
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t n = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b = *it;
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

} // namespace Https_server
