/*
 * Builds a small certificate chain in memory with OpenSSL and hands it out as PEM text. One P-256
 * key signs its own CA certificate, and that CA then signs a server certificate for the second
 * key, so the CA has to be made first. Both certificates come from the same helper, which takes a
 * null issuer to mean self-signed. OpenSSL objects are held by owning pointers throughout, so an
 * early return frees them, and failures travel back as text in std::unexpected.
 */
#include "support/fake_service/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

namespace tessary::test {
namespace {

// The free function is part of the type, so the deleter holds no state and each alias below
// differs only in what it calls.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Reports the oldest queued error, then empties the queue, so a later failure on this thread is
// not explained by a leftover entry.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text.append(": ").append(buffer);
  }
  ERR_clear_error();
  return text;
}

bool is_ip_literal(const std::string& name) {
  unsigned char out[16];
  return inet_pton(AF_INET, name.c_str(), out) == 1 || inet_pton(AF_INET6, name.c_str(), out) == 1;
}

// The CA's name is the same in every run, so the random serial is what tells apart certificates
// that carry the same issuer name.
bool set_random_serial(X509* cert) {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // With the top bit clear the number has at most 95 bits, so its DER form needs no leading zero
  // byte and stays within 12 bytes.
  bytes[0] &= 0x7F;  // positive
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes into the serial the certificate already owns, so there is no new integer to free.
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is where "hash" finds the subject's public key and "keyid" the issuer's key
  // identifier, so the certificate's key must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` still frees its own; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A self-signed CA when `issuer` is null, otherwise a server leaf for `subject_alt_names`.
std::expected<CertPtr, std::string> make_cert(EVP_PKEY* key, const std::string& common_name,
                                              X509* issuer, EVP_PKEY* issuer_key,
                                              const std::string& subject_alt_names) {
  CertPtr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  X509_set_version(cert.get(), X509_VERSION_3);
  if (!set_random_serial(cert.get())) return std::unexpected(openssl_error("serial"));
  // Valid from one hour ago, which tolerates a peer whose clock runs slightly behind, until seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tessary tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The name is copied here, so for a self-signed certificate both of its entries must already be
  // in place.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // From here on a self-signed certificate is simply its own issuer, and the extension and signing
  // calls need no second path.
  if (issuer == nullptr) {
    issuer = cert.get();
    issuer_key = key;
  }
  const bool is_ca = issuer == cert.get();
  // The CA needs this identifier too: the leaf's "keyid:always" below copies it from the issuer
  // and fails when there is none.
  bool ok = add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), issuer, NID_subject_alt_name, subject_alt_names);
  }
  if (!ok) return std::unexpected(openssl_error("certificate extensions"));
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. X509_sign returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("X509_sign"));
  }
  return cert;
}

// The pointer leads into the BIO's own buffer, which has no terminator, so the text is copied by
// length and outlives the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(std::span<const std::string> extra_names) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(openssl_error("EC key generation"));

  auto ca = make_cert(ca_key.get(), "Tessary test CA", nullptr, nullptr, {});
  if (!ca) return std::unexpected(ca.error());

  std::vector<std::string> names = {"localhost", "127.0.0.1"};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  std::string san;
  for (const std::string& name : names) {
    if (!san.empty()) san += ',';
    san += (is_ip_literal(name) ? "IP:" : "DNS:") + name;
  }
  auto server = make_cert(server_key.get(), "localhost", ca->get(), ca_key.get(), san);
  if (!server) return std::unexpected(server.error());

  TestPki pki;
  BioPtr ca_bio(BIO_new(BIO_s_mem()));
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The server key is written with no cipher, so it loads without a passphrase. The CA key is not
  // exported and is freed on return, so nothing further can be signed by this CA.
  if (!ca_bio || !cert_bio || !key_bio || PEM_write_bio_X509(ca_bio.get(), ca->get()) != 1 ||
      PEM_write_bio_X509(cert_bio.get(), server->get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), server_key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return std::unexpected(openssl_error("PEM encoding"));
  }
  pki.ca_cert_pem = bio_text(ca_bio.get());
  pki.server_cert_pem = bio_text(cert_bio.get());
  pki.server_key_pem = bio_text(key_bio.get());
  return pki;
}

}  // namespace tessary::test
