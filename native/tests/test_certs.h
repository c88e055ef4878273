#pragma once

// Certificates made by a test at run time with OpenSSL: a CA the test trusts, and leaves that
// are good, out of their dates, for another name, self-signed, or from a CA nobody trusts.
// Made fresh at each run, so no date in them ever runs out. P-256 keys: a whole set takes a
// few milliseconds.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tg::testing {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using TestKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using TestCert = std::unique_ptr<X509, CertFree>;

inline TestKey new_test_key() {
  TestKey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("test certificates: no key");
  return key;
}

struct CertAsk {
  std::string common_name;
  std::string alt_names;      // "DNS:localhost,IP:127.0.0.1", or empty
  long from_seconds = -3600;  // validity, relative to now
  long until_seconds = 86400;
  bool authority = false;
};

// A certificate for `subject_key`, signed by `issuer_key` as `issuer` (itself when null).
inline TestCert make_test_cert(const CertAsk& ask, EVP_PKEY* subject_key, EVP_PKEY* issuer_key,
                               X509* issuer) {
  static long serial = 1;
  TestCert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), ask.from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(x), ask.until_seconds);
  X509_set_pubkey(x, subject_key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(ask.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, ask.authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_subject_key_identifier, "hash"},
  };
  if (ask.authority) {
    extensions.emplace_back(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extensions.emplace_back(NID_ext_key_usage, "serverAuth");
    extensions.emplace_back(NID_authority_key_identifier, "keyid");
  }
  if (!ask.alt_names.empty()) extensions.emplace_back(NID_subject_alt_name, ask.alt_names);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("test certificates: extension " + value);
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("test certificates: not signed");
  }
  return cert;
}

// Writes the certificates in order (a chain: the leaf first) to `path`.
inline void write_test_certs(const std::string& path, std::initializer_list<X509*> certs) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("test certificates: cannot write " + path);
  for (X509* cert : certs) PEM_write_X509(file, cert);
  std::fclose(file);
}

inline void write_test_key(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("test certificates: cannot write " + path);
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

}  // namespace tg::testing
