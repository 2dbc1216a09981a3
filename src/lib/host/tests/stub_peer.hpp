#pragma once
// Test helper: a scripted HTTPS peer on a loopback address, for the failures a host-to-host call
// meets after connecting. Each connection gets the behaviour the peer holds when it is accepted:
// answer (after a delay) with a fixed JSON-RPC response, reset the connection in the middle of
// the answer, close it after reading the request, hold it without answering, or speak something
// other than TLS. The peer counts the requests it has read.
//
//   auto peer = Stub_peer::start(io, "127.0.0.2", 0, pem, Stub_peer::Kind::reset);
//   ... calls to 127.0.0.2:peer->port() ...

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "rpc/jsonrpc.hpp"

namespace cluster_test {

class Stub_peer : public std::enable_shared_from_this<Stub_peer> {
public:
    enum class Kind { answer, reset, close, silent, not_tls };

    // Listens on ip:port (0: any free port) with the certificate and key of `pem_file`.
    static std::shared_ptr<Stub_peer> start(boost::asio::io_context& io, const std::string& ip,
                                            uint16_t port, const std::string& pem_file, Kind kind,
                                            std::chrono::milliseconds delay = {}) {
        auto p = std::shared_ptr<Stub_peer>(new Stub_peer(io, ip, port, pem_file));
        p->kind = kind;
        p->delay = delay;
        boost::asio::co_spawn(io, p->accept_loop(), boost::asio::detached);
        return p;
    }
    ~Stub_peer() = default;

    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void stop() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& s : held_)
            s->close(ignored);
    }

    Kind kind = Kind::answer;
    std::chrono::milliseconds delay{};
    // What an answering peer sends: success with null (what "eject" and "ping" answer).
    Rpc::response answer = Rpc::success(Rpc::Value());
    int requests = 0;

private:
    using tcp = boost::asio::ip::tcp;
    Stub_peer(boost::asio::io_context& io, const std::string& ip, uint16_t port,
              const std::string& pem_file)
        : acceptor_(io, tcp::endpoint(boost::asio::ip::make_address(ip), port)),
          tls_(boost::asio::ssl::context::tls_server) {
        tls_.use_certificate_chain_file(pem_file);
        tls_.use_private_key_file(pem_file, boost::asio::ssl::context::pem);
    }

    boost::asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            boost::system::error_code ec;
            tcp::socket s = co_await acceptor_.async_accept(
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec)
                co_return;
            auto sock = std::make_shared<tcp::socket>(std::move(s));
            boost::asio::co_spawn(acceptor_.get_executor(), serve(self, sock, kind, delay),
                                  boost::asio::detached);
        }
    }

    static boost::asio::awaitable<void> serve(std::shared_ptr<Stub_peer> self,
                                              std::shared_ptr<tcp::socket> sock, Kind kind,
                                              std::chrono::milliseconds delay) {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        if (kind == Kind::silent) {
            self->held_.push_back(sock);
            co_return;
        }
        if (kind == Kind::not_tls) {
            std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
            co_await boost::asio::async_write(
                *sock, boost::asio::buffer(junk),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            sock->close(ec);
            co_return;
        }
        boost::asio::ssl::stream<tcp::socket> stream(std::move(*sock), self->tls_);
        tcp::socket& raw = stream.next_layer();
        co_await stream.async_handshake(
            boost::asio::ssl::stream_base::server,
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec)
            co_return;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        co_await http::async_read(stream, buf, req,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec)
            co_return;
        ++self->requests;
        if (kind == Kind::close) {
            raw.close(ec);
            co_return;
        }
        if (delay.count() > 0) {
            boost::asio::steady_timer t(raw.get_executor(), delay);
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        if (kind == Kind::reset) {
            std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"res";
            co_await boost::asio::async_write(
                stream, boost::asio::buffer(part),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            ::linger lg{1, 0}; // close with a reset
            ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            raw.close(ec);
            co_return;
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = Jsonrpc::string_of_response(self->answer);
        res.prepare_payload();
        co_await http::async_write(stream, res,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        raw.close(ec);
    }

    tcp::acceptor acceptor_;
    boost::asio::ssl::context tls_;
    std::vector<std::shared_ptr<tcp::socket>> held_;
};

} // namespace cluster_test
