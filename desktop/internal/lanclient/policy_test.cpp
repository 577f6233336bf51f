/*
 * Exercises the policy rules from three sides: literal documents through ParsePolicy, real files
 * in a temporary folder through ReadPolicy, and the token choice against a running keyring daemon.
 * The last goes through PlatformSecretStore with a counting wrapper around it, so the test can
 * tell a token that was merely returned from one that was also written. Its steps build on each
 * other, since each leaves the keyring in the state the next one expects.
 */
#include "lanclient/policy.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/keyring_util.h"
#include "platform/linux/secret_service.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanclient {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;

// Long enough for the parser, which refuses "short", and distinctive enough to search for in
// encoded output.
const std::string kTok = std::string(40, 'p');

TEST(PolicyTest, ParsingTable) {
  struct Case {
    std::string doc;
    const char* word;  // null: ok
  };
  // A missing schema_version and an unsupported one report the same word, as do a missing
  // allow_http and a false one. "Offline" beside "offline" counts as a fault of structure, not as
  // an unknown spelling to skip. The last row is over 16,400 bytes long and must fail as
  // "structure" before its server value is judged.
  const Case cases[] = {
      {R"({"schema_version":1})", nullptr},
      {R"({"schema_version":1,"server":"http://10.0.0.2:80/","allow_http":true})", nullptr},
      {R"({"schema_version":1,"server":"https://music.lan"})", nullptr},
      {R"({"schema_version":1,"dns_srv_name":"_sonavel-lan._tcp.home.test"})", nullptr},
      {R"({"schema_version":2})", "schema_version"},
      {R"({})", "schema_version"},
      {R"({"schema_version":1,"offline":"true"})", "offline"},
      {R"({"schema_version":1,"mdns_browse":1})", "mdns_browse"},
      {R"({"schema_version":1,"dns_srv_name":"_other._tcp.home.test"})", "dns_srv_name"},
      {R"({"schema_version":1,"server":"ftp://x"})", "server"},
      {R"({"schema_version":1,"tls_fingerprint":"AB"})", "tls_fingerprint"},
      {R"({"schema_version":1,"access_token":"short"})", "access_token"},
      {R"({"schema_version":1,"server":"http://10.0.0.2"})", "server needs allow_http"},
      {R"({"schema_version":1,"server":"http://10.0.0.2","allow_http":false})",
       "server needs allow_http"},
      {R"({"schema_version":1,"offline":true,"Offline":true})", "structure"},
      {R"({"schema_version":1,"proxy":true})", "structure"},
      {R"({"schema_version":1} [])", "structure"},
      {R"({"schema_version":1,"server":")" + std::string(16400, 'a') + "\"}", "structure"},
  };
  for (const Case& c : cases) {
    // Cut to 100 characters because the oversized row would otherwise flood the failure output.
    SCOPED_TRACE(c.doc.substr(0, 100));
    auto r = ParsePolicy(c.doc);
    if (!c.word) {
      EXPECT_TRUE(r) << r.error().Text();
      // Must leave the row here: word is null, and building a std::string from it below would be
      // undefined.
      continue;
    }
    EXPECT_THAT(r, ErrorIs(ErrInvalidPolicy));
    EXPECT_THAT(r, ErrorHasText(std::string("lanclient: policy file not valid: ") + c.word));
  }
}

TEST(PolicyTest, PresentMembersAreLocked) {
  auto only = ParsePolicy(R"({"schema_version":1})");
  ASSERT_TRUE(only);
  // schema_version is present in the file but is not a setting, so it locks nothing.
  EXPECT_TRUE(only->locked.empty());
  auto off = ParsePolicy(R"({"schema_version":1,"offline":false,"access_token":")" + kTok +
                         R"(","mdns_browse":true})");
  ASSERT_TRUE(off);
  // Presence locks, not value: "offline":false still takes the choice from the user, with the
  // setting held off.
  EXPECT_TRUE(off->Locked("offline"));
  EXPECT_FALSE(off->Offline);
  EXPECT_TRUE(off->Locked("mdns_browse"));
  EXPECT_TRUE(off->MDNSBrowse);
  EXPECT_FALSE(off->Locked("server"));
  EXPECT_EQ(off->AccessToken.Reveal(), kTok);
  // Neither a log line nor JSON shows the token.
  EXPECT_EQ(fmt::format("token={} {:>12}", off->AccessToken, off->AccessToken),
            "token=[redacted]   [redacted]");
  std::ostringstream os;
  // Streaming and fmt use separate formatting hooks, so each needs its own check.
  os << off->AccessToken;
  EXPECT_EQ(os.str(), "[redacted]");
  nlohmann::json j = *off;
  EXPECT_EQ(j["access_token"], "[redacted]");
  // Searches the whole dump, so a token leaking under another member would be caught too.
  EXPECT_EQ(j.dump().find(kTok), std::string::npos);
  EXPECT_EQ(off->AccessToken.MarshalJSON(), "\"[redacted]\"");
  EXPECT_EQ(off->AccessToken.MarshalText(), "[redacted]");
}

TEST(PolicyTest, ReadingTheFile) {
  testing::TempDir dir;
  // A missing file is the ordinary case of a machine without a policy, hence kNone and not
  // kInvalid.
  EXPECT_EQ(ReadPolicy((dir / "none.json").string()).State, PolicyState::kNone);
  EXPECT_EQ(PolicyPath(), "/etc/sonavel/policy.json");

  auto file = dir.Write("policy.json", R"({"schema_version":1,"offline":true})");
  ::chmod(file.c_str(), 0644);
  PolicyResult ok = ReadPolicy(file.string());
  ASSERT_EQ(ok.State, PolicyState::kRead);
  EXPECT_TRUE(ok.Policy.Offline);

  // 0664 adds only the group's write bit and 0646 only the others' bit, so either alone must be
  // enough. The content is the document just accepted, which leaves the mode as the sole cause of
  // refusal.
  for (mode_t mode : {0664, 0646}) {
    ::chmod(file.c_str(), mode);
    PolicyResult w = ReadPolicy(file.string());
    EXPECT_EQ(w.State, PolicyState::kInvalid);
    EXPECT_THAT(w.Err,
                ErrorHasText("lanclient: policy file not valid: writable by group or others"));
  }
  ::chmod(file.c_str(), 0644);

  // A folder opens but cannot be read.
  std::filesystem::create_directories(dir / "folder.json");
  PolicyResult unreadable = ReadPolicy((dir / "folder.json").string());
  EXPECT_EQ(unreadable.State, PolicyState::kInvalid);
  EXPECT_THAT(unreadable.Err, ErrorIs(ErrInvalidPolicy));

  auto bad = dir.Write("bad.json", R"({"schema_version":1,"offline":"yes"})");
  ::chmod(bad.c_str(), 0644);
  PolicyResult b = ReadPolicy(bad.string());
  EXPECT_EQ(b.State, PolicyState::kInvalid);
  // The parser's error reaches the caller with its text unchanged.
  EXPECT_THAT(b.Err, ErrorHasText("lanclient: policy file not valid: offline"));
}

// A store that counts what is written through it.
class Counting final : public SecretStore {
 public:
  explicit Counting(SecretStore& s) : s_(s) {}
  base::Result<base::Secret> Get(std::string_view service, std::string_view account) override {
    return s_.Get(service, account);
  }
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& value) override {
    // Counted before forwarding, so a write that fails is counted as well.
    ++sets;
    return s_.Set(service, account, value);
  }
  int sets = 0;

 private:
  SecretStore& s_;
};

TEST(PolicyTest, ResolveTokenWithGnomeKeyring) {
  for (const char* p : {"dbus-daemon", "gnome-keyring-daemon"}) {
    if (auto r = testing::RequireProgram(p); !r) GTEST_SKIP() << r.error().Text();
  }
  testing::TempDir home;
  auto keyring = account::testutil::Keyring::Start(home.Path());
  if (!keyring) GTEST_SKIP() << "no keyring: " << keyring.error().Text();
  platform::linux::SecretService service;
  // Points the service at the bus of the keyring started above, before any store call is made.
  service.BusAddress = keyring->Address();
  PlatformSecretStore platformStore(service);
  Counting store(platformStore);

  // No policy token, nothing stored: none.
  Policy none;
  EXPECT_TRUE(ResolveToken(&store, none).IsZero());
  EXPECT_TRUE(ResolveToken(nullptr, none).IsZero());

  // The user's stored token.
  const std::string user(36, 'u');
  // Written through the service directly, bypassing the counter, so sets stays 0 for the check
  // below.
  ASSERT_TRUE(service.Set(kTokenService, kTokenAccount, base::Secret(user)));
  EXPECT_EQ(ResolveToken(&store, none).Reveal(), user);
  EXPECT_EQ(store.sets, 0);

  // A policy token replaces a different stored one, once.
  auto p = ParsePolicy(R"({"schema_version":1,"access_token":")" + kTok + "\"}");
  ASSERT_TRUE(p);
  EXPECT_EQ(ResolveToken(&store, *p).Reveal(), kTok);
  EXPECT_EQ(store.sets, 1);
  // Reads back past the wrapper to show that the value reached the keyring, not just the counter.
  auto stored = service.Get(kTokenService, kTokenAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Reveal(), kTok);
  EXPECT_EQ(ResolveToken(&store, *p).Reveal(), kTok);
  EXPECT_EQ(store.sets, 1);  // the same token is not written again
  // With no store to update, the policy's token is still returned.
  EXPECT_EQ(ResolveToken(nullptr, *p).Reveal(), kTok);
}

}  // namespace
}  // namespace sonavel::lanclient
