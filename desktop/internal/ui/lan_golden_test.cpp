// The LAN library and local music screens' key states as pictures: rendered
// headless with pinned fonts, still motion and a fixed clock, compared with
// stored images (light English and dark Russian).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/testkit/golden.h"
#include "ui/lan_library.h"
#include "ui/lan_test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;

struct Variant {
  const char* name;
  bool dark;
  const char* lang;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it when it reports a
// parameter. Without it a failure would print the raw bytes of the struct.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
// The name ends up in both the test name and the image path, so it must be unique and hold only
// letters, digits and underscores. Renaming a variant also means renaming its stored images.
constexpr Variant kVariants[] = {{"light_en", false, "en"}, {"dark_ru", true, "ru"}};

// Setting `rows` to nullopt makes LocalRows report no list at all, which is different from the
// default, a list with no rows.
struct FakeFiles : virtual CallLog, localLister, localFolderNamer, localShuffler {
  std::optional<std::vector<localRow>> rows = std::vector<localRow>{};
  std::optional<app::SharedList<localRow>> LocalRows() override {
    if (!rows) return std::nullopt;
    return app::SharedList<localRow>(*rows);
  }
  std::string LocalFolderName() override { return "Attic tapes"; }
  bool LocalShuffle() override { return true; }
  void SetLocalShuffle(bool) override {}
};
using GoldenCommands = Commanded<RecLANBrowser, RecLANContext, RecLANTrack, RecLANQueue,
                                 RecLANChannel, RecLANPageMore, RecSettingsOpener, FakeFiles>;

struct Rig : LANRig {
  // A reference, so the variant must outlive the rig; the parameter from GetParam() lives for the
  // whole test.
  const Variant& v;
  Rig(Commands* cmd, const Variant& variant)
      : LANRig(cmd, {.size = {360, 620},
                     .language = variant.lang,
                     .theme = variant.dark ? tk::Theme::Dark() : tk::Theme::Light()}),
        v(variant) {
    // Darkness is set here as well as in the theme so the two agree, and reduced motion keeps an
    // animation from being caught halfway.
    tk::Preferences p;
    p.reduceMotion = true;
    p.dark = variant.dark;
    h.SetPrefs(p);
    panel.Welcome = [] {
      return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
    };
    // The common starting view. The non-zero track count alone keeps libList from treating the
    // library as empty, so scenes need to change only what they show.
    view.Host = "nas.local:8443";
    view.TLS = true;
    view.TrackCount = 1234;
  }
  // Runs more than one frame before the picture is taken, because parts of the screen draw from
  // values measured earlier, such as the scroll range and the sticky block's bottom that libIndex
  // reads. Scene state must be set before this call.
  void Settle() {
    Build();
    h.Frame();
    h.Render();
    h.Frame();
  }
  void Check(std::string_view scene) {
    // For the scene "channels" in dark Russian this gives testdata/lan_channels_dark_ru.png,
    // relative to the working directory.
    std::string path = "testdata/lan_" + std::string(scene) + "_" + v.name + ".png";
    EXPECT_TRUE(framework::testkit::MatchesGolden(h.Render(), path)) << path;
  }
};

// The third channel has nothing playing, so its row shows the case without a "Now:" line next to
// two rows that have one.
void channels(app::LANView& v) {
  v.Channels = {{.ID = "ch_a",
                 .Name = "Evening jazz",
                 .Mode = "schedule",
                 .Now = Track("t1", "So What", "Miles Davis")},
                {.ID = "ch_b",
                 .Name = "Кино нон-стоп",
                 .Mode = "icy",
                 .Now = Track("t2", "Группа крови", "Кино")},
                {.ID = "ch_c", .Name = "Rain sounds", .Mode = "schedule"}};
}

class LanGoldenTest : public ::testing::TestWithParam<Variant> {};

TEST_P(LanGoldenTest, LibraryChannels) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  r.panel.tab = tabLibrary;
  channels(r.view);
  r.Settle();
  r.Check("channels");
}

TEST_P(LanGoldenTest, LibraryAlbumsWithIndex) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "albums";
  // Thirty items run past Z: item 26 is "Album A" again, while its ID al26 stays unique.
  for (int i = 0; i < 30; ++i) {
    r.view.Albums.Items.push_back(Item(fmt::format("al{}", i),
                                       fmt::format("Album {}", char('A' + i % 26)),
                                       fmt::format("Artist {} · {}", i, 1990 + i)));
  }
  // With more pages to come, libIndex draws the letters even if the loaded rows would fit on the
  // screen.
  r.view.Albums.More = true;
  r.Settle();
  r.Check("albums");
}

TEST_P(LanGoldenTest, BannerUnavailableWithStaleRows) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  r.SetServer("unavailable");
  r.panel.tab = tabLibrary;
  // The stored channels and the track count select the longer banner text and keep the rows below
  // it, drawn as stale.
  channels(r.view);
  r.Settle();
  r.Check("unavailable");
}

TEST_P(LanGoldenTest, EmptyLibrary) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  r.panel.tab = tabLibrary;
  // The empty state needs a zero track count as well as empty lists, so the rig's count is cleared
  // here.
  r.view.TrackCount = 0;
  r.Settle();
  r.Check("empty");
}

TEST_P(LanGoldenTest, AlbumPage) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  app::LANPageView page{
      .Kind = "album", .ID = "al1", .Title = "Kind of Blue", .Sub = "Miles Davis · 1959"};
  const char* titles[] = {"So What", "Freddie Freeloader", "Blue in Green", "All Blues",
                          "Flamenco Sketches"};
  for (int i = 0; i < 5; ++i) {
    page.Tracks.push_back(
        {.Track = Track(fmt::format("t{}", i), titles[i], "Miles Davis", "al1", 300 + i * 37),
         .Number = i + 1});
  }
  // One track in the middle, "Blue in Green", gets the decoder mark, so the picture holds marked
  // and ordinary rows side by side.
  page.Tracks[2].NeedsGStreamer = true;
  r.view.Pages = {page};
  // The key must equal the ID of the page placed in the view, here al1.
  r.Screens().pg = pageState{.kind = pageLAN, .key = "al1"};
  r.Settle();
  r.Check("album");
}

TEST_P(LanGoldenTest, TrustSheet) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  auto t = std::make_shared<app::LANTrust>();
  t->ServerName = "Living room NAS";
  t->Fingerprint = "3f8a0c1d9e7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19";
  t->Address = "https://192.0.2.5:8443";
  r.view.Trust = t;
  r.panel.tab = tabLibrary;
  r.Settle();
  r.Check("trust");
}

TEST_P(LanGoldenTest, GStreamerSheet) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  r.panel.tab = tabLibrary;
  r.Screens().lan.sysOpen = true;
  r.Settle();
  r.Check("gst");
}

TEST_P(LanGoldenTest, LocalFilesAndMyStrip) {
  GoldenCommands cmd;
  Rig r(&cmd, GetParam());
  std::vector<localRow> rows;
  for (int i = 0; i < 6; ++i) {
    localRow row;
    row.Index = i;
    // Two rows share a tape: index 0 is "Tape 1 side A" and index 5 is "Tape 3 side B". The
    // current row and the favorite are different ones, so each mark shows alone.
    row.Display = fmt::format("Tape {} side {}", i / 2 + 1, i % 2 ? "B" : "A");
    row.Artist = "Unknown";
    row.Album = "Attic";
    row.Playing = i == 1;
    row.Current = i == 1;
    row.Favorite = i == 3;
    rows.push_back(row);
  }
  cmd.rows = rows;
  r.model.Playback.Local = true;
  r.model.Playback.State = playback::State::kPaused;
  r.panel.tab = tabMy;
  r.panel.mySeg = 3;
  r.Settle();
  r.Check("files");
}

// The generator names each case after its variant, as in Variants/LanGoldenTest.AlbumPage/dark_ru,
// instead of by a bare index.
INSTANTIATE_TEST_SUITE_P(Variants, LanGoldenTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonavel::ui
