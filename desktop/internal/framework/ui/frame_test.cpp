/*
 * Checks a frame from the outside: keys, kept state, layout bounds, error containment, frame
 * requests, inherited style, off-screen pixels and event delivery. Most tests build small views
 * through Harness, move its clock with Advance, and then look elements up by key, text, role or
 * label. Views capture locals by reference, so a test changes a variable between builds to change
 * what the next build does. Tests of what carries over between frames depend on the order of
 * Build, Advance and Render calls. Two tests use BuildFrame or RenderView directly, to work with a
 * store or a scale of their own.
 */
#include "framework/ui/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/testkit/harness.h"
#include "framework/ui/painter.h"
#include "testing/matchers.h"

namespace sonavel::framework::ui {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using std::chrono::milliseconds;
using testkit::Harness;

TEST(FrameTest, KeysAreExplicitOrDerivedFromTheParent) {
  Harness h;
  h.Build([](Ctx& c) {
    c.Box("panel").Children([&] {
      c.Box();
      c.Row().Children([&] { c.Text("deep"); });
      c.Box("row:s1");
    });
    c.Box();
  });
  // The row is the panel's second child and the text is the row's first, hence #1 and then #0.
  EXPECT_EQ(h.Find("panel/#1/#0").Text(), "deep");
  EXPECT_EQ(h.Find("panel/#1/#0").Key(), "panel/#1/#0");
  // An explicit key stands alone: the parent's key is not put in front of it.
  EXPECT_TRUE(h.Find("row:s1").Exists());
  EXPECT_EQ(h.Find("row:s1").Key(), "row:s1");
  // Keyed siblings count too: "panel" takes index 0, so the unnamed box after it is #1.
  EXPECT_TRUE(h.Find("#1").Exists());  // under the root
  EXPECT_FALSE(h.Find("panel/#7").Exists());
}

TEST(FrameTest, StateLivesWhileItsKeyIsBuilt) {
  Harness h;
  bool build = true, hide = false;
  auto view = [&](Ctx& c) {
    if (!build) return;
    c.Box("spinner").Hidden(hide);
    // The state counts the builds that reached this line, so its value shows whether it was kept
    // or started again.
    c.State<int>("spinner") += 1;
  };
  h.Build(view);
  h.Build(view);
  EXPECT_EQ(h.Store().State<int>("spinner"), 2);
  // Hidden elements are still built: their state stays however long they hide.
  hide = true;
  // Five builds spread over 5 s of frame time, longer than the 2 s lifetime, raise the count from
  // 2 to 7.
  for (int i = 0; i < 5; ++i) {
    h.Advance(std::chrono::seconds(1));
    h.Build(view);
  }
  EXPECT_EQ(h.Store().State<int>("spinner"), 7);
  // Not built at all: kept for the lifetime (2 s of frame time), then dropped.
  build = false;
  h.Advance(milliseconds(1500));
  h.Build(view);
  // The last build that used the key was 1.5 s ago, within the lifetime. Looking at it here does
  // not extend its life: one more second makes it 2.5 s and it is gone.
  EXPECT_TRUE(h.Store().HasState<int>("spinner"));
  h.Advance(milliseconds(1000));
  h.Build(view);
  EXPECT_FALSE(h.Store().HasState<int>("spinner"));
  build = true;
  h.Build(view);
  // A count of 1 shows that the state began again from zero.
  EXPECT_EQ(h.Store().State<int>("spinner"), 1);
}

// Keys built at different times and built again out of their first order:
// each is dropped by its own last use, also after frame time went back.
TEST(FrameTest, EachKeyRunsOutByItsOwnLastUse) {
  // Frame times in this test, from the first build: a, b and c at 0 s; d and a at 1 s; nothing at
  // 2.5 s; d at 3.5 s; e at 0.5 s after the step back; then empty builds at 3 s and 5.6 s.
  Harness h;
  std::vector<std::string> built;
  auto view = [&](Ctx& c) {
    for (const std::string& k : built) c.State<int>(k) += 1;
  };
  auto has = [&](const char* k) { return h.Store().HasState<int>(k); };
  built = {"a", "b", "c"};
  h.Build(view);
  h.Advance(milliseconds(1000));
  built = {"d", "a"};  // a used again after d: a is now the newest
  h.Build(view);
  h.Advance(milliseconds(1500));
  built = {};
  h.Build(view);  // b and c are 2.5 s old, a and d 1.5 s
  EXPECT_FALSE(has("b"));
  EXPECT_FALSE(has("c"));
  EXPECT_TRUE(has("a"));
  EXPECT_TRUE(has("d"));
  built = {"d"};
  h.Advance(milliseconds(1000));
  h.Build(view);  // a 2.5 s old; d built in this frame
  EXPECT_FALSE(has("a"));
  EXPECT_EQ(h.Store().State<int>("d"), 2);

  // Frame time going back: "e" is used after "d" but at an earlier time.
  h.Advance(-milliseconds(3000));
  built = {"e"};
  h.Build(view);
  h.Advance(milliseconds(2500));
  built = {};
  h.Build(view);  // e 2.5 s old; d's last use lies ahead
  EXPECT_FALSE(has("e"));
  EXPECT_TRUE(has("d"));
  // Frame time is now 5.6 s, which is 2.1 s after d's last use at 3.5 s.
  h.Advance(milliseconds(2600));
  h.Build(view);
  EXPECT_FALSE(has("d"));
  // No key may linger, even though they were last used out of time order.
  EXPECT_EQ(h.Store().KeyCount(), 0u);
}

TEST(FrameTest, LastFramesBoundsAreReadableInTheNext) {
  Harness h({.size = {200, 100}});
  std::optional<Rect> seen, missing, hidden;
  float y = 10;
  auto view = [&](Ctx& c) {
    // Asked before the box is built in this same call, so the answer can only come from the frame
    // before.
    seen = c.LastBounds("target");
    missing = c.LastBounds("never");
    hidden = c.LastBounds("shy");
    c.Box("target").Absolute().Left(5).Top(y).Size(20, 30);
    c.Box("shy").Hidden();
  };
  h.Build(view);
  EXPECT_FALSE(seen.has_value());  // no frame before the first
  y = 40;
  h.Build(view);
  ASSERT_TRUE(seen.has_value());
  // The box is already at 40 in this frame, but the bounds reported are those of the first frame,
  // at 10.
  EXPECT_EQ(*seen, (Rect{5, 10, 20, 30}));
  EXPECT_FALSE(missing.has_value());
  // A hidden element is built but has no bounds to report.
  EXPECT_FALSE(hidden.has_value());
  h.Build(view);
  EXPECT_EQ(seen->y, 40);
}

TEST(FrameTest, AFailingBuilderLeavesNothingBehind) {
  Harness h;
  base::Result<void> result;
  h.Build([&](Ctx& c) {
    c.Column("host").Children([&] {
      c.Text("before");
      result = c.Contain([&] {
        c.Row("partial").Children([&] {
          c.Text("half");
          // The exception passes through two open Children calls before Contain catches it, so
          // both levels have to be unwound.
          c.Box().Children([&] { throw std::runtime_error("renderer exploded"); });
        });
      });
      // Added after the failure, this box must land in "host" and not in the removed "partial".
      if (!result) c.Box("host/recovered");
      c.Text("after");
    });
  });
  EXPECT_THAT(result, ErrorIs(ErrBuildFailed));
  EXPECT_THAT(result, ErrorHasText(::testing::HasSubstr("renderer exploded")));
  EXPECT_FALSE(h.Find("partial").Exists());
  EXPECT_TRUE(h.ByText("half").empty());
  auto kids = h.Find("host").Children();
  // Three children: the two texts and the recovery box, with nothing left of the failed subtree.
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].Text(), "before");
  EXPECT_EQ(kids[1].Key(), "host/recovered");
  EXPECT_EQ(kids[2].Text(), "after");  // the current place was restored
}

TEST(FrameTest, AThrowingViewGivesAnEmptyFrameAndItsError) {
  Harness h;
  const Frame& f = h.Build([](Ctx& c) {
    c.Box("a");
    throw std::logic_error("bad view");
  });
  EXPECT_THAT(f.ViewError(), ErrorIs(ErrBuildFailed));
  // Only the root is left: even box "a", complete before the throw, is dropped.
  EXPECT_EQ(f.GetTree().Size(), 1u);
}

TEST(FrameTest, FramesAreRequestedByViewsAndPainters) {
  Harness h;
  h.Build([](Ctx&) {});
  EXPECT_FALSE(h.NextFrameAt().has_value());
  h.Build([](Ctx& c) {
    // Of several requests the earliest wins, whatever their order: 200 ms replaces 500 ms.
    c.RequestFrameAfter(milliseconds(500));
    c.RequestFrameAfter(milliseconds(200));
  });
  EXPECT_EQ(h.NextFrameAt(), h.Now() + milliseconds(200));
  h.Build([](Ctx& c) { c.KeepAnimating(30); });
  // The second is converted before the division because seconds(1) / 30 is whole-number division
  // and would give zero.
  EXPECT_EQ(h.NextFrameAt(),
            h.Now() + std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / 30);
  // A paint callback asks for a frame while painting.
  h.Build([](Ctx& c) {
    // The callback runs when the frame is painted, not when it is built, so the request appears
    // only after Render.
    c.Canvas([](Painter& p, const Rect&) { p.RequestFrameAfter(milliseconds(33)); }).Size(4, 4);
  });
  EXPECT_FALSE(h.NextFrameAt().has_value());
  h.Render();
  EXPECT_EQ(h.NextFrameAt(), h.Now() + milliseconds(33));
}

TEST(FrameTest, TextStyleIsInheritedAndIconsTakeTheTextColour) {
  Theme th = Theme::Light();
  th.text = Color::Rgb(10, 20, 30);
  th.fontSize = 15;
  Harness h({.size = {100, 100}, .theme = th});
  auto icon = image::VectorImage::Parse(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="black"/></svg>)");
  ASSERT_THAT(icon, IsOk());
  Color inTheme;
  h.Build([&](Ctx& c) {
    c.Text("plain").Key("plain");
    c.Box("card").TextColor(Color::Rgb(200, 0, 0)).FontWeight(700).Children([&] {
      c.Box().FontSize(20).Children([&] { c.Text("deep").Key("deep"); });
      c.Icon(*icon, 10).Key("icon");
    });
    // The dark theme applies inside WithTheme only; the elements checked below were built under
    // the light one.
    Theme dark = Theme::Dark();
    c.WithTheme(dark, [&] { inTheme = c.Theme().text; });
  });
  EXPECT_EQ(h.Find("plain").TextColor(), Color::Rgb(10, 20, 30));
  EXPECT_EQ(h.Find("plain").FontSize(), 15);
  // "deep" gets its colour and weight from the card two levels up, while the box between them
  // replaces the theme's size of 15 with 20.
  EXPECT_EQ(h.Find("deep").TextColor(), Color::Rgb(200, 0, 0));
  EXPECT_EQ(h.Find("deep").FontSize(), 20);
  EXPECT_EQ(h.Find("deep").FontWeight(), 700);
  EXPECT_EQ(inTheme, Theme::Dark().text);
  Rect r = h.Find("icon").Bounds();
  image::Bitmap px = h.Render();
  // The SVG is filled black, so a red pixel in the middle of the 10 px icon proves that it took
  // the card's text colour.
  EXPECT_EQ(px.Pixel(int(r.x) + 5, int(r.y) + 5), Color::Rgb(200, 0, 0));
}

TEST(FrameTest, OffscreenRenderingAtAChosenScale) {
  Env env;
  env.size = {40, 20};
  env.scale = 2;
  image::Bitmap b = RenderView(
      [](Ctx& c) {
        c.Root().Background(Color::Rgb(0, 0, 255)).Children([&] {
          c.Box().Absolute().Left(10).Top(5).Size(10, 10).Background(Color::Rgb(255, 0, 0));
        });
      },
      env);
  // 40 x 20 logical pixels at scale 2 give 80 x 40.
  ASSERT_EQ(b.Width(), 80);
  ASSERT_EQ(b.Height(), 40);
  EXPECT_EQ(b.Pixel(2, 2), Color::Rgb(0, 0, 255));
  // The red box covers logical x 10 to 20 and y 5 to 15, which is device x 20 to 40 and y 10 to
  // 30. This pixel and the next lie just inside opposite corners; (41, 31) lies just outside.
  EXPECT_EQ(b.Pixel(21, 11), Color::Rgb(255, 0, 0));
  EXPECT_EQ(b.Pixel(39, 29), Color::Rgb(255, 0, 0));
  EXPECT_EQ(b.Pixel(41, 31), Color::Rgb(0, 0, 255));
}

TEST(FrameTest, EventsReachOnlyTheNextFrame) {
  Harness h;
  std::vector<InputEvent::Kind> seen;
  auto view = [&](Ctx& c) {
    for (const InputEvent& e : c.Events()) seen.push_back(e.kind);
  };
  h.Inject({.kind = InputEvent::Kind::PointerDown, .pos = {3, 4}, .button = 1, .clicks = 2});
  h.Inject({.kind = InputEvent::Kind::KeyDown, .key = 'l', .mods = kModCtrl});
  h.Build(view);
  EXPECT_THAT(seen,
              ::testing::ElementsAre(InputEvent::Kind::PointerDown, InputEvent::Kind::KeyDown));
  seen.clear();
  // A second build without new events sees none, as the first one used them up.
  h.Build(view);
  EXPECT_TRUE(seen.empty());
}

// A control asks once a frame whether its key was pressed: presses that came
// together (a slow frame, a fast typist) each get a frame, none is lost, and
// what came after a press stays with it.
TEST(FrameTest, PressesThatCameTogetherEachGetAFrame) {
  Store store;
  Env env;
  env.size = {100, 100};
  int moves = 0;
  std::vector<std::string> texts;
  auto view = [&](Ctx& c) {
    if (c.KeyPressed(key::PageDown)) ++moves;
    for (const InputEvent& e : c.Events()) {
      if (e.kind == InputEvent::Kind::TextInput) texts.push_back(e.text);
    }
  };
  for (int i = 0; i < 3; ++i) {
    store.PushEvent({.kind = InputEvent::Kind::KeyDown, .key = key::PageDown});
    store.PushEvent({.kind = InputEvent::Kind::KeyUp, .key = key::PageDown});
    store.PushEvent({.kind = InputEvent::Kind::TextInput, .text = std::to_string(i)});
  }
  // The first frame stops before the second press of PageDown, so it sees one press and the text
  // "0" that followed it.
  BuildFrame(store, env, view);
  EXPECT_EQ(moves, 1);
  EXPECT_THAT(texts, ::testing::ElementsAre("0"));
  EXPECT_TRUE(store.HasEvents());
  int frames = 1;
  // Each further frame takes one more press with its release and text, so three presses need three
  // frames in all.
  while (store.HasEvents()) {
    BuildFrame(store, env, view);
    ++frames;
  }
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(moves, 3);
  EXPECT_THAT(texts, ::testing::ElementsAre("0", "1", "2"));

  // The test harness frames as a window does: one Frame() drains them all.
  Harness h;
  moves = 0;
  // This build makes the view the harness's current one, which Frame() below builds again for the
  // queued keys.
  h.Build(view);
  for (int i = 0; i < 4; ++i) h.Inject({.kind = InputEvent::Kind::KeyDown, .key = key::PageDown});
  h.Frame();
  EXPECT_EQ(moves, 4);
}

TEST(FrameTest, LinkRegionsAndAccessibility) {
  Harness h({.size = {300, 100}});
  text::RichText r{"Read the show notes online", {}};
  // Characters 9 up to, but not including, 19 are "show notes".
  r.spans.push_back({.start = 9, .end = 19, .underline = true, .link = "notes/link1"});
  auto view = [&](Ctx& c) {
    c.Rich(r)
        .Key("notes")
        .Label("Show notes")
        .Description("first")
        .Description("")
        .Description("second");
    c.Box("btn").Role(Role::Button).Label("Play").Disabled();
  };
  h.Build(view);
  h.Build(view);
  auto regions = h.Store().LastLinkRegions("notes/link1");
  ASSERT_EQ(regions.size(), 1u);
  Rect whole = h.Find("notes").Bounds();
  // Text stands on both sides of the link, so its region must lie strictly inside the element's
  // bounds.
  EXPECT_GT(regions[0].x, whole.x);
  EXPECT_LT(regions[0].Right(), whole.Right());
  // A link's name also works as a key when asking for bounds.
  EXPECT_EQ(h.Store().LastBounds("notes/link1"), regions[0]);
  // Descriptions are joined by line breaks, and the empty one adds no blank line.
  EXPECT_EQ(h.Find("notes").Description(), "first\nsecond");
  ASSERT_EQ(h.ByRole(Role::Button).size(), 1u);
  EXPECT_EQ(h.ByRole(Role::Button)[0].Label(), "Play");
  EXPECT_TRUE(h.ByLabel("Play")[0].Disabled());
}

}  // namespace
}  // namespace sonavel::framework::ui
