#pragma once
// Test and bench helper: the first flight a TLS 1.2 client of the usual settings sends (its
// ClientHello), for peers that send it and stall. Throws std::runtime_error when OpenSSL makes
// none. Header only, so that tools that link nothing of the project's can use it.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace cluster_test {

inline std::string tls_client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        throw std::runtime_error("no TLS client context for a ClientHello");
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl); // it waits for the server's answer
    std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (hello.empty())
        throw std::runtime_error("OpenSSL made no ClientHello");
    return hello;
}

} // namespace cluster_test
