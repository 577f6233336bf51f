// Importing connection files: reading, the offer, confirming and its
// rollbacks, and the identity check afterwards.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanclient/connection.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lansettings.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace testfakes;

const std::string kFP(64, 'a'), kFP2(64, 'b');
const std::string kTok = "tok_" + std::string(40, 'T');
const std::string kOldTok = "old_" + std::string(40, 'O');
// Both identities need the full 25 characters, or checkImportLocked would ignore them as invalid.
const std::string kID = "sv_AAAAAAAAAAAAAAAAAAAAAA", kID2 = "sv_BBBBBBBBBBBBBBBBBBBBBB";

// An empty text gives the default result, with nothing locked. Any other text must be a policy
// that ParsePolicy accepts, since the parsed value is used directly.
lanclient::PolicyResult Policy(std::string_view json) {
  lanclient::PolicyResult p;
  if (json.empty()) return p;
  auto parsed = lanclient::ParsePolicy(json);
  p.State = lanclient::PolicyState::kRead;
  p.Policy = *parsed;
  return p;
}

// A controller wired to fakes. The log callback captures this and the controller gets a pointer to
// secrets, so the fixture has to stay in place while the controller lives; c is declared last and
// thus released first.
struct Import {
  testing::TempDir dir;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeSecrets secrets;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::vector<std::string> log;
  std::shared_ptr<LANController> c;

  using Map = std::map<std::string, std::string>;
  explicit Import(Map stored = {}, std::string_view policy = "") {
    // The stored settings have to be in place before Load, which is called at the end of the
    // constructor.
    store->vals = std::move(stored);
    c = NewLANController(
        {.Store = store,
         .Secrets = &secrets,
         .Policy = Policy(policy),
         .Gate = netgate::Gate::New(),
         .App = app,
         .Log = [this](std::string_view m, std::string_view k, std::string_view v) {
           // Each entry is flattened to "message key=value", so a test compares one string to
           // check both the outcome and its reason.
           log.push_back(std::string(m) + " " + std::string(k) + "=" + std::string(v));
         }});
    c->Load();
  }
  // Writes an encoded connection file and returns its path. Calls with the default name share one
  // path, so tests that want two separate files pass another name.
  fs::path File(const std::string& server, const std::string& fp, const std::string& token,
                const std::string& id = "", const std::string& name = "f") {
    lanclient::Connection conn;
    conn.ServerName = "Home";
    conn.ServerID = id;
    conn.Server = server;
    conn.TLSFingerprint = fp;
    if (!token.empty()) conn.AccessToken = lanclient::Token(token);
    auto bytes = lanclient::EncodeConnection(conn, true);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
    return dir.Write(name + ".sonavel-lan", bytes.value_or(""));
  }
  // Reads the offer from the last state published to the app; null means that none is open.
  std::shared_ptr<const app::LANImportOffer> Offer() { return app->Last().Client.Import; }
};

// The logged reason tells the two stages apart: "file" comes from readSmallFile, "invalid" from
// ParseConnection.
TEST(LANImport, FilesThatCannotBeReadSafely) {
  Import t;
  // One byte above the limit, 4097 in all, is the smallest size that must be refused.
  fs::path big = t.dir.Write("big", std::string(kLANConnectionFileLimit + 1, ' '));
  fs::create_directory(t.dir / "folder");
  // The link's target is itself a valid file, so the refusal can only come from the link.
  fs::path good = t.File("https://10.0.0.9:8443", kFP, "");
  fs::create_symlink(good, t.dir / "link");
  for (fs::path p : {big, t.dir / "folder", t.dir / "link"}) {
    EXPECT_THAT(t.c->ReadLANConnectionFile(p), ErrorIs(app::ErrConnectionFileNotValid)) << p;
    EXPECT_EQ(t.log.back(), "lan connection: import refused reason=file");
  }
  for (std::string bytes :
       {std::string("{"), std::string(R"({"schema_version":1})"), std::string(R"({"kind":"x"})")}) {
    fs::path p = t.dir.Write("crafted", bytes);
    EXPECT_THAT(t.c->ReadLANConnectionFile(p), ErrorIs(app::ErrConnectionFileNotValid)) << bytes;
    EXPECT_EQ(t.log.back(), "lan connection: import refused reason=invalid");
  }
  EXPECT_FALSE(t.Offer());
}

TEST(LANImport, OlderOfferNumberIsRefused) {
  Import t;
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.9:8443", kFP, "")), IsOk());
  uint64_t first = t.Offer()->Seq;
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.8:8443", kFP2, "", "", "g")),
              IsOk());
  uint64_t second = t.Offer()->Seq;
  EXPECT_EQ(second, first + 1);
  // A confirm with an old number is refused without touching the open offer, which the next lines
  // check.
  EXPECT_THAT(t.c->ConfirmLANImport(first), ErrorIs(app::ErrLANValueNotValid));
  ASSERT_TRUE(t.Offer());
  EXPECT_EQ(t.Offer()->Server, "https://10.0.0.8:8443");
  t.c->CancelLANImport(first);
  EXPECT_TRUE(t.Offer());
  t.c->CancelLANImport(second);
  EXPECT_FALSE(t.Offer());
}

// With address and pin both equal, otherServerLocked is false, so confirming skips the settings
// and goes straight to the token.
TEST(LANImport, SameServerWritesNoSettingsAndStoresTheToken) {
  Import t(Import::Map{{"lan.server", "https://10.0.0.9:8443"}, {"lan.pin", kFP}});
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.9:8443", kFP, kTok)), IsOk());
  auto offer = t.Offer();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->HasToken);
  EXPECT_FALSE(offer->DropsToken);
  EXPECT_FALSE(offer->PinDiffers);
  // Counted just before confirming, so that writes made earlier do not blur the comparison.
  int writes = t.store->writes;
  ASSERT_THAT(t.c->ConfirmLANImport(offer->Seq), IsOk());
  EXPECT_EQ(t.store->writes, writes);
  EXPECT_EQ(t.secrets.Token(), kTok);
  EXPECT_TRUE(t.app->Last().Client.TokenSet);
  EXPECT_EQ(t.log.back(), "lan connection: imported token=true");
}

// The address is unchanged and only the pin goes from kFP to kFP2. That alone makes it another
// server, and as the file has no token, the old one is dropped.
TEST(LANImport, AnotherCertificateIsAnotherServer) {
  Import t(Import::Map{{"lan.server", "https://10.0.0.9:8443"}, {"lan.pin", kFP}});
  t.secrets.vals[FakeSecrets::key("app.sonavel.Sonavel.lan", "access-token")] = kOldTok;
  ASSERT_THAT(t.c->SetLANToken(kOldTok), IsOk());
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.9:8443", kFP2, "")), IsOk());
  auto offer = t.Offer();
  EXPECT_TRUE(offer->PinDiffers);
  EXPECT_TRUE(offer->DropsToken);
  ASSERT_THAT(t.c->ConfirmLANImport(offer->Seq), IsOk());
  EXPECT_EQ(t.store->Get("lan.pin"), kFP2);
  // Nothing was stored under this key before; a change of server writes it even when the value is
  // "false".
  EXPECT_EQ(t.store->Get("lan.allowHTTP"), "false");
  EXPECT_EQ(t.secrets.Token(), "");
  EXPECT_FALSE(t.app->Last().Client.TokenSet);
  EXPECT_EQ(t.log.back(), "lan connection: imported token=false");
}

TEST(LANImport, PolicyLockingThePin) {
  const std::string policy = R"({"schema_version":1,"tls_fingerprint":")" + kFP + R"("})";
  Import t({{"lan.server", "https://10.0.0.9:8443"}}, policy);
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.7:8443", kFP2, "")), IsOk());
  // The file carries kFP2, but the locked kFP replaces it in the comparison, so no difference is
  // reported. The new address still makes this another server.
  EXPECT_FALSE(t.Offer()->PinDiffers);
  ASSERT_THAT(t.c->ConfirmLANImport(t.Offer()->Seq), IsOk());
  EXPECT_EQ(t.store->Get("lan.server"), "https://10.0.0.7:8443");
  // The locked pin stays out of the list of writes, so the key never appears in the store.
  EXPECT_FALSE(t.store->vals.contains("lan.pin"));
}

TEST(LANImport, PolicyLockingTheToken) {
  const std::string policy = R"({"schema_version":1,"access_token":")" + kOldTok + R"("})";
  Import t({{"lan.server", "https://10.0.0.9:8443"}, {"lan.pin", kFP}}, policy);
  // The same server: imported, the token not stored.
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.9:8443", kFP, kTok)), IsOk());
  ASSERT_THAT(t.c->ConfirmLANImport(t.Offer()->Seq), IsOk());
  EXPECT_EQ(t.secrets.sets, 0);
  // Another server: refused when read...
  EXPECT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.7:8443", kFP, kTok, "", "o")),
              ErrorIs(app::ErrLANPolicyLocksToken));
  EXPECT_EQ(t.log.back(), "lan connection: import refused reason=policy");
  // ...and when confirmed after the server changed under the offer.
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.9:8443", kFP, kTok)), IsOk());
  // Moves the stored server away from the offer's address, so the check repeated in
  // ConfirmLANImport now finds another server.
  ASSERT_THAT(t.c->SetLANServer("10.0.0.5"), IsOk());
  EXPECT_THAT(t.c->ConfirmLANImport(t.Offer()->Seq), ErrorIs(app::ErrLANPolicyLocksToken));
  EXPECT_FALSE(t.Offer());
}

// A locked server refuses the file even before it is compared with the current one.
TEST(LANImport, PolicyLockingTheServer) {
  Import t({}, R"({"schema_version":1,"server":"https://p.lan"})");
  EXPECT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.7:8443", kFP, "")),
              ErrorIs(app::ErrLANPolicyLocksServer));
}

TEST(LANImport, FailedSecondWriteRestoresTheFirst) {
  Import t(Import::Map{{"lan.server", "https://old.lan"}, {"lan.allowHTTP", "false"}});
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.7:8443", kFP, "")), IsOk());
  int base = t.store->writes;
  // lan.server is write base + 1 and lan.allowHTTP is base + 2. Only the second fails, so the
  // later write that restores lan.server gets through.
  t.store->failOn = [base](const std::string&, int n) { return n == base + 2; };
  EXPECT_THAT(t.c->ConfirmLANImport(t.Offer()->Seq), ErrorIs(ErrFakeWrite));
  EXPECT_EQ(t.store->Get("lan.server"), "https://old.lan");
  EXPECT_EQ(t.app->Last().Client.Server, "https://old.lan");
  EXPECT_EQ(t.log.back(), "lan connection: import failed reason=settings");
}

TEST(LANImport, TokenStoreFailures) {
  // Another server: the settings stay, the old token is gone, the error
  // comes back.
  Import other(Import::Map{{"lan.server", "https://old.lan"}});
  ASSERT_THAT(other.c->ReadLANConnectionFile(other.File("https://10.0.0.7:8443", kFP, kTok)),
              IsOk());
  // Only storing the token fails. By then the old token has been deleted and the settings written,
  // and neither step is undone.
  other.secrets.setErr = platform::secrets::ErrUnavailable;
  EXPECT_THAT(other.c->ConfirmLANImport(other.Offer()->Seq),
              ErrorIs(app::ErrSecretStoreUnavailable));
  EXPECT_EQ(other.store->Get("lan.server"), "https://10.0.0.7:8443");
  EXPECT_FALSE(other.app->Last().Client.TokenSet);
  // The same server: the token state comes back.
  Import same(Import::Map{{"lan.server", "https://10.0.0.7:8443"}, {"lan.pin", kFP}});
  ASSERT_THAT(same.c->SetLANToken(kOldTok), IsOk());
  ASSERT_THAT(same.c->ReadLANConnectionFile(same.File("https://10.0.0.7:8443", kFP, kTok)), IsOk());
  // This error is reported as a value that is not valid, whereas the other store errors come back
  // as an unavailable store; see secretFailure.
  same.secrets.setErr = platform::secrets::ErrInvalidInput;
  EXPECT_THAT(same.c->ConfirmLANImport(same.Offer()->Seq), ErrorIs(app::ErrLANValueNotValid));
  EXPECT_TRUE(same.app->Last().Client.TokenSet);
  // No secret store while a token is to be stored: the offer stays.
  Import none;
  // This second controller has no secret store but publishes to the same fake app, so none.Offer()
  // shows its offer.
  auto c = NewLANController({.Store = none.store, .Gate = netgate::Gate::New(), .App = none.app});
  c->Load();
  ASSERT_THAT(c->ReadLANConnectionFile(none.File("https://10.0.0.7:8443", kFP, kTok)), IsOk());
  EXPECT_THAT(c->ConfirmLANImport(none.Offer()->Seq), ErrorIs(app::ErrSecretStoreUnavailable));
  EXPECT_TRUE(none.Offer());
}

TEST(LANImport, IdentityCheckAfterImport) {
  Import t;
  ASSERT_THAT(t.c->ReadLANConnectionFile(t.File("https://10.0.0.7:8443", kFP, "", kID)), IsOk());
  ASSERT_THAT(t.c->ConfirmLANImport(t.Offer()->Seq), IsOk());
  // Another address and an invalid identity leave the check in place.
  LANControllerPeer::checkImport(*t.c, "https://10.0.0.8:8443", kID2);
  LANControllerPeer::checkImport(*t.c, "https://10.0.0.7:8443", "sv_short");
  EXPECT_FALSE(t.app->Last().Client.ImportMismatch);
  LANControllerPeer::checkImport(*t.c, "https://10.0.0.7:8443", kID2);
  EXPECT_TRUE(t.app->Last().Client.ImportMismatch);
  // Consumed: the next answer changes nothing.
  LANControllerPeer::checkImport(*t.c, "https://10.0.0.7:8443", kID);
  EXPECT_TRUE(t.app->Last().Client.ImportMismatch);
}

}  // namespace
}  // namespace sonavel::shell
