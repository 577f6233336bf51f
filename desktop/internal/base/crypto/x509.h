// X.509 certificates: self-signed ones made here (for the LAN server and
// test servers), any one parsed, PEM forms and SHA-256 fingerprints.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto key, crypto::PrivateKey::GenerateP256());
//   crypto::CertificateTemplate t;
//   t.commonName = "Sonavel LAN server";
//   t.notBefore = now - 1h;  t.notAfter = now + 3650 * 24h;
//   SONAVEL_ASSIGN_OR_RETURN(auto der, crypto::CreateSelfSignedCertificate(t, key));
//   std::string pem = crypto::CertificatePem(der);
//   std::string pin = crypto::CertificateFingerprint(der);   // 64 lower-case hex digits
//
// Certificates travel as DER bytes; PEM is only their text form.
//
// All functions are stateless and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/errors.h"
#include "base/crypto/keys.h"
#include "base/error.h"

namespace sonavel::base::crypto {

using TimePoint = std::chrono::system_clock::time_point;

// What a self-signed certificate says. It is always an end-entity
// certificate for TLS servers: version 3, basic constraints present and not
// a certificate authority (critical), key usage digital signature only
// (critical), extended key usage server authentication only; issuer equal to
// subject; signed with its own key (ECDSA or RSA with SHA-256, or Ed25519).
struct CertificateTemplate {
  std::string commonName;                // the subject's only field; empty for none
  std::vector<std::string> dnsNames;     // subject alternative names
  std::vector<std::string> ipAddresses;  // textual IPv4 or IPv6 addresses
  TimePoint notBefore;                   // whole seconds are kept
  TimePoint notAfter;
  // Big-endian, positive; empty draws one uniformly from [0, 2^127).
  std::vector<uint8_t> serial;
};

// Makes and signs the certificate; returns its DER bytes.
// Errors: ErrInvalidArgument (a common name over 64 characters, a DNS name
// that is empty or not printable ASCII, an IP address that does not parse,
// notAfter before notBefore, a serial over 20 bytes), ErrInternal.
Result<std::vector<uint8_t>> CreateSelfSignedCertificate(const CertificateTemplate& t,
                                                         const PrivateKey& key);

struct CertificateInfo {
  std::string commonName;  // the subject's first CN, empty when none
  std::string subject;     // RFC 2253 form, e.g. "CN=a,O=b"
  std::string issuer;
  std::vector<std::string> dnsNames;     // from the subject alternative names
  std::vector<std::string> ipAddresses;  // text form ("192.0.2.1", "2001:db8::1")
  TimePoint notBefore;
  TimePoint notAfter;
  std::vector<uint8_t> serial;        // big-endian, no leading zeros
  std::vector<uint8_t> publicKeyDer;  // SubjectPublicKeyInfo
  KeyType keyType = KeyType::kOther;
  bool isCa = false;
  bool selfSigned = false;  // issuer == subject and its own key verifies it
};

// Reads one DER certificate; trailing bytes are refused.
// Errors: ErrBadCertificate.
Result<CertificateInfo> ParseCertificate(std::span<const uint8_t> der);

// One "CERTIFICATE" PEM block.
std::string CertificatePem(std::span<const uint8_t> der);

// The DER of the first "CERTIFICATE" block (other blocks skipped); the
// certificate must parse. Errors: ErrBadPem (no such block), ErrBadCertificate.
Result<std::vector<uint8_t>> CertificateFromPem(std::string_view pem);

// The SHA-256 of the DER bytes as 64 lower-case hex digits, no separators.
std::string CertificateFingerprint(std::span<const uint8_t> der);

// The fingerprint of the first "CERTIFICATE" block in the text, skipping
// blocks of other types; the block's DER is not otherwise checked.
// Errors: ErrBadPem (no certificate block decodes).
Result<std::string> PemCertificateFingerprint(std::string_view pem);

}  // namespace sonavel::base::crypto
