// The plugin view window, its video stage and player bars, and the
// picture-in-picture window, headless over a scripted engine.
#include "ui/plugin_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "ui/plugin_pip.h"
#include "ui/plugin_test_fakes.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The shell's window set as the window sees it, recording every call.
struct windowSet : PluginWindowCommands,
                   PluginWindowFullScreen,
                   PluginWindowPiP,
                   PluginWindowPiPMove {
  // Holds the calls in the order they came. Tests read it through actions(), which empties it, so
  // a check sees only what was recorded since the previous read.
  std::vector<std::string> calls;
  // Stands in for the small window being open: the toggle flips it and VideoPiPActive reports it.
  // Tests also set it directly to enter that state without recording a call.
  bool pip = false;
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string& ev) override {
    calls.push_back("event " + ev);
  }
  void PluginViewAction(const std::string& pkg, const std::string& view, uint64_t epoch,
                        uint64_t rev, const std::string& target, const std::string& action,
                        const PluginViewValue& value) override {
    // A value that holds no string is logged as "-", so a press on the view from widgetView reads
    // "press tv/tools 1.5 go -", with epoch 1 before revision 5.
    std::string v = std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : "-";
    calls.push_back(action + " " + pkg + "/" + view + " " + std::to_string(epoch) + "." +
                    std::to_string(rev) + " " + target + " " + v);
  }
  void ToggleFullScreen(const std::string& p) override { calls.push_back("fullscreen " + p); }
  void ToggleVideoPiP(const std::string& p) override {
    calls.push_back("pip " + p);
    pip = !pip;
  }
  bool VideoPiPActive(const std::string&) override { return pip; }
  void MoveVideoPiP(const std::string&, float dx, float dy) override {
    // The casts cut fractions off toward zero, which keeps the expected strings simple, such as
    // "move 4,0".
    calls.push_back("move " + std::to_string(int(dx)) + "," + std::to_string(int(dy)));
  }
  // Drains the log and drops the "event " lines, so playback events don't disturb checks on user
  // actions. A test that wants the events must read `calls` before draining. Calling this and
  // ignoring the result clears the log.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& c : std::exchange(calls, {})) {
      if (!c.starts_with("event ")) out.push_back(c);
    }
    return out;
  }
};
// Only the two required methods.
struct bareSet : PluginWindowCommands {
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&) override {}
  void PluginViewAction(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&, const std::string&, const PluginViewValue&) override {}
};

// HasPrevious and HasNext are both set, and the video has no rate. A test that needs a rate
// replaces the whole Video object before open().
PluginView videoView(std::string id = "player") {
  PluginView v{
      .Package = "tv", .ID = std::move(id), .Type = "video.player/1", .Revision = 2, .Epoch = 1};
  v.Video = std::make_shared<PluginVideoView>(PluginVideoView{
      .URL = "https://v.example/a.mp4", .Title = "Clip", .HasPrevious = true, .HasNext = true});
  return v;
}
// The info row sits between r2 and r3, so one list covers a plain neighbour, an info neighbour and
// the last row. Actions from it carry "1.3", epoch 1 and revision 3.
PluginView listView(std::string id = "list") {
  return PluginView{.Package = "tv",
                    .ID = std::move(id),
                    .Type = "list.rows/1",
                    .Revision = 3,
                    .Epoch = 1,
                    .Rows = {{.ID = "r1", .Title = "One"},
                             {.ID = "r2", .Title = "Two"},
                             {.ID = "i", .Title = "Note", .Info = true},
                             {.ID = "r3", .Title = "Three"}}};
}
// The ID "tools" and package "tv" make up the element keys the tests look for: a widget "go" is
// found as "pv:tv:tools:go".
PluginView widgetView(std::vector<PluginViewWidget> ws) {
  return PluginView{.Package = "tv",
                    .ID = "tools",
                    .Type = "widgets/1",
                    .Revision = 5,
                    .Epoch = 1,
                    .Widgets = std::move(ws)};
}

// Fixture for the window over a scripted engine. A test fills `model` first, then calls open() if
// the video should play, then show(). The order of the members matters: `video` holds a pointer to
// `ext`, and `win` holds pointers to both, so they are built in that order and destroyed in
// reverse.
class Window : public ::testing::Test {
 protected:
  Window() {
    model.Package = "tv";
    // The controller's clock stands still at 100 s. Time moved with h.Advance drives the bars and
    // click timing but does not move this clock.
    video.SetClock([] { return std::chrono::system_clock::time_point{} + seconds(100); });
  }
  void show() {
    h.Build([this](tk::Ctx& c) { win.View(c); });
  }
  // Needs a video view in the model already: applying it runs the opener below, which is what sets
  // `eng`. Until then `eng` is null, so a test may touch it only after this call. The length of 10
  // s leaves room for the 5 s seeks from 3 s to 8 s.
  void open() {
    video.Apply(model);
    eng->dur = seconds(10);
  }
  testkit::Harness h{{.size = {560, 800}}};
  windowSet ext;
  std::shared_ptr<scripted> eng;
  PluginVideoController video{
      [this](const std::string&) -> base::Result<std::unique_ptr<VideoEngine>> {
        // The test keeps a share of the same engine the controller drives through the wrapper, so
        // it can both read what the controller did and change the state behind its back, as with
        // eng->playing.
        eng = std::make_shared<scripted>();
        return std::make_unique<rateEngine>(eng);
      },
      &ext};
  PluginWindowModel model;
  // The window asks for the model through this function rather than holding one, so a test can
  // change `model` and see it in the next build without making a new window.
  PluginWindow win{[this] { return model; }, &ext, &video};
};

TEST_F(Window, EmptyModelIsAnEmptyWindow) {
  show();
  ASSERT_TRUE(h.Ready());
  EXPECT_EQ(h.Root().Background(), BasePalette(false).PanelSolid);
  EXPECT_FALSE(h.Find("pwtool").Exists());
}

// The first video view takes the stage, and its own widgets stay out of the toolbar. The second
// video must not fall through into the lists just because the stage is taken.
TEST_F(Window, ViewsAreSortedIntoClasses) {
  PluginView vid = videoView();
  vid.Widgets = {{.ID = "hidden", .Kind = "button", .Label = "Hidden"}};
  model.Views = {vid, widgetView({{.ID = "b", .Kind = "button", .Label = "B"}}), listView(),
                 videoView("second")};
  open();
  show();
  EXPECT_TRUE(h.Find("pwtool").Exists());
  EXPECT_TRUE(h.Find("pv:tv:tools:b").Exists());
  EXPECT_FALSE(h.Find("pv:tv:player:hidden").Exists());
  EXPECT_TRUE(h.Find("pvstage").Exists());
  EXPECT_TRUE(h.Find("pwlist:list").Exists());
  EXPECT_FALSE(h.Find("pwlist:second").Exists());
}

// The limit is inclusive: 899 still gives one column with the stage centred, and 900 gives two
// with the stage at the start.
TEST_F(Window, TwoColumnsFrom900) {
  model.Views = {videoView(), listView()};
  open();
  h.Resize({899, 800});
  show();
  EXPECT_FALSE(h.Find("pwcols").Exists());
  EXPECT_EQ(win.stageAlign, tk::Align::Center);
  h.Resize({900, 800});
  show();
  EXPECT_TRUE(h.Find("pwcols").Exists());
  EXPECT_EQ(win.stageAlign, tk::Align::Start);
}

// The stage keeps 16:9 within the height left. At 700 high the expected width rests on a height of
// 550, which is 150 less, 120 of it the toolbar height set here. Taking the same 150 off 300 would
// leave 150, or about 267 wide, so the second case meets the lower bound of 280 instead.
TEST_F(Window, StageWidthFollowsTheHeightLeft) {
  model.Views = {videoView()};
  open();
  win.toolH = 120;
  h.Resize({560, 700});
  show();
  EXPECT_NEAR(win.stageMaxW, 16.f * 550 / 9, 0.01);
  h.Resize({560, 300});
  show();
  EXPECT_FLOAT_EQ(win.stageMaxW, 280);
}

// A text field takes the button directly after it into its row. Here "go" joins "q", "more" is
// left to a group, "q2" stays alone because a choice follows it, and "q3" has nothing after it.
TEST_F(Window, SearchRowPairing) {
  model.Views = {widgetView({{.ID = "q", .Kind = "text", .Label = "Search"},
                             {.ID = "go", .Kind = "button", .Label = "Go"},
                             {.ID = "more", .Kind = "button", .Label = "More"},
                             {.ID = "q2", .Kind = "text", .Label = "Filter"},
                             {.ID = "c", .Kind = "choice", .Label = "Kind"},
                             {.ID = "q3", .Kind = "text", .Label = "Last"}})};
  show();
  EXPECT_TRUE(h.Find("pv:tv:tools:q:row").Exists());
  EXPECT_EQ(h.Find("pv:tv:tools:go").Style().height, tk::Px(34));  // primary
  EXPECT_TRUE(h.Find("pv:tv:tools:group:more").Exists());
  EXPECT_FALSE(h.Find("pv:tv:tools:group:go").Exists());
  EXPECT_EQ(h.Find("pv:tv:tools:q2:row").Children().size(), 1u) << "no button before a choice";
  EXPECT_TRUE(h.Find("pv:tv:tools:c").Exists());
  EXPECT_TRUE(h.Find("pv:tv:tools:q3:row").Exists());
}

TEST_F(Window, EnterSendsTextThenPressAndButtonsFlush) {
  model.Views = {widgetView({{.ID = "q", .Kind = "text", .Label = "Search", .Value = ""},
                             {.ID = "go", .Kind = "button", .Label = "Go"},
                             {.ID = "b", .Kind = "button", .Label = "B"}})};
  show();
  h.Click("pv:tv:tools:q");
  h.Type("jazz");
  h.PressKey(tk::key::Enter);
  EXPECT_THAT(ext.actions(), ElementsAre("text tv/tools 1.5 q jazz", "press tv/tools 1.5 go -"));
  // Enter again without an edit still sends the text along with the press, so a search can be
  // repeated. A click on a button differs: it sends the text only if it changed, as the last two
  // checks show.
  h.PressKey(tk::key::Enter);
  EXPECT_THAT(ext.actions(), ElementsAre("text tv/tools 1.5 q jazz", "press tv/tools 1.5 go -"));
  h.Click("pv:tv:tools:q");
  // Typed at the end of the text already there, so the field holds "jazz!" and counts as changed.
  // The click on the unrelated button "b" must then send it before its own press.
  h.Type("!");
  h.Click("pv:tv:tools:b");
  EXPECT_THAT(ext.actions(), ElementsAre("text tv/tools 1.5 q jazz!", "press tv/tools 1.5 b -"));
  // The edit went out with the previous press, so this one sends no text.
  h.Click("pv:tv:tools:go");
  EXPECT_THAT(ext.actions(), ElementsAre("press tv/tools 1.5 go -"));
}

TEST_F(Window, RowsPressAndInfoRowsDoNot) {
  model.Views = {listView()};
  show();
  h.Click("pv:tv:list:r2");
  EXPECT_FALSE(h.Find("pv:tv:list:i").Exists());
  EXPECT_THAT(ext.actions(), ElementsAre("press tv/list 1.3 r2 -"));
  // A divider between r1 and r2 only: not after the info row.
  auto kids = h.Find("pwlist:list").Children();
  // Four rows and one divider make five children: r1, divider, r2, the info row, r3. That puts the
  // divider at index 1.
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(kids[1].Background(), BasePalette(false).Sep);
}

TEST_F(Window, ALongListBuildsTheRowsNearTheView) {
  PluginView v = listView();
  v.Rows.clear();
  for (int i = 0; i < 200; ++i) v.Rows.push_back({.ID = "r" + std::to_string(i), .Title = "Row"});
  model.Views = {v};
  show();
  // Built a second time so the choice of rows can rest on a finished layout; the first build has
  // none to go by.
  show();
  EXPECT_EQ(h.Find("pv:tv:list:r0").Role(), tk::Role::Button);
  EXPECT_NE(h.Find("pv:tv:list:r199").Role(), tk::Role::Button) << "far below the view";
  // Kept to compare after scrolling. If rows outside the view took up a different height than
  // built ones, the list would change size and the rows would jump under the pointer.
  const float total = h.Find("pwlist:list").Bounds().h;
  h.Scroll("pwscroll", 0, 100000);
  // One more frame after the scroll, so that the rows are chosen for the new place. r199 is then a
  // button and r0 no longer is.
  h.Frame();
  EXPECT_EQ(h.Find("pv:tv:list:r199").Role(), tk::Role::Button);
  EXPECT_NE(h.Find("pv:tv:list:r0").Role(), tk::Role::Button);
  EXPECT_EQ(h.Find("pwlist:list").Bounds().h, total) << "the rows keep their places";
  h.Click("pv:tv:list:r199");
  EXPECT_THAT(ext.actions(), ElementsAre("press tv/list 1.3 r199 -"));
}

TEST_F(Window, ArrowKeysSeekButNotWhileTyping) {
  model.Views = {videoView(), widgetView({{.ID = "q", .Kind = "text", .Label = "Search"}})};
  open();
  eng->pos = seconds(3);
  show();
  h.PressKey(tk::key::Right);
  EXPECT_EQ(eng->pos, seconds(8));
  // Both keys are injected before a single frame. From 8 s, Left gives 3 s and the Right after it
  // is dropped; if both counted, the position would be back at 8 s.
  h.Inject({.kind = tk::InputEvent::Kind::KeyDown, .key = tk::key::Left});
  h.Inject({.kind = tk::InputEvent::Kind::KeyDown, .key = tk::key::Right});
  h.Frame();
  EXPECT_EQ(eng->pos, seconds(3)) << "one seek of -5 s when both come in one frame";
  // With the text field focused, Left belongs to the caret, so the position must stay at 3 s.
  h.Click("pv:tv:tools:q");
  h.Frame();
  h.PressKey(tk::key::Left);
  EXPECT_EQ(eng->pos, seconds(3));
}

TEST_F(Window, FullScreenStageAndEscape) {
  model.Views = {videoView()};
  model.FullScreen = true;
  open();
  show();
  EXPECT_EQ(h.Root().Background(), Color::Rgba(0, 0, 0, 255));
  EXPECT_FALSE(h.Find("pwroot").Exists());
  EXPECT_FALSE(h.Find("pvpip").Exists()) << "no picture in picture from full screen";
  EXPECT_EQ(h.Find("pvfull").Label(), "Exit full screen");
  // The fake only records the request and the model still says full screen. The build below
  // therefore tests full screen together with picture in picture, where the normal window with the
  // card wins over the black stage.
  h.PressKey(tk::key::Escape);
  EXPECT_THAT(ext.actions(), ElementsAre("fullscreen tv"));
  ext.pip = true;  // full screen while the video plays in picture in picture
  show();
  EXPECT_TRUE(h.Find("pwroot").Exists());
  EXPECT_TRUE(h.Find("pvcard").Exists());
  EXPECT_TRUE(h.Find("pvback").Exists());
}

TEST_F(Window, UnavailableVideo) {
  model.Views = {videoView()};
  show();  // never applied: no engine
  EXPECT_TRUE(h.Find("pvunavail").Exists());
  EXPECT_FALSE(h.Find("pvstage").Exists());
}

TEST_F(Window, BarsHideAfterThePointerRests) {
  model.Views = {videoView()};
  open();
  show();
  EXPECT_FALSE(win.chrome.shown) << "playing, the pointer away, no key: hidden";
  // Set on the engine directly, without a click or key, so the bars can appear only because
  // playback stopped and not because of input.
  eng->playing = false;
  h.Frame();
  EXPECT_TRUE(win.chrome.shown);
  h.RunFor(seconds(10));
  EXPECT_TRUE(win.chrome.shown) << "a paused video keeps its bars";
  eng->playing = true;
  h.Hover("pvstage");
  EXPECT_TRUE(win.chrome.shown);
  EXPECT_FLOAT_EQ(win.chrome.level, 1);
  // 2400 ms of the 2500 ms rest have passed, so the bars are still up and the next frame is due
  // exactly 100 ms on. Frames asked for sooner would redraw for nothing.
  h.Advance(milliseconds(2400));
  h.Frame();
  EXPECT_TRUE(win.chrome.shown);
  ASSERT_TRUE(h.NextFrameAt());
  EXPECT_EQ(*h.NextFrameAt(), h.Now() + milliseconds(100)) << "one redraw at the end";
  h.Advance(milliseconds(100));
  h.Frame();
  EXPECT_FALSE(win.chrome.shown);
  EXPECT_EQ(*h.NextFrameAt(), h.Now() + milliseconds(16)) << "every 16 ms while fading";
  // The 100 ms since the last frame already count toward the fade: 1 - 100/180 is about 0.44.
  EXPECT_NEAR(win.chrome.level, 1 - 100.0 / 180, 0.01) << "a full change takes 180 ms";
  // 90 ms more would take 0.5 off the remaining 0.44, so the level has to stop at 0 rather than go
  // negative.
  h.Advance(milliseconds(90));
  h.Frame();
  EXPECT_FLOAT_EQ(win.chrome.level, 0);
  EXPECT_FALSE(h.NextFrameAt().has_value()) << "no redraw while the bars are still";
  // A seek key alone shows them for 2.5 s.
  h.MoveTo({-10, -10});
  h.PressKey(tk::key::Right);
  h.Frame();
  EXPECT_TRUE(win.chrome.shown);
}

TEST_F(Window, ReducedMotionFadesWithoutSliding) {
  model.Views = {videoView()};
  open();
  h.SetPrefs({.reduceMotion = true});
  show();
  // Set after the build, to catch the bars in the middle of a fade. barLevel is then called
  // directly on a probe box, because the slide value is not kept in the window's chrome. A slide
  // of 1 means fully in place.
  win.chrome.level = 0.3f;
  barState b{};
  h.Build([&](tk::Ctx& c) {
    c.Root().Children([&] { b = win.barLevel(c, c.Box("probe"), video.State()); });
  });
  EXPECT_EQ(b.slide, 1);
}

// The gaps between clicks are what is tested. A click 100 ms after the double-click still falls
// within its 500 ms and is ignored, while one 600 ms later counts as a new single click. The fake
// never enters full screen, so the same picture stays under the pointer throughout.
TEST_F(Window, ClicksDoubleClicksAndTheThirdClick) {
  model.Views = {videoView()};
  open();
  show();
  h.Click("pvpicture");
  EXPECT_FALSE(eng->playing);
  h.Advance(milliseconds(100));
  h.DoubleClick("pvpicture");
  EXPECT_FALSE(eng->playing) << "a double-click leaves playback as it was";
  EXPECT_THAT(ext.actions(), ElementsAre("fullscreen tv"));
  h.Advance(milliseconds(100));
  h.Click("pvpicture");
  EXPECT_FALSE(eng->playing) << "a third click within 500 ms does nothing";
  h.Advance(milliseconds(600));
  h.Click("pvpicture");
  EXPECT_TRUE(eng->playing);
}

TEST_F(Window, WithoutFullScreenTwoQuickClicksToggleTwice) {
  bareSet bare;
  // Replaced before the first build, so the window sees a command set with no full screen and no
  // picture in picture. A double-click is then two plain toggles, pause and play, and the buttons
  // for both features are missing.
  win.cmd = &bare;
  model.Views = {videoView()};
  open();
  show();
  h.DoubleClick("pvpicture");
  EXPECT_TRUE(eng->playing);
  EXPECT_FALSE(h.Find("pvfull").Exists());
  EXPECT_FALSE(h.Find("pvpip").Exists());
}

TEST_F(Window, ControlRowsByStageWidth) {
  model.Views = {videoView()};
  open();
  // Paused, so that the bars stay shown and their controls can be looked up at each width.
  eng->playing = false;
  struct tc {
    float window;
    bool oneRow, volume;
  } cases[] = {{631, false, true}, {632, true, true}, {491, false, false}, {492, false, true}};
  // Each pair of widths brackets one switch. Between 631 and 632 the two control rows become one,
  // and between 491 and 492 the volume control appears.
  for (const tc& x : cases) {
    h.Resize({x.window, 900});
    show();
    show();  // the stage's width is read from the last layout
    EXPECT_EQ(h.Find("pvrow").Exists(), x.oneRow) << x.window;
    EXPECT_EQ(h.Find("pvrowseek").Exists(), !x.oneRow) << x.window;
    EXPECT_EQ(h.Find("pvvol").Exists(), x.volume) << x.window;
  }
}

TEST_F(Window, MuteUnmuteAndWheel) {
  model.Views = {videoView()};
  open();
  eng->playing = false;
  h.Resize({700, 900});
  show();
  show();
  video.SetVolume(0.8);
  h.Click("pvmute");
  EXPECT_DOUBLE_EQ(video.State().Volume, 0);
  h.Frame();
  EXPECT_EQ(h.Find("pvmute").Label(), "Unmute");
  h.Click("pvmute");
  EXPECT_DOUBLE_EQ(video.State().Volume, 0.8);
  // With no remembered volume, unmuting has nothing to return to, so it goes to 0.5 instead of
  // staying silent at 0.
  win.chrome.premute = 0;
  video.SetVolume(0);
  h.Click("pvmute");
  EXPECT_DOUBLE_EQ(video.State().Volume, 0.5);
  video.SetVolume(0.98);
  h.Frame();
  // A negative wheel step makes it louder and a positive one quieter. The starting values lie
  // close to the ends, so 0.98 must stop at 1 and 0.03 at 0.
  h.Scroll("pvvol", 0, -1);
  EXPECT_DOUBLE_EQ(video.State().Volume, 1);
  video.SetVolume(0.03);
  h.Frame();
  h.Scroll("pvvol", 0, 1);
  EXPECT_DOUBLE_EQ(video.State().Volume, 0);
}

TEST_F(Window, SeekStepsAndRates) {
  // The step is a hundredth of the length in seconds, but at least 1: 10800 s gives 108, while 50
  // s would give 0.5 and is raised to 1.
  EXPECT_EQ(seekStep(3 * 3600), 108);
  EXPECT_EQ(seekStep(50), 1);
  // Trailing zeros are dropped, so a rate of 1 reads "1" and not "1.00".
  EXPECT_EQ(rateText(1.25), "1.25");
  EXPECT_EQ(rateText(1), "1");
  EXPECT_EQ(rateText(0.5), "0.5");
}

TEST_F(Window, TheSpeedMenuMarksTheCurrentRate) {
  model.Views = {videoView()};
  // Replaced before open(), because that is when the controller takes the view. The rate 1.3 is on
  // purpose not one of the six in the menu, so the button must show it while no item is checked.
  model.Views[0].Video = std::make_shared<PluginVideoView>(
      PluginVideoView{.URL = "https://v.example/a.mp4", .Rate = 1.3, .HasRate = true});
  open();
  eng->playing = false;
  h.Resize({700, 900});
  show();
  EXPECT_EQ(h.Find("pvspeed").Description(), "Playback speed 1.3×");
  h.Click("pvspeed");
  h.Frame();
  for (const char* l : {"0.5×", "0.75×", "1×", "1.25×", "1.5×", "2×"}) {
    auto items = h.ByLabel(l);
    ASSERT_FALSE(items.empty()) << l;
    EXPECT_FALSE(items.back().Checked()) << l;
  }
  h.Click(h.ByLabel("2×").back().Key());
  EXPECT_DOUBLE_EQ(eng->rate, 2);
  // Looks at the raw log, since actions() would drop the event lines.
  EXPECT_THAT(ext.calls, ::testing::Contains("event playing"));
}

// Keyboard only: Tab walks the toolbar, Enter in the search row sends the
// text then presses its button, Enter or Space on a button presses it.
TEST_F(Window, TheToolbarByTabAndEnter) {
  model.Views = {widgetView({{.ID = "q", .Kind = "text", .Label = "Search"},
                             {.ID = "go", .Kind = "button", .Label = "Find"},
                             {.ID = "new", .Kind = "button", .Label = "New"},
                             {.ID = "top", .Kind = "button", .Label = "Top"}})};
  show();
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    h.PressKey(tk::key::Tab);
    order.push_back(h.Focused());
  }
  EXPECT_THAT(order,
              ElementsAre("pv:tv:tools:q", "pv:tv:tools:go", "pv:tv:tools:new", "pv:tv:tools:top"));
  // Three steps back from "top" pass "new" and "go" and end on the search field.
  h.PressKey(tk::key::Tab, tk::kModShift);
  h.PressKey(tk::key::Tab, tk::kModShift);
  h.PressKey(tk::key::Tab, tk::kModShift);
  ASSERT_EQ(h.Focused(), "pv:tv:tools:q");
  h.Type("jazz");
  h.PressKey(tk::key::Enter);
  EXPECT_THAT(ext.actions(), ElementsAre("text tv/tools 1.5 q jazz", "press tv/tools 1.5 go -"));
  h.Type(" live");
  // Tab leaves the field with its edit unsent. The check below allows exactly one text, ahead of
  // the press of "top", so passing over "go" and "new" must send nothing.
  h.PressKey(tk::key::Tab);
  h.PressKey(tk::key::Tab);
  h.PressKey(tk::key::Tab);
  ASSERT_EQ(h.Focused(), "pv:tv:tools:top");
  h.PressKey(tk::key::Enter);
  EXPECT_THAT(ext.actions(),
              ElementsAre("text tv/tools 1.5 q jazz live", "press tv/tools 1.5 top -"))
      << "the changed text goes first";
  // Space presses "new", and no text goes with it because the edit was already sent.
  h.PressKey(tk::key::Tab, tk::kModShift);
  h.PressKey(tk::key::Space);
  EXPECT_THAT(ext.actions(), ElementsAre("press tv/tools 1.5 new -"));
}

// The bar controls stay in the Tab order while the bars are hidden; one
// with the focus ring shows the bars and keeps them while the video plays,
// and the arrow keys then belong to it, not to seeking.
TEST_F(Window, ABarControlWithTheFocusKeepsTheBars) {
  model.Views = {videoView(), listView()};
  open();
  eng->pos = seconds(3);
  show();
  // Longer than the 180 ms fade, so the bars are fully gone before the walk starts.
  h.RunFor(milliseconds(300));
  ASSERT_FALSE(win.chrome.shown) << "playing, the pointer away";
  ASSERT_FLOAT_EQ(win.chrome.level, 0);
  // The limit of 12 keeps a broken Tab order from looping forever; the assert after the loop then
  // reports where the focus ended.
  for (int i = 0; i < 12 && h.Focused() != "pvplay"; ++i) h.PressKey(tk::key::Tab);
  ASSERT_EQ(h.Focused(), "pvplay");
  h.Frame();
  EXPECT_TRUE(win.chrome.shown);
  // Four times the 2.5 s after which the bars of a playing video would otherwise hide.
  h.RunFor(seconds(10));
  EXPECT_TRUE(win.chrome.shown) << "kept while the control shows its focus ring";
  EXPECT_FLOAT_EQ(win.chrome.level, 1);
  h.PressKey(tk::key::Right);
  EXPECT_EQ(eng->pos, seconds(3)) << "no seek while a bar control has the focus";
  h.PressKey(tk::key::Enter);
  EXPECT_FALSE(eng->playing);
  h.PressKey(tk::key::Space);
  EXPECT_TRUE(eng->playing);
  for (int i = 0; i < 12 && !h.Focused().starts_with("pv:tv:list:"); ++i) {
    h.PressKey(tk::key::Tab);
  }
  ASSERT_EQ(h.Focused(), "pv:tv:list:r1");
  h.Frame();
  EXPECT_FALSE(win.chrome.shown) << "the focus left the bars";
  h.PressKey(tk::key::Right);
  // 3 + 5 = 8 also confirms that the earlier Right, pressed while the play button had the focus,
  // added nothing.
  EXPECT_EQ(eng->pos, seconds(8));
}

// Bars faded below 1 % lie in place without sliding (reduced motion); a
// click where the full-screen button is reaches the picture.
TEST_F(Window, HiddenBarsLetClicksThroughToThePicture) {
  model.Views = {videoView()};
  open();
  h.SetPrefs({.reduceMotion = true});
  eng->playing = false;
  show();
  show();
  ASSERT_TRUE(win.chrome.shown);
  // Read while the bars are shown. With reduced motion they fade without sliding, so this is still
  // the button's place when it is clicked below.
  const framework::Rect full = h.Find("pvfull").Bounds();
  eng->playing = true;
  // One millisecond short of the full fade: 1 - 179/180 is about 0.006, above 0 but under the 1 %
  // below which the bars let clicks through.
  h.Advance(milliseconds(179));
  h.Frame();
  ASSERT_GT(win.chrome.level, 0);
  ASSERT_LT(win.chrome.level, 0.01f);
  h.ClickAt({full.x + full.w / 2, full.y + full.h / 2});
  EXPECT_FALSE(eng->playing) << "the picture took the click";
  EXPECT_THAT(ext.actions(), IsEmpty()) << "not the full-screen button";
}

// ---- picture in picture ----

class PiP : public Window {
 protected:
  void showPiP() {
    h.Build([this](tk::Ctx& c) { pip.View(c); });
  }
  // A second window object for the small window, with its own bars in pw.chrome but sharing the
  // model, the commands and the controller with `win`. It has to be declared before `pip`, which
  // takes its address.
  PluginWindow pw{[this] { return model; }, &ext, &video};
  PluginPiP pip{&pw, [this] { return model; }};
};

TEST_F(PiP, ShortPressTogglesLongerPressMoves) {
  model.Views = {videoView()};
  open();
  // Without this the small window is plain black and has no picture to press.
  ext.pip = true;
  h.Resize({360, 203});
  showPiP();
  auto c = h.Find("pppicture").Bounds();
  framework::Point at{c.x + c.w / 2, c.y + c.h / 2};
  h.PointerDown(at);
  // 2 across and 1 down count as 3 units, just under the 4 at which a press becomes a move.
  h.MoveTo({at.x + 2, at.y + 1});
  h.PointerUp({at.x + 2, at.y + 1});
  EXPECT_FALSE(eng->playing) << "3 units: a click";
  EXPECT_THAT(ext.actions(), IsEmpty());
  h.PointerDown(at);
  h.MoveTo({at.x + 4, at.y});
  h.PointerUp({at.x + 4, at.y});
  EXPECT_FALSE(eng->playing) << "4 units: a move, no toggle";
  EXPECT_THAT(ext.actions(), ElementsAre("move 4,0"));
}

TEST_F(PiP, EachMotionMovesAlsoToTheSameSpotInTheWindow) {
  model.Views = {videoView()};
  open();
  ext.pip = true;
  h.Resize({360, 203});
  showPiP();
  auto c = h.Find("pppicture").Bounds();
  framework::Point at{c.x + c.w / 2, c.y + c.h / 2};
  h.PointerDown(at);
  h.MoveTo({at.x - 10, at.y - 5});
  h.Frame();  // no motion: nothing more
  // The window followed; the next motion lands on the same spot in it.
  h.MoveTo({at.x - 10, at.y - 5});
  h.PointerUp({at.x - 10, at.y - 5});
  EXPECT_THAT(ext.actions(), ElementsAre("move -10,-5", "move -10,-5"));
}

TEST_F(PiP, OneToggleAFrameAndCloseKeepsPlaying) {
  model.Views = {videoView()};
  open();
  ext.pip = true;
  h.Resize({360, 203});
  showPiP();
  h.Hover("pppicture");
  // More than the 180 ms fade, so the bars are fully in and their buttons take the click.
  h.Advance(milliseconds(200));
  h.Frame();
  ASSERT_TRUE(h.Find("ppback").Exists());
  auto back = h.Find("ppback").Bounds();
  // Injected so that it falls in the same frame as the click on the button. Both ask to go back,
  // and as the command is a toggle, sending it twice would open the small window again.
  h.Inject({.kind = tk::InputEvent::Kind::KeyDown, .key = tk::key::Escape});
  h.ClickAt({back.x + back.w / 2, back.y + back.h / 2});
  EXPECT_THAT(ext.actions(), ElementsAre("pip tv"));
  EXPECT_TRUE(eng->playing) << "the click went to the button, not the picture";
  // The toggle above switched the fake off, so it is put back for the close button.
  ext.pip = true;
  showPiP();
  h.Hover("pppicture");
  h.Advance(milliseconds(200));
  h.Frame();
  h.Click("ppclose");
  EXPECT_THAT(ext.actions(), ElementsAre("pip tv"));
  EXPECT_TRUE(eng->playing);
}

TEST_F(PiP, BlackWhenNotActiveOrFailed) {
  model.Views = {videoView()};
  open();
  h.Resize({360, 203});
  showPiP();
  EXPECT_FALSE(h.Find("ppstage").Exists());
  ext.pip = true;
  // Now active but with a failed engine, which is the other way to end up with no stage.
  eng->failed = true;
  showPiP();
  EXPECT_FALSE(h.Find("ppstage").Exists());
}

TEST_F(PiP, TheCardHasNoButtonWithoutTheCapability) {
  struct noPip : bareSet {};
  noPip bare;
  model.Views = {videoView()};
  open();
  // This set cannot report picture in picture as active, so the window would not reach the card by
  // itself. The card is therefore drawn directly below, and must appear without its button.
  win.cmd = &bare;
  show();
  h.Build([&](tk::Ctx& c) {
    c.Root().Children(
        [&] { win.pipCard(c, stringsFor("en"), 1, model.Views[0], BasePalette(false)); });
  });
  EXPECT_TRUE(h.Find("pvcard").Exists());
  EXPECT_FALSE(h.Find("pvback").Exists());
}

// The ways back from picture in picture: Escape, a double-click on the
// picture (playback as it was) and on the grip; Left and Right seek there
// and show the bars for 2.5 s.
TEST_F(PiP, TheWaysBackAndTheSeekKeys) {
  model.Views = {videoView()};
  open();
  h.Resize({360, 203});
  struct tc {
    const char* name;
    std::function<void()> act;
  } ways[] = {
      {"Escape", [&] { h.PressKey(tk::key::Escape); }},
      {"double-click on the picture", [&] { h.DoubleClick("pppicture"); }},
      {"double-click on the grip", [&] { h.DoubleClick("ppgrip"); }},
  };
  for (const tc& w : ways) {
    // Each way back flips the flag off, so it is set again for every round, and playback is reset
    // so one round can't affect the next.
    ext.pip = true;
    eng->playing = true;
    showPiP();
    h.Hover("pppicture");
    h.Advance(milliseconds(200));
    h.Frame();
    // Clears the log, so the check after the action sees only that action's calls.
    ext.actions();
    w.act();
    EXPECT_THAT(ext.actions(), ElementsAre("pip tv")) << w.name;
    EXPECT_TRUE(eng->playing) << w.name;
  }
  ext.pip = true;
  eng->pos = seconds(3);
  showPiP();
  h.MoveTo({-10, -10});
  // With the pointer away, 3 s outlasts the 2.5 s, so the bars are hidden before the key and only
  // the key can bring them back.
  h.Advance(seconds(3));
  h.Frame();
  ASSERT_FALSE(pw.chrome.shown);
  h.PressKey(tk::key::Right);
  EXPECT_EQ(eng->pos, seconds(8));
  h.Frame();
  EXPECT_TRUE(pw.chrome.shown);
  // 2400 ms and then 100 ms more make exactly 2.5 s after the key: still shown at the first check,
  // hidden at the second.
  h.Advance(milliseconds(2400));
  h.Frame();
  EXPECT_TRUE(pw.chrome.shown);
  h.Advance(milliseconds(100));
  h.Frame();
  EXPECT_FALSE(pw.chrome.shown);
  // From 8 s back to 3 s. This key shows the bars again too, which is why another 3 s must pass
  // before the Tab walk.
  h.PressKey(tk::key::Left);
  EXPECT_EQ(eng->pos, seconds(3));
  // With the bars hidden again, Tab still reaches "Back to window".
  h.Advance(seconds(3));
  h.Frame();
  ASSERT_FALSE(pw.chrome.shown);
  ext.actions();
  // At most 12 presses, so a button that can't be reached fails the assert below instead of
  // hanging the test.
  for (int i = 0; i < 12 && h.Focused() != "ppback"; ++i) h.PressKey(tk::key::Tab);
  ASSERT_EQ(h.Focused(), "ppback");
  h.PressKey(tk::key::Enter);
  EXPECT_THAT(ext.actions(), ElementsAre("pip tv"));
}

}  // namespace
}  // namespace sonavel::ui
