#include "testing/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

#include <fmt/format.h>

namespace sonavel::testing {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using X509Ptr = std::unique_ptr<X509, Free>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using BnPtr = std::unique_ptr<BIGNUM, Free>;

// The last OpenSSL error as text, clearing the queue.
base::Error TlsError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Error::New(fmt::format("testing: tls: {}: {}", what, buf));
}

bool IsIpLiteral(const std::string& s) {
  unsigned char addr[16];
  return inet_pton(AF_INET, s.c_str(), addr) == 1 || inet_pton(AF_INET6, s.c_str(), addr) == 1;
}

base::Result<void> AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return TlsError(fmt::format("extension {}={}", OBJ_nid2sn(nid), value));
  }
  return base::Ok();
}

// A certificate for `subjectKey` named `commonName`, not yet signed and
// without extensions.
base::Result<X509Ptr> NewCert(EVP_PKEY* subjectKey, const std::string& commonName) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return TlsError("new certificate");
  // Random 120-bit serials keep two CAs made in one run from looking alike to
  // a client that caches by issuer and serial.
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return TlsError("serial");
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr) {
    return TlsError("validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_pubkey(cert.get(), subjectKey) != 1) {
    return TlsError("subject");
  }
  return cert;
}

base::Result<PkeyPtr> NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return TlsError("generate key");
  return key;
}

template <class WriteFn>
base::Result<std::string> ToPem(WriteFn write, std::string_view what) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return TlsError(fmt::format("write {}", what));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> CertToPem(X509* cert) {
  return ToPem([cert](BIO* b) { return PEM_write_bio_X509(b, cert); }, "certificate");
}

base::Result<std::string> KeyPem(EVP_PKEY* key) {
  return ToPem(
      [key](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
      },
      "key");
}

}  // namespace

struct TestCa::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
TestCa::~TestCa() = default;

base::Result<std::shared_ptr<const TestCa>> TestCa::Create(std::string_view commonName) {
  auto keys = std::make_unique<Keys>();
  SONAVEL_ASSIGN_OR_RETURN(keys->key, NewKey());
  SONAVEL_ASSIGN_OR_RETURN(keys->cert, NewCert(keys->key.get(), std::string(commonName)));
  X509* cert = keys->cert.get();
  if (X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1) return TlsError("issuer");
  SONAVEL_RETURN_IF_ERROR(AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE"));
  SONAVEL_RETURN_IF_ERROR(AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign"));
  SONAVEL_RETURN_IF_ERROR(AddExt(cert, cert, NID_subject_key_identifier, "hash"));
  if (X509_sign(cert, keys->key.get(), EVP_sha256()) == 0) return TlsError("sign CA");

  std::shared_ptr<TestCa> ca(new TestCa(std::move(keys)));
  SONAVEL_ASSIGN_OR_RETURN(ca->certPem_, CertToPem(cert));
  if (ca->dir_.Path().empty()) return base::Error::New("testing: tls: no temporary folder");
  ca->certFile_ = ca->dir_.Write("ca.pem", ca->certPem_);
  return std::shared_ptr<const TestCa>(std::move(ca));
}

base::Result<CertAndKey> TestCa::Issue(const std::vector<std::string>& names) const {
  if (names.empty()) return base::Error::New("testing: tls: a certificate needs a name");
  std::string san;
  for (const std::string& n : names) {
    if (n.empty() || n.find_first_of(",\n") != std::string::npos) {
      return base::Error::New(fmt::format("testing: tls: bad certificate name \"{}\"", n));
    }
    san += fmt::format("{}{}:{}", san.empty() ? "" : ",", IsIpLiteral(n) ? "IP" : "DNS", n);
  }
  SONAVEL_ASSIGN_OR_RETURN(PkeyPtr key, NewKey());
  SONAVEL_ASSIGN_OR_RETURN(X509Ptr cert, NewCert(key.get(), names.front()));
  X509* issuer = keys_->cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) {
    return TlsError("issuer");
  }
  SONAVEL_RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE"));
  SONAVEL_RETURN_IF_ERROR(
      AddExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyAgreement"));
  SONAVEL_RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth"));
  SONAVEL_RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_subject_alt_name, san));
  SONAVEL_RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid"));
  if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) return TlsError("sign");

  CertAndKey out;
  SONAVEL_ASSIGN_OR_RETURN(out.certPem, CertToPem(cert.get()));
  SONAVEL_ASSIGN_OR_RETURN(out.keyPem, KeyPem(key.get()));
  return out;
}

}  // namespace sonavel::testing
