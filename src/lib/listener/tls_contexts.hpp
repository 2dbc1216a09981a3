#pragma once
// The daemon's TLS server context, one per HTTPS listener: certificate chain and private key both
// read from one PEM file, no pass phrase. It starts from OpenSSL's general method with SSL 2 and 3
// off and then gets Utils::configure_tls, so it speaks TLS 1.2 only, with the given cipher list.
// (The client context for calls to other members is the entry's: a TLS client context given
// Utils::configure_tls. It does not verify the peer's certificate: members present self-signed
// certificates; host-to-host calls are authenticated by the cluster token instead.)

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "host/utils.hpp"

namespace Tls_contexts {

// Fails with boost::system::system_error when the PEM file cannot be read or holds no key or
// certificate (its text names the file: "pem-file <path>: <call>: <reason>"), and with
// Utils::Tls_error for a cipher list OpenSSL refuses.
std::shared_ptr<boost::asio::ssl::context>
server_context(const std::string& pem_file,
               std::string_view cipher_list = Utils::default_cipher_list);

} // namespace Tls_contexts
