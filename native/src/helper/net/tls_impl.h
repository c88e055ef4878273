/*
 * Prepares a stream for its handshake by sending a domain as the server name and having Asio's
 * callback match the certificate against the bare host, where the overload taking an SSL* leaves
 * that match to OpenSSL's own parameters.
 */
#pragma once
// The template part of tls.h.
#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <string>

namespace tg::net {

template <typename Stream>
Result<void> aim_tls(boost::asio::ssl::stream<Stream>& stream, std::string_view host) {
  const std::string name(bare_host(host));
  if (!is_ip_literal(name) &&
      SSL_set_tlsext_host_name(stream.native_handle(), const_cast<char*>(name.c_str())) != 1) {
    return Error{"helper: TLS: the server name " + name + " could not be set"};
  }
  boost::system::error_code ec;
  stream.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (!ec) stream.set_verify_callback(boost::asio::ssl::host_name_verification(name), ec);
  if (ec) return Error{"helper: TLS: " + ec.message()};
  return {};
}

}  // namespace tg::net
