/*
 * Makes certificates from templates and checks them from three sides: read back through
 * ParseCertificate, passed through PEM and fingerprints, and examined by the openssl command where
 * it is installed. The fixture supplies a P-256 key and a helper that turns a template into DER.
 * Validity times derive from one fixed instant, so results do not depend on the day the tests run.
 */
#include "base/crypto/x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/cli_test_util.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::base::crypto {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// 2023-11-14T22:13:20Z: a fixed creation time, never the wall clock.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1700000000));

// GoogleTest builds a new fixture for each test, so each one signs with its own key.
class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = PrivateKey::GenerateP256();
    ASSERT_TRUE(k.has_value());
    key_.emplace(std::move(*k));
  }

  // A helper that returns a value cannot use ASSERT, so a failure is recorded and empty bytes are
  // returned, which ParseCertificate then refuses.
  Bytes Make(const CertificateTemplate& t) {
    auto der = CreateSelfSignedCertificate(t, *key_);
    EXPECT_TRUE(der.has_value()) << der.error().Text();
    return der.value_or(Bytes{});
  }

  // Optional because the key exists only after SetUp has generated it.
  std::optional<PrivateKey> key_;
};

TEST_F(X509Test, MadeCertificateReadsBack) {
  CertificateTemplate t;
  t.commonName = "test.example";
  t.dnsNames = {"test.example", "*.test.example"};
  // The second address is deliberately not in its shortest form; it is stored as 16 bytes and
  // comes back as "2001:db8::1".
  t.ipAddresses = {"192.0.2.7", "2001:db8:0:0::1"};
  t.notBefore = kT0 - 1h + 500ms;     // parts of a second are dropped
  t.notAfter = kT0 + 24h * 365 * 90;  // past 2050: GeneralizedTime
  t.serial = {0x01, 0x02, 0x03};
  const Bytes der = Make(t);
  auto info = ParseCertificate(der);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->commonName, "test.example");
  EXPECT_EQ(info->subject, "CN=test.example");
  EXPECT_EQ(info->issuer, "CN=test.example");
  EXPECT_THAT(info->dnsNames, ElementsAre("test.example", "*.test.example"));
  EXPECT_THAT(info->ipAddresses, ElementsAre("192.0.2.7", "2001:db8::1"));
  // The extra 500 ms is gone, as the time was rounded down to the whole second.
  EXPECT_EQ(info->notBefore, kT0 - 1h);
  EXPECT_EQ(info->notAfter, kT0 + 24h * 365 * 90);
  EXPECT_EQ(info->serial, (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(info->publicKeyDer, key_->PublicKeyDer());
  EXPECT_EQ(info->keyType, KeyType::kEcdsaP256);
  EXPECT_FALSE(info->isCa);
  EXPECT_TRUE(info->selfSigned);
  EXPECT_THAT(key_->MatchesCertificate(der), IsOkAndHolds(true));
  // A second key of the same type shows that the match depends on the key itself, not on its kind.
  auto other = PrivateKey::GenerateP256();
  ASSERT_TRUE(other.has_value());
  EXPECT_THAT(other->MatchesCertificate(der), IsOkAndHolds(false));
}

TEST_F(X509Test, LanServerShapeWithRandomSerials) {
  CertificateTemplate t;
  t.commonName = "Sonavel LAN server";
  t.notBefore = kT0 - 1h;
  // 315360000 s is 3650 days of 24 hours.
  t.notAfter = kT0 + 315360000s;
  auto a = ParseCertificate(Make(t));
  auto b = ParseCertificate(Make(t));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(a->dnsNames, IsEmpty());
  EXPECT_THAT(a->ipAddresses, IsEmpty());
  EXPECT_EQ(a->notAfter - a->notBefore, 315360000s + 1h);
  // The template gives no serial, so each call draws 127 random bits; two equal draws are
  // practically impossible.
  EXPECT_NE(a->serial, b->serial);
  for (const auto& s : {a->serial, b->serial}) {
    // Below 2^127: at most 16 bytes, the top bit of a 16-byte one clear.
    ASSERT_LE(s.size(), 16u);
    // Leading zero bytes are dropped on reading, so a shorter serial may well start with 0x80 or
    // more. The bound applies to the first byte only at full length.
    if (s.size() == 16) {
      EXPECT_LT(s[0], 0x80);
    }
  }
}

// Each case breaks one field of a template that is otherwise valid, so the refusal can only come
// from that field.
TEST_F(X509Test, TemplateRefusals) {
  struct Case {
    std::string_view what;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*edit)(CertificateTemplate&);
  };
  // The limits are overstepped by the smallest amount: 65 characters against 64, 21 serial bytes
  // against 20, and an end one second before the start, as equal times are accepted.
  const Case cases[] = {
      {"common name over 64", [](CertificateTemplate& t) { t.commonName.assign(65, 'a'); }},
      {"empty DNS name", [](CertificateTemplate& t) { t.dnsNames = {""}; }},
      {"blank in DNS name", [](CertificateTemplate& t) { t.dnsNames = {"a b"}; }},
      {"non-ASCII DNS name", [](CertificateTemplate& t) { t.dnsNames = {"b\xc3\xbc.de"}; }},
      {"IPv4 out of range", [](CertificateTemplate& t) { t.ipAddresses = {"300.1.1.1"}; }},
      {"junk after IP", [](CertificateTemplate& t) { t.ipAddresses = {"1.2.3.4x"}; }},
      {"host name as IP", [](CertificateTemplate& t) { t.ipAddresses = {"localhost"}; }},
      {"reversed validity", [](CertificateTemplate& t) { t.notAfter = t.notBefore - 1s; }},
      {"serial too long", [](CertificateTemplate& t) { t.serial = Bytes(21, 1); }},
  };
  for (const auto& c : cases) {
    CertificateTemplate t;
    t.commonName = "x";
    t.notBefore = kT0;
    t.notAfter = kT0 + 1h;
    c.edit(t);
    EXPECT_THAT(CreateSelfSignedCertificate(t, *key_), ErrorIs(ErrInvalidArgument)) << c.what;
  }
}

TEST_F(X509Test, PemRoundTripAndFingerprints) {
  CertificateTemplate t;
  t.commonName = "pem";
  t.notBefore = kT0;
  t.notAfter = kT0 + 1h;
  const Bytes der = Make(t);
  const std::string pem = CertificatePem(der);
  EXPECT_THAT(pem, ::testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));
  // Equality with the input shows that the PEM step returns the same bytes.
  EXPECT_THAT(CertificateFromPem(pem), IsOkAndHolds(Eq(der)));

  const std::string fp = CertificateFingerprint(der);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A key block before the certificate is skipped.
  auto keyPem = key_->ToPem();
  ASSERT_TRUE(keyPem.has_value());
  EXPECT_THAT(PemCertificateFingerprint(std::string(keyPem->Reveal()) + pem), IsOkAndHolds(Eq(fp)));
  // The key's PEM holds no certificate block, so the search itself fails.
  EXPECT_THAT(PemCertificateFingerprint(keyPem->Reveal()), ErrorIs(ErrBadPem));
  // 30 00 is an empty DER sequence: the PEM block decodes, but its content is no certificate. The
  // error must therefore come from the parsing step, not from the PEM search.
  EXPECT_THAT(CertificateFromPem(PemEncode("CERTIFICATE", Bytes{0x30, 0x00})),
              ErrorIs(ErrBadCertificate));
}

TEST_F(X509Test, ParseRefusesWhatIsNotOneCertificate) {
  CertificateTemplate t;
  t.notBefore = kT0;
  t.notAfter = kT0 + 1h;
  Bytes der = Make(t);
  EXPECT_THAT(ParseCertificate(Bytes{}), ErrorIs(ErrBadCertificate));
  // With the last byte missing, the outer length promises more data than there is.
  EXPECT_THAT(ParseCertificate(std::span(der).first(der.size() - 1)), ErrorIs(ErrBadCertificate));
  Bytes trailing = der;
  trailing.push_back(0);
  // The certificate in front is complete and decodes, so only the check for leftover bytes can
  // refuse this.
  EXPECT_THAT(ParseCertificate(trailing), ErrorIs(ErrBadCertificate));
  // Without a common name the subject is empty.
  auto info = ParseCertificate(der);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->commonName, "");
}

// The openssl tool reads what we write, and computes the same fingerprint.
TEST_F(X509Test, OpensslCliAgrees) {
  // The command is an outside tool, so its absence skips the test and does not fail it.
  if (!testutil::HaveOpensslCli()) GTEST_SKIP() << "openssl command not available";
  CertificateTemplate t;
  t.commonName = "cli.test";
  t.dnsNames = {"cli.test"};
  t.ipAddresses = {"127.0.0.1", "::1"};
  t.notBefore = kT0;
  t.notAfter = kT0 + 48h;
  const Bytes der = Make(t);
  testutil::ScratchDir dir;
  const std::string path = dir.Write("cert.pem", CertificatePem(der));

  auto fp = testutil::Run("openssl x509 -noout -fingerprint -sha256 -in " + path);
  ASSERT_EQ(fp.status, 0) << fp.output;
  // "sha256 Fingerprint=AB:CD:..." (the label's case varies by version).
  std::string hex;
  // Keeps the hex digits after the equals sign in lower case and drops colons and the line end:
  // "AB:CD" becomes "abcd". Without an equals sign, npos + 1 wraps to 0 and the whole output is
  // scanned.
  for (char c : fp.output.substr(fp.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  EXPECT_EQ(hex, CertificateFingerprint(der));

  auto text = testutil::Run(
      "openssl x509 -noout -subject -dates -ext "
      "subjectAltName,keyUsage,extendedKeyUsage,basicConstraints -in " +
      path);
  ASSERT_EQ(text.status, 0) << text.output;
  // The tool writes IPv6 addresses without shortening, so "::1" appears as eight groups. The end
  // date is two days after the start, matching the 48 hours in the template.
  for (std::string_view want :
       {"CN = cli.test", "notBefore=Nov 14 22:13:20 2023 GMT", "notAfter=Nov 16 22:13:20 2023 GMT",
        "DNS:cli.test", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "Digital Signature",
        "TLS Web Server Authentication", "CA:FALSE"}) {
    EXPECT_THAT(text.output, HasSubstr(std::string(want)));
  }

  // Its own signature checks out, at a time inside its validity.
  auto verify = testutil::Run(
      "openssl verify -attime 1700003600 -check_ss_sig -partial_chain "
      "-CAfile " +
      path + " " + path);
  // The time given is 3600 s after kT0, inside the 48-hour window; by the wall clock the
  // certificate would count as expired. The tool normally skips a self-signed certificate's own
  // signature, so -check_ss_sig asks for it, and -partial_chain lets a certificate that is not an
  // authority serve as the trust anchor.
  EXPECT_EQ(verify.status, 0) << verify.output;
}

}  // namespace
}  // namespace sonavel::base::crypto
