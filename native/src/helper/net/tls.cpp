/*
 * Builds one client TLS context and prepares the connections made from it. The context is created
 * on first request and shared by later callers, while the expected server name is set per
 * connection, before its handshake. OpenSSL checks the certificate during that handshake and keeps
 * a verify code, which is put into words afterwards.
 */
#include "helper/net/tls.h"

#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

namespace tg::net {
namespace {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> build_tls() {
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& cause) {
    return Error{std::string("helper: TLS: ") + cause.what()};
  }
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return Error{"helper: TLS: the protocol versions 1.2 and 1.3 could not be selected"};
  }
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  // Runs only once the trust store's paths are set, so ec keeps the first failure and one check
  // below covers both calls.
  if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error{"helper: the system's certificate verifier: " + ec.message()};
  // The length comes before the name: 8 for the eight characters of http/1.1. The call below
  // answers 0 on success, unlike the version setters above.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) {
    return Error{"helper: TLS: the protocol list could not be set"};
  }
  return context;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> tls_config() {
  // A function-local static is initialised once even when threads race here; the copies handed out
  // share one context.
  static const Result<std::shared_ptr<ssl::context>> built = build_tls();
  return built;
}

Result<void> aim_tls(SSL* ssl, std::string_view host) {
  const std::string name(bare_host(host));
  const bool ip = is_ip_literal(name);
  // The server name extension carries DNS names only, so an IP literal skips it.
  if (!ip && SSL_set_tlsext_host_name(ssl, const_cast<char*>(name.c_str())) != 1) {
    return Error{"helper: TLS: the server name " + name + " could not be set"};
  }
  // Borrowed from ssl, which still owns it: it must not be freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const int aimed = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (aimed != 1)
    return Error{"helper: TLS: the certificate check for " + name + " could not be set"};
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::optional<std::string> certificate_refusal(SSL* ssl, std::string_view host) {
  if (ssl == nullptr) return std::nullopt;
  const long code = SSL_get_verify_result(ssl);
  const std::string subject = "the server's certificate";
  switch (code) {
    // OpenSSL also reports this when the server sent no certificate, so a handshake that failed
    // for another reason ends here.
    case X509_V_OK:
      return std::nullopt;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return subject + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return subject + " is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return subject + " is not for " + std::string(bare_host(host));
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return subject + " is self-signed";
    // The chain ends at a root the store does not hold, whether or not the server sent it.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return subject + " comes from an authority this computer does not trust";
    default:
      return subject + " was refused: " + X509_verify_cert_error_string(code);
  }
}

std::string_view bare_host(std::string_view host) {
  // "[::1]" has 5 characters, so 3 are kept from index 1: "::1". The result views the caller's
  // memory and must not outlive it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(bare_host(host)), ec);
  return !ec;
}

}  // namespace tg::net
