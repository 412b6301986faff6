#pragma once
// A throwaway certificate authority for tests: ECDSA P-256 keys, leaves for DNS names, all
// valid from an hour ago for a day.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "internal/httpx/tls.hpp"

namespace httpx {

inline std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A CA of ECDSA P-256 keys that signs leaves for DNS names, valid for a day.
class TestCA {
 public:
  explicit TestCA(const std::string& name = "test CA") : key_(EVP_EC_gen("P-256")) {
    cert_ = make(name, "", key_, nullptr, true);
    pem_ = pemOf(cert_);
  }
  ~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& pem() const { return pem_; }

  // A leaf for dnsName whose subject's common name is cn, with the CA after it in the chain.
  PEMPair leaf(const std::string& dnsName, const std::string& cn = "leaf") {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = make(cn, "DNS:" + dnsName, k, cert_, false);
    PEMPair p{pemOf(x) + pem_, pemOf(k)};
    X509_free(x);
    EVP_PKEY_free(k);
    return p;
  }

 private:
  X509* make(const std::string& cn, const std::string& san, EVP_PKEY* key, X509* issuer, bool ca) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(++serial_));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!ca) {
      add(NID_ext_key_usage, "serverAuth");
      add(NID_subject_alt_name, san);
    }
    X509_sign(x, key_, EVP_sha256());
    return x;
  }

  EVP_PKEY* key_;
  X509* cert_ = nullptr;
  std::string pem_;
  int serial_ = 0;
};

}  // namespace httpx
