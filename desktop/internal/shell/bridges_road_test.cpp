// The content bridges with real peers: station logins in a real GNOME
// Keyring on a private session bus, read back with secret-tool; the
// local-network question in the framework's real message box on a private
// X server, answered with xdotool; a mount behind listener logins on
// Icecast; the music folder chooser through zenity's arguments; thumbnails
// of ffmpeg-made files with embedded covers through the real local music
// host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <fstream>

#include "account/keyring_util.h"
#include "app/adapters.h"
#include "base/files/files.h"
#include "base/process/process.h"
#include "contracts/flakeid/flakeid.h"
#include "framework/app/application.h"
#include "framework/image/decode.h"
#include "framework/testkit/encode.h"
#include "framework/testkit/xvfb.h"
#include "library/store.h"
#include "platform/linux/secret_service.h"
#include "shell/answered_dialogs_test.h"
#include "shell/composition/localmusic.h"
#include "shell/content/custom_stations.h"
#include "shell/content/enrich.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"
#include "shell/nowplaying/local_covers.h"
#include "shell/content/local_music.h"
#include "shell/content/localnet_gate.h"
#include "shell/nowplaying/nowplaying.h"
#include "shell/content/station_logins.h"
#include "streamio/stream_test_util.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;

std::string secretTool(const std::string& bus, const testing::TempDir& home,
                       const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus, "HOME=" + home.Path().string(),
                                  "PATH=/usr/bin:/bin"};
  auto out = base::process::Run({.argv = argv, .env = env, .out = base::process::Stdio::kPipe},
                                {.timeout = std::chrono::seconds(30)});
  if (!out) return "<" + out.error().Text() + ">";
  return out->out;
}

TEST(BridgesRoad, StationLoginsInGnomeKeyring) {
  testing::TempDir home;
  auto keyring = account::testutil::Keyring::Start(home.Path());
  if (!keyring) GTEST_SKIP() << "gnome-keyring could not start: " << keyring.error().Text();
  platform::linux::SecretService secrets;
  secrets.BusAddress = keyring->Address();

  library::Opened opened = library::Open(home / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> lib(std::move(opened.store));
  auto app = app::App::New({}, std::make_shared<testfakes::FakePlayer>());
  app->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  writeQueue q;
  auto logins = std::make_shared<stationLogins>(&secrets);
  customStations cs({.app = app.get(), .store = NewLibraryStore(lib), .writes = &q}, logins);

  ASSERT_FALSE(cs.AddStation("http://dj:secret@127.0.0.1:8000/auth.mp3", "", "", true));
  std::string id = lib->CustomStations().back().ID;
  EXPECT_EQ(lib->CustomStations().back().InputURL, "http://127.0.0.1:8000/auth.mp3");
  std::string stored =
      secretTool(keyring->Address(), home,
                 {"lookup", "service", std::string(kStationSecretService), "account", id});
  EXPECT_EQ(stored, R"({"origin":"http://127.0.0.1:8000","user":"dj","pass":"secret"})");
  app::Model m = app->Model();
  modelEnrich(nullptr, logins, nullptr, nullptr).enrich(m);
  EXPECT_TRUE(m.Custom[id].HasLogin);

  stationCredentials creds(&secrets);
  auto c = creds.StationCredentials(id, "http://127.0.0.1:8000/auth.mp3");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->User, "dj");
  EXPECT_EQ(c->Password, "secret");

  // A new port drops the login from the keyring; a new path keeps it.
  ASSERT_FALSE(cs.EditStation(id, "http://127.0.0.1:8000/other.mp3", "", ""));
  EXPECT_TRUE(creds.StationCredentials(id, "http://127.0.0.1:8000/other.mp3"));
  ASSERT_FALSE(cs.EditStation(id, "http://127.0.0.1:8001/other.mp3", "", ""));
  EXPECT_FALSE(creds.StationCredentials(id, "http://127.0.0.1:8000/other.mp3"));
  EXPECT_EQ(secretTool(keyring->Address(), home,
                       {"lookup", "service", std::string(kStationSecretService), "account", id}),
            "");
}

TEST(BridgesRoad, LocalNetworkQuestionInARealMessageBox) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  auto xs = framework::testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << xs.error().Text();
  testing::TempDir dir;
  auto a = framework::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(a, IsOk());
  framework::app::Application& application = **a;
  auto answered = std::make_shared<AnsweredDialogs>(
      framework::dialogs::NewDesktopDialogs({.app = &application}), (*xs)->Display());
  auto gate = std::make_shared<LocalNetworkGate>(
      dir.Path(), localNetDialog([answered] { return answered; }), [] { return "en"; });
  const std::string id = contracts::flakeid::Format("cs", 424242);
  const std::string url = "http://192.168.7.7:8000/live";

  bool first = false, second = true, again = false;
  std::thread flows([&] {
    answered->click = std::make_pair(390, 160);  // the Play button
    first = gate->Confirm(base::Context::Background(), {1, id, url, "192.168.7.7"});
    answered->click.reset();
    answered->key = "Escape";
    second = gate->Confirm(
        base::Context::Background(),
        {2, contracts::flakeid::Format("cs", 424243), "http://10.1.1.1/", "10.1.1.1"});
    // Approved once: after a restart it plays without asking.
    auto restarted = std::make_shared<LocalNetworkGate>(dir.Path(), localNetAsk{});
    again = restarted->Approved(id, url);
    application.Quit();
  });
  application.Run();
  flows.join();

  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(again);
  ASSERT_EQ(answered->shown.size(), 2u);
  EXPECT_EQ(answered->shown[0].type, framework::dialogs::MessageType::kWarning);
  EXPECT_EQ(answered->shown[0].message, "Play a station on your local network?");
  EXPECT_EQ(answered->shown[0].detail,
            "This station is at 192.168.7.7, an address on your local network. Play it only if "
            "you trust this station.");
  EXPECT_EQ(answered->shown[0].buttons, (std::vector<std::string>{"Cancel", "Play"}));
}

// The music folder chooser through the framework's file dialog, which runs
// zenity (here a stand-in that records its arguments and answers).
TEST(BridgesRoad, ChooseMusicFolderThroughZenity) {
  testing::TempDir dir;
  auto zenity =
      dir.Write("zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                              (dir / "args").string() + "\"\n[ -f \"" + (dir / "cancel").string() +
                              "\" ] && exit 1\nprintf '/home/u/Music\\n'\n");
  std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);
  auto d = framework::dialogs::NewDesktopDialogs({.zenity = zenity.string()});
  auto chosen = ChooseMusicFolder(*d, "en");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
  EXPECT_EQ(*chosen, std::optional<std::string>("/home/u/Music"));
  std::string args = *base::files::ReadFile(dir / "args", 1 << 16);
  EXPECT_THAT(args, ::testing::HasSubstr("--directory"));
  EXPECT_THAT(args, ::testing::HasSubstr("Choose music folder"));
  dir.Write("cancel", "");
  chosen = ChooseMusicFolder(*d, "en");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
  EXPECT_FALSE(chosen->has_value()) << "cancel: no folder, no error";
}

// A mount behind listener logins: the login typed into the station's
// address goes to the keyring, and stream input gets it back for that
// origin only: 401 without it, audio with it.
TEST(BridgesRoad, StationLoginOpensAnIcecastMountBehindLogins) {
  testing::TempDir home;
  auto keyring = account::testutil::Keyring::Start(home.Path());
  if (!keyring) GTEST_SKIP() << "gnome-keyring could not start: " << keyring.error().Text();
  auto ice = sonavel::testing::Icecast::Start({.login = "dj:secret"});
  if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
  ASSERT_THAT((*ice)->Feed(), IsOk());
  platform::linux::SecretService secrets;
  secrets.BusAddress = keyring->Address();

  library::Opened opened = library::Open(home / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> lib(std::move(opened.store));
  auto app = app::App::New({}, std::make_shared<testfakes::FakePlayer>());
  app->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  writeQueue q;
  auto logins = std::make_shared<stationLogins>(&secrets);
  customStations cs({.app = app.get(), .store = NewLibraryStore(lib), .writes = &q}, logins);
  std::string typed = fmt::format("http://dj:secret@127.0.0.1:{}/tone.mp3", (*ice)->Port());
  ASSERT_FALSE(cs.AddStation(typed, "", "", true));
  auto rec = lib->CustomStations().back();
  ASSERT_EQ(rec.InputURL, (*ice)->Url("/tone.mp3"));

  auto without = streamio::testutil::OpenWith(rec.InputURL, {});
  ASSERT_FALSE(without) << "the mount asks for a login";
  EXPECT_THAT(without.error().Text(), ::testing::HasSubstr("401"));

  auto creds = stationCredentials(&secrets).StationCredentials(rec.ID, rec.InputURL);
  ASSERT_TRUE(creds);
  auto with = streamio::testutil::OpenWith(rec.InputURL, {.Basic = *creds});
  ASSERT_TRUE(with) << with.error().Text();
  std::vector<std::byte> buf(4096);
  auto got = (*with)->Read(buf);
  EXPECT_GT(got.n, 0u) << got.err.Text();
  (void)(*with)->Close();
}

// An MP3 with `cover` embedded as its front picture, made by ffmpeg.
base::Result<void> mp3WithCover(const std::filesystem::path& mp3,
                                const std::filesystem::path& cover, const std::string& title) {
  std::vector<std::string> argv = {"ffmpeg",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:duration=0.2",
                                   "-i",
                                   cover.string(),
                                   "-map",
                                   "0:a",
                                   "-map",
                                   "1:v",
                                   "-c:a",
                                   "libmp3lame",
                                   "-c:v",
                                   "copy",
                                   "-disposition:v",
                                   "attached_pic",
                                   "-id3v2_version",
                                   "3",
                                   "-metadata",
                                   "title=" + title,
                                   mp3.string()};
  SONAVEL_ASSIGN_OR_RETURN(sonavel::testing::ProgramResult r,
                           sonavel::testing::RunProgram({.argv = std::move(argv)}));
  if (r.exitCode != 0) return base::Error::New("ffmpeg: " + r.err);
  return base::Ok();
}

// Thumbnails of ffmpeg-made files through the real local music host and
// controller: the sizes the box filter gives, made once each.
TEST(BridgesRoad, ThumbnailsOfEmbeddedCovers) {
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "music");
  struct Case {
    int w, h, tw, th;
  } cases[] = {{1000, 500, 56, 28}, {40, 30, 40, 30}, {1000, 10, 56, 1}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<uint8_t> px(size_t(cases[i].w) * size_t(cases[i].h) * 4, 200);
    auto png = framework::testkit::EncodePng(cases[i].w, cases[i].h, px);
    auto cover = dir / fmt::format("c{}.png", i);
    std::ofstream(cover, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    ASSERT_THAT(
        mp3WithCover(dir / "music" / fmt::format("t{}.mp3", i), cover, fmt::format("T{}", i)),
        IsOk());
  }
  auto pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator =
      playback::New({.Open = pipe->Opener(), .Output = std::make_shared<playback::DeviceOutput>()});
  std::string folder = (dir / "music").string();
  composition::LocalMusicHost host(
      [folder]() -> base::Result<std::optional<std::string>> { return folder; }, coordinator, pipe,
      [](std::string_view, std::function<void()> fn) { fn(); });
  auto ctl = plugins::localmusic::NewController(host, nullptr);
  ASSERT_FALSE(ctl->Choose());
  auto snap = ctl->Snapshot();
  ASSERT_EQ(snap.Tracks.size(), std::size(cases));

  std::vector<std::function<void()>> tasks;
  localThumbs thumbs(
      [&host](std::string_view id) -> base::Result<localCover> {
        auto c = host.Cover(id);
        if (!c) return c.error();
        return localCover{std::move(c->Bytes), std::move(c->MIME)};
      },
      nullptr,
      [&tasks](std::string_view, std::function<void()> fn) { tasks.push_back(std::move(fn)); });
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < snap.Tracks.size(); ++i) (void)thumbs.LocalCover(ctl.get(), int(i));
    while (!tasks.empty()) {
      auto fn = std::move(tasks.back());
      tasks.pop_back();
      fn();
    }
  }
  for (size_t i = 0; i < snap.Tracks.size(); ++i) {
    const auto& t = snap.Tracks[i];
    ASSERT_TRUE(t.HasCover) << t.Name;
    size_t which = size_t(t.Name[1] - '0');
    auto png = thumbs.LocalCover(ctl.get(), int(i));
    ASSERT_TRUE(png) << t.Name;
    auto h = framework::image::ReadHeader(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
    ASSERT_TRUE(h);
    EXPECT_EQ(std::make_pair(h->width, h->height), std::make_pair(cases[which].tw, cases[which].th))
        << t.Name;
  }
  EXPECT_EQ(thumbs.made(), std::size(cases)) << "each made once";
  coordinator->Close();
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The snapshot the App would show: the coordinator's own.
class coordinatorRemote final : public Remote {
 public:
  explicit coordinatorRemote(std::shared_ptr<playback::Coordinator> c) : c_(std::move(c)) {}
  app::Model Model() override {
    app::Model m;
    m.Playback = c_->Snapshot();
    return m;
  }
  void PauseIfPlaying() override {}
  void Select(const std::string&) override {}
  void Toggle() override {}

 private:
  std::shared_ptr<playback::Coordinator> c_;
};

// Now playing's local branch as start-up wires it: the real local music
// controller playing an ffmpeg-made file through the coordinator, its
// embedded cover read through the host and the cover cache. The file's
// tags reach the tracker and its very cover bytes become the picture.
TEST(BridgesRoad, NowPlayingShowsTheLocalFilesTagsAndEmbeddedCover) {
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "music");
  std::vector<uint8_t> px(size_t(64) * 64 * 4, 90);
  auto png = framework::testkit::EncodePng(64, 64, px);
  const std::string coverBytes(png.begin(), png.end());
  std::ofstream(dir / "c.png", std::ios::binary)
      .write(coverBytes.data(), std::streamsize(coverBytes.size()));
  ASSERT_THAT(mp3WithCover(dir / "music" / "song.mp3", dir / "c.png", "Night Song"), IsOk());

  auto pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator =
      playback::New({.Open = pipe->Opener(), .Output = std::make_shared<playback::DeviceOutput>()});
  std::string folder = (dir / "music").string();
  composition::LocalMusicHost host(
      [folder]() -> base::Result<std::optional<std::string>> { return folder; }, coordinator, pipe,
      [](std::string_view, std::function<void()> fn) { fn(); });
  auto ctl = plugins::localmusic::NewController(host, nullptr);
  ASSERT_FALSE(ctl->Choose());
  auto [track, playing] = ctl->Playing();
  ASSERT_TRUE(playing);
  ASSERT_EQ(coordinator->Snapshot().StationID, track.ID);
  ASSERT_TRUE(coordinator->Snapshot().Local);

  auto covers =
      std::make_shared<coverCache>([&host](std::string_view id) -> base::Result<localCover> {
        auto c = host.Cover(id);
        if (!c) return c.error();
        return localCover{std::move(c->Bytes), std::move(c->MIME)};
      });
  auto np = NewNowPlaying({.Remote = std::make_shared<coordinatorRemote>(coordinator)});
  std::deque<std::function<void()>> steps;
  np->useLocal({.playing = [&ctl] { return ctl->Playing(); },
                .cover = [covers](std::string_view id) { return covers->Cover(id); },
                .spawn = [&](std::function<void()> fn) { steps.push_back(std::move(fn)); }});
  ASSERT_THAT(np->Plugin().Start(base::Context::Background()), IsOk());
  np->sync();
  auto [t, ok] = np->Current();
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.Title, "Night Song");
  EXPECT_EQ(t.StationID, track.ID);
  ASSERT_EQ(steps.size(), 1u);
  steps.front()();
  EXPECT_EQ(np->Image().Level, artwork::Level::Cover);
  EXPECT_EQ(np->Image().Source, "local");
  EXPECT_EQ(np->Image().Data.View(), coverBytes);
  EXPECT_THAT(covers->held(), ::testing::ElementsAre(track.ID));
  np->Close();
  coordinator->Close();
}

}  // namespace
}  // namespace sonavel::shell
