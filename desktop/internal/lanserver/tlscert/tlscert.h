// The LAN server's TLS certificate: the administrator's pair loaded from
// files or from memory, or a self-signed one made on first start and kept in
// a folder, and the SHA-256 fingerprint that clients pin.
//
//   SONAVEL_ASSIGN_OR_RETURN(tlscert::Cert c, tlscert::LoadOrCreate(dir, clock));
//   c.Fingerprint                                  // 64 lower-case hex digits
//   std::shared_ptr<boost::asio::ssl::context> tls = tlscert::ServerConfig(c);
//
// The self-signed certificate: ECDSA P-256, common name "Sonavel LAN server"
// and nothing else, valid from an hour before its making for 3650 days, for
// server authentication only, no subject alternative names (clients trust it
// by fingerprint, not by name). Its files, "server.crt" (0644) and
// "server.key" (0600, unencrypted PKCS #8), are never overwritten: a damaged
// pair must be deleted by hand, which changes the fingerprint.
//
// Errors carry the texts an administrator sees; a file-system cause is
// reduced to the system error, so no message holds a path.
//
// Thread safety: stateless functions; any thread. A Cert is immutable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto/keys.h"
#include "base/error.h"
#include "base/secret.h"

namespace boost::asio::ssl {
class context;
}

namespace sonavel::lanserver::tlscert {

inline const base::ErrorId ErrKeyMode{"TLS key: readable by group or others; set mode 0600"};
inline const base::ErrorId ErrNoCertificate{"tlscert: no certificate"};
inline const base::ErrorId ErrPairNotValid{
    "tls_cert, tls_key: certificate or key not valid, or they do not match"};

// A certificate chain (leaf first, DER) and its private key.
struct KeyPair {
  std::vector<std::vector<uint8_t>> Chain;
  std::shared_ptr<const base::crypto::PrivateKey> Key;
};

struct Cert {
  KeyPair TLS;
  std::string Fingerprint;  // of the leaf
  bool SelfSigned = false;  // made by LoadOrCreate
};

// A new self-signed pair made at `now`: the certificate PEM and the key PEM.
struct Generated {
  std::string CertPEM;
  base::Secret KeyPEM;
};
base::Result<Generated> Generate(base::WallTime now);

// A pair held in memory. Errors: ErrPairNotValid.
base::Result<Cert> FromPEM(std::string_view certPEM, std::string_view keyPEM);

// The administrator's pair. Errors: ErrKeyMode; "tls_cert, tls_key: …".
base::Result<Cert> Load(const std::filesystem::path& certFile,
                        const std::filesystem::path& keyFile);

// "server.crt" and "server.key" of `folder`, made first when both are
// missing. Errors: "TLS folder: …", "write TLS file: …", ErrKeyMode,
// "self-signed TLS files not valid (delete both files to make new ones;
// clients must pin again): …".
base::Result<Cert> LoadOrCreate(const std::filesystem::path& folder, base::Clock& clock);

// The fingerprint of the first "CERTIFICATE" block. Errors: ErrNoCertificate.
base::Result<std::string> Fingerprint(std::string_view pem);

// A TLS server configuration serving `c` alone, TLS 1.2 at least, the rest
// at OpenSSL's defaults.
std::shared_ptr<boost::asio::ssl::context> ServerConfig(const Cert& c);

}  // namespace sonavel::lanserver::tlscert
