/*
 * Builds self-signed certificates with OpenSSL and reads certificates back into plain structs. On
 * the way out, CreateSelfSignedCertificate lets FillCertificate write every field and extension,
 * then signs, then encodes to DER. On the way in, ParseCertificate decodes the DER once and the
 * reading helpers copy what they need into a CertificateInfo, so no OpenSSL pointer leaves this
 * code. OpenSSL objects sit in ossl handles until a parent object takes them over. The PEM
 * functions convert to or from DER and share the same fingerprint code.
 */
#include "base/crypto/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <ctime>

#include "base/crypto/hash.h"
#include "base/crypto/ossl.h"
#include "base/crypto/pem.h"
#include "base/format.h"

namespace sonavel::base::crypto {

namespace {

using Extension = ossl::Handle<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralName = ossl::Handle<GENERAL_NAME, GENERAL_NAME_free>;
using Bio = ossl::Handle<BIO, BIO_free_all>;
using namespace std::chrono;

// ---- building ----

Result<void> SetTime(ASN1_TIME* field, TimePoint t) {
  // Rounds toward the past, also before 1970: half a second before the epoch becomes -1, where a
  // plain cast would give 0.
  const time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  if (ASN1_TIME_set(field, secs) == nullptr) {
    return ossl::Fail(ErrInvalidArgument, "certificate time out of range");
  }
  return Ok();
}

// Given bytes are read as an unsigned big-endian number, so a high top bit does not make the
// serial negative.
Result<void> SetSerial(X509* cert, std::span<const uint8_t> serial) {
  if (serial.size() > 20) {
    return Errorf("{}: serial of {} bytes", ErrInvalidArgument, serial.size());
  }
  ossl::Bignum bn(BN_new());
  if (!bn) return ossl::Fail(ErrInternal, "serial");
  if (serial.empty()) {
    // 127 random bits: uniform in [0, 2^127) and always positive in DER.
    if (BN_rand_ex(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 0, nullptr) != 1) {
      return ossl::Fail(ErrInternal, "random serial");
    }
  } else if (BN_bin2bn(serial.data(), static_cast<int>(serial.size()), bn.get()) == nullptr) {
    return ossl::Fail(ErrInternal, "serial");
  }
  // Writes into the serial object the certificate already owns, so the returned pointer is not a
  // new object and must not be freed here.
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return ossl::Fail(ErrInternal, "serial");
  }
  return Ok();
}

// Blanks and control characters are refused too, embedded NULs included. The two comparisons
// together catch non-ASCII bytes whether char is signed or not: 0xC3 is -61 when signed, caught by
// the first test, and 195 when unsigned, caught by the second.
bool PrintableAscii(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

Result<GeneralName> DnsName(const std::string& name) {
  if (!PrintableAscii(name)) {
    return Errorf("{}: DNS name {}", ErrInvalidArgument, Q(name));
  }
  GeneralName gn(GENERAL_NAME_new());
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!gn || ia5 == nullptr ||
      ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
    // Until the value is handed to gn, this string has no other owner. Freeing it is also fine
    // when its allocation failed, since the free function accepts null.
    ASN1_IA5STRING_free(ia5);
    return ossl::Fail(ErrInternal, "DNS name");
  }
  // From here gn owns ia5, and freeing both would be a double free.
  GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5);
  return gn;
}

// The extension stores raw network-order bytes, 4 or 16 of them, which is what inet_pton writes.
// The original spelling is therefore lost: "2001:db8:0:0::1" reads back as "2001:db8::1".
Result<GeneralName> IpName(const std::string& text) {
  unsigned char buf[16];
  int len = 0;
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    len = 16;
  } else {
    return Errorf("{}: IP address {}", ErrInvalidArgument, Q(text));
  }
  GeneralName gn(GENERAL_NAME_new());
  ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
  if (!gn || oct == nullptr || ASN1_OCTET_STRING_set(oct, buf, len) != 1) {
    ASN1_OCTET_STRING_free(oct);
    return ossl::Fail(ErrInternal, "IP address");
  }
  GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, oct);
  return gn;
}

// With no names at all the extension is left out, not written as an empty list. DNS names go in
// before IP addresses, each group in template order.
Result<void> AddAltNames(X509* cert, const CertificateTemplate& t) {
  if (t.dnsNames.empty() && t.ipAddresses.empty()) return Ok();
  ossl::GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) return ossl::Fail(ErrInternal, "alternative names");
  auto push = [&](Result<GeneralName> gn) -> Result<void> {
    if (!gn) return gn.error();
    if (sk_GENERAL_NAME_push(names.get(), gn->get()) == 0) {
      return ossl::Fail(ErrInternal, "alternative names");
    }
    // The stack owns the name only once the push has succeeded. Releasing earlier would leak it on
    // failure; not releasing would free it twice.
    gn->release();
    return Ok();
  };
  for (const std::string& n : t.dnsNames) SONAVEL_RETURN_IF_ERROR(push(DnsName(n)));
  for (const std::string& ip : t.ipAddresses) SONAVEL_RETURN_IF_ERROR(push(IpName(ip)));
  // This encodes the list into the certificate and takes no ownership, so the handle still frees
  // the names. The 0 marks the extension as not critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return ossl::Fail(ErrInternal, "alternative names");
  }
  return Ok();
}

// The value uses the syntax of OpenSSL configuration files, where a leading "critical," sets the
// critical flag. X509_add_ext adds a copy, at the end because of the -1, so the handle keeps and
// frees its own extension.
Result<void> AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Extension ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return ossl::Fail(ErrInternal, "certificate extension");
  }
  return Ok();
}

Result<void> FillCertificate(X509* cert, const CertificateTemplate& t, EVP_PKEY* key) {
  if (t.notAfter < t.notBefore) {
    return Errorf("{}: notAfter before notBefore", ErrInvalidArgument);
  }
  if (X509_set_version(cert, X509_VERSION_3) != 1) return ossl::Fail(ErrInternal, "version");
  SONAVEL_RETURN_IF_ERROR(SetSerial(cert, t.serial));
  SONAVEL_RETURN_IF_ERROR(SetTime(X509_getm_notBefore(cert), t.notBefore));
  SONAVEL_RETURN_IF_ERROR(SetTime(X509_getm_notAfter(cert), t.notAfter));
  // This points into the certificate, so the entry added below changes the subject directly.
  X509_NAME* name = X509_get_subject_name(cert);
  if (!t.commonName.empty() &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(t.commonName.c_str()),
                                 static_cast<int>(t.commonName.size()), -1, 0) != 1) {
    // Counted as the caller's error because OpenSSL itself refuses a common name over 64
    // characters or one that is not valid UTF-8.
    return ossl::Fail(ErrInvalidArgument, "common name");
  }
  // The issuer is a copy of the name as it stands now, so the subject must be complete before this
  // call or the two would differ.
  if (X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key) != 1) {
    return ossl::Fail(ErrInternal, "certificate");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate here, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  SONAVEL_RETURN_IF_ERROR(AddExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE"));
  SONAVEL_RETURN_IF_ERROR(AddExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature"));
  SONAVEL_RETURN_IF_ERROR(AddExtension(cert, &ctx, NID_ext_key_usage, "serverAuth"));
  return AddAltNames(cert, t);
}

// ---- reading ----

std::string NameText(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  // There is no Result to carry an error here, so failing to allocate the buffer throws.
  if (!bio) throw std::bad_alloc();
  // RFC 2253 order and escaping, but UTF-8 kept as is.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
  // handle frees it.
  return std::string(data, static_cast<size_t>(len));
}

std::string CommonName(const X509_NAME* name) {
  // Starting at -1 searches from the first entry, so with several common names the first one wins.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (len < 0) {
    // A name that cannot be converted reads as absent, and its error must not linger in the
    // thread's OpenSSL queue.
    ossl::ClearErrors();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

Result<TimePoint> TimeOf(const ASN1_TIME* t) {
  struct tm tm = {};
  // The null check matters: ASN1_TIME_to_tm takes null to mean the current time, which would pass
  // for a real validity date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return ossl::Fail(ErrBadCertificate, "validity time");
  }
  // Calendar types keep the result in UTC, where mktime would apply the local time zone. The tm
  // fields count years from 1900 and months from 0: 123, 10, 14 becomes 2023-11-14.
  const sys_days day =
      year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  // The sum stays in seconds because the end of year 9999 is 253402300799 s, about 2.5e20 ns,
  // beyond the 9.2e18 a 64-bit count can hold.
  const seconds secs =
      day.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  // Nanosecond time points end in 2262; "99991231235959Z" (no expiry) and
  // other far dates clamp to the ends of the range.
  if (secs >= floor<seconds>(TimePoint::max().time_since_epoch())) return TimePoint::max();
  if (secs <= ceil<seconds>(TimePoint::min().time_since_epoch())) return TimePoint::min();
  // Both ends were rounded inward and cut off above, so this conversion cannot overflow.
  return TimePoint(duration_cast<TimePoint::duration>(secs));
}

void ReadAltNames(const X509* cert, CertificateInfo& info) {
  ossl::GeneralNames names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // An absent extension and one that does not decode both give null here and leave the two lists
  // empty.
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      // Copied by length, as the string may hold NUL bytes.
      info.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_STRING* s = gn->d.iPAddress;
      const int len = ASN1_STRING_length(s);
      char text[INET6_ADDRSTRLEN] = {};
      // The length is checked first because inet_ntop reads 4 or 16 bytes by family alone. Entries
      // of other lengths are skipped, as are names of other kinds.
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text) !=
              nullptr) {
        info.ipAddresses.emplace_back(text);
      }
    }
  }
}

Result<void> ReadKeyAndSerial(X509* cert, CertificateInfo& info) {
  ossl::Bignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!serial || key == nullptr) return ossl::Fail(ErrBadCertificate, "serial or key");
  // Going through a number drops the padding byte DER puts before a high top bit: 00 FF is
  // returned as FF. A serial of zero gives an empty vector.
  info.serial.resize(BN_num_bytes(serial.get()));
  BN_bn2bin(serial.get(), info.serial.data());
  unsigned char* spki = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free after the
  // copy.
  int len = i2d_PUBKEY(key, &spki);
  if (len <= 0) return ossl::Fail(ErrBadCertificate, "public key");
  info.publicKeyDer.assign(spki, spki + len);
  OPENSSL_free(spki);
  SONAVEL_ASSIGN_OR_RETURN(info.keyType, PublicKeyType(info.publicKeyDer));
  return Ok();
}

}  // namespace

Result<std::vector<uint8_t>> CreateSelfSignedCertificate(const CertificateTemplate& t,
                                                         const PrivateKey& key) {
  ossl::X509Ptr cert(X509_new());
  if (!cert) return ossl::Fail(ErrInternal, "certificate");
  SONAVEL_RETURN_IF_ERROR(FillCertificate(cert.get(), t, key.Native()));
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
  const EVP_MD* md = key.Type() == KeyType::kEd25519 ? nullptr : EVP_sha256();
  // Signing comes after every field is set, since the signature covers them all. Success returns
  // the signature's length, not 1.
  if (X509_sign(cert.get(), key.Native(), md) <= 0) return ossl::Fail(ErrInternal, "sign");
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return ossl::Fail(ErrInternal, "certificate encoding");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Result<CertificateInfo> ParseCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return ossl::Fail(ErrBadCertificate, "DER");
  // d2i_X509 moves p past what it consumed, so p falls short of the end exactly when bytes follow
  // the certificate.
  if (p != der.data() + der.size())
    return Errorf("{}: bytes after the certificate", ErrBadCertificate);
  CertificateInfo info;
  info.subject = NameText(X509_get_subject_name(cert.get()));
  info.issuer = NameText(X509_get_issuer_name(cert.get()));
  info.commonName = CommonName(X509_get_subject_name(cert.get()));
  SONAVEL_ASSIGN_OR_RETURN(info.notBefore, TimeOf(X509_get0_notBefore(cert.get())));
  SONAVEL_ASSIGN_OR_RETURN(info.notAfter, TimeOf(X509_get0_notAfter(cert.get())));
  SONAVEL_RETURN_IF_ERROR(ReadKeyAndSerial(cert.get(), info));
  ReadAltNames(cert.get(), info);
  info.isCa = (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
  // The 1 asks for the signature to be checked, not just the names compared. An error result
  // counts as not self-signed.
  info.selfSigned = X509_self_signed(cert.get(), 1) == 1;
  // The optional steps above can fail without failing the parse. Their errors are dropped so that
  // a later OpenSSL call on this thread does not report them.
  ossl::ClearErrors();
  return info;
}

std::string CertificatePem(std::span<const uint8_t> der) { return PemEncode("CERTIFICATE", der); }

Result<std::vector<uint8_t>> CertificateFromPem(std::string_view pem) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<uint8_t> der, PemFind(pem, "CERTIFICATE"));
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The decoded certificate serves only as a check; the caller gets the block's own bytes, not a
  // new encoding.
  if (!cert || p != der.data() + der.size()) return ossl::Fail(ErrBadCertificate, "DER");
  return der;
}

std::string CertificateFingerprint(std::span<const uint8_t> der) { return Sha256Hex(der); }

Result<std::string> PemCertificateFingerprint(std::string_view pem) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<uint8_t> der, PemFind(pem, "CERTIFICATE"));
  return CertificateFingerprint(der);
}

}  // namespace sonavel::base::crypto
