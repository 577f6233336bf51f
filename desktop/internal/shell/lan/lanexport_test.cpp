// Exporting the client's connection: the file (0600) read back with the
// client's own parser, its refusals, the suggested names and a QR code that
// zbarimg reads back byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lanclient/connection.h"
#include "netgate/netgate.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lansettings.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace testfakes;

// Values that the connection parser accepts, so the tests can expect them back unchanged from an
// exported file.
const std::string kFP(64, 'a');
const std::string kTok = "tok_" + std::string(40, 'T');

// A controller over fake stores, loaded from the given settings. A policy text is parsed and
// handed over as already read; without one, the default PolicyResult applies.
struct Exporter {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeSecrets secrets;
  std::vector<std::string> log;
  // Declared last so that it is released first, while the secrets and the log it points to still
  // exist. Its log callback also captures this, so an Exporter must stay where it was built.
  std::shared_ptr<LANController> c;

  explicit Exporter(std::map<std::string, std::string> stored, std::string_view policy = "") {
    store->vals = std::move(stored);
    lanclient::PolicyResult p;
    if (!policy.empty()) {
      // EXPECT rather than ASSERT: the fatal macros return from the function, which a constructor
      // does not allow.
      auto parsed = lanclient::ParsePolicy(policy);
      EXPECT_TRUE(parsed.has_value());
      p.State = lanclient::PolicyState::kRead;
      p.Policy = *parsed;
    }
    c = NewLANController(
        {.Store = store,
         .Secrets = &secrets,
         .Policy = p,
         .Gate = netgate::Gate::New(),
         .Log = [this](std::string_view m, std::string_view k, std::string_view v) {
           // One line per entry, message then key=value, such as "lan connection: exported
           // token=false", which the tests look for word for word.
           log.push_back(std::string(m) + " " + std::string(k) + "=" + std::string(v));
         }});
    c->Load();
  }
};

// Binary mode keeps the bytes as written. A file that can't be opened gives an empty string, so it
// is the parser that then reports the failure.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last two rows differ only in withToken: with the token locked by policy, asking for it is
// refused, while the same connection without it is exported.
TEST(LANExport, ClientConnectionFiles) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::map<std::string, std::string> stored;
    bool withToken;
    std::string policy;
    const base::ErrorId* want;  // null: success
  } cases[] = {
      {"http allowed",
       {{"lan.server", "http://10.0.0.5:8080"}, {"lan.allowHTTP", "true"}},
       false,
       "",
       nullptr},
      {"http refused",
       {{"lan.server", "http://10.0.0.5:8080"}},
       false,
       "",
       &app::ErrLANValueNotValid},
      {"https without pin",
       {{"lan.server", "https://music.lan:8443"}},
       false,
       "",
       &app::ErrNoFingerprintForFile},
      {"https pinned",
       {{"lan.server", "https://music.lan:8443"}, {"lan.pin", kFP}},
       false,
       "",
       nullptr},
      {"no server", {}, false, "", &app::ErrLANValueNotValid},
      {"token missing",
       {{"lan.server", "https://music.lan:8443"}, {"lan.pin", kFP}},
       true,
       "",
       &app::ErrNoAccessTokenToExport},
      {"token locked",
       {{"lan.server", "https://music.lan:8443"}, {"lan.pin", kFP}},
       true,
       R"({"schema_version":1,"access_token":")" + kTok + R"("})",
       &app::ErrLANSettingLocked},
      {"locked without token",
       {{"lan.server", "https://music.lan:8443"}, {"lan.pin", kFP}},
       false,
       R"({"schema_version":1,"access_token":")" + kTok + R"("})",
       nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Exporter e(tc.stored, tc.policy);
    // Named after the case, so a file from one row can't be mistaken for the output of another.
    fs::path file = dir.Path() / (std::string(tc.name) + ".sonavel-lan");
    auto r = e.c->ExportLANConnection(file.string(), tc.withToken);
    if (tc.want) {
      EXPECT_THAT(r, ErrorIs(*tc.want));
      // A refusal must leave nothing behind, not even an empty file.
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = lanclient::ParseConnection(ReadAll(file));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // Works as a plain comparison because the addresses in the table are already in the form
    // ParseAddress returns.
    EXPECT_EQ(back->Server, tc.stored.at("lan.server"));
    // Testing for the key is enough, since the one row that stores lan.allowHTTP sets it to
    // "true".
    EXPECT_EQ(back->AllowHTTP, tc.stored.contains("lan.allowHTTP"));
    EXPECT_EQ(back->TLSFingerprint, tc.stored.contains("lan.pin") ? kFP : "");
    EXPECT_FALSE(back->HasToken());
    EXPECT_THAT(e.log, ::testing::Contains("lan connection: exported token=false"));
  }
}

TEST(LANExport, TokenTravelsWhenAsked) {
  testing::TempDir dir;
  Exporter e({{"lan.server", "https://music.lan:8443"}, {"lan.pin", kFP}});
  ASSERT_THAT(e.c->SetLANToken(kTok), IsOk());
  // The folder "sub" does not exist, so the export has to create it before writing.
  fs::path file = dir.Path() / "sub" / "home.sonavel-lan";
  ASSERT_THAT(e.c->ExportLANConnection(file.string(), true), IsOk());
  auto back = lanclient::ParseConnection(ReadAll(file));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->AccessToken.Reveal(), kTok);
  // An empty path, or a folder that cannot be made.
  EXPECT_THAT(e.c->ExportLANConnection("", false), ErrorIs(app::ErrLANValueNotValid));
  // A regular file stands where the folder should be, so creating it fails whoever runs the test;
  // a folder without write permission would not stop root.
  fs::path blocker = dir.Write("blocker", "x");
  EXPECT_THAT(e.c->ExportLANConnection((blocker / "f.sonavel-lan").string(), false),
              ErrorIs(app::ErrFileNotWritten));
  EXPECT_THAT(e.log, ::testing::Contains("lan connection: export failed reason=file"));
}

TEST(LANExport, SuggestedNames) {
  Exporter e({{"lan.server", "https://music.lan:8443"}, {"lan.pin", kFP}});
  // No test reported a name: the host without its port.
  EXPECT_EQ(e.c->LANConnectionFileName(false), "music-lan.sonavel-lan");
  // The stored address belongs to the client side, so the name for the own server must not contain
  // music.lan.
  EXPECT_EQ(e.c->LANConnectionFileName(true), "sonavel-server.sonavel-lan");
}

// Uses a separate decoder as judge: a grid with swapped axes or a wrong bit order could have the
// right size and still not read back.
TEST(LANExport, QRCodeReadsBackExactly) {
  if (auto r = testing::RequireProgram("zbarimg"); !r) GTEST_SKIP() << r.error().Text();
  testing::TempDir dir;
  Exporter e({{"lan.server", "https://music.lan:8443"}, {"lan.pin", kFP}});
  ASSERT_THAT(e.c->SetLANToken(kTok), IsOk());
  auto q = e.c->LANConnectionQR(true);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  ASSERT_EQ(q->Dark.size(), static_cast<size_t>(q->Size * q->Size));
  fs::path file = dir.Write("qr.pgm", QRPicture(*q));
  // --raw leaves out the symbol type prefix and -Sbinary hands the bytes over unconverted; the
  // byte-for-byte comparison below needs both.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram({.argv = {"zbarimg", "--raw", "-q", "-Sbinary", file.string()}}));
  // No server name or ID is set, because no connection test has reported one to this controller.
  lanclient::Connection want{.Server = "https://music.lan:8443", .TLSFingerprint = kFP};
  want.AccessToken = lanclient::Token(kTok);
  auto compact = lanclient::EncodeConnection(want, false);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(r.out, *compact);
  EXPECT_THAT(e.log, ::testing::Contains("lan connection: QR code shown token=true"));
}

TEST(LANExport, PathPickersThroughReplaceableDialogs) {
  Exporter e({});
  // Without dialogs nothing is picked.
  EXPECT_EQ(e.c->PickLANPath(1, "Import"), std::make_pair(std::string(), false));
  // The dialogs below capture these variables by reference, so changing an answer later changes
  // what the installed dialogs return without setting them again.
  std::vector<std::string> asked;
  // Two paths, to show that only the first is taken.
  std::vector<std::string> openAnswer = {"/a", "/b"};
  std::string saveAnswer = "/save/here.sonavel-lan";
  bool fail = false;
  e.c->SetDialogs(
      [&](const std::string& title, bool folder) -> base::Result<std::vector<std::string>> {
        asked.push_back("open " + title + (folder ? " dir" : " file"));
        if (fail) return base::Error::New("dialog broke");
        return openAnswer;
      },
      [&](const std::string& title, const std::string& name) -> base::Result<std::string> {
        asked.push_back("save " + title + " " + name);
        return saveAnswer;
      });
  EXPECT_EQ(e.c->PickLANPath(0, "Music folder"), std::make_pair(std::string("/a"), true));
  EXPECT_EQ(e.c->PickLANPath(1, "Import"), std::make_pair(std::string("/a"), true));
  EXPECT_EQ(e.c->PickLANPath(2, "home.sonavel-lan"), std::make_pair(saveAnswer, true));
  // An unknown kind asks no dialog: the list of questions checked next holds exactly three
  // entries.
  EXPECT_EQ(e.c->PickLANPath(3, "x"), std::make_pair(std::string(), false));
  EXPECT_THAT(asked, ::testing::ElementsAre("open Music folder dir", "open Import file",
                                            "save Save file home.sonavel-lan"));
  // Cancelled, failed, or an empty path: nothing picked.
  openAnswer.clear();
  // A cancelled dialog succeeds with an empty list. It must be caught before front(), which is
  // undefined on an empty vector.
  EXPECT_EQ(e.c->PickLANPath(1, "Import"), std::make_pair(std::string(), false));
  fail = true;
  EXPECT_EQ(e.c->PickLANPath(0, "Music folder"), std::make_pair(std::string(), false));
  saveAnswer.clear();
  // fail is still set, but only the open dialog looks at it. This call succeeds with an empty
  // path, which also counts as nothing picked.
  EXPECT_EQ(e.c->PickLANPath(2, "f"), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace sonavel::shell
