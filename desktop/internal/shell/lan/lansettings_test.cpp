// The LAN controller's settings, token, gate and trust sheet, over recording
// stand-ins for the settings store, the secret store and the App.
#include "shell/lan/lansettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/lan/lan_fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace testfakes;

// Sits exactly on the shortest length the controller takes: the table below has 31 characters
// refused, while these 32 are saved.
const std::string kToken32(32, 'a');

// Builds the policy input from JSON text. Empty text returns the default result, which the
// settings show as "absent"; text that does not parse keeps the parser's error and gives
// "invalid"; the rest gives "valid".
lanclient::PolicyResult Policy(std::string_view json) {
  lanclient::PolicyResult p;
  if (json.empty()) return p;
  auto parsed = lanclient::ParsePolicy(json);
  if (!parsed) {
    p.State = lanclient::PolicyState::kInvalid;
    p.Err = parsed.error();
    return p;
  }
  p.State = lanclient::PolicyState::kRead;
  p.Policy = *parsed;
  return p;
}

// One loaded controller over fakes. The controller is declared last, so its reference is dropped
// first, while the secrets it received as a bare pointer still exist.
struct Rig {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeSecrets secrets;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<netgate::Gate> gate = netgate::Gate::New();
  std::shared_ptr<LANController> c;

  explicit Rig(std::string_view policy = "", std::map<std::string, std::string> stored = {},
               bool withSecrets = true) {
    // The values have to be in the store before Load runs, because the cases without a command see
    // them through Load alone.
    store->vals = std::move(stored);
    c = NewLANController({.Store = store,
                          .Secrets = withSecrets ? &secrets : nullptr,
                          .Policy = Policy(policy),
                          .Gate = gate,
                          .App = app});
    c->Load();
  }
  // Reads the settings from the last model published to the App, so the tests judge what a window
  // would be given and not the controller's own fields.
  app::LANClientSettings Shown() { return app->Last().Client; }
};

TEST(LANSettings, EdgeCasesOfTheSettings) {
  const std::string locksServer =
      R"({"schema_version":1,"server":"https://policy.lan:9000","offline":false})";
  const std::string invalid = R"({"schema_version":2})";
  // One row of the table. A null cmd checks loading alone, a null err means the command must
  // succeed, and a null check leaves the command's result as the whole test.
  struct Case {
    const char* name;
    std::string policy;
    std::map<std::string, std::string> stored;
    std::function<base::Result<void>(LANController&)> cmd;
    const base::ErrorId* err;
    std::function<void(const app::LANClientSettings&, FakeStore&)> check;
  };
  const Case cases[] = {
      {"capital True is off",
       "",
       {{"lan.offline", "True"}},
       nullptr,
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) {
         // Loading takes just the exact text "true" as on; "True" here and "1" in the next case
         // both leave offline mode off.
         EXPECT_FALSE(s.Offline);
         EXPECT_FALSE(s.OfflineEffective);
       }},
      {"a digit is off",
       "",
       {{"lan.offline", "1"}},
       nullptr,
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) { EXPECT_FALSE(s.OfflineEffective); }},
      {"exactly true is on",
       "",
       {{"lan.offline", "true"}},
       nullptr,
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) { EXPECT_TRUE(s.OfflineEffective); }},
      {"policy locks the server",
       locksServer,
       {{"lan.server", "https://mine.lan"}},
       [](LANController& c) { return c.SetLANServer("other.lan"); },
       &app::ErrLANSettingLocked,
       [](const app::LANClientSettings& s, FakeStore& st) {
         // The policy's address is shown although the store holds another one, and the command
         // that tried to change it was refused.
         EXPECT_EQ(s.Server, "https://policy.lan:9000");
         EXPECT_TRUE(s.Locked.Server);
         // The policy says offline is false and still locks it: naming a setting locks it,
         // whatever its value. The pin is not named and stays open.
         EXPECT_TRUE(s.Locked.Offline);
         EXPECT_FALSE(s.Locked.Pin);
         EXPECT_EQ(s.Policy, "valid");
         // The user's own address stays in the store beneath the policy's; neither the lock nor
         // the refused command writes over it.
         EXPECT_EQ(st.Get("lan.server"), "https://mine.lan");
       }},
      {"an invalid policy locks nothing",
       invalid,
       {},
       [](LANController& c) { return c.SetLANServer("other.lan"); },
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) {
         // Schema version 2 fails to parse, so the policy contributes no lock and no value. The
         // command goes through, and the bare host becomes an https address.
         EXPECT_EQ(s.Policy, "invalid");
         EXPECT_FALSE(s.Locked.Server);
         EXPECT_EQ(s.Server, "https://other.lan");
       }},
      {"no policy",
       "",
       {},
       nullptr,
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) { EXPECT_EQ(s.Policy, "absent"); }},
      {"host and port get https",
       "",
       {},
       [](LANController& c) { return c.SetLANServer("  Music.lan:8443 "); },
       nullptr,
       [](const app::LANClientSettings& s, FakeStore& st) {
         // The outer blanks are trimmed, the scheme is added and the port is kept. The stored and
         // the shown address must be the same text; the letter case of the host is left open here.
         EXPECT_EQ(st.Get("lan.server"), s.Server);
         EXPECT_THAT(s.Server, ::testing::StartsWith("https://"));
         EXPECT_THAT(s.Server, ::testing::EndsWith(":8443"));
       }},
      {"a path is refused",
       "",
       {{"lan.server", "https://old.lan"}},
       [](LANController& c) { return c.SetLANServer("https://music.lan/x"); },
       &app::ErrLANValueNotValid,
       [](const app::LANClientSettings& s, FakeStore&) { EXPECT_EQ(s.Server, "https://old.lan"); }},
      {"blanks clear the server",
       "",
       {{"lan.server", "https://old.lan"}},
       [](LANController& c) { return c.SetLANServer("   "); },
       nullptr,
       [](const app::LANClientSettings& s, FakeStore& st) {
         // Three blanks trim down to nothing, which counts as clearing the setting and not as a
         // bad address, so the old server goes from the store too.
         EXPECT_EQ(s.Server, "");
         EXPECT_EQ(st.Get("lan.server"), "");
       }},
      {"empty SRV name clears",
       "",
       {{"lan.srvName", "_sonavel-lan._tcp.a"}},
       [](LANController& c) { return c.SetLANSRVName(""); },
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) { EXPECT_EQ(s.SRVName, ""); }},
      {"SRV name of another service",
       "",
       {},
       [](LANController& c) { return c.SetLANSRVName("_other._tcp.home.test"); },
       &app::ErrLANValueNotValid,
       nullptr},
      {"SRV name",
       "",
       {},
       [](LANController& c) { return c.SetLANSRVName(" _sonavel-lan._tcp.home.test "); },
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) {
         // Outer blanks are trimmed from an SRV name as from an address. A token gets no such
         // help: one leading space makes it invalid.
         EXPECT_EQ(s.SRVName, "_sonavel-lan._tcp.home.test");
       }},
      {"31-character token",
       "",
       {},
       [](LANController& c) { return c.SetLANToken(std::string(31, 'a')); },
       &app::ErrLANValueNotValid,
       nullptr},
      {"space-padded token",
       "",
       {},
       [](LANController& c) { return c.SetLANToken(" " + kToken32); },
       &app::ErrLANValueNotValid,
       nullptr},
      {"the empty token forgets",
       "",
       {},
       [](LANController& c) { return c.SetLANToken(""); },
       nullptr,
       [](const app::LANClientSettings& s, FakeStore&) { EXPECT_FALSE(s.TokenSet); }},
      {"token locked by policy",
       R"({"schema_version":1,"access_token":")" + kToken32 + R"("})",
       {},
       [](LANController& c) { return c.SetLANToken(kToken32); },
       &app::ErrLANSettingLocked,
       [](const app::LANClientSettings& s, FakeStore&) {
         // The token counts as set because the policy supplies it, though the secret store is
         // empty. The command passes a token of valid length, so its refusal comes from the lock.
         EXPECT_TRUE(s.TokenSet);
         EXPECT_TRUE(s.Locked.Token);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, gate and controller, so no value carries over from the case
    // before.
    Rig rig(c.policy, c.stored);
    if (c.cmd) {
      auto r = c.cmd(*rig.c);
      if (c.err) {
        EXPECT_THAT(r, ErrorIs(*c.err));
      } else {
        EXPECT_THAT(r, IsOk());
      }
    }
    // Runs after a refused command as well, which is how the table shows that a refusal leaves the
    // old settings standing.
    if (c.check) c.check(rig.Shown(), *rig.store);
  }
}

TEST(LANSettings, TokenGoesToTheSecretStoreAndBack) {
  Rig rig;
  ASSERT_THAT(rig.c->SetLANToken(kToken32), IsOk());
  // The token itself is looked up in the secret store; the published settings are asked just
  // whether one is set.
  EXPECT_EQ(rig.secrets.Token(), kToken32);
  EXPECT_TRUE(rig.Shown().TokenSet);
  ASSERT_THAT(rig.c->ForgetLANToken(), IsOk());
  EXPECT_EQ(rig.secrets.Token(), "");
  EXPECT_FALSE(rig.Shown().TokenSet);
  // Forgetting what is not there is done too.
  EXPECT_THAT(rig.c->ForgetLANToken(), IsOk());

  // The token has a valid length here, so the error comes from the secret store. Its two failures
  // map to different App errors: invalid input blames the value, unavailable blames the store.
  rig.secrets.setErr = platform::secrets::ErrInvalidInput;
  EXPECT_THAT(rig.c->SetLANToken(kToken32), ErrorIs(app::ErrLANValueNotValid));
  rig.secrets.setErr = platform::secrets::ErrUnavailable;
  EXPECT_THAT(rig.c->SetLANToken(kToken32), ErrorIs(app::ErrSecretStoreUnavailable));
  EXPECT_FALSE(rig.Shown().TokenSet);

  // A controller without a secret store reports it as unavailable for saving and for forgetting
  // alike, although forgetting an absent token succeeds when there is a store.
  Rig none("", {}, false);
  EXPECT_THAT(none.c->SetLANToken(kToken32), ErrorIs(app::ErrSecretStoreUnavailable));
  EXPECT_THAT(none.c->ForgetLANToken(), ErrorIs(app::ErrSecretStoreUnavailable));
}

TEST(LANSettings, FailedWriteChangesNothing) {
  Rig rig("", {{"lan.server", "https://old.lan"}});
  ASSERT_THAT(rig.c->SetLANOffline(false), IsOk());
  // Copies of the published state and of the publish count, taken before writes begin to fail, to
  // compare with afterwards.
  auto before = rig.app->Last().Client;
  int published = rig.app->published;
  // From here on each write to the settings store fails, whatever the key.
  rig.store->failOn = [](const std::string&, int) { return true; };
  EXPECT_THAT(rig.c->SetLANServer("new.lan"), ErrorIs(ErrFakeWrite));
  EXPECT_THAT(rig.c->SetLANOffline(true), ErrorIs(ErrFakeWrite));
  // A failed command must not publish at all, not even the unchanged settings once more.
  EXPECT_EQ(rig.app->published, published);
  EXPECT_EQ(rig.app->Last().Client.Server, before.Server);
  // The controller's flag and the gate have to agree. Had either moved ahead of the failed write,
  // offline mode would be on here without being stored.
  EXPECT_FALSE(rig.c->Offline());
  EXPECT_FALSE(rig.gate->Offline());
  // The gate still lets the old server through, and only it.
  rig.store->failOn = nullptr;
  ASSERT_THAT(rig.c->SetLANOffline(true), IsOk());
  EXPECT_THAT(rig.gate->Check("tcp", "old.lan:443"), IsOk());
  EXPECT_THAT(rig.gate->Check("tcp", "new.lan:443"), ErrorIs(netgate::ErrOffline));
}

TEST(LANSettings, OfflineStopsInternetPlaybackOnce) {
  Rig rig;
  rig.app->playingInternet = true;
  ASSERT_THAT(rig.c->SetLANOffline(true), IsOk());
  EXPECT_EQ(rig.Shown().OfflineStopSeq, 1u);
  EXPECT_TRUE(rig.Shown().OfflineEffective);
  // Already on, or nothing playing: no stop and no count.
  ASSERT_THAT(rig.c->SetLANOffline(true), IsOk());
  ASSERT_THAT(rig.c->SetLANOffline(false), IsOk());
  ASSERT_THAT(rig.c->SetLANOffline(true), IsOk());
  // Still one after three more commands: on while already on, off, then on with nothing playing
  // any more.
  EXPECT_EQ(rig.Shown().OfflineStopSeq, 1u);
  // Turning it off never asks.
  int calls = rig.app->stopCalls;
  ASSERT_THAT(rig.c->SetLANOffline(false), IsOk());
  // Compares the calls and not the sequence number, because a request that found nothing playing
  // would leave that number unchanged.
  EXPECT_EQ(rig.app->stopCalls, calls);
}

// The gate compares host and port as text, so a key needs one spelling: lower-case host, brackets
// kept around IPv6, port 443 for https or 80 for http when none is given. Other schemes and empty
// text give an empty key.
TEST(LANSettings, GateKeys) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"https://[FE80::AB]", "[fe80::ab]:443"},
      {"http://Music.LAN", "music.lan:80"},
      {"https://music.lan:8443", "music.lan:8443"},
      {"https://10.0.0.2/", "10.0.0.2:443"},
      {"ftp://x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gateHostPort(c.address), c.key) << c.address;
}

// The early gate and Load apply one rule: the same files and policies give
// the same gate.
TEST(LANSettings, EarlyGateAndLoadAgree) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> file;
    std::string policy;
  } cases[] = {
      {"empty", {}, ""},
      {"offline with a server",
       {{"lan.offline", "true"}, {"lan.server", "https://m.lan:8443"}},
       ""},
      {"policy locks offline on",
       {{"lan.offline", "false"}},
       R"({"schema_version":1,"offline":true,"server":"https://p.lan"})"},
      {"policy locks the server",
       {{"lan.offline", "true"}, {"lan.server", "https://m.lan"}},
       R"({"schema_version":1,"server":"https://p.lan"})"},
      {"invalid policy", {{"lan.offline", "true"}}, R"({"schema_version":9,"offline":true})"},
  };
  const char* probes[] = {"m.lan:8443", "m.lan:443", "p.lan:443", "example.com:443"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto early = netgate::Gate::New();
    // The early path works from the plain key and value map and the policy, with no store and no
    // controller.
    ApplyEarlyGate(*early, c.file, Policy(c.policy));
    auto store = std::make_shared<FakeStore>();
    store->vals = c.file;
    auto full = netgate::Gate::New();
    // No App and no secret store are given, so Load also has to manage without them.
    auto ctl = NewLANController({.Store = store, .Policy = Policy(c.policy), .Gate = full});
    ctl->Load();
    EXPECT_EQ(early->Offline(), full->Offline());
    for (const char* p : probes) {
      // Compares just whether the address passes, in both gates. The loop proves agreement and not
      // which answer is right.
      EXPECT_EQ(early->Check("tcp", p).has_value(), full->Check("tcp", p).has_value()) << p;
    }
  }
  // Locked offline wins over the file.
  auto g = netgate::Gate::New();
  // An absolute check beside the comparisons: the loop would also pass if both paths let the
  // file's "false" win over the policy.
  ApplyEarlyGate(*g, {{"lan.offline", "false"}}, Policy(R"({"schema_version":1,"offline":true})"));
  EXPECT_TRUE(g->Offline());
}

TEST(LANSettings, TrustSheetDeclineAndReset) {
  auto b = std::make_shared<FakeBrowse>();
  auto store = std::make_shared<FakeStore>();
  auto app = std::make_shared<FakeApp>();
  auto c =
      NewLANController({.Store = store, .Gate = netgate::Gate::New(), .App = app, .Browse = b});
  c->Load();
  // The sheet's answers come back through this callback, which the controller has installed by the
  // end of Load.
  ASSERT_TRUE(b->accept);
  const std::string fp(64, 'a'), fp2(64, 'b'), addr = "https://10.0.0.5:8443";
  // Without an offer: accepting fails, declining passes silently.
  EXPECT_THAT(b->accept(true, addr, fp), ErrorIs(app::ErrNoFingerprintToAccept));
  EXPECT_THAT(b->accept(false, addr, fp), IsOk());
  EXPECT_THAT(c->AcceptLANFingerprint(fp), ErrorIs(app::ErrNoFingerprintToAccept));

  // Puts an unknown certificate before the controller directly, without a connection. The sheet
  // must appear at once, and the settings must show the same fingerprint.
  LANControllerPeer::setPending(*c, fp, addr);
  ASSERT_TRUE(b->trust);
  EXPECT_EQ(b->trust->Fingerprint, fp);
  EXPECT_EQ(b->trust->Address, addr);
  // The name on the sheet is the bare host, without scheme and port.
  EXPECT_EQ(b->trust->ServerName, "10.0.0.5");
  EXPECT_EQ(app->Last().Client.PendingFingerprint, fp);
  // A stale answer.
  EXPECT_THAT(b->accept(true, addr, fp2), ErrorIs(app::ErrFingerprintChanged));
  // Sixty-four upper-case letters do not match the pending lower-case fingerprint. The settings
  // command answers that nothing is there to accept, where the sheet reports a changed
  // fingerprint.
  EXPECT_THAT(c->AcceptLANFingerprint(std::string(64, 'A')),
              ErrorIs(app::ErrNoFingerprintToAccept));
  // Declined: no sheet, also for the same fingerprint again, and offline
  // mode keeps it so.
  EXPECT_THAT(b->accept(false, addr, fp), IsOk());
  EXPECT_FALSE(b->trust);
  LANControllerPeer::setPending(*c, fp, addr);
  EXPECT_FALSE(b->trust);
  ASSERT_THAT(c->SetLANOffline(true), IsOk());
  EXPECT_FALSE(b->trust);
  // Declining takes away the sheet and not the offer: the settings go on showing the pending
  // fingerprint.
  EXPECT_EQ(app->Last().Client.PendingFingerprint, fp);
  // Another fingerprint shows a sheet.
  LANControllerPeer::setPending(*c, fp2, addr);
  EXPECT_TRUE(b->trust);
  // A new server clears the pending and the declined fingerprint.
  ASSERT_THAT(c->SetLANServer("10.0.0.6"), IsOk());
  EXPECT_FALSE(b->trust);
  EXPECT_EQ(app->Last().Client.PendingFingerprint, "");
  // The very fingerprint declined above. Its sheet shows again, which proves that the change of
  // server forgot the refusal.
  LANControllerPeer::setPending(*c, fp, addr);
  EXPECT_TRUE(b->trust);
  // Accepting through the sheet pins it.
  EXPECT_THAT(b->accept(true, addr, fp), IsOk());
  EXPECT_EQ(store->Get("lan.pin"), fp);
  EXPECT_FALSE(b->trust);
}

TEST(LANSettings, AllowHostTwiceKeepsTheKey) {
  Rig rig;
  ASSERT_THAT(rig.c->SetLANOffline(true), IsOk());
  const std::string target = "https://10.1.2.3:8443";
  EXPECT_THAT(rig.gate->Check("tcp", "10.1.2.3:8443"), ErrorIs(netgate::ErrOffline));
  // Opens one more host in offline mode and returns the function that closes it again.
  auto release = LANControllerPeer::allowHost(*rig.c, target, false);
  EXPECT_THAT(rig.gate->Check("tcp", "10.1.2.3:8443"), IsOk());
  auto again = LANControllerPeer::allowHost(*rig.c, target, false);
  // Ending the second opening must leave the first in force, so two overlapping users of one
  // address do not cut each other off. The port closes when the first is released too.
  again();
  EXPECT_THAT(rig.gate->Check("tcp", "10.1.2.3:8443"), IsOk());
  release();
  EXPECT_THAT(rig.gate->Check("tcp", "10.1.2.3:8443"), ErrorIs(netgate::ErrOffline));
  // The server in use replaces the openings.
  LANControllerPeer::setDiscovered(*rig.c, "https://10.9.9.9", true);
  EXPECT_THAT(rig.gate->Check("tcp", "10.9.9.9:443"), IsOk());
  LANControllerPeer::setDiscovered(*rig.c, "", false);
  EXPECT_THAT(rig.gate->Check("tcp", "10.9.9.9:443"), ErrorIs(netgate::ErrOffline));
}

// While nothing is configured the secret store is never read.
TEST(LANSettings, SecretsReadOnlyOnceConfigured) {
  Rig rig;
  // Puts the token straight into the secret store, past the controller, so that just a read could
  // make the controller aware of it.
  rig.secrets.vals[FakeSecrets::key("app.sonavel.Sonavel.lan", "access-token")] = kToken32;
  EXPECT_FALSE(LANControllerPeer::configured(*rig.c));
  auto stop = rig.c->StartConnection(base::Context::Background(),
                                     {.Sleep = [](const base::Context&, std::chrono::nanoseconds,
                                                  base::Queue<bool>&) { return false; }});
  stop();
  // Counts the reads themselves. The flag below stays false although a token is stored, because
  // nobody has looked.
  EXPECT_EQ(rig.secrets.gets, 0);
  EXPECT_FALSE(rig.Shown().TokenSet);
  // Once a server is set, the first inputs resolve the token.
  ASSERT_THAT(rig.c->SetLANMDNS(true), IsOk());
  EXPECT_TRUE(LANControllerPeer::configured(*rig.c));
}

}  // namespace
}  // namespace sonavel::shell
