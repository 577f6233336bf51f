// Golden images of the plugin windows (pinned fonts; light and dark,
// English and Russian): the consent window for an update with new
// permissions, from an unverified publisher and after a failure; the
// documentation window with its confirmation panel flagging an "xn--"
// name; the plugins page in every plugin state; the plugin window narrow
// and wide; the stage with its bars, in full screen, the picture-in-picture
// window and its card.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "ui/plugin_consent.h"
#include "ui/plugin_docs.h"
#include "ui/plugin_manage.h"
#include "ui/plugin_pip.h"
#include "ui/plugin_test_fakes.h"
#include "ui/plugin_window.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::seconds;

// The consent models and the plugin rows share this key, so the publisher entry on the plugins
// page names the same key as the four rows above it.
const std::string kKey =
    "ed25519-sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A language and theme pair to draw in. name() becomes part of the golden file names, so {"en",
// false} gives "light-en" and changing its format means renaming the stored images.
struct look {
  std::string lang;
  bool dark;
  std::string name() const { return std::string(dark ? "dark" : "light") + "-" + lang; }
};
// Two looks cover both languages and both themes without drawing all four combinations. Another
// entry needs a stored image in each test that loops over this array.
const look kLooks[] = {{"en", false}, {"ru", true}};

testkit::Options opts(const look& l, framework::Size size) {
  return {
      .size = size, .language = l.lang, .theme = l.dark ? tk::Theme::Dark() : tk::Theme::Light()};
}

// A picture of four colour bands that counts as playing.
struct bands : tk::VideoSurface {
  framework::image::Bitmap b;
  bands() {
    std::vector<uint32_t> px(320 * 180);
    // Each value has alpha 0xff, so the colours already hold as premultiplied pixels, which is
    // what FromPremultiplied below takes.
    const uint32_t c[] = {0xffd03030u, 0xff30a050u, 0xff3050d0u, 0xffe0c040u};
    // Pixels are stored row by row, at y * 320 + x. The band is x / 80: column 79 gives 0, column
    // 80 gives 1 and the last column, 319, gives 3, the last colour.
    for (int y = 0; y < 180; ++y)
      for (int x = 0; x < 320; ++x) px[size_t(y * 320 + x)] = c[x / 80];
    b = framework::image::Bitmap::FromPremultiplied(320, 180, std::move(px));
  }
  framework::image::Bitmap CurrentFrame() const override { return b; }
  double FrameRate() const override { return 25; }
  bool Playing() const override { return false; }
};
// Puts the fixed picture on top of rateEngine, whose constructors it inherits so that it can be
// built from a scripted engine. The surface is shared, so a caller that holds it keeps it alive
// after the engine is gone.
class pictured : public rateEngine {
 public:
  using rateEngine::rateEngine;
  std::shared_ptr<const tk::VideoSurface> Surface() override { return pic; }
  std::shared_ptr<bands> pic = std::make_shared<bands>();
};

// Stands in for both command interfaces, so one object can be handed to the consent and to the
// documentation window. The bodies are empty because these tests draw and press nothing.
struct quiet : ConsentCommands, PluginDocsCommands {
  void Allow() override {}
  void Cancel() override {}
  void Close() override {}
};

// Three models in two looks give six images, named like
// "testdata/plugin-consent-update-light-en.png". Each pair gets its own harness and window, so
// nothing carries over from one image to the next.
TEST(PluginGolden, Consent) {
  quiet q;
  // The fullest model: two permissions carry true and one false, so both forms of the line are in
  // one image, next to a previous version, a destination and a media origin.
  ConsentModel update{
      .Phase = shell::kPhaseReview,
      .PackageID = "org.example.radiotools",
      .Version = "2.1.0",
      .PreviousVersion = "2.0.3",
      .KeyID = kKey,
      .Trust = shell::kTrustKnownKey,
      .Roles = {"discovery", "artwork"},
      .Permissions = {{"catalog.query", false}, {"network.request", true}, {"track.read", true}},
      .Destinations = {"https://api.example.org"},
      .WindowLabel = "Radio tools",
      .Media = {{"https://cdn.example.org", {"mp4", "hls"}}},
      .Combined = true};
  ConsentModel unverified{.Phase = shell::kPhaseReview,
                          .PackageID = "net.someone.visuals",
                          .Version = "0.3.0",
                          .KeyID = kKey,
                          .Trust = shell::kTrustUnverified,
                          .PublisherName = "Someone",
                          .Roles = {"visualizer"},
                          .Permissions = {{"analysis.read", false}}};
  // Only the phase and the failure code are set; the other fields keep their defaults, so this
  // image shows the window without package details.
  ConsentModel failed{.Phase = shell::kPhaseFailed, .Failure = "key-changed"};
  struct state {
    std::string name;
    ConsentModel m;
  } states[] = {{"update", update}, {"unverified", unverified}, {"failed", failed}};
  for (const look& l : kLooks) {
    for (const state& st : states) {
      testkit::Harness h(opts(l, {480, 720}));
      // A harness that failed to start ends the whole test here with its error, while a differing
      // image below is only recorded and the loop goes on.
      ASSERT_TRUE(h.Ready()) << h.Error().Text();
      Consent v([&] { return st.m; }, &q);
      h.Build([&](tk::Ctx& c) { v.View(c); });
      EXPECT_TRUE(testkit::MatchesGolden(
          h.Render(), "testdata/plugin-consent-" + st.name + "-" + l.name() + ".png"));
    }
  }
}

TEST(PluginGolden, Documentation) {
  quiet q;
  PluginDocsModel m{.PackageID = "org.example.radiotools",
                    .Locale = "en",
                    .LinkURL = "https://xn--80akhbyknj4f.example.org/docs"};
  // A span is a kind number, its text and an address; here only the span of kind 3 has an address.
  // The last block is one level deeper than the list items before it.
  m.Blocks = {
      {.Kind = 0, .Level = 1, .Spans = {{0, "Radio tools", ""}}},
      {.Kind = 1,
       .Spans = {{0, "Finds ", ""},
                 {1, "stations", ""},
                 {0, " near you. See ", ""},
                 {3, "the guide", "https://docs.example.org/guide"},
                 {0, ".", ""}}},
      {.Kind = 3, .Spans = {{0, "Open ", ""}, {2, "Settings", ""}}},
      {.Kind = 3, .Spans = {{0, "Choose a region", ""}}},
      {.Kind = 2, .Depth = 1, .Spans = {{0, "any country works", ""}}},
  };
  for (const look& l : kLooks) {
    testkit::Harness h(opts(l, {520, 640}));
    PluginDocs v([&] { return m; }, &q, nullptr);
    // Setting pending by hand opens the confirmation panel without a key press. It has to be set
    // before the build, since the panel is drawn from it.
    v.pending = m.LinkURL;
    h.Build([&](tk::Ctx& c) { v.View(c); });
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/plugin-docs-" + l.name() + ".png"));
  }
}

// The base classes decide what the page shows: Plugins finds SkinCommands and PluginDocsOpener by
// dynamic_cast, so dropping either one removes the skin section or the Documentation buttons from
// the images. PluginViewCommands is not among them, so the panel is drawn with a null command
// pointer.
struct pageCmds : PluginsCommands, SkinCommands, PluginDocsOpener {
  void Import() override {}
  void Remove(const PluginRef&) override {}
  void Retry(const PluginRef&) override {}
  void ReviewAccess(const PluginRef&) override {}
  void Revoke(const PluginRef&) override {}
  void SetEnabled(const PluginRef&, bool) override {}
  void StopTrusting(const std::string&) override {}
  void DefaultSkin() override {}
  void InstallSkin() override {}
  void OpenDocumentation(const PluginRef&) override {}
};

TEST(PluginGolden, PluginsPage) {
  // The version line prints the day a plugin was added. Pinning the zone, with tzset to apply it,
  // keeps that text the same on machines in other time zones.
  setenv("TZ", "UTC", 1);
  tzset();
  auto day = std::chrono::system_clock::time_point{} + seconds(1741176000);
  auto row = [&](std::string id, std::string name, int state, std::vector<std::string> perms) {
    PluginRow r;
    r.Ref = {kKey, std::move(id)};
    r.Name = std::move(name);
    r.Version = "1.4.2";
    r.AddedAt = day;
    r.State = state;
    r.Permissions = std::move(perms);
    r.HasDocs = true;
    return r;
  };
  PluginsModel m;
  // One row for each state, with the edge cases spread over them: the second has no name and falls
  // back to its package ID, the last has no permissions and shows the "No access granted." line.
  m.Rows = {row("org.example.cover", "Cover finder", 0, {"network.request"}),
            row("org.example.lyrics", "", 1, {"track.read"}),
            row("org.example.mood", "Mood", 2, {"analysis.read"}),
            row("org.example.tv", "TV", 3, {})};
  m.Rows[0].Destinations = {"https://covers.example.org"};
  m.Rows[0].Combined = true;
  m.Publishers = {{kKey, 4}};
  PluginView panel{.Package = "org.example.weather", .ID = "now", .Type = "widgets/1"};
  panel.Rows = {{.ID = "r", .Title = "Rain later", .Subtitle = "12 °C", .Info = true}};
  panel.Widgets = {{.ID = "city", .Kind = "text", .Label = "City", .Value = "Oslo"},
                   {.ID = "go", .Kind = "button", .Label = "Update"}};
  m.Views = {panel};
  pageCmds cmd;
  for (const look& l : kLooks) {
    testkit::Harness h(opts(l, {640, 1500}));
    Plugins p([&] { return m; }, &cmd);
    // Opens the removal question on the second row, where it replaces the buttons; the other three
    // rows still show theirs.
    p.confirmRemove = m.Rows[1].Ref;
    auto view = [&](tk::Ctx& c) {
      Palette pal = BasePalette(l.dark);
      // Body only adds to the container it is called in, so the test supplies the background, text
      // colour, padding and column around it.
      c.Root().Background(pal.PanelSolid).TextColor(pal.Text).Children([&] {
        c.Column().Padding(20).Gap(10).Align(tk::Align::Stretch).Children([&] {
          p.Body(c, stringsFor(c.Language()), 1, pal);
        });
      });
    };
    h.Build(view);
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/plugin-page-" + l.name() + ".png"));
  }
}

// The pip flag is the answer to VideoPiPActive. The test flips it to get the card image without
// opening a real second window.
struct winCmds : PluginWindowCommands, PluginWindowFullScreen, PluginWindowPiP {
  bool pip = false;
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&) override {}
  void PluginViewAction(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&, const std::string&, const PluginViewValue&) override {}
  void ToggleFullScreen(const std::string&) override {}
  void ToggleVideoPiP(const std::string&) override {}
  bool VideoPiPActive(const std::string&) override { return pip; }
};

// Holds one plugin with a tools panel, a player and a list, and a controller on a scripted engine.
// The members are destroyed in reverse order, so the controller goes before the command object and
// the engine that it refers to.
class PluginWindowGolden : public ::testing::Test {
 protected:
  PluginWindowGolden() {
    PluginView tools{.Package = "tv",
                     .ID = "tools",
                     .Type = "widgets/1",
                     .Widgets = {{.ID = "q", .Kind = "text", .Label = "Search episodes"},
                                 {.ID = "go", .Kind = "button", .Label = "Search"},
                                 {.ID = "new", .Kind = "button", .Label = "New"},
                                 {.ID = "top", .Kind = "button", .Label = "Popular"}}};
    PluginView player{.Package = "tv", .ID = "player", .Type = "video.player/1"};
    player.Video =
        std::make_shared<PluginVideoView>(PluginVideoView{.URL = "https://v.example/a.mp4",
                                                          .Title = "Episode 12: Night trains",
                                                          .HasPrevious = true,
                                                          .HasNext = true});
    PluginView list{
        .Package = "tv",
        .ID = "list",
        .Type = "list.rows/1",
        .Rows = {
            {.ID = "a", .Title = "Episode 12: Night trains", .Subtitle = "Today", .Value = "42:10"},
            {.ID = "b", .Title = "Episode 11: Harbours", .Value = "38:55"},
            {.ID = "i", .Title = "Older episodes come soon", .Info = true}}};
    model.Package = "tv";
    model.Views = {tools, player, list};
    // Apply has to come before the lines below: eng is empty until the controller asks the factory
    // for an engine.
    video.Apply(model);
    // 2530 seconds is 42:10, the length shown in the list row of the same episode; the position of
    // 754 seconds is 12:34.
    eng->dur = seconds(2530);
    eng->pos = seconds(754);
    eng->playing = false;
  }
  std::shared_ptr<scripted> eng;
  winCmds cmd;
  // The controller owns the pictured wrapper, while the scripted engine inside is shared with the
  // fixture, which can therefore still set its length and position afterwards.
  PluginVideoController video{
      [this](const std::string&) -> base::Result<std::unique_ptr<VideoEngine>> {
        eng = std::make_shared<scripted>();
        return std::make_unique<pictured>(eng);
      },
      &cmd};
  PluginWindowModel model;
};

TEST_F(PluginWindowGolden, NarrowWideFullScreenAndPictureInPicture) {
  for (const look& l : kLooks) {
    for (float width : {560.f, 960.f}) {
      testkit::Harness h(opts(l, {width, 640}));
      PluginWindow w([&] { return model; }, &cmd, &video);
      h.Build([&](tk::Ctx& c) { w.View(c); });
      h.Build([&](tk::Ctx& c) { w.View(c); });  // the measured toolbar and stage
      EXPECT_TRUE(testkit::MatchesGolden(
          h.Render(),
          "testdata/plugin-window-" + std::to_string(int(width)) + "-" + l.name() + ".png"));
    }
  }
  // The remaining images are drawn once, light and in English, so their file names carry no look.
  look l = kLooks[0];
  {
    testkit::Harness h(opts(l, {800, 450}));
    // A copy is changed, so the shared model stays out of full screen for the blocks below.
    PluginWindowModel full = model;
    full.FullScreen = true;
    PluginWindow w([&] { return full; }, &cmd, &video);
    h.Build([&](tk::Ctx& c) { w.View(c); });
    h.Build([&](tk::Ctx& c) { w.View(c); });
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/plugin-fullscreen.png"));
  }
  // Set only after the window and full-screen images, which are drawn with a false answer. It is
  // not reset, so both blocks below see true.
  cmd.pip = true;
  {
    testkit::Harness h(opts(l, {560, 640}));
    PluginWindow w([&] { return model; }, &cmd, &video);
    h.Build([&](tk::Ctx& c) { w.View(c); });
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/plugin-pipcard.png"));
  }
  {
    // The 16:9 shape of the 320 by 180 picture: 360 * 180 / 320 is 202.5, rounded up to 203.
    testkit::Harness h(opts(l, {360, 203}));
    // The picture-in-picture view works through a PluginWindow, which is not built itself here. It
    // is declared first so that it outlives the view holding its address.
    PluginWindow pw([&] { return model; }, &cmd, &video);
    PluginPiP pip(&pw, [&] { return model; });
    h.Build([&](tk::Ctx& c) { pip.View(c); });
    h.Build([&](tk::Ctx& c) { pip.View(c); });
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/plugin-pip.png"));
  }
}

}  // namespace
}  // namespace sonavel::ui
