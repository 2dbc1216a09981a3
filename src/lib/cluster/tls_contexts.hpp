#pragma once
// The daemon's TLS contexts: a server context per HTTPS listener (certificate chain and private key
// both read from one PEM file, no pass phrase) and the client context for calls to other members.
// Both start from OpenSSL's general method with SSL 2 and 3 off and then get Utils::configure_tls,
// so they speak TLS 1.2 only, with the given cipher list.
//
// The client does not verify the peer's certificate: members present self-signed certificates and
// no authority is configured; host-to-host calls are authenticated by the cluster token instead.
// A caller that has an authority can set verification on the returned context.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "cluster/utils.hpp"

namespace Tls_contexts {

// Fails with boost::system::system_error when the PEM file cannot be read or holds no key or
// certificate, and with Utils::Tls_error for a cipher list OpenSSL refuses.
std::shared_ptr<boost::asio::ssl::context>
server_context(const std::string& pem_file,
               std::string_view cipher_list = Utils::default_cipher_list);

// Fails with Utils::Tls_error for a cipher list OpenSSL refuses.
std::shared_ptr<boost::asio::ssl::context>
client_context(std::string_view cipher_list = Utils::default_cipher_list);

} // namespace Tls_contexts
