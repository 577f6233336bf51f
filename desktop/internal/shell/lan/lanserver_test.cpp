// Server mode without a music daemon: loading its configuration file, the
// switch, the settings commands with their refusals, the access token and
// the certificate pair in a recording secret store, the export for a
// system install, and the own server's connection file and QR code. A
// server started here serves an empty library over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files/files.h"
#include "diag/log.h"
#include "lanclient/connection.h"
#include "lanserver/config/config.h"
#include "lanserver/tlscert/tlscert.h"
#include "netgate/netgate.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lanserver.h"
#include "shell/lan/lansettings.h"
#include "testing/held.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace testfakes;

// Where the fake store files the two items of kLANServerService. Tests read and plant values under
// these keys directly, so what the controller stored is checked without asking the controller.
const std::string kTokenKey = FakeSecrets::key(kLANServerService, "access-token");
const std::string kKeyKey = FakeSecrets::key(kLANServerService, "tls-key");

// Keeps the error and drops the value, so that commands returning something can sit in one table
// with those returning Result<void>.
template <class T>
base::Result<void> Void(const base::Result<T>& r) {
  if (!r) return r.error();
  return base::Ok();
}

// Masks out the file type, leaving the permission bits to compare with constants such as 0600. A
// failed stat is a non-fatal failure: the test goes on with the record it had.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A controller over fakes with its own temporary folder. StartServerMode is given pointers into
// this object and lambdas that capture `this`, so it must stay at one address until `stop` has
// run.
struct Mode {
  testing::TempDir dir;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeSecrets secrets;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<LANController> c;
  // No test in this file pushes a value, so with this queue the status task gets no tick of its
  // own. A test that needs one calls LANServerModePeer::tick, which keeps the number of ticks
  // exact.
  base::Queue<bool> ticks{8};
  std::function<void()> stop;
  // Two lists, one for each clipboard callback, so a test can tell that the token went to the
  // secret clipboard and the fingerprint to the plain one.
  std::vector<std::string> clip, secretClip;
  // Read through a lambda on each call, so a test may change the addresses after the start.
  std::vector<lanclient::InterfaceAddr> ifaces;

  struct Opts {
    std::map<std::string, std::string> stored;
    bool available = true;
    // False hands a null store to server mode alone; the controller itself is still built with the
    // fake.
    bool secrets = true;
    // False leaves StartServerMode uncalled, which is the state of a controller that has no server
    // mode.
    bool start = true;
    bool secretClipboard = true;
    // Gets the state folder's path, not a folder: nothing has made it yet, so a callback that
    // writes files creates it first.
    std::function<void(const fs::path& stateDir)> before;  // files in place before start
    std::optional<base::log::Logger> log;
    // The status task's ticker on this clock instead of the test's ticks.
    base::FakeClock* clock = nullptr;
    std::function<void(lanserver::mdns::Config&)> tune;  // the announcement's settings
  };
  Mode() : Mode(Opts{}) {}
  explicit Mode(Opts o) {
    // The stored values go in before Load, which is when the controller reads its settings. Files
    // from `before` follow, and the start comes last because it reads both.
    store->vals = std::move(o.stored);
    c = NewLANController({.Store = store, .Secrets = &secrets, .App = app});
    c->Load();
    if (o.before) o.before(Dir());
    // `stop` stays empty on this path, hence the check in the destructor.
    if (!o.start) return;
    LANServerOptions so{.Dir = Dir().string(),
                        .Secrets = o.secrets ? &secrets : nullptr,
                        .Available = o.available,
                        .Env = {.Home = dir.Path().string(), .Lookup = {}},
                        .Version = "1.2.3",
                        .Log = o.log,
                        .Clipboard = [this](const std::string& t) { clip.push_back(t); },
                        .Ticks = &ticks,
                        .IfaceAddrs = [this] { return ifaces; },
                        .MDNSTune = o.tune};
    // A queue in Ticks replaces the ticker, so it must be null again for the given clock to drive
    // the status task.
    if (o.clock) {
      so.Clock = o.clock;
      so.Ticks = nullptr;
    }
    // Without the callback the token cannot be copied: CopyLANServerToken then returns
    // ErrSecretStoreUnavailable even though a token is stored.
    if (o.secretClipboard) {
      so.SecretClipboard = [this](const std::string& t) { secretClip.push_back(t); };
    }
    stop = c->StartServerMode(so);
  }
  ~Mode() {
    // Runs before any member is destroyed. The status task and the server use the queue, the fake
    // store and the lambdas above until `stop` returns.
    if (stop) stop();
  }
  fs::path Dir() const { return dir / "lan-server"; }
  // What the controller last published to the application, so tests see what the settings page
  // would, not the controller's own fields.
  app::LANServerSettings Shown() { return app->Last().Server; }
  // Takes the fake's lock, since server tasks may use the store at the same time. An absent item
  // and an empty one both come back as an empty string.
  std::string Secret(const std::string& k) {
    std::scoped_lock lock(secrets.mu);
    auto it = secrets.vals.find(k);
    return it == secrets.vals.end() ? std::string() : it->second;
  }
  // A configuration over an empty music folder, served on loopback only.
  app::LANServerConfig Config() {
    app::LANServerConfig cfg;
    cfg.ServerName = "Home Music";
    cfg.MusicRoots = {dir.MakeDir("music").string()};
    // Nothing creates this file. The server starts all the same, but its first index build fails,
    // which the status test relies on.
    cfg.MPDDatabase = (dir / "mpd.db").string();
    // Port 0 lets the system pick a free port. The published address therefore differs from this
    // text, and a new listener can be told from the old one by its port.
    cfg.Listen = "127.0.0.1:0";
    return cfg;
  }
};

// Each case prepares the state folder, starts server mode and compares what is shown. A refused
// file gives the code "config" together with the default listen address; an absent one gives the
// same address and no code.
TEST(LANServerMode, LoadsTheConfigurationFile) {
  lanserver::config::Config good;
  good.MusicRoot = {"/srv/music"};
  good.MPDDatabase = "/srv/mpd.db";
  good.Listen = "127.0.0.1:9443";
  good.ClientLimits = lanserver::config::ClientLimits{.RequestsPerSecond = 20, .ParallelAudio = 2};
  // The text "off" turns into the flag LegacyTagRepairOff on the application's side, and the
  // optional limits and the channel list need conversions of their own, so the "read" case covers
  // these too.
  good.LegacyTagCharset = "off";
  good.Channels = {{.ID = "ch_a", .Name = "A", .Mode = "icy", .Folder = "x"}};
  auto goodText = lanserver::config::Encode(good, "");
  ASSERT_THAT(goodText, IsOk());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::string saveError, listen;
    bool fault = false;  // "unsafe-config-file" recorded
  } cases[] = {
      {"absent", [](const fs::path&) {}, "", "0.0.0.0:8443"},
      {"read",
       [&](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_THAT(base::files::WriteAtomic(d / "sonavel-server.toml", *goodText), IsOk());
       },
       "", "127.0.0.1:9443"},
      {"too large",
       [](const fs::path& d) {
         fs::create_directories(d);
         // The leading "#" makes the whole text one TOML comment, so the recorded fault is about
         // the size, 1 + 65536 = 65537 bytes, and not about the syntax.
         ASSERT_THAT(
             base::files::WriteAtomic(d / "sonavel-server.toml", "#" + std::string(65536, 'x')),
             IsOk());
       },
       "config", "0.0.0.0:8443", true},
      {"symbolic link",
       [&](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_THAT(base::files::WriteAtomic(d / "real.toml", *goodText), IsOk());
         // The target is the same good text that the "read" case loads, and it lies in the same
         // folder, so being a link is the one reason for the refusal.
         fs::create_symlink(d / "real.toml", d / "sonavel-server.toml");
       },
       "config", "0.0.0.0:8443", true},
      {"not parsing",
       [](const fs::path& d) {
         fs::create_directories(d);
         // An ordinary file of ordinary size: it shows the same code as the two cases above but
         // records no "unsafe-config-file" fault.
         ASSERT_THAT(base::files::WriteAtomic(d / "sonavel-server.toml", "listen = \n"), IsOk());
       },
       "config", "0.0.0.0:8443"},
  };
  testing::TempDir logs;
  auto log = diag::Log::Open(logs.Path(), "");
  // The default log is process-wide and Mode is given no logger here, so faults land in this one.
  // It is reset at the end of the test so that later tests do not write into it.
  diag::SetDefault(log);
  // Counts the matching events in the whole log so far. The flush comes first so that events still
  // on their way are in the snapshot.
  auto faults = [&] {
    log->Flush();
    int n = 0;
    for (const diag::Event& e : log->Snapshot()) {
      if (e.Ev == "error" && e.Code == "invalidInput" &&
          e.Attr("component") == std::optional<diag::AttrValue>("lan.server.config") &&
          e.Attr("err") == std::optional<diag::AttrValue>("unsafe-config-file")) {
        ++n;
      }
    }
    return n;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = faults();
    Mode m({.before = tc.put});
    // The log is shared by all cases, so a case is judged by the difference: after "too large" the
    // count is 1, and "symbolic link" must raise it to 2.
    EXPECT_EQ(faults() - before, tc.fault ? 1 : 0);
    app::LANServerSettings s = m.Shown();
    EXPECT_EQ(s.SaveError, tc.saveError);
    EXPECT_EQ(s.Config.Listen, tc.listen);
    EXPECT_TRUE(s.Available);
    EXPECT_EQ(s.Status.State, "stopped");
    if (std::string(tc.name) == "read") {
      ASSERT_TRUE(s.Config.Limits);
      EXPECT_EQ(s.Config.Limits->RequestsPerSecond, 20);
      EXPECT_TRUE(s.Config.LegacyTagRepairOff);
      ASSERT_EQ(s.Config.Channels.size(), 1u);
      EXPECT_EQ(s.Config.Channels[0].Folder, "x");
      // Back to the same record.
      EXPECT_EQ(appToConfig(s.Config), lanserver::config::Parse(*goodText).value());
    }
  }
  diag::SetDefault(nullptr);
}

TEST(LANServerMode, OnlyExactlyTrueSwitchesItOn) {
  for (const char* v : {"true", "True", "TRUE", "1", "yes", ""}) {
    SCOPED_TRACE(v);
    Mode m({.stored = {{"lanServer.enabled", v}}});
    app::LANServerSettings s = m.Shown();
    // Compared as a std::string, since `v` is a pointer and == on it would compare addresses.
    const bool on = std::string(v) == "true";
    EXPECT_EQ(s.Enabled, on);
    // The default configuration names no music: a start fails there.
    EXPECT_EQ(s.Status.State, on ? "error" : "stopped");
    EXPECT_EQ(s.Status.Error, on ? "config" : "");
  }
}

// A controller whose server mode was not started and one started with Available false must behave
// alike, even with "true" stored for the switch.
TEST(LANServerMode, UnavailableRefusesEveryCommand) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    Mode m({.stored = {{"lanServer.enabled", "true"}}, .available = false, .start = started});
    LANController& c = *m.c;
    // The lambdas only record the calls; the loop below runs them. Each must fail with the same
    // error before it looks at its arguments, its files or the secret store.
    std::vector<std::pair<const char*, std::function<base::Result<void>()>>> ops = {
        {"enable", [&] { return c.SetLANServerEnabled(true); }},
        {"rebuild", [&] { return c.RebuildLANIndex(); }},
        {"config", [&] { return c.SetLANServerConfig(m.Config()); }},
        {"generate", [&] { return c.GenerateLANServerToken(); }},
        {"reset", [&] { return c.ResetLANServerToken(); }},
        {"remove", [&] { return c.RemoveLANServerToken(); }},
        {"copy token", [&] { return c.CopyLANServerToken(); }},
        {"copy fingerprint", [&] { return c.CopyLANServerFingerprint(); }},
        {"self-signed", [&] { return c.MakeLANSelfSigned(); }},
        {"mpd.conf", [&] { return c.ReadLANMPDConf("/etc/mpd.conf"); }},
        {"export config", [&] { return c.ExportLANServerConfig((m.dir / "x.toml").string()); }},
        {"export", [&] { return c.ExportLANServerConnection("/tmp/x", "127.0.0.1", false); }},
        {"hosts", [&] { return Void(c.LANServerConnectionHosts()); }},
        {"qr", [&] { return Void(c.LANServerConnectionQR("127.0.0.1", false)); }},
    };
    for (auto& [name, op] : ops) EXPECT_THAT(op(), ErrorIs(app::ErrLANServerUnavailable)) << name;
    // Returns nothing, so its refusal shows only in the published settings: no token and the
    // switch off.
    c.RefreshLANServerSecrets();
    EXPECT_FALSE(m.Shown().Enabled);
    EXPECT_FALSE(m.Shown().TokenOn);
    // No server name is available here, so the file name falls back to a fixed one instead of
    // failing.
    EXPECT_EQ(c.LANConnectionFileName(true), "sonavel-server.sonavel-lan");
    // No secret was written and the state folder was not made, so the refusals left nothing
    // behind.
    EXPECT_EQ(m.secrets.sets, 0);
    EXPECT_FALSE(fs::exists(m.Dir()));
  }
}

TEST(LANServerMode, WideSymlinkFolders) {
  // The comparison works on a normalised path: "/a/.." comes down to "/", and "/HOME/U/" equals
  // the home folder once case and the last slash are ignored. "~/Music" is narrow with a known
  // home, but wide with an empty one, where it cannot be expanded.
  struct Case {
    const char* folder;
    const char* home;
    bool wide;
  } cases[] = {
      {"", "/home/u", true},         {"   ", "/home/u", true},
      {"C:", "/home/u", true},       {"c:/", "/home/u", true},
      {"D:\\\\", "/home/u", true},   {"/", "/home/u", true},
      {".", "/home/u", true},        {"/a/..", "/home/u", true},
      {"~", "/home/u", true},        {"/HOME/U/", "/home/u", true},
      {"~/Music", "/home/u", false}, {"~/Music", "", true},
      {"/srv/music", "", false},     {"/home/u/Music", "/home/u/", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(wideSymlinkFolder(tc.folder, tc.home), tc.wide) << tc.folder << " " << tc.home;
  }
}

TEST(LANServerMode, RefusedConfigurationsChangeNothing) {
  Mode m;
  app::LANServerConfig wide = m.Config();
  wide.AllowOutsideSymlinks = {"/"};
  app::LANServerConfig relative = m.Config();
  relative.MusicRoots = {"music"};
  // Names no database, so it would be kept as a draft. The relative path still refuses it: an
  // unfinished set-up is excused from being complete, not from the rules of its fields.
  app::LANServerConfig relativeDraft;
  relativeDraft.MusicRoots = {"music"};
  for (const app::LANServerConfig& cfg : {wide, relative, relativeDraft}) {
    EXPECT_THAT(m.c->SetLANServerConfig(cfg), ErrorIs(app::ErrLANValueNotValid));
    EXPECT_EQ(m.Shown().SaveError, "config");
    EXPECT_EQ(m.Shown().Config.Listen, "0.0.0.0:8443");
    EXPECT_FALSE(fs::exists(m.Dir() / "sonavel-server.toml"));
  }
  // A good one clears the code and is written 0600 in a 0700 folder.
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  EXPECT_EQ(m.Shown().SaveError, "");
  // The mode is checked on the file and on the folder, because the folder is made by this first
  // save.
  EXPECT_EQ(ModeOf(m.Dir() / "sonavel-server.toml"), 0600u);
  EXPECT_EQ(ModeOf(m.Dir()), 0700u);
  EXPECT_EQ(m.Shown().Status.State, "stopped");  // off: no start
}

// The server page saves one field at a time over an empty set-up: each
// save before the library is complete is kept as a draft that the page
// shows and a later start brings back, and the server never starts from
// it; the save that completes the library writes the server's file and
// starts the server that is switched on.
TEST(LANServerMode, AnIncompleteSetUpIsKeptAsADraft) {
  Mode m;
  const fs::path file = m.Dir() / "sonavel-server.toml";
  const fs::path draft = m.Dir() / "sonavel-server-draft.toml";
  // Starts from what is shown, as the page does, so each save carries the earlier ones along. An
  // edit made from an empty record would wipe them.
  auto edit = [&](const std::function<void(app::LANServerConfig&)>& change) {
    app::LANServerConfig cfg = m.Shown().Config;
    change(cfg);
    return m.c->SetLANServerConfig(cfg);
  };
  ASSERT_THAT(edit([](auto& c) { c.ServerName = "Home Music"; }), IsOk());
  ASSERT_THAT(edit([](auto& c) { c.Listen = "127.0.0.1:0"; }), IsOk());
  const std::string music = m.dir.MakeDir("music").string();
  ASSERT_THAT(edit([&](auto& c) { c.MusicRoots.push_back(music); }), IsOk());
  EXPECT_EQ(m.Shown().SaveError, "");
  EXPECT_EQ(m.Shown().Config.ServerName, "Home Music");
  EXPECT_THAT(m.Shown().Config.MusicRoots, ::testing::ElementsAre(music));
  EXPECT_FALSE(fs::exists(file));
  // The draft gets the same private mode as the server's own file.
  EXPECT_EQ(ModeOf(draft), 0600u);
  // A field's own rule still refuses, and keeps the draft as it was.
  EXPECT_THAT(edit([](auto& c) { c.MusicRoots.push_back("relative"); }),
              ErrorIs(app::ErrLANValueNotValid));
  EXPECT_THAT(m.Shown().Config.MusicRoots, ::testing::ElementsAre(music));
  // The code appears although the draft itself was kept, so it speaks of the last save and not of
  // what is stored.
  EXPECT_EQ(m.Shown().SaveError, "config");

  // Switched on, the server does not start from a draft.
  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  // The switch-on returns success although nothing runs: a failed start is reported in the status,
  // not in the result of the command.
  EXPECT_NE(m.Shown().Status.State, "running");
  EXPECT_EQ(m.Shown().Status.Error, "config");

  // The database completes the library: the server's file is written, the
  // draft goes, and the server that is switched on starts.
  const std::string db = (m.dir / "mpd.db").string();
  // One save does three things: it writes the file, removes the draft and starts the server, since
  // the switch was already turned on above. No second switch-on is needed.
  ASSERT_THAT(edit([&](auto& c) { c.MPDDatabase = db; }), IsOk());
  EXPECT_FALSE(fs::exists(draft));
  // An unreadable file becomes empty text, so a missing one fails in the checks that follow and
  // does not crash the test. The read is capped at 1 << 16 = 65536 bytes.
  auto written = lanserver::config::Parse(base::files::ReadFile(file, 1 << 16).value_or(""));
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(written->ServerName, "Home Music");
  EXPECT_THAT(written->MusicRoot, ::testing::ElementsAre(music));
  EXPECT_EQ(written->MPDDatabase, db);
  EXPECT_EQ(m.Shown().Status.State, "running") << m.Shown().Status.Error;
  ASSERT_THAT(edit([](auto& c) {
                c.Channels.push_back({.ID = "ch_all", .Name = "All", .Mode = "icy", .Folder = "x"});
              }),
              IsOk());
  EXPECT_EQ(m.Shown().Config.Channels.size(), 1u);
}

// A draft left by an earlier run is what the page shows again; the server
// starts from the file alone.
TEST(LANServerMode, ADraftFromAnEarlierRunIsShownAndNotServed) {
  lanserver::config::Config served;
  served.ServerName = "Served";
  served.MusicRoot = {"/srv/music"};
  served.MPDDatabase = "/srv/mpd.db";
  // Has no database, which is why it goes through EncodeDraft below and not through Encode.
  lanserver::config::Config unfinished;
  unfinished.ServerName = "Unfinished";
  unfinished.MusicRoot = {"/srv/other"};
  // A failed ASSERT in here ends the callback and not the test; Mode then starts with whatever
  // files were written by then.
  Mode m({.before = [&](const fs::path& dir) {
    ASSERT_THAT(base::files::MkdirAll(dir, 0700), IsOk());
    for (auto [name, text] :
         {std::pair{"sonavel-server.toml", lanserver::config::Encode(served, "")},
          std::pair{"sonavel-server-draft.toml", lanserver::config::EncodeDraft(unfinished)}}) {
      ASSERT_THAT(text, IsOk());
      ASSERT_THAT(base::files::WriteAtomic(dir / name, *text, {.mode = 0600}), IsOk());
    }
  }});
  // With both files present, the draft wins on the page.
  EXPECT_EQ(m.Shown().Config.ServerName, "Unfinished");
  EXPECT_THAT(m.Shown().Config.MusicRoots, ::testing::ElementsAre("/srv/other"));
  EXPECT_EQ(m.Shown().SaveError, "");
  // The export reads what the page shows, which no server could start from.
  EXPECT_THAT(m.c->ExportLANServerConfig((m.dir / "export.toml").string()),
              ErrorIs(app::ErrLANValueNotValid));
}

TEST(LANServerMode, AccessTokenCommands) {
  Mode m;
  LANController& c = *m.c;
  // Copying needs a token and is refused without one, while removing is fine with none there, so
  // it may be repeated.
  EXPECT_THAT(c.CopyLANServerToken(), ErrorIs(app::ErrLANValueNotValid));
  EXPECT_THAT(c.RemoveLANServerToken(), IsOk());  // none yet
  EXPECT_FALSE(m.Shown().TokenOn);

  ASSERT_THAT(c.GenerateLANServerToken(), IsOk());
  std::string first = m.Secret(kTokenKey);
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 a character is 42.7,
  // rounded up.
  EXPECT_THAT(first, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_TRUE(m.Shown().TokenOn);
  EXPECT_EQ(m.Shown().Status.State, "stopped");  // stopped: no start

  ASSERT_THAT(c.CopyLANServerToken(), IsOk());
  EXPECT_THAT(m.secretClip, ::testing::ElementsAre(first));
  ASSERT_THAT(c.ResetLANServerToken(), IsOk());
  EXPECT_NE(m.Secret(kTokenKey), first);

  // A failing store keeps the old token and shows the code.
  struct Case {
    base::Error err;
    const base::ErrorId& want;
  } cases[] = {{platform::secrets::ErrInvalidInput, app::ErrLANValueNotValid},
               {platform::secrets::Unavailable(), app::ErrSecretStoreUnavailable}};
  // The two store errors map to different results, but the page shows "secret-store" for both. The
  // old token must survive each failure, so it is read anew at the start of each round.
  for (const Case& tc : cases) {
    std::string kept = m.Secret(kTokenKey);
    m.secrets.setErr = tc.err;
    EXPECT_THAT(c.GenerateLANServerToken(), ErrorIs(tc.want));
    EXPECT_EQ(m.Shown().SaveError, "secret-store");
    EXPECT_EQ(m.Secret(kTokenKey), kept);
    // Clears the planted error so that the next round and the removal below meet a working store
    // again.
    m.secrets.setErr = {};
  }
  ASSERT_THAT(c.RemoveLANServerToken(), IsOk());
  EXPECT_FALSE(m.Shown().TokenOn);
  // The successful removal also clears the code left by the failures above.
  EXPECT_EQ(m.Shown().SaveError, "");
  EXPECT_EQ(m.Secret(kTokenKey), "");

  Mode noClip({.secretClipboard = false});
  ASSERT_THAT(noClip.c->GenerateLANServerToken(), IsOk());
  EXPECT_THAT(noClip.c->CopyLANServerToken(), ErrorIs(app::ErrSecretStoreUnavailable));
}

TEST(LANServerMode, FirstSwitchOnNeedsATokenInTheStore) {
  // Without a secret store the server would run open to every network.
  Mode m({.secrets = false});
  // The configuration is complete and valid, so the missing store is the one thing that can refuse
  // the switch-on below.
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  EXPECT_THAT(m.c->SetLANServerEnabled(true), ErrorIs(app::ErrSecretStoreUnavailable));
  EXPECT_EQ(m.Shown().SaveError, "secret-store");
  EXPECT_FALSE(m.Shown().Enabled);
  EXPECT_EQ(m.Shown().Status.State, "stopped");
  // The refusal comes before the switch is stored. Had "true" been written first, the next start
  // of the program would try to run the server without a token.
  EXPECT_EQ(m.store->Get("lanServer.enabled"), "");
  EXPECT_EQ(m.store->writes, 0);
}

TEST(LANServerMode, FirstStartMakesThePairAndServes) {
  Mode m;
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  // The pair is made at the first start, so until then there is no fingerprint to copy.
  EXPECT_THAT(m.c->CopyLANServerFingerprint(), ErrorIs(app::ErrLANValueNotValid));
  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  app::LANServerSettings s = m.Shown();
  ASSERT_EQ(s.Status.State, "running") << s.Status.Error;
  EXPECT_THAT(s.Status.ListenAddr, ::testing::StartsWith("127.0.0.1:"));
  // The status carries the port the system picked, not the 0 of the configuration; clients could
  // not use the latter.
  EXPECT_NE(s.Status.ListenAddr, "127.0.0.1:0");
  EXPECT_TRUE(s.TokenOn);
  EXPECT_TRUE(s.SelfSigned);
  EXPECT_EQ(m.store->Get("lanServer.enabled"), "true");
  // The certificate is public and lies in the state folder, readable by all. Its private key goes
  // to the secret store, as the next check shows.
  EXPECT_EQ(ModeOf(m.Dir() / "tls" / "server.crt"), 0644u);
  EXPECT_THAT(m.Secret(kKeyKey), ::testing::HasSubstr("PRIVATE KEY"));
  // Worked out anew from the file on disk, so the shown fingerprint is compared with the
  // certificate a client will meet.
  auto fp = lanserver::tlscert::Fingerprint(
      base::files::ReadFile(m.Dir() / "tls" / "server.crt", 1 << 20).value_or(""));
  ASSERT_THAT(fp, IsOk());
  EXPECT_EQ(s.Fingerprint, *fp);
  ASSERT_THAT(m.c->CopyLANServerFingerprint(), IsOk());
  EXPECT_THAT(m.clip, ::testing::ElementsAre(*fp));

  // Off keeps the "error"-free stopped state; on again reuses the pair.
  ASSERT_THAT(m.c->SetLANServerEnabled(false), IsOk());
  EXPECT_EQ(m.Shown().Status.State, "stopped");
  EXPECT_EQ(m.Shown().Status.ListenAddr, "");
  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  // A newly made certificate would have another fingerprint, so equality shows that the pair was
  // reused. Clients that pinned it keep working after an off and on.
  EXPECT_EQ(m.Shown().Fingerprint, *fp);
}

// A serve task reaches the running server: a stop while one is slowed (in
// the announcement's settings, which a TLS listener's task makes before it
// serves) returns only after the task ended, and the server goes after it.
TEST(LANServerMode, StoppingWaitsForTheServeTasks) {
  // Shared and captured by value, so the step lives as long as any copy of the hook that a serve
  // task may still call.
  auto step = std::make_shared<::sonavel::testing::HeldStep>("serve task went on");
  Mode m({.tune = [step](lanserver::mdns::Config&) { step->Hold(); }});
  app::LANServerConfig cfg = m.Config();
  // The hook adjusts the announcement's settings, so announcing is switched on for the serve task
  // to reach it.
  cfg.MDNSAnnounce = true;
  ASSERT_THAT(m.c->SetLANServerConfig(cfg), IsOk());
  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  ASSERT_EQ(m.Shown().Status.State, "running") << m.Shown().Status.Error;
  // The recorded order is the proof. "server stopped" in first place would mean that the command
  // returned while a serve task could still reach the server.
  EXPECT_THAT(step->OrderWhenGoing([&] { ASSERT_THAT(m.c->SetLANServerEnabled(false), IsOk()); },
                                   "server stopped"),
              ::testing::ElementsAre("serve task went on", "server stopped"));
  EXPECT_EQ(m.Shown().Status.State, "stopped");
}

// The status ticker runs only while a server does: started, its first tick
// comes a second after the start; stopped, the sleep that was pending ends
// and no other follows until the next start.
TEST(LANServerMode, TheStatusTickerFollowsTheRunningServer) {
  base::FakeClock clock(base::SystemClock().Now());
  Mode m(Mode::Opts{.clock = &clock});
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  // With no server the status task waits on a condition and not on the clock, so not even one
  // timer is pending.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(std::chrono::seconds(10));  // would have run ten ticks

  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  ASSERT_EQ(m.Shown().Status.State, "running") << m.Shown().Status.Error;
  const base::MonoTime started = clock.Monotonic();
  // The status task arms its sleep on its own thread. Reading NextTimer without this wait could
  // come before the timer exists.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_EQ(clock.NextTimer(), started + std::chrono::seconds(1));
  // The tick reads the server's index and publishes its state.
  clock.Advance(std::chrono::seconds(1));
  // The tick publishes from the status task, so the test waits for the publication and does not
  // read the state straight after the advance.
  ASSERT_TRUE(m.app->WaitFor([](FakeApp& a) { return !a.last.Server.Status.IndexState.empty(); }));
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_EQ(clock.NextTimer(), started + std::chrono::seconds(2));

  ASSERT_THAT(m.c->SetLANServerEnabled(false), IsOk());
  clock.Advance(std::chrono::seconds(1));  // the pending sleep ends, finding no server
  // Counted from the first start, the clock now stands at 2.5 s. The new start must put the next
  // tick at 3.5 s; a ticker that kept its old phase would give 3 s.
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  // Counted from the new start, not from the old ticks' phase.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_EQ(clock.NextTimer(), clock.Monotonic() + std::chrono::seconds(1));
}

// Passes on the messages of the server's log.
class LogLines final : public base::log::Handler {
 public:
  // Called from the server's tasks; the queue carries the lines over to the test. It has no bound,
  // so the ignored result cannot hide a line dropped for lack of room.
  void Handle(const base::log::Record& r) override { base::Ignore(lines.TryPush(r.message)); }
  base::Queue<std::string> lines{base::Queue<std::string>::kUnbounded};
};

TEST(LANServerMode, StatusTaskPublishesOnlyChanges) {
  auto log = std::make_shared<LogLines>();
  Mode m({.log = base::log::Logger(log)});
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  // The first index build fails: the daemon's database is missing.
  for (;;) {
    // Waits without a deadline and throws away the lines before the wanted one. The text below
    // must match the server's message exactly, or the test waits on after the build has failed.
    auto line = log->lines.Pop(base::Context::Background());
    ASSERT_THAT(line, IsOk());
    if (*line == "lan index: cannot read the database file") break;
  }
  // Called by hand, since the test's tick queue stays empty. The tick fetches the server's index
  // state into the published status.
  LANServerModePeer::tick(*m.c);
  app::LANServerStatus st = m.Shown().Status;
  // A failed index build is not a failed start: the state stays "running" while the codes tell of
  // the index. The failed build still counts, so RebuildSeq is 1.
  EXPECT_EQ(st.State, "running");
  EXPECT_EQ(st.Error, "index");
  EXPECT_EQ(st.IndexError, "database-unreadable");
  EXPECT_FALSE(st.LastRebuildOK);
  EXPECT_EQ(st.RebuildSeq, 1u);
  // Read under the fake's lock, since the status task may publish from another thread.
  auto published = [&] {
    std::scoped_lock lock(m.app->mu);
    return m.app->published;
  };
  const int before = published();
  LANServerModePeer::tick(*m.c);
  LANServerModePeer::tick(*m.c);
  EXPECT_EQ(published(), before);  // idle: nothing new to show
}

TEST(LANServerMode, HalfAPairFailsUntilANewOneIsMade) {
  for (const char* half : {"key", "certificate"}) {
    SCOPED_TRACE(half);
    // The switch is already on, so the start at set-up fails for want of a library, and the save
    // further down is what starts the server.
    Mode m({.stored = {{"lanServer.enabled", "true"}}});
    ASSERT_THAT(m.c->GenerateLANServerToken(), IsOk());
    auto gen = lanserver::tlscert::Generate(base::SystemClock().Now());
    ASSERT_THAT(gen, IsOk());
    if (std::string(half) == "key") {
      // The lock ends with this branch. Held any longer, it would block the controller's own calls
      // into the fake store.
      std::scoped_lock lock(m.secrets.mu);
      m.secrets.vals[kKeyKey] = std::string(gen->KeyPEM.Reveal());
    } else {
      ASSERT_THAT(writeFileAtomic((m.Dir() / "tls" / "server.crt").string(), gen->CertPEM, 0644),
                  IsOk());
    }
    // The save itself succeeds; the start it triggers is what fails. A lone half is reported as
    // "tls" and is not silently completed or replaced, since clients may have pinned the old
    // certificate.
    ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
    EXPECT_EQ(m.Shown().Status.State, "error");
    EXPECT_EQ(m.Shown().Status.Error, "tls");
    // The explicit command replaces whichever half was there and starts the server again, with no
    // switch-on in between.
    ASSERT_THAT(m.c->MakeLANSelfSigned(), IsOk());
    EXPECT_EQ(m.Shown().Status.State, "running");
    EXPECT_NE(m.Shown().Fingerprint, "");
  }
}

TEST(LANServerMode, SavingTheSameFileDoesNotRestart) {
  Mode m;
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
  std::string addr = m.Shown().Status.ListenAddr;
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  EXPECT_EQ(m.Shown().Status.ListenAddr, addr);  // the same listener (":0" would move)
  // The counterpart: one changed field changes the file, so the server restarts and binds port 0
  // anew, which shows as another address.
  app::LANServerConfig named = m.Config();
  named.ServerName = "Other";
  ASSERT_THAT(m.c->SetLANServerConfig(named), IsOk());
  EXPECT_EQ(m.Shown().Status.State, "running");
  EXPECT_NE(m.Shown().Status.ListenAddr, addr);
}

TEST(LANServerMode, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(app::LANServerConfig&, Mode&)> edit;
    std::string code;
  } cases[] = {
      {"music root /", [](app::LANServerConfig& c, Mode&) { c.MusicRoots = {"/"}; }, "wide-folder"},
      {"mpd.conf missing",
       [](app::LANServerConfig& c, Mode& m) {
         // The library is then named by the daemon's configuration alone. That counts as complete,
         // so the save accepts it, and the missing file comes to light at the start.
         c.MusicRoots.clear();
         c.MPDDatabase.clear();
         c.MPDConf = (m.dir / "none.conf").string();
       },
       "config"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mode m;
    app::LANServerConfig cfg = m.Config();
    tc.edit(cfg, m);
    // Both cases pass the save. The rules checked here are those of the start, unlike "/" in
    // AllowOutsideSymlinks, which the save refuses.
    ASSERT_THAT(m.c->SetLANServerConfig(cfg), IsOk());
    ASSERT_THAT(m.c->SetLANServerEnabled(true), IsOk());
    EXPECT_EQ(m.Shown().Status.State, "error");
    EXPECT_EQ(m.Shown().Status.Error, tc.code);
    // Switching off leaves the error shown.
    ASSERT_THAT(m.c->SetLANServerEnabled(false), IsOk());
    EXPECT_EQ(m.Shown().Status.State, "error");
  }
}

TEST(LANServerMode, ReadsMusicDaemonConfigurations) {
  testing::TempDir d;
  // The included file does not exist either, yet the code is "unsupported" and not "not-found":
  // the include directive itself is what is refused.
  fs::path inc = d.Write("inc.conf", "include \"other.conf\"\n");
  fs::path bad = d.Write("bad.conf", "music_directory \"relative\"\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {{inc.string(), "unsupported"},
               {(d / "missing.conf").string(), "not-found"},
               {bad.string(), "invalid"}};
  Mode m;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_THAT(m.c->ReadLANMPDConf(tc.path), ErrorIs(app::ErrLANValueNotValid));
    app::LANMPDPaths f = m.Shown().MPDConfFound;
    // Set after a failed attempt too, so the page can tell "tried and failed" from "not tried
    // yet"; the reason is in Error.
    EXPECT_TRUE(f.Read);
    EXPECT_EQ(f.Error, tc.error);
    EXPECT_EQ(f.MusicDirectory, "");
  }
  // The refusals above have been checked by now; the skip leaves out the part that needs a real
  // daemon configuration.
  if (!fs::exists("/etc/mpd.conf")) GTEST_SKIP() << "no /etc/mpd.conf (package mpd)";
  ASSERT_THAT(m.c->ReadLANMPDConf("/etc/mpd.conf"), IsOk());
  // The paths below are those of the file as the mpd package installs it.
  app::LANMPDPaths f = m.Shown().MPDConfFound;
  EXPECT_EQ(f.Error, "");
  EXPECT_EQ(f.MusicDirectory, "/var/lib/mpd/music");
  EXPECT_EQ(f.Database, "/var/lib/mpd/tag_cache");
  EXPECT_EQ(f.Playlists, "/var/lib/mpd/playlists");
}

TEST(LANServerMode, ExportForASystemInstall) {
  Mode m;
  ASSERT_THAT(m.c->SetLANServerConfig(m.Config()), IsOk());
  EXPECT_THAT(m.c->ExportLANServerConfig(""), ErrorIs(app::ErrLANValueNotValid));
  for (bool token : {false, true}) {
    SCOPED_TRACE(token);
    if (token) {
      ASSERT_THAT(m.c->GenerateLANServerToken(), IsOk());
    }
    fs::path out = m.dir / (token ? "with.toml" : "without.toml");
    ASSERT_THAT(m.c->ExportLANServerConfig(out.string()), IsOk());
    // Readable by all, because the export names the place of the token and does not hold the token
    // itself; the last check of the loop confirms that.
    EXPECT_EQ(ModeOf(out), 0644u);
    std::string text = m.dir.Read(out.filename().string());
    auto parsed = lanserver::config::Parse(text);
    ASSERT_THAT(parsed, IsOk());
    // The application's record has no token file, so the export adds a fixed path for the system
    // install, and only when a token exists.
    EXPECT_EQ(parsed->AccessTokenFile, token ? "/etc/sonavel/access-token" : "");
    EXPECT_EQ(parsed->MusicRoot, m.Config().MusicRoots);
    if (token) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(m.Secret(kTokenKey))));
    }
  }
}

TEST(LANServerMode, OwnConnectionHostsAndFiles) {
  Mode m;
  app::LANServerConfig cfg = m.Config();
  cfg.ServerName = "Дом: music.1";
  cfg.Listen = "0.0.0.0:9443";
  ASSERT_THAT(m.c->SetLANServerConfig(cfg), IsOk());
  // The colon and the dot of the name become dashes, while the space and the Cyrillic letters
  // stay: "Дом: music.1" gives "Дом- music-1" before the extension.
  EXPECT_EQ(m.c->LANConnectionFileName(true), "Дом- music-1.sonavel-lan");
  // Dereferences the parse result unchecked, so it is for valid literals.
  auto addr = [](const char* s) {
    return lanclient::InterfaceAddr{.ip = *base::netaddr::Addr::Parse(s)};
  };

  struct HostCase {
    const char* listen;
    std::vector<lanclient::InterfaceAddr> ifaces;
    std::vector<std::string> hosts;
  } hostCases[] = {
      {"0.0.0.0:9443", {addr("203.0.113.5")}, {"127.0.0.1"}},
      {"0.0.0.0:9443",
       {addr("127.0.0.1"), addr("192.168.1.5"), addr("10.0.0.2"), addr("192.168.1.5"),
        addr("8.8.8.8")},
       {"192.168.1.5", "10.0.0.2"}},
      {"music.lan:9443", {addr("192.168.1.5")}, {"music.lan"}},
  };
  for (const HostCase& tc : hostCases) {
    cfg.Listen = tc.listen;
    ASSERT_THAT(m.c->SetLANServerConfig(cfg), IsOk());
    m.ifaces = tc.ifaces;
    EXPECT_THAT(m.c->LANServerConnectionHosts(), ::testing::Optional(tc.hosts)) << tc.listen;
  }
  cfg.Listen = "0.0.0.0:9443";
  ASSERT_THAT(m.c->SetLANServerConfig(cfg), IsOk());
  m.ifaces = {addr("192.168.1.5")};
  fs::path file = m.dir / "own.sonavel-lan";

  // No certificate yet, a host not offered, no token.
  EXPECT_THAT(m.c->ExportLANServerConnection(file.string(), "192.168.1.5", false),
              ErrorIs(app::ErrNoFingerprintForFile));
  ASSERT_THAT(m.c->MakeLANSelfSigned(), IsOk());
  EXPECT_THAT(m.c->ExportLANServerConnection(file.string(), "10.9.9.9", false),
              ErrorIs(app::ErrLANValueNotValid));
  EXPECT_THAT(m.c->ExportLANServerConnection(file.string(), "192.168.1.5", true),
              ErrorIs(app::ErrNoAccessTokenToExport));
  // None of the three refusals left a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(file));

  const std::string id = "sv_" + std::string(22, 'A');
  // An identity is "sv_" and 22 characters; its line end is cut off. A malformed identity or a
  // missing file leaves the field empty, and the export still succeeds.
  struct IDCase {
    std::string content, want;
  } ids[] = {{id + "\n", id}, {"sv_short\n", ""}, {"", ""}};
  ASSERT_THAT(m.c->GenerateLANServerToken(), IsOk());
  for (const IDCase& tc : ids) {
    if (tc.content.empty()) {
      fs::remove(m.Dir() / "server-id");
    } else {
      ASSERT_THAT(writeFileAtomic((m.Dir() / "server-id").string(), tc.content, 0600), IsOk());
    }
    ASSERT_THAT(m.c->ExportLANServerConnection(file.string(), "192.168.1.5", true), IsOk());
    // Private, unlike the exported configuration, because this file does contain the token.
    EXPECT_EQ(ModeOf(file), 0600u);
    auto back = lanclient::ParseConnection(m.dir.Read("own.sonavel-lan"));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->ServerID, tc.want);
    EXPECT_EQ(back->Server, "https://192.168.1.5:9443");
    // The name is whole inside the file; only the file name had its characters replaced.
    EXPECT_EQ(back->ServerName, "Дом: music.1");
    EXPECT_EQ(back->TLSFingerprint, m.Shown().Fingerprint);
    EXPECT_EQ(back->AccessToken.Reveal(), m.Secret(kTokenKey));
    EXPECT_FALSE(back->AllowHTTP);
  }
}

TEST(LANServerMode, OwnConnectionQRCode) {
  if (auto r = testing::RequireProgram("zbarimg"); !r) GTEST_SKIP() << r.error().Text();
  Mode m;
  app::LANServerConfig cfg = m.Config();
  // A named listener offers exactly that host, so the code does not depend on the interface list.
  cfg.Listen = "music.lan:9443";
  ASSERT_THAT(m.c->SetLANServerConfig(cfg), IsOk());
  ASSERT_THAT(m.c->MakeLANSelfSigned(), IsOk());
  ASSERT_THAT(m.c->GenerateLANServerToken(), IsOk());
  auto q = m.c->LANServerConnectionQR("music.lan", true);
  ASSERT_THAT(q, IsOk());
  fs::path pic = m.dir.Write("qr.pgm", QRPicture(*q));
  // Reads the picture back with an independent decoder and takes its raw output, so the comparison
  // below covers every byte of the payload.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram({.argv = {"zbarimg", "--raw", "-q", "-Sbinary", pic.string()}}));
  // The server has not run in this test, so it has no identity yet and ServerID stays empty here.
  lanclient::Connection want{.ServerName = "Home Music",
                             .Server = "https://music.lan:9443",
                             .TLSFingerprint = m.Shown().Fingerprint};
  want.AccessToken = lanclient::Token(m.Secret(kTokenKey));
  auto compact = lanclient::EncodeConnection(want, false);
  ASSERT_THAT(compact, IsOk());
  EXPECT_EQ(r.out, *compact);
}

}  // namespace
}  // namespace sonavel::shell
