// The test server and test CAs seen by real clients: curl and OpenSSL's
// own certificate checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"
#include "testing/tls.h"

namespace sonavel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParsePem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Whether `leaf` chains to `ca` for a TLS server, as a client checks it.
bool Verifies(const std::string& caPem, const std::string& leafPem) {
  X509Ptr ca = ParsePem(caPem), leaf = ParsePem(leafPem);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), ca.get());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(TestCaTest, IssuesServerCertificatesThatChainOnlyToTheirCa) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto ca, TestCa::Create());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto other, TestCa::Create("Untrusted CA"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(CertAndKey leaf, ca->Issue({"localhost", "127.0.0.1", "::1"}));

  EXPECT_TRUE(Verifies(ca->CertPem(), leaf.certPem));
  EXPECT_FALSE(Verifies(other->CertPem(), leaf.certPem));
  X509Ptr cert = ParsePem(leaf.certPem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "example.org", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);
  EXPECT_THAT(leaf.keyPem, HasSubstr("-----BEGIN PRIVATE KEY-----"));

  std::ifstream file(ca->CertFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), ca->CertPem());

  EXPECT_THAT(ca->Issue({}), ErrorHasText("testing: tls: a certificate needs a name"));
  EXPECT_THAT(ca->Issue({"a,DNS:evil"}), ErrorHasText(HasSubstr("bad certificate name")));
}

// Runs curl with `args`; its output is "BODY\nSTATUS" through -w.
ProgramResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Result<ProgramResult> r = RunProgram({.argv = argv}, 30s);
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return {};
  }
  return *r;
}

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override { SONAVEL_SKIP_UNLESS_PROGRAM("curl"); }
};

TEST_F(CurlTest, HttpsWithTheTestCa) {
  TestServer srv({.tls = true});
  srv.Handle("GET", "/a", [](const Request&) { return Response::Text(200, "secure"); });
  srv.Handle("GET", "/chunks", [](const Request&) {
    return Response::Status(200).Then(0ms, "ab").Then(10ms, "cd").Chunked();
  });
  srv.Handle("GET", "/until-close",
             [](const Request&) { return Response::Data(200, "", "to the end").CloseDelimited(); });
  ASSERT_FALSE(srv.CaFile().empty());
  EXPECT_EQ(srv.Url("/a").rfind("https://127.0.0.1:", 0), 0u);

  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {srv.Url("/a"), "secure\n200"},
      {fmt::format("https://localhost:{}/a", srv.Port()), "secure\n200"},
      {srv.Url("/chunks"), "abcd\n200"},
      {srv.Url("/until-close"), "to the end\n200"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    ProgramResult r = Curl({"--cacert", srv.CaFile().string(), k.url});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, k.want);
  }
}

TEST_F(CurlTest, HttpsOnIpv6Loopback) {
  TestServer srv({.tls = true, .ipv6 = true});
  srv.Handle("GET", "/a", [](const Request&) { return Response::Text(200, "six"); });
  EXPECT_EQ(srv.Origin(), fmt::format("https://[::1]:{}", srv.Port()));
  ProgramResult r = Curl({"--cacert", srv.CaFile().string(), srv.Url("/a")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "six\n200");
}

TEST_F(CurlTest, RefusedWhenTheCertificateIsNotTrustedOrNotForTheHost) {
  TestServer trusted({.tls = true});
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto other, TestCa::Create("Untrusted CA"));
  TestServer untrusted({.tls = true, .ca = other});
  TestServer wrongName({.tls = true, .ca = trusted.Ca(), .certNames = {"other.test"}});
  for (const TestServer* srv : {&untrusted, &wrongName}) {
    ProgramResult r = Curl({"--cacert", trusted.CaFile().string(), srv->Url("/")});
    EXPECT_EQ(r.exitCode, 60) << r.err;  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_EQ(srv->RequestCount(), 0u);
  }
}

TEST_F(CurlTest, RangeRedirectAndUpload) {
  TestServer srv;
  srv.Handle("GET", "/file", [](const Request& r) {
    return Response::Ranged(r, "0123456789", "application/octet-stream");
  });
  srv.Handle("GET", "/old", [](const Request&) { return Response::Redirect(302, "/file"); });
  srv.Handle("POST", "/up", [](const Request& r) { return Response::Text(201, r.body); });

  EXPECT_EQ(Curl({"-r", "2-4", srv.Url("/file")}).out, "234\n206");
  EXPECT_EQ(Curl({"-r", "20-", srv.Url("/file")}).out, "\n416");
  EXPECT_EQ(Curl({"-L", srv.Url("/old")}).out, "0123456789\n200");
  // A body large enough that curl asks for a 100 Continue first.
  std::string big(2 << 20, 'x');
  TempDir dir;
  ProgramResult up = Curl({"--data-binary", "@" + dir.Write("big", big).string(), srv.Url("/up")});
  EXPECT_EQ(up.out.size(), big.size() + 4);
  EXPECT_EQ(up.out.substr(big.size()), "\n201");

  std::vector<Request> reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Get("Range"), "bytes=2-4");
  EXPECT_EQ(reqs[2].path, "/old");
  EXPECT_EQ(reqs[3].path, "/file");
  EXPECT_EQ(reqs[4].Get("Expect"), "100-continue");
  EXPECT_EQ(reqs[4].body.size(), big.size());
}

}  // namespace
}  // namespace sonavel::testing
