/*
 * Creates a short-lived certificate authority and a server certificate with OpenSSL. make_test_tls
 * makes the authority first, because its name and key are needed to issue the server certificate.
 * Both go through make_certificate, where a null issuer selects the self-signed authority form.
 * Checked OpenSSL failures become exceptions through require, and unique_ptr owners release
 * whatever was built so far.
 */
#include "tls_fixture.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kovi::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

std::unique_ptr<EVP_PKEY, KeyFree> make_key() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context gives OpenSSL the subject and issuer certificates, which values such as "hash" are
// computed from; the subject's public key must therefore be set before this is called.
// X509_add_ext stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

std::unique_ptr<X509, X509Free> make_certificate(const char* common_name, EVP_PKEY* key,
                                                 X509* issuer, EVP_PKEY* issuer_key, long serial) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  require(cert != nullptr, "X509_new");
  // Version numbers are zero-based: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until 24 hours ahead, so a small clock difference does not make the
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must already be filled in
  // when it is copied below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by IP address match it against this entry, not against the common name.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, hence the test for a positive value.
  require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

TestTls make_test_tls(const std::string& ca_name) {
  TestTls tls;
  tls.ca_key = make_key();
  // The authority signs with its own key. Serials 1 and 2 keep the two certificates distinct under
  // the same issuer name.
  tls.ca_certificate = make_certificate(ca_name.c_str(), tls.ca_key.get(), nullptr, tls.ca_key.get(), 1);
  tls.server_key = make_key();
  tls.server_certificate = make_certificate("127.0.0.1", tls.server_key.get(),
                                            tls.ca_certificate.get(), tls.ca_key.get(), 2);
  return tls;
}

std::string TestTls::ca_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  require(bio && PEM_write_bio_X509(bio.get(), ca_certificate.get()) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO and is not NUL-terminated, so the text is
  // copied by length before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace kovi::testing
