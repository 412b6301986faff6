/*
 * Loads the certificate and private key given for development TLS from two PEM files and checks
 * that the key belongs to the certificate. The files' texts are returned as they were read; the
 * parsed OpenSSL objects serve only the checks and are freed on return.
 */
#include "connector/core/devoptions.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

base::Result<TLSPair> loadTLSPair(const std::string& certFile, const std::string& keyFile) {
  if (keyFile.empty()) return base::fail("--dev-tls-cert needs --dev-tls-key, the key of that certificate");
  auto cert = jsonfile::ReadFile(certFile);
  if (!cert) return base::fail(cert.error());
  auto key = jsonfile::ReadFile(keyFile);
  if (!key) return base::fail(key.error());

  // Only the first PEM certificate in the file is read; any that follow are not checked.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) return base::fail(certFile + ": no PEM certificate in it");
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
  // Clears what a failed parse left on OpenSSL's error queue for this thread, so later OpenSSL
  // calls don't find errors from this load.
  ERR_clear_error();
  if (!k) return base::fail(keyFile + ": no PEM private key in it");
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    ERR_clear_error();
    return base::fail("the key in " + keyFile + " doesn't belong to the certificate in " + certFile);
  }
  return TLSPair{*cert, *key};
}

}  // namespace connector
