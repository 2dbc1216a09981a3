#include "listener/tls_contexts.hpp"

#include <utility>

#include <boost/system/system_error.hpp>

#include "rpc/rpc.hpp"

namespace Tls_contexts {

namespace ssl = boost::asio::ssl;

namespace {

// Runs one read of the PEM file; its failure keeps its code and names the file, so that a missing
// or unreadable file says which path the daemon was given.
template <class Read>
void read_pem(const std::string& pem_file, const char* what, Read&& read) {
    try {
        std::forward<Read>(read)();
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(),
                                          "pem-file " + Rpc::quote(pem_file) + ": " + what);
    }
}

} // namespace

std::shared_ptr<ssl::context> server_context(const std::string& pem_file,
                                             std::string_view cipher_list) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3);
    read_pem(pem_file, "use_certificate_chain_file",
             [&] { ctx->use_certificate_chain_file(pem_file); });
    read_pem(pem_file, "use_private_key_file",
             [&] { ctx->use_private_key_file(pem_file, ssl::context::pem); });
    // An idle connection keeps no TLS record buffers (a listener holds many such connections).
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    Utils::configure_tls(ctx->native_handle(), Utils::default_protocols_off, cipher_list);
    return ctx;
}

} // namespace Tls_contexts
