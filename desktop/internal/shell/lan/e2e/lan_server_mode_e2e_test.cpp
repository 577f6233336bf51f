// Server mode over a real music daemon: the first switch-on with GNOME
// Keyring on a private bus, curl with and without the token, openssl's
// fingerprint of the certificate file, the status task's counts of clients
// and streams, index failures, listeners that cannot be opened (checked
// with ss), and a second controller connecting through the exported
// connection file.
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "account/keyring_util.h"
#include "base/clock.h"
#include "base/files/files.h"
#include "base/httpserver/httpserver.h"
#include "lanclient/connection.h"
#include "platform/linux/secret_service.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lanserver.h"
#include "shell/lan/lansettings.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::e2e {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace testfakes;
using namespace std::chrono_literals;

// Gives the permission bits alone: a directory's st_mode of 040700 masked with 0777 leaves 0700.
// When stat fails, the expectation records it and the zeroed struct gives 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A free loopback port: bound, read, let go.
uint16_t FreePort() {
  // Port 0 lets the kernel choose. The listener closes when the function returns, which frees the
  // number for the server under test; a failed listen gives 0.
  auto l = base::httpserver::Listener::Listen("127.0.0.1:0");
  EXPECT_THAT(l, IsOk());
  return l ? l->Addr()->port : 0;
}

// The program in server mode: its own settings, a private keyring (or the
// recording store), the real ticker of the status task.
struct ServerMode {
  // The directory comes first and so is destroyed last, after the keyring and the controller that
  // work inside it.
  testing::TempDir dir;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::optional<account::testutil::Keyring> keyring;
  platform::linux::SecretService keys;
  std::shared_ptr<LANController> c;
  base::FakeClock clock;
  std::function<void()> stop;
  std::string skip;

  // A constructor cannot skip a test, so the reason is left in skip and c stays null. Each test
  // has to look at skip before it uses the controller.
  ServerMode() {
    if (auto r = testing::RequireProgram("gnome-keyring-daemon"); !r) {
      skip = r.error().Text();
      return;
    }
    auto k = account::testutil::Keyring::Start(dir.MakeDir("home"));
    if (!k) {
      skip = k.error().Text();
      return;
    }
    keyring.emplace(std::move(*k));
    // Points the secret service at the private bus, so the test's token and key do not land in the
    // keyring of the person running it.
    keys.BusAddress = keyring->Address();
    c = NewLANController({.Store = store, .Secrets = &keys, .App = app});
    c->Load();
    // The controller keeps working with the addresses of keys and clock, both members here, until
    // the returned function is called.
    stop = c->StartServerMode({.Dir = Dir().string(),
                               .Secrets = &keys,
                               .Available = true,
                               .Env = {.Home = dir.Path().string(), .Lookup = {}},
                               .Version = "1.2.3",
                               .Clock = &clock});
  }
  ~ServerMode() {
    // The destructor body runs before any member is destroyed, so the server stops while its
    // keyring, clock and directory still exist. The function is empty when the constructor gave up
    // early.
    if (stop) stop();
  }
  fs::path Dir() const { return dir / "lan-server"; }
  app::LANServerSettings Shown() { return app->Last().Server; }
  // The status task ticks on the test's clock: the wait moves it a second at
  // a time, as the time a person waits would, until the status shows.
  bool WaitFor(const std::function<bool(const app::LANServerStatus&)>& pred) {
    // The limit is measured in real time, since the fake clock moves only in this loop. With up to
    // 100 ms of waiting per round, 60 real seconds give the status task roughly 600 seconds of its
    // own time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      {
        // The inner scope releases the App's mutex before the clock is advanced, so that work set
        // off by the tick can post a new status. The predicate runs under this mutex and should
        // only read the status passed to it.
        std::unique_lock lock(app->mu);
        if (app->cv.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return pred(app->last.Server.Status); })) {
          return true;
        }
      }
      clock.Advance(std::chrono::seconds(1));
    }
    return false;
  }
  // An absent token and a failed read both give an empty string, which is what the test compares
  // with after the token is removed.
  std::string Token() {
    auto t = keys.Get(kLANServerService, "access-token");
    return t ? std::string(t->Reveal()) : std::string();
  }
  // The default listen address has port 0, so callers read the real one from Status.ListenAddr
  // once the server runs. A test that must know the port beforehand passes its own address.
  app::LANServerConfig Config(const Music& m, const std::string& listen = "127.0.0.1:0") {
    app::LANServerConfig cfg;
    cfg.ServerName = "Home Music";
    cfg.MPDConf = m.mpd->ConfFile().string();
    cfg.Listen = listen;
    cfg.Channels = {{.ID = "ch_live", .Name = "Live", .Mode = "icy", .Folder = "Long"}};
    return cfg;
  }
};

// curl's status code for a path of the server, with a token when given.
int Curl(const std::string& addr, const std::string& path, const std::string& token = "",
         const std::string& from = "") {
  // The body goes to /dev/null and only the status code to stdout, so the output can be read as a
  // number. -k turns off certificate checking; the fingerprint is compared in a test of its own.
  std::vector<std::string> argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}"};
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  if (!from.empty()) argv.insert(argv.end(), {"--interface", from});
  argv.push_back("https://" + addr + path);
  auto r = testing::RunProgram({.argv = argv});
  EXPECT_THAT(r, IsOk());
  return r ? std::atoi(r->out.c_str()) : -1;
}

class LANServerModeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Music::Get().skip.empty()) GTEST_SKIP() << Music::Get().skip;
    for (const char* p : {"curl", "openssl", "ss"}) {
      if (auto r = testing::RequireProgram(p); !r) GTEST_SKIP() << r.error().Text();
    }
  }
};

TEST_F(LANServerModeE2E, FirstSwitchOnMakesTokenAndPairThenServes) {
  ServerMode s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  ASSERT_THAT(s.c->SetLANServerConfig(s.Config(Music::Get())), IsOk());
  ASSERT_THAT(s.c->SetLANServerEnabled(true), IsOk());
  app::LANServerSettings shown = s.Shown();
  ASSERT_EQ(shown.Status.State, "running") << shown.Status.Error;
  const std::string token = s.Token();
  // 43 characters of the URL-safe base64 alphabet are what 32 bytes give without padding: 256 bits
  // at 6 per character, rounded up.
  EXPECT_THAT(token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_TRUE(shown.TokenOn);
  EXPECT_EQ(ModeOf(s.Dir()), 0700u);
  // The certificate is public and may be read by everyone; the private key is looked for in the
  // keyring instead.
  EXPECT_EQ(ModeOf(s.Dir() / "tls" / "server.crt"), 0644u);
  EXPECT_THAT(s.keys.Get(kLANServerService, "tls-key"), IsOk());

  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult o,
      testing::RunProgram({.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                    (s.Dir() / "tls" / "server.crt").string()}}));
  // openssl prints a label, an equals sign and upper-case pairs with colons, while the settings
  // show plain lower-case hex: "AB:0F" becomes "ab0f". The label is cut off first because its own
  // letters and digits, as in "sha256", would pass the hex check.
  std::string hex;
  for (char ch : o.out.substr(o.out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) {
      hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
  }
  EXPECT_EQ(shown.Fingerprint, hex);

  const std::string addr = shown.Status.ListenAddr;
  EXPECT_EQ(Curl(addr, "/lan/v1/info"), 401);
  EXPECT_EQ(Curl(addr, "/lan/v1/info", token), 200);

  // Off and on keep the token.
  ASSERT_THAT(s.c->SetLANServerEnabled(false), IsOk());
  EXPECT_EQ(s.Shown().Status.State, "stopped");
  ASSERT_THAT(s.c->SetLANServerEnabled(true), IsOk());
  EXPECT_EQ(s.Token(), token);
  // The address is read again because listening on port 0 may give another port after each
  // switch-on.
  EXPECT_EQ(Curl(s.Shown().Status.ListenAddr, "/lan/v1/info"), 401);

  // Without a token it serves everyone, also after a later switch-on.
  ASSERT_THAT(s.c->RemoveLANServerToken(), IsOk());
  EXPECT_FALSE(s.Shown().TokenOn);
  // The server was not restarted after the removal, so the running one must have stopped asking
  // for a token.
  EXPECT_EQ(Curl(s.Shown().Status.ListenAddr, "/lan/v1/info"), 200);
  ASSERT_THAT(s.c->SetLANServerEnabled(false), IsOk());
  ASSERT_THAT(s.c->SetLANServerEnabled(true), IsOk());
  // Only the first switch-on made a token; after a removal, a later one must not bring it back.
  EXPECT_EQ(s.Token(), "");
  EXPECT_EQ(Curl(s.Shown().Status.ListenAddr, "/lan/v1/info"), 200);
}

TEST_F(LANServerModeE2E, StatusCountsClientsAndStreams) {
  ServerMode s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  ASSERT_THAT(s.c->SetLANServerConfig(s.Config(Music::Get())), IsOk());
  ASSERT_THAT(s.c->SetLANServerEnabled(true), IsOk());
  // Enabling returns before the index has to be complete, so the test waits for the four tracks
  // and a successful build.
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) {
    return st.TrackCount == 4 && st.IndexState == "ready" && st.LastRebuildOK;
  }));
  const std::string addr = s.Shown().Status.ListenAddr, token = s.Token();

  EXPECT_EQ(Curl(addr, "/lan/v1/info", token), 200);
  EXPECT_EQ(Curl(addr, "/lan/v1/info", token, "127.0.0.2"), 200);
  // Both requests carry the same token and differ only in source address, so a count of 2 shows
  // that clients are told apart by address.
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) { return st.Clients == 2; }));
  // A request the token check refuses does not count.
  s.clock.Advance(61s);
  EXPECT_EQ(Curl(addr, "/lan/v1/info", "", "127.0.0.3"), 401);
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) { return st.Clients == 0; }));

  // The live channel streams until curl is gone.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ChildPeer live,
      testing::ChildPeer::Start(
          {.argv = {"curl", "-skN", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
                    "https://" + addr + "/lan/v1/channels/ch_live/stream"}}));
  // The stream counts for as long as the connection is open, so curl runs as a child process here
  // instead of through Curl, which waits for the end.
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) { return st.Streams == 1; }));
  live.Stop();
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) { return st.Streams == 0; }));
}

TEST_F(LANServerModeE2E, BrokenDatabaseShowsIndexErrorUntilAGoodBuild) {
  ServerMode s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  const Music& m = Music::Get();
  // The music daemon is shared between tests, so the test damages a copy of its database and names
  // that copy in the configuration directly.
  fs::path db = s.dir / "db-copy";
  fs::copy_file(m.mpd->DatabaseFile(), db);
  app::LANServerConfig cfg;
  cfg.MusicRoots = {m.Root().string()};
  cfg.MPDDatabase = db.string();
  cfg.Listen = "127.0.0.1:0";
  ASSERT_THAT(s.c->SetLANServerConfig(cfg), IsOk());
  ASSERT_THAT(s.c->SetLANServerEnabled(true), IsOk());
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) {
    return st.TrackCount == 4 && st.LastRebuildOK && st.RebuildSeq >= 1;
  }));
  // Kept to tell a later build from this one.
  const uint64_t seq = s.Shown().Status.RebuildSeq;

  ASSERT_THAT(base::files::WriteAtomic(db, "not a database\n"), IsOk());
  // The call succeeds although the build will fail: it only asks for a build, and the result
  // arrives through the status.
  ASSERT_THAT(s.c->RebuildLANIndex(), IsOk());
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) {
    return st.Error == "index" && !st.IndexError.empty();
  }));
  app::LANServerStatus bad = s.Shown().Status;
  // A failed index build is not a failed server; it goes on serving with the tracks it had.
  EXPECT_EQ(bad.State, "running");
  EXPECT_FALSE(bad.LastRebuildOK);
  EXPECT_EQ(bad.TrackCount, 4);  // the last index stays
  // The number rises for failed builds too, so it counts attempts and says nothing about success.
  EXPECT_GT(bad.RebuildSeq, seq);

  // copy_file without options refuses to overwrite, so the broken copy has to go first.
  fs::remove(db);
  fs::copy_file(m.mpd->DatabaseFile(), db);
  ASSERT_THAT(s.c->RebuildLANIndex(), IsOk());
  ASSERT_TRUE(s.WaitFor([&](const app::LANServerStatus& st) {
    // The higher number ties the cleared errors to the new build rather than to a status from
    // before the damage.
    return st.RebuildSeq > bad.RebuildSeq && st.Error.empty() && st.IndexError.empty() &&
           st.LastRebuildOK;
  }));
}

TEST_F(LANServerModeE2E, TakenPlainAddressLeavesNoListener) {
  ServerMode s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  // Stays in scope to the end of the test, which keeps the plain HTTP port occupied while the
  // server tries to open it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(base::httpserver::Listener taken,
                               base::httpserver::Listener::Listen("127.0.0.1:0"));
  // The main port is fixed beforehand because ss is asked about it afterwards, when a failed start
  // may have no address to show.
  const uint16_t mainPort = FreePort();
  app::LANServerConfig cfg = s.Config(Music::Get(), fmt::format("127.0.0.1:{}", mainPort));
  cfg.ListenHTTP = fmt::format("127.0.0.1:{}", taken.Addr()->port);
  ASSERT_THAT(s.c->SetLANServerConfig(cfg), IsOk());
  // The switch itself reports success; the failed listen shows only in the status.
  ASSERT_THAT(s.c->SetLANServerEnabled(true), IsOk());
  EXPECT_EQ(s.Shown().Status.State, "error");
  EXPECT_EQ(s.Shown().Status.Error, "listen");
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult ss,
      testing::RunProgram({.argv = {"ss", "-Hltn", fmt::format("sport = :{}", mainPort)}}));
  // With -H there is no header line, so empty output means that nothing listens on the main port:
  // one failed address must not leave the other one open.
  EXPECT_EQ(ss.out, "");
}

// A controller on another "device" imports the server's connection file and
// connects without a trust offer; a new token locks it out; a stopped
// server is "unavailable".
TEST_F(LANServerModeE2E, SecondInstanceConnectsThroughTheExportedFile) {
  ServerMode s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  // A known port lets the test compare the imported address with the full URL further down.
  const uint16_t port = FreePort();
  ASSERT_THAT(s.c->SetLANServerConfig(s.Config(Music::Get(), fmt::format("127.0.0.1:{}", port))),
              IsOk());
  ASSERT_THAT(s.c->SetLANServerEnabled(true), IsOk());
  ASSERT_EQ(s.Shown().Status.State, "running");
  ASSERT_TRUE(s.WaitFor([](const app::LANServerStatus& st) { return st.TrackCount == 4; }));
  EXPECT_THAT(s.c->LANServerConnectionHosts(),
              ::testing::Optional(std::vector<std::string>{"127.0.0.1"}));
  fs::path file = s.dir / "home.sonavel-lan";
  ASSERT_THAT(s.c->ExportLANServerConnection(file.string(), "127.0.0.1", true), IsOk());

  // The second controller has its own settings, secrets, App and gate, so what it learns about the
  // server comes through the file.
  auto cStore = std::make_shared<FakeStore>();
  FakeSecrets cSecrets;
  auto cApp = std::make_shared<FakeApp>();
  auto client = NewLANController(
      {.Store = cStore, .Secrets = &cSecrets, .Gate = netgate::Gate::New(), .App = cApp});
  client->Load();
  ASSERT_THAT(client->ReadLANConnectionFile(file.string()), IsOk());
  // Reading the file only produces an offer. It is accepted by its sequence number, which ties the
  // confirmation to the offer that was shown.
  std::shared_ptr<const app::LANImportOffer> offer = cApp->Last().Client.Import;
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->HasToken);
  ASSERT_THAT(client->ConfirmLANImport(offer->Seq), IsOk());
  EXPECT_EQ(cStore->Get("lan.server"), fmt::format("https://127.0.0.1:{}", port));
  // The pin from the file equals the server's fingerprint, which is why no pending fingerprint may
  // appear once the client connects.
  EXPECT_EQ(cStore->Get("lan.pin"), s.Shown().Fingerprint);
  EXPECT_EQ(cSecrets.Token(), s.Token());

  // Every wait of the loop ends at once when the loop is woken.
  auto stopLoop = client->StartConnection(
      base::Context::Background(),
      {.Sleep = [](const base::Context& ctx, std::chrono::nanoseconds, base::Queue<bool>& wake) {
        // The requested duration is ignored, so a new attempt comes from a wake-up such as Retry
        // and not from time passing. When the context ends, Pop gives no value and the result is
        // false.
        return wake.Pop(ctx).has_value();
      }});
  ASSERT_TRUE(cApp->WaitFor([](FakeApp& a) { return a.last.Client.Test.Reachable; }));
  EXPECT_EQ(cApp->Last().Client.Test.Error, "");
  EXPECT_EQ(cApp->Last().Client.PendingFingerprint, "");
  EXPECT_EQ(cApp->Last().Client.Test.ServerName, "Home Music");
  EXPECT_EQ(cApp->State(), "ok");

  ASSERT_THAT(s.c->ResetLANServerToken(), IsOk());
  // The number is read before Retry and the wait asks for a higher one; otherwise the result of
  // the earlier, successful attempt would be taken for the new one.
  uint64_t seq = cApp->Last().Client.Test.Seq;
  client->Retry();
  ASSERT_TRUE(cApp->WaitFor([seq](FakeApp& a) { return a.last.Client.Test.Seq > seq; }));
  EXPECT_EQ(cApp->Last().Client.Test.Error, "unauthorized");
  EXPECT_EQ(cApp->State(), "unauthorized");

  ASSERT_THAT(s.c->SetLANServerEnabled(false), IsOk());
  seq = cApp->Last().Client.Test.Seq;
  client->Retry();
  ASSERT_TRUE(cApp->WaitFor([seq](FakeApp& a) { return a.last.Client.Test.Seq > seq; }));
  // A server that is switched off must be told apart from one that refuses the token, the state
  // just before.
  EXPECT_EQ(cApp->State(), "unavailable");
  // Ends the loop while the client and the secrets and gate it uses are still in scope.
  stopLoop();
}

}  // namespace
}  // namespace sonavel::shell::e2e
