// Throwaway certificate authorities for HTTPS tests, made with OpenSSL when
// the test runs (ECDSA P-256 keys, SHA-256 signatures, valid from a day ago
// for 30 days).
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto ca, TestCa::Create());
//   SONAVEL_ASSERT_OK_AND_ASSIGN(CertAndKey leaf, ca->Issue({"localhost", "127.0.0.1", "::1"}));
//   client.TrustPemFile(ca->CertFile());            // or ca->CertPem()
//
// A test that wants a certificate the client must refuse makes a second CA
// and lets the server use it (`TestServer::Options::ca`), or issues a leaf
// for other names.
//
// Thread safety: a TestCa is immutable after Create; Issue may be called
// from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace sonavel::testing {

// A certificate and its private key, both PEM.
struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};

class TestCa {
 public:
  // A new self-signed CA named `commonName`, its certificate written to a
  // file in a private temporary folder (removed with the CA).
  // Errors: "testing: tls: …" with OpenSSL's reason.
  static base::Result<std::shared_ptr<const TestCa>> Create(
      std::string_view commonName = "Sonavel Test CA");

  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate, PEM, for clients to trust.
  const std::string& CertPem() const { return certPem_; }
  // A file holding CertPem().
  const std::filesystem::path& CertFile() const { return certFile_; }

  // A server certificate signed by this CA with a fresh key. Each name is a
  // host name or an IP literal ("127.0.0.1", "::1"); all go in the subject
  // alternative names, the first is also the common name. Usable for TLS
  // servers only (extended key usage serverAuth).
  // Errors: "testing: tls: …" (no names, a bad name, OpenSSL failures).
  base::Result<CertAndKey> Issue(const std::vector<std::string>& names) const;

 private:
  struct Keys;
  explicit TestCa(std::unique_ptr<Keys> keys);

  std::unique_ptr<Keys> keys_;  // the CA's key and certificate
  std::string certPem_;
  TempDir dir_;
  std::filesystem::path certFile_;
};

}  // namespace sonavel::testing
