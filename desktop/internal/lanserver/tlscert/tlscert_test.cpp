#include "lanserver/tlscert/tlscert.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/x509.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::tlscert {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(TlsCert, AnEmptyFolderGetsAPairThatLoadsAgain) {
  testing::TempDir dir;
  base::FakeClock clock;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Cert first, LoadOrCreate(dir / "tls", clock));
  EXPECT_TRUE(first.SelfSigned);
  EXPECT_THAT(first.Fingerprint, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(ModeOf(dir / "tls/server.key"), 0600u);
  EXPECT_EQ(ModeOf(dir / "tls/server.crt"), 0644u);
  EXPECT_THAT(dir.Read("tls/server.key"), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Cert again, LoadOrCreate(dir / "tls", clock));
  EXPECT_EQ(again.Fingerprint, first.Fingerprint);
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string fp, Fingerprint(dir.Read("tls/server.crt")));
  EXPECT_EQ(fp, first.Fingerprint);
  EXPECT_THAT(Load(dir / "tls/server.crt", dir / "tls/server.key"), IsOk());
}

TEST(TlsCert, OpensslSeesTheSameFingerprint) {
  SONAVEL_SKIP_UNLESS_PROGRAM("openssl");
  testing::TempDir dir;
  base::FakeClock clock;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Cert c, LoadOrCreate(dir.Path(), clock));
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram({.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                    (dir / "server.crt").string()}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string hex;
  for (char ch : r.out.substr(r.out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
  }
  EXPECT_EQ(hex, c.Fingerprint);
}

TEST(TlsCert, AKeyReadableByOthersIsRefused) {
  testing::TempDir dir;
  base::FakeClock clock;
  ASSERT_THAT(LoadOrCreate(dir.Path(), clock), IsOk());
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0640, false}, {0604, false}, {0600, true}, {0400, true}};
  for (const Case& c : cases) {
    ::chmod((dir / "server.key").c_str(), c.mode);
    if (c.ok) {
      EXPECT_THAT(Load(dir / "server.crt", dir / "server.key"), IsOk()) << std::oct << c.mode;
      EXPECT_THAT(LoadOrCreate(dir.Path(), clock), IsOk()) << std::oct << c.mode;
    } else {
      EXPECT_THAT(Load(dir / "server.crt", dir / "server.key"), ErrorIs(ErrKeyMode));
      EXPECT_THAT(LoadOrCreate(dir.Path(), clock),
                  ErrorHasText("TLS key: readable by group or others; set mode 0600"));
    }
  }
}

TEST(TlsCert, OneFileAloneIsNeverCompleted) {
  testing::TempDir dir;
  base::FakeClock clock;
  ASSERT_THAT(LoadOrCreate(dir.Path(), clock), IsOk());
  fs::remove(dir / "server.crt");
  base::Result<Cert> c = LoadOrCreate(dir.Path(), clock);
  EXPECT_THAT(c, ErrorHasText(StartsWith(
                     "self-signed TLS files not valid (delete both files to make new ones; "
                     "clients must pin again): ")));
  EXPECT_THAT(c, ErrorHasText(::testing::Not(HasSubstr(dir.Path().string()))));
  EXPECT_FALSE(fs::exists(dir / "server.crt"));
  EXPECT_THAT(Load(dir / "server.crt", dir / "server.key"),
              ErrorHasText(StartsWith("tls_cert, tls_key: ")));
}

TEST(TlsCert, TheSelfSignedCertificateSaysWhatItShould) {
  const base::WallTime t = base::WallTime(std::chrono::seconds(1'800'000'000));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Generated g, Generate(t));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto der, base::crypto::CertificateFromPem(g.CertPEM));
  SONAVEL_ASSERT_OK_AND_ASSIGN(base::crypto::CertificateInfo info,
                               base::crypto::ParseCertificate(der));
  EXPECT_EQ(info.subject, "CN=Sonavel LAN server");
  EXPECT_TRUE(info.selfSigned);
  EXPECT_FALSE(info.isCa);
  EXPECT_TRUE(info.dnsNames.empty());
  EXPECT_TRUE(info.ipAddresses.empty());
  EXPECT_EQ(info.notBefore, t - std::chrono::hours(1));
  EXPECT_EQ(info.notAfter, t + std::chrono::hours(24 * 3650));
  EXPECT_EQ(info.keyType, base::crypto::KeyType::kEcdsaP256);
  EXPECT_THAT(FromPEM(g.CertPEM, g.KeyPEM.Reveal()), IsOk());
}

TEST(TlsCert, FingerprintsAndPairsFromMemory) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(Generated a, Generate(std::chrono::system_clock::now()));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Generated b, Generate(std::chrono::system_clock::now()));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Cert ca, FromPEM(a.CertPEM, a.KeyPEM.Reveal()));
  EXPECT_FALSE(ca.SelfSigned);
  // A key block before the certificate is skipped.
  EXPECT_THAT(Fingerprint(std::string(a.KeyPEM.Reveal()) + a.CertPEM),
              ::sonavel::testing::IsOkAndHolds(ca.Fingerprint));
  EXPECT_THAT(Fingerprint(std::string(a.KeyPEM.Reveal())), ErrorIs(ErrNoCertificate));
  EXPECT_THAT(Fingerprint("garbage"), ErrorHasText("tlscert: no certificate"));
  EXPECT_THAT(
      FromPEM(a.CertPEM, b.KeyPEM.Reveal()),
      ErrorHasText("tls_cert, tls_key: certificate or key not valid, or they do not match"));
  EXPECT_THAT(FromPEM("", ""), ErrorIs(ErrPairNotValid));
}

}  // namespace
}  // namespace sonavel::lanserver::tlscert
