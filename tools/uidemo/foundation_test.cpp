// The foundation page: the window under a real X server matches the
// headless page and shows the sizes and colours the building blocks
// promise; a person's pointer, keys and drags through xdotool do what they
// promise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/xwindows.h"
#include "tools/uidemo/foundation_page.h"
#include "ui/flat_text.h"
#include "ui/palette.h"

namespace sonavel::tools::uidemo {
namespace {

namespace testkit = framework::testkit;
using framework::Color;
using framework::Rect;
using std::chrono::milliseconds;

std::string Binary() { return SONAVEL_UIFOUND_BINARY; }

// How long the window may take to do what a test waits for: only a broken
// page waits this long, a loaded machine a few seconds.
constexpr auto kWait = std::chrono::seconds(60);

// The page's element boxes, from the same page laid out headless (the
// window shows it at scale 1, same size, same fonts).
struct Layout {
  testkit::Harness h{{.size = kFoundationSize}};
  FoundationPage page;
  explicit Layout(float textScale = 1) {
    ui::Preferences p;
    p.textScale = textScale;
    h.SetPrefs(p);
    h.SetTime(kFoundationEpoch);
    h.Build([&](ui::Ctx& c) { page.View(c); });
    h.Frame();
  }
  Rect Box(std::string_view key) { return h.Find(key).Bounds(); }
};

void Keep(const framework::image::Bitmap& b, const std::string& name) {
  auto dir = testkit::FailureDir();
  std::filesystem::create_directories(dir);
  base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  std::cerr << "kept " << (dir / name).string() << "\n";
}

// A running sonavel-uifound window on a private X server.
class Window {
 public:
  // A window of the page. With a fixed clock it is returned once it has
  // settled (what it shows stays so), the pointer off the page from the
  // start; with the real clock, once its first frame is on screen.
  static std::unique_ptr<Window> Start(bool fixedTime, std::string* skip, float textScale = 1) {
    auto x = testkit::Xvfb::Start({.width = 1280, .height = 800});
    if (!x) {
      *skip = "cannot start Xvfb: " + x.error().Text();
      return nullptr;
    }
    auto w = std::unique_ptr<Window>(new Window(std::move(*x)));
    w->dir_ = std::filesystem::temp_directory_path() /
              ("sonavel-uifound-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(w->dir_);
    std::filesystem::path ready = w->dir_ / (fixedTime ? "settled" : "ready");
    std::vector<std::string> argv = {Binary(), "--pinned-fonts",
                                     (fixedTime ? "--settled=" : "--ready=") + ready.string(),
                                     "--log=" + (w->dir_ / "log").string()};
    if (fixedTime) {
      argv.push_back("--fixed-time");
      // Nothing hovered: the pointer is off the page before the window shows.
      w->Tool({"xdotool", "mousemove", "1270", "790"});
    }
    if (textScale != 1) argv.push_back("--text-scale=" + std::to_string(textScale));
    auto child = testkit::Child::Spawn(argv, {"DISPLAY=" + w->x_.Display(), "SONAVEL_SCALE=1"});
    if (!child) {
      *skip = child.error().Text();
      return nullptr;
    }
    w->child_.emplace(std::move(*child));
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (w->id_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(ready);
      if (!(in >> w->id_)) std::this_thread::sleep_for(milliseconds(10));
      if (w->child_->Wait(milliseconds(0)) != -1) break;
    }
    if (w->id_ == 0) {
      *skip = "the page did not show its window";
      return nullptr;
    }
    return w;
  }

  ~Window() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  unsigned long Id() const { return id_; }
  const std::string& Display() const { return x_.Display(); }

  // Runs an X tool against the server; its exit status.
  int Tool(std::vector<std::string> argv) {
    auto r = sonavel::testing::RunXClient(
        {.argv = std::move(argv), .env = {{"DISPLAY", x_.Display()}}}, milliseconds(20000));
    return r ? r->exitCode : -1;
  }
  std::string Output(const std::string& cmd) {
    std::string out;
    std::string line = "DISPLAY=" + x_.Display() + " " + cmd;
    if (FILE* p = popen(line.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  void Move(float x, float y) {
    Tool({"xdotool", "mousemove", "--window", std::to_string(id_), std::to_string(int(x)),
          std::to_string(int(y))});
  }
  void MoveTo(const Rect& r) { Move(r.x + r.w / 2, r.y + r.h / 2); }
  void Click(const Rect& r) {
    MoveTo(r);
    Tool({"xdotool", "click", "1"});
  }
  void Key(const std::string& k) { Tool({"xdotool", "key", "--clearmodifiers", k}); }
  void Type(const std::string& t) { Tool({"xdotool", "type", "--delay", "30", t}); }

  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Waits (at most kWait) until a log line satisfies `pred`.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto lines = Log();
      for (size_t k = from; k < lines.size(); ++k) {
        if (pred(lines[k])) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  bool WaitLine(const std::string& want, size_t from = 0) {
    return WaitFor([&](const std::string& l) { return l == want; }, from);
  }
  framework::image::Bitmap Shot() {
    auto b = testkit::Screenshot(x_.Display(), id_);
    return b ? *b : framework::image::Bitmap();
  }

 private:
  explicit Window(testkit::Xvfb x) : x_(std::move(x)) {}
  static inline int count_ = 0;
  testkit::Xvfb x_;
  std::optional<testkit::Child> child_;
  std::filesystem::path dir_;
  unsigned long id_ = 0;
};

// The length of the run of pixels of colour `c` (within 2 per channel) in
// column x, starting from y and going down.
int RunDown(const framework::image::Bitmap& b, int x, int y, Color c) {
  auto near = [&](Color p) {
    return std::abs(p.r - c.r) <= 2 && std::abs(p.g - c.g) <= 2 && std::abs(p.b - c.b) <= 2;
  };
  int top = y, bottom = y;
  while (top > 0 && near(b.Pixel(x, top - 1))) --top;
  while (bottom < b.Height() && near(b.Pixel(x, bottom))) ++bottom;
  return bottom - top;
}

TEST(FoundationWindowTest, ScreenshotMatchesTheHeadlessPageAndItsMeasures) {
  std::string skip;
  auto w = Window::Start(/*fixedTime=*/true, &skip);
  if (!w) GTEST_SKIP() << skip;
  auto shot = w->Shot();
  if (shot.Empty()) GTEST_SKIP() << "no screenshot (ImageMagick import)";
  Layout l;
  ASSERT_TRUE(l.h.Ready());
  auto want = l.h.Render();
  ASSERT_EQ(shot.Width(), want.Width());
  ASSERT_EQ(shot.Height(), want.Height());
  testkit::Difference d = testkit::Compare(shot, want, 8);
  if (d.Fraction() > 0.001) {
    Keep(shot, "uifound-window.png");
    Keep(want, "uifound-headless.png");
  }
  EXPECT_LE(d.Fraction(), 0.001) << d.differing << " pixels differ, largest " << d.maxDelta;

  // Measured on the screenshot: the current rows' fills and heights, in a
  // column just before the playing bars (nothing else is drawn there).
  auto freeColumn = [&](std::string_view row) {
    auto kids = l.h.Find(row).Children();
    return int(kids.back().Bounds().x) - 6;
  };
  Rect curA = l.Box("row:a:cur"), curB = l.Box("row:b:cur"), failA = l.Box("row:a:failed");
  int xa = freeColumn("row:a:cur"), ya = int(curA.y + curA.h / 2);
  EXPECT_EQ(shot.Pixel(xa, ya), Color::FromRgb(0x0A84FF)) << "dark current row";
  EXPECT_EQ(RunDown(shot, xa, ya, Color::FromRgb(0x0A84FF)), 52);
  int xb = freeColumn("row:b:cur"), yb = int(curB.y + curB.h / 2);
  EXPECT_EQ(shot.Pixel(xb, yb), Color::FromRgb(0x0069DB)) << "light current row";
  EXPECT_EQ(RunDown(shot, xb, yb, Color::FromRgb(0x0069DB)), 48);
  EXPECT_EQ(shot.Pixel(int(failA.x + failA.w - 20), int(failA.y + failA.h / 2)),
            Color::FromRgb(0x3A1D1F))
      << "the failed row's danger tint";
  EXPECT_EQ(l.Box("row:c:1").h, 36) << "compact list row";
  Rect chip = l.Box("chip:jazz");
  EXPECT_EQ(l.h.Find("chip:jazz").Style().radius.topLeft, chip.h / 2) << "a pill";
  // Korean and Chinese rows draw real glyphs.
  for (std::string_view s : {"KBS 클래식 FM", "中国之声", "Русское Радио"}) {
    EXPECT_EQ(sonavel::ui::shapeText(s, 500, 14.5f, 0)->line.unknownGlyphs, 0) << s;
  }
  Keep(shot, "uifound-page.png");
}

TEST(FoundationWindowTest, APersonUsesThePage) {
  std::string skip;
  auto w = Window::Start(/*fixedTime=*/false, &skip);
  if (!w) GTEST_SKIP() << skip;
  Layout l;
  ASSERT_TRUE(l.h.Ready());
  if (w->Tool({"xdotool", "version"}) != 0) GTEST_SKIP() << "xdotool is missing";

  // A hovered row reveals its end slots after 200 ms, without more motion.
  Rect hover = l.Box("row:hover");
  auto before = w->Shot();
  w->MoveTo(hover);
  ASSERT_TRUE(w->WaitLine("reveal row:hover")) << "no reveal";
  auto after = w->Shot();
  if (!before.Empty() && !after.Empty()) {
    int changed = 0;
    for (int y = int(hover.y) + 10; y < int(hover.y + hover.h) - 10; ++y) {
      for (int x = int(hover.x + hover.w) - 70; x < int(hover.x + hover.w) - 10; ++x) {
        changed += before.Pixel(x, y) != after.Pixel(x, y);
      }
    }
    EXPECT_GT(changed, 20) << "the play and star slots appeared";
  }

  // A shelf arrow scrolls; the strip then snaps to the item grid.
  w->MoveTo(l.Box("shelfhead:demo"));
  size_t mark = w->Log().size();
  Rect next = l.Box("shelfnext:demo");
  w->Click(next);
  ASSERT_TRUE(w->WaitFor(
      [](const std::string& s) {
        if (!s.starts_with("shelfX ")) return false;
        int x = std::atoi(s.c_str() + 7);
        return x > 0 && x % 108 == 0;
      },
      mark))
      << "the strip did not snap";

  // The picker: a click empties it, "new" lists New Zealand first, Enter
  // chooses; leaving without choosing shows the current value again.
  Rect field = l.Box("pick:country:field");
  mark = w->Log().size();
  w->Click(field);
  ASSERT_TRUE(w->WaitLine("pickerText ", mark)) << "the field did not empty";
  w->Type("new");
  ASSERT_TRUE(w->WaitLine("pickerText new", mark));
  Keep(w->Shot(), "uifound-picker-open.png");
  w->Key("Down");
  w->Key("Return");
  ASSERT_TRUE(w->WaitLine("chosen NZ", mark)) << "New Zealand was not first";
  Rect empty{490, 700, 10, 10};  // an empty spot of the list column
  w->Click(empty);
  ASSERT_TRUE(w->WaitLine("pickerText New Zealand", mark)) << "idle again: the new value";
  mark = w->Log().size();
  w->Click(field);
  ASSERT_TRUE(w->WaitLine("pickerText ", mark));
  w->Type("ja");
  ASSERT_TRUE(w->WaitLine("pickerText ja", mark));
  w->Key("Escape");
  w->Click(empty);
  ASSERT_TRUE(w->WaitLine("pickerText New Zealand", mark)) << "left without choosing";

  // The pull grip: a drag changes pullH and saves once. The page starts
  // from a saved 200; the screen ends below the window, so the drag goes up.
  Rect grip = l.Box("pullgrip");
  mark = w->Log().size();
  w->MoveTo(grip);
  w->Tool({"xdotool", "mousedown", "1"});
  for (int dy = 10; dy <= 80; dy += 10) {
    w->Move(grip.x + grip.w / 2, grip.y + grip.h / 2 - float(dy));
  }
  w->Tool({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(w->WaitLine("pullSave 120", mark)) << "no save of 200 - 80";
  auto lines = w->Log();
  int saves = 0, changes = 0;
  for (size_t i = mark; i < lines.size(); ++i) {
    saves += lines[i].starts_with("pullSave ");
    changes += lines[i].starts_with("pullH ");
  }
  EXPECT_EQ(saves, 1);
  EXPECT_GE(changes, 1) << "pullH followed the drag";
  EXPECT_TRUE(w->WaitLine("pullH 120", mark));

  // Tab walks the focusable controls with a focus ring, never a shelf arrow:
  // from a tile of the shelf through the picker and the card and on.
  // The click's own focus line (no ring) is waited for first: taken after it,
  // the mark counts only what the Tabs focus.
  mark = w->Log().size();
  w->Click(l.Box("tile:0"));  // the strip is scrolled: this hits a later tile
  ASSERT_TRUE(
      w->WaitFor([](const std::string& s) { return s.starts_with("focus tile:"); }, mark))
      << "the click did not focus a tile";
  mark = w->Log().size();
  auto focusLines = [&] {
    size_t n = 0;
    auto all = w->Log();
    for (size_t i = mark; i < all.size(); ++i) n += all[i].starts_with("focus ");
    return n;
  };
  // One Tab at a time, each waited for: frames batch the keys they get.
  for (int i = 0; i < 12; ++i) {
    size_t before = focusLines();
    w->Key("Tab");
    ASSERT_TRUE(w->WaitFor([&](const std::string&) { return focusLines() > before; }, mark))
        << "Tab " << i + 1 << " did not move the focus";
  }
  lines = w->Log();
  std::set<std::string> focused;
  for (size_t i = mark; i < lines.size(); ++i) {
    if (!lines[i].starts_with("focus ")) continue;
    std::string rest = lines[i].substr(6);
    std::string key = rest.substr(0, rest.rfind(' '));
    EXPECT_TRUE(rest.ends_with(" 1")) << "no focus ring: " << lines[i];
    EXPECT_FALSE(key.starts_with("shelfprev:") || key.starts_with("shelfnext:")) << key;
    focused.insert(key);
  }
  EXPECT_GE(focused.size(), 10u);
  EXPECT_TRUE(focused.contains("pick:country:field")) << "the walk crossed the picker";
  EXPECT_TRUE(focused.contains("syslater")) << "and the card";

  // The card's copy button puts the command on the X clipboard and shows "Copied".
  mark = w->Log().size();
  w->Click(l.Box("syscopy:AAC decoder"));
  ASSERT_TRUE(w->WaitLine("toast Copied", mark));
  EXPECT_EQ(w->Output("xclip -o -selection clipboard"), "sudo apt install gstreamer1.0-libav");
}

TEST(FoundationWindowTest, RowsGrowWithTheTextScale) {
  std::string skip;
  auto w = Window::Start(/*fixedTime=*/true, &skip, 1.5f);
  if (!w) GTEST_SKIP() << skip;
  auto shot = w->Shot();
  if (shot.Empty()) GTEST_SKIP() << "no screenshot (ImageMagick import)";
  Layout l(1.5f);
  auto column = [&](std::string_view row) {
    return int(l.h.Find(row).Children().back().Bounds().x) - 6;
  };
  struct Case {
    const char* row;
    Color fill;
    int height;
  } cases[] = {{"row:a:cur", Color::FromRgb(0x0A84FF), 78},
               {"row:b:cur", Color::FromRgb(0x0069DB), 72}};
  EXPECT_EQ(l.Box("row:c:2").h, 54) << "compact list rows (below the window's end here)";
  for (const Case& c : cases) {
    Rect r = l.Box(c.row);
    EXPECT_EQ(r.h, c.height) << c.row;
    EXPECT_EQ(RunDown(shot, column(c.row), int(r.y + r.h / 2), c.fill), c.height) << c.row;
  }
  Keep(shot, "uifound-page-scale-1.5.png");
}

TEST(FoundationPageTest, RendersHeadless) {
  Layout l;
  ASSERT_TRUE(l.h.Ready()) << l.h.Error().Text();
  EXPECT_TRUE(l.h.Find("row:hover").Exists());
  EXPECT_TRUE(l.h.Find("syscard").Exists());
  EXPECT_TRUE(l.h.Find("shelfbox:demo").Exists());
  EXPECT_EQ(l.Box("row:a:cur").h, 52);
  EXPECT_EQ(l.Box("row:b:cur").h, 48);
  // Rows of every state in both layouts and schemes, palettes, icons,
  // genres, pictures, a shelf, a picker and the card, at a fixed clock.
  EXPECT_TRUE(testkit::MatchesGolden(l.h.Render(), "testdata/foundation_page.png"));
}

}  // namespace
}  // namespace sonavel::tools::uidemo
