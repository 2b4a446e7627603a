// A certificate authority made on the spot and a server certificate it signs
// for 127.0.0.1, so tests run real HTTPS on the loopback interface with a
// client that trusts nothing else.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kovi::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestTls {
  std::unique_ptr<X509, X509Free> ca_certificate;
  std::unique_ptr<EVP_PKEY, KeyFree> ca_key;
  std::unique_ptr<X509, X509Free> server_certificate;
  std::unique_ptr<EVP_PKEY, KeyFree> server_key;

  // The authority's certificate in PEM form, for the client's trust file.
  std::string ca_pem() const;
};

// A new authority named `ca_name` and a certificate for IP 127.0.0.1 signed by it.
// Throws std::runtime_error when OpenSSL fails.
TestTls make_test_tls(const std::string& ca_name = "Kovi Test CA");

}  // namespace kovi::testing
