#include "lanserver/tlscert/tlscert.h"

#include <utility>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/ssl/context.hpp>

#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/files/files.h"

namespace sonavel::lanserver::tlscert {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;
using base::Result;

constexpr size_t kMaxPemFile = 1 << 20;

// Parses a pair; the cause of a failure, without paths.
Result<Cert> Parse(std::string_view certPEM, std::string_view keyPEM) {
  Cert c;
  std::string_view rest = certPEM;
  while (std::optional<crypto::PemBlock> b = crypto::PemDecodeNext(rest)) {
    if (b->type == "CERTIFICATE") c.TLS.Chain.push_back(std::move(b->bytes));
  }
  if (c.TLS.Chain.empty()) return base::Error::New("no certificate found");
  SONAVEL_RETURN_IF_ERROR(crypto::ParseCertificate(c.TLS.Chain.front()));
  SONAVEL_ASSIGN_OR_RETURN(crypto::PrivateKey key, crypto::PrivateKey::FromPem(keyPEM));
  SONAVEL_ASSIGN_OR_RETURN(bool match, key.MatchesCertificate(c.TLS.Chain.front()));
  if (!match) return base::Error::New("private key does not match public key");
  c.TLS.Key = std::make_shared<const crypto::PrivateKey>(std::move(key));
  c.Fingerprint = crypto::CertificateFingerprint(c.TLS.Chain.front());
  return c;
}

Result<Cert> LoadFiles(const fs::path& certFile, const fs::path& keyFile) {
  SONAVEL_ASSIGN_OR_RETURN(std::string cert, base::files::ReadFile(certFile, kMaxPemFile));
  SONAVEL_ASSIGN_OR_RETURN(std::string key, base::files::ReadFile(keyFile, kMaxPemFile));
  Result<Cert> c = Parse(cert, key);
  base::SecureWipe(key);
  return c;
}

Result<void> CheckKeyMode(const fs::path& keyFile) {
  struct stat st {};
  if (::stat(keyFile.c_str(), &st) != 0) return base::Ok();  // the load says what is wrong
  if ((st.st_mode & 077) != 0) return ErrKeyMode;
  return base::Ok();
}

Result<void> WriteNew(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto fail = [](int e) { return base::Errorf("write TLS file: {}", base::files::SysErrno(e)); };
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  base::files::Fd f(fd);
  if (::fchmod(fd, mode) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (base::Result<void> r = f.Close(); !r)
    return base::Errorf("write TLS file: {}", base::files::WithoutPath(r.error()));
  return base::Ok();
}

bool Missing(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<Generated> Generate(base::WallTime now) {
  SONAVEL_ASSIGN_OR_RETURN(crypto::PrivateKey key, crypto::PrivateKey::GenerateP256());
  crypto::CertificateTemplate t;
  t.commonName = "Sonavel LAN server";
  t.notBefore = now - std::chrono::hours(1);
  t.notAfter = now + std::chrono::seconds(315'360'000);
  SONAVEL_ASSIGN_OR_RETURN(std::vector<uint8_t> der, crypto::CreateSelfSignedCertificate(t, key));
  SONAVEL_ASSIGN_OR_RETURN(base::Secret keyPEM, key.ToPem());
  return Generated{crypto::CertificatePem(der), std::move(keyPEM)};
}

Result<Cert> FromPEM(std::string_view certPEM, std::string_view keyPEM) {
  Result<Cert> c = Parse(certPEM, keyPEM);
  if (!c) return ErrPairNotValid;
  return c;
}

Result<Cert> Load(const fs::path& certFile, const fs::path& keyFile) {
  SONAVEL_RETURN_IF_ERROR(CheckKeyMode(keyFile));
  Result<Cert> c = LoadFiles(certFile, keyFile);
  if (!c) return base::Errorf("tls_cert, tls_key: {}", base::files::WithoutPath(c.error()));
  return c;
}

Result<Cert> LoadOrCreate(const fs::path& folder, base::Clock& clock) {
  const fs::path certFile = folder / "server.crt", keyFile = folder / "server.key";
  if (Missing(certFile) && Missing(keyFile)) {
    if (Result<void> r = base::files::MkdirAll(folder, 0700); !r) {
      return base::Errorf("TLS folder: {}", base::files::WithoutPath(r.error()));
    }
    SONAVEL_ASSIGN_OR_RETURN(Generated g, Generate(clock.Now()));
    SONAVEL_RETURN_IF_ERROR(WriteNew(keyFile, g.KeyPEM.Reveal(), 0600));
    SONAVEL_RETURN_IF_ERROR(WriteNew(certFile, g.CertPEM, 0644));
  }
  SONAVEL_RETURN_IF_ERROR(CheckKeyMode(keyFile));
  Result<Cert> c = LoadFiles(certFile, keyFile);
  if (!c) {
    return base::Errorf(
        "self-signed TLS files not valid (delete both files to make new ones; clients must pin "
        "again): {}",
        base::files::WithoutPath(c.error()));
  }
  c->SelfSigned = true;
  return c;
}

Result<std::string> Fingerprint(std::string_view pem) {
  Result<std::string> f = crypto::PemCertificateFingerprint(pem);
  if (!f) return ErrNoCertificate;
  return f;
}

std::shared_ptr<boost::asio::ssl::context> ServerConfig(const Cert& c) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* s = ctx->native_handle();
  ::SSL_CTX_set_min_proto_version(s, TLS1_2_VERSION);
  // Idle connections (radio listeners between writes) give their buffers back.
  ::SSL_CTX_set_mode(s, SSL_MODE_RELEASE_BUFFERS);
  if (!c.TLS.Chain.empty()) {
    const std::vector<uint8_t>& leaf = c.TLS.Chain.front();
    ::SSL_CTX_use_certificate_ASN1(s, static_cast<int>(leaf.size()), leaf.data());
    for (size_t i = 1; i < c.TLS.Chain.size(); ++i) {
      const unsigned char* p = c.TLS.Chain[i].data();
      X509* x = ::d2i_X509(nullptr, &p, static_cast<long>(c.TLS.Chain[i].size()));
      if (x != nullptr && ::SSL_CTX_add0_chain_cert(s, x) != 1) ::X509_free(x);
    }
  }
  if (c.TLS.Key) ::SSL_CTX_use_PrivateKey(s, c.TLS.Key->Native());
  return ctx;
}

}  // namespace sonavel::lanserver::tlscert
