// The main panel in a real window over the real application: a person's
// pointer and keys through xdotool play the favourite custom station from a
// loopback Icecast into PulseAudio's null sink, whose recorder hears the
// 440 Hz tone; Space pauses and resumes without scrolling the list, the
// volume keys step by 0.05, and the window's pixels are the headless render
// of the same frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "framework/image/decode.h"
#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/xvfb.h"
#include "library/store.h"
#include "testing/atspi.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/tone.h"

namespace sonavel {
namespace {

namespace testkit = framework::testkit;
namespace fs = std::filesystem;
using framework::Rect;
using sonavel::testing::IsOk;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

void Keep(const framework::image::Bitmap& b, const std::string& name) {
  fs::path dir = testkit::FailureDir();
  fs::create_directories(dir);
  base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  std::cerr << "kept " << (dir / name).string() << "\n";
}

// The panel program in a window on a private X server, with the peers.
class PanelWindow : public ::testing::Test {
 protected:
  // More environment for the program (an accessibility stack's); may skip.
  virtual void ExtraEnv(std::vector<std::string>& /*env*/) {}

  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    SONAVEL_SKIP_UNLESS_PROGRAM("import");
    auto pulse = testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    ice_ = *std::move(ice);
    ASSERT_THAT(ice_->Feed(), IsOk()) << ice_->Stderr();

    // The library: two custom stations on the loopback mount, both
    // favourites, the first one first; the volume at a half.
    std::string url = ice_->Url("/tone.mp3");
    {
      library::Opened opened = library::Open(dir_.Path() / "library.db");
      ASSERT_FALSE(opened.err) << opened.err.Text();
      auto one = opened.store->SaveCustomStation({.Name = "Jazz Loopback", .InputURL = url});
      ASSERT_THAT(one, IsOk());
      auto two =
          opened.store->SaveCustomStation({.Name = "Jazz Loopback Two", .InputURL = url + "?two"});
      ASSERT_THAT(two, IsOk());
      one_ = one->ID;
      two_ = two->ID;
      ASSERT_THAT(opened.store->ToggleFavorite(one_), IsOk());
      ASSERT_THAT(opened.store->ToggleFavorite(two_), IsOk());
      ASSERT_THAT(opened.store->SetSetting("playbackVolume", "0.5"), IsOk());
    }

    auto x = testkit::Xvfb::Start({.width = 1280, .height = 800});
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    x_.emplace(std::move(*x));
    fs::create_directories(dir_.Path() / "control");
    std::vector<std::string> argv = {SONAVEL_UIPANEL_BINARY,
                                     "--pinned-fonts",
                                     "--fixed-time",
                                     "--reduced-motion",
                                     "--library=" + (dir_.Path() / "library.db").string(),
                                     "--approve=" + one_,
                                     "--approve=" + two_,
                                     "--watch=row:" + one_,
                                     "--watch=row:" + two_,
                                     "--watch=q",
                                     "--ready=" + (dir_.Path() / "ready").string(),
                                     "--log=" + (dir_.Path() / "log").string(),
                                     "--control=" + (dir_.Path() / "control").string()};
    std::vector<std::string> env;
    ExtraEnv(env);
    if (IsSkipped() || HasFatalFailure()) return;
    env.insert(env.end(), {"DISPLAY=" + x_->Display(), "SONAVEL_SCALE=1",
                           "PULSE_SERVER=" + pulse_->Address()});
    auto child = testkit::Child::Spawn(argv, env);
    ASSERT_TRUE(child) << child.error().Text();
    child_.emplace(std::move(*child));
    for (int i = 0; i < 3000 && id_ == 0; ++i) {
      std::ifstream in(dir_.Path() / "ready");
      if (!(in >> id_)) std::this_thread::sleep_for(milliseconds(10));
      if (child_->Wait(milliseconds(0)) != -1) break;
    }
    ASSERT_NE(id_, 0u) << "the panel did not show its window";
  }

  int Tool(std::vector<std::string> argv) {
    auto r = testkit::Run(argv, {"DISPLAY=" + x_->Display()}, milliseconds(20000));
    return r ? *r : -1;
  }
  std::string Output(const std::string& cmd) {
    std::string out;
    std::string line = "DISPLAY=" + x_->Display() + " " + cmd;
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
  void Click(const Rect& r) {
    Move(r.x + r.w / 2, r.y + r.h / 2);
    Tool({"xdotool", "click", "1"});
  }
  void Key(const std::string& k) { Tool({"xdotool", "key", "--clearmodifiers", k}); }
  void Type(const std::string& t) { Tool({"xdotool", "type", "--delay", "40", t}); }

  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    std::ifstream in(dir_.Path() / "log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The first line from `from` on that satisfies `pred` (20 s at most).
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& pred,
                                     size_t from = 0) {
    for (int i = 0; i < 2000; ++i) {
      auto lines = Log();
      for (size_t k = from; k < lines.size(); ++k) {
        if (pred(lines[k])) return lines[k];
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return std::nullopt;
  }
  // The log so far, for failure messages.
  std::string Dump() {
    std::string out;
    for (const std::string& l : Log()) out += "  " + l + "\n";
    return out;
  }
  bool WaitLine(const std::string& want, size_t from = 0) {
    return WaitFor([&](const std::string& l) { return l == want; }, from).has_value();
  }
  std::optional<std::string> WaitPrefix(const std::string& prefix, size_t from = 0) {
    return WaitFor([&](const std::string& l) { return l.starts_with(prefix); }, from);
  }
  // The last reported bounds of a watched element.
  Rect Bounds(const std::string& key) {
    std::string prefix = "bounds " + key + " ";
    if (!WaitPrefix(prefix)) return {};
    std::optional<std::string> line;
    for (const std::string& l : Log()) {
      if (l.starts_with(prefix)) line = l;
    }
    Rect r;
    std::sscanf(line->c_str() + 8 + key.size(), "%f %f %f %f", &r.x, &r.y, &r.w, &r.h);
    return r;
  }
  framework::image::Bitmap Shot() {
    auto b = testkit::Screenshot(x_->Display(), id_);
    return b ? *b : framework::image::Bitmap();
  }
  framework::image::Bitmap SettledShot() {
    framework::image::Bitmap last = Shot();
    for (int i = 0; i < 100 && !last.Empty(); ++i) {
      framework::image::Bitmap next = Shot();
      if (!next.Empty() && testkit::Compare(next, last, 0).differing == 0) return next;
      last = next;
    }
    return last;
  }
  // The program's own headless render of its current frame.
  framework::image::Bitmap Headless() {
    std::string path = (dir_.Path() / "headless.png").string();
    size_t mark = Log().size();
    std::ofstream(dir_.Path() / "control" / "render.tmp") << path << "\n";
    fs::rename(dir_.Path() / "control" / "render.tmp", dir_.Path() / "control" / "render");
    if (!WaitLine("rendered " + path, mark)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto img =
        framework::image::Decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return img ? *img : framework::image::Bitmap();
  }

  testing::TempDir dir_;
  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<testing::Icecast> ice_;
  std::optional<testkit::Xvfb> x_;
  std::optional<testkit::Child> child_;
  unsigned long id_ = 0;
  std::string one_, two_;
};

// The loud span of the recording holds 440 Hz for at least a second.
// The volume is at a half: a quieter threshold than the default.
constexpr double kQuiet = 0.01;
bool HeardTone(const std::vector<float>& s) {
  testing::ToneSpan t = testing::FindTone(s, 48000, kQuiet);
  return t.found && t.last - t.first >= 48000;
}

TEST_F(PanelWindow, AClickPlaysTheToneSpacePausesCtrlBracketRaisesTheVolume) {
  Rect row = Bounds("row:" + one_);
  ASSERT_GT(row.h, 0) << "the favourite's row was not placed\n" << Dump();
  EXPECT_EQ(row.h, 52);
  auto rec = pulse_->Record();
  ASSERT_THAT(rec, IsOk());
  Click(row);
  ASSERT_TRUE(WaitLine("state playing")) << ice_->Stderr();
  std::vector<float> heard = testing::PulseServer::WaitForSamples(*rec, HeardTone);
  testing::ToneSpan t = testing::FindTone(heard, 48000, kQuiet);
  ASSERT_TRUE(t.found) << "the recorder heard nothing";
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.first + 4800, t.last - 4800), 440, 3);
  EXPECT_TRUE(WaitLine("label row:" + one_ + " Jazz Loopback, Playing, Favorite"));

  // The window shows what the panel renders headless for the same frame.
  Tool({"xdotool", "mousemove", "1270", "790"});  // off the window: nothing hovered
  auto shot = SettledShot();
  if (shot.Empty()) GTEST_SKIP() << "no screenshot (ImageMagick import)";
  auto want = Headless();
  ASSERT_FALSE(want.Empty());
  ASSERT_EQ(shot.Width(), want.Width());
  ASSERT_EQ(shot.Height(), want.Height());
  testkit::Difference d = testkit::Compare(shot, want, 8);
  Keep(shot, "uipanel-playing.png");
  if (d.Fraction() > 0.001) Keep(want, "uipanel-playing-headless.png");
  EXPECT_LE(d.Fraction(), 0.001) << d.differing << " pixels differ, largest " << d.maxDelta;
  // The current row lies on the accent, measured on the screenshot.
  row = Bounds("row:" + one_);
  framework::Color accent = shot.Pixel(int(row.x + row.w - 80), int(row.y + row.h / 2));
  framework::Color other = shot.Pixel(int(row.x + row.w - 80), int(row.y + row.h + row.h / 2));
  EXPECT_NE(accent, other);

  // Space pauses (silence) and resumes, and never scrolls the list.
  size_t mark = Log().size();
  Key("space");
  ASSERT_TRUE(WaitLine("state paused", mark));
  size_t at = testing::PulseServer::Samples(*rec).size();
  std::vector<float> after = testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return s.size() >= at + 2 * 48000; });
  std::vector<float> tail(after.begin() + long(at + 48000 / 2), after.end());
  EXPECT_FALSE(testing::FindTone(tail, 48000, kQuiet).found) << "silence while paused";
  Key("space");
  ASSERT_TRUE(WaitLine("state playing", mark));
  for (const std::string& l : Log()) {
    if (l.starts_with("scroll ")) {
      EXPECT_EQ(l, "scroll 0") << "Space scrolled the list";
    }
  }

  // Ctrl+] raises the volume by 0.05.
  mark = Log().size();
  Key("ctrl+bracketright");
  EXPECT_TRUE(WaitLine("volume 0.55", mark));
  Key("ctrl+bracketleft");
  EXPECT_TRUE(WaitLine("volume 0.50", mark));
  rec->Stop();
}

TEST_F(PanelWindow, KeyboardOnlyWithTheTone) {
  ASSERT_GT(Bounds("row:" + one_).h, 0);
  // Tab reaches the search field, showing its focus.
  size_t mark = Log().size();
  auto focusIsQ = [&] {
    auto lines = Log();
    for (size_t i = lines.size(); i-- > mark;) {
      if (lines[i].starts_with("focus ")) return lines[i] == "focus q 1";
    }
    return false;
  };
  for (int i = 0; i < 12 && !focusIsQ(); ++i) {
    size_t before = Log().size();
    Key("Tab");
    ASSERT_TRUE(WaitPrefix("focus ", before)) << "Tab " << i + 1 << " moved nothing\n" << Dump();
  }
  ASSERT_TRUE(focusIsQ()) << Dump();
  // "ja" lists results; Page Down and End scroll them while the field
  // keeps the focus; Down selects the first row, which scrolls back into
  // view; Enter records the query and plays.
  Type("ja");
  ASSERT_TRUE(WaitLine("query ja", mark));
  Keep(SettledShot(), "uipanel-results-ja.png");
  auto scrolled = [&](size_t from) {
    auto line = WaitFor(
        [](const std::string& l) { return l.starts_with("scroll ") && l != "scroll 0"; }, from);
    return line ? std::atoi(line->c_str() + 7) : 0;
  };
  size_t before = Log().size();
  Key("Next");  // Page Down
  int page = scrolled(before);
  EXPECT_GT(page, 300) << "Page Down scrolled the results\n" << Dump();
  // End moves the caret in the field; from the clear button beside it, it
  // scrolls the results to their end.
  before = Log().size();
  Key("Tab");
  ASSERT_TRUE(WaitLine("focus clr 1", before)) << Dump();
  Key("End");
  int end = scrolled(before);
  EXPECT_GT(end, page) << "End went further";
  before = Log().size();
  Key("shift+Tab");
  ASSERT_TRUE(WaitLine("focus q 1", before)) << Dump();
  Keep(SettledShot(), "uipanel-results-end.png");
  Key("Down");
  ASSERT_TRUE(WaitLine("sel " + one_, mark));
  EXPECT_TRUE(WaitLine("scroll 0", before)) << "the selected first row is shown again";
  Key("Return");
  EXPECT_TRUE(WaitLine("cmd RecordSearch ja", mark));
  EXPECT_TRUE(WaitLine("cmd Select " + one_, mark));
  ASSERT_TRUE(WaitLine("state playing", mark)) << ice_->Stderr();
  // Escape clears the search; Space pauses.
  Key("Escape");
  ASSERT_TRUE(WaitLine("query ", mark));
  size_t paused = Log().size();
  Key("space");
  ASSERT_TRUE(WaitLine("state paused", paused));
  Key("space");
  ASSERT_TRUE(WaitLine("state playing", paused));
  // Ctrl+C puts the stream's in-band title on the X clipboard.
  ASSERT_THAT(ice_->SetTitle("Artist - Song"), IsOk());
  ASSERT_TRUE(WaitLine("title Artist - Song", mark));
  Keep(SettledShot(), "uipanel-title.png");
  Key("ctrl+c");
  std::string clip;
  for (int i = 0; i < 200 && clip != "Artist - Song"; ++i) {
    clip = Output("xclip -o -selection clipboard 2>/dev/null");
    if (clip != "Artist - Song") std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(clip, "Artist - Song");
  // Ctrl+Down and Ctrl+Up step through the favourites without wrapping.
  mark = Log().size();
  Key("ctrl+Down");
  ASSERT_TRUE(WaitLine("cmd Select " + two_, mark));
  ASSERT_TRUE(WaitLine("label row:" + two_ + " Jazz Loopback Two, Playing, Favorite", mark));
  size_t last = Log().size();
  Key("ctrl+Down");
  Key("ctrl+Up");
  ASSERT_TRUE(WaitLine("cmd Select " + one_, last));
  auto lines = Log();
  int selects = 0;
  for (size_t i = last; i < lines.size(); ++i) selects += lines[i].starts_with("cmd Select ");
  EXPECT_EQ(selects, 1) << "Ctrl+Down on the last favourite did nothing";
  // Ctrl+N opens the add form, Tab walks it with focus rings, Escape closes.
  mark = Log().size();
  Key("ctrl+n");
  ASSERT_TRUE(WaitLine("form 1", mark));
  ASSERT_TRUE(WaitPrefix("focus addurl ", mark)) << Dump();
  for (const char* stop : {"addname", "adddesc"}) {
    Key("Tab");
    EXPECT_TRUE(WaitLine(std::string("focus ") + stop + " 1", mark)) << stop;
  }
  Keep(SettledShot(), "uipanel-addform.png");
  Key("Escape");
  EXPECT_TRUE(WaitLine("form 0", mark));
  for (const std::string& l : Log()) {
    if (l.starts_with("focus ") && l != "focus  0" && !l.starts_with("focus addurl")) {
      EXPECT_TRUE(l.ends_with(" 1")) << "a stop without a focus ring: " << l;
    }
  }
}

// The panel's window on a private accessibility stack.
class PanelWindowA11y : public PanelWindow {
 protected:
  void ExtraEnv(std::vector<std::string>& env) override {
    auto stack = testing::AtspiStack::Start();
    if (!stack && base::Is(stack.error(), testing::ErrNoAtspi)) {
      GTEST_SKIP() << stack.error().Text();
    }
    ASSERT_TRUE(stack.has_value()) << stack.error().Text();
    a11y_.emplace(std::move(*stack));
    env = a11y_->EnvStrings();
  }
  std::optional<testing::AtspiStack> a11y_;
};

// The first element of a client's tree with this name and role.
const nlohmann::json* FindIn(const nlohmann::json& n, std::string_view name,
                             std::string_view role) {
  if (n.value("name", "") == name && n.value("role", "") == role) return &n;
  auto kids = n.find("children");
  if (kids == n.end()) return nullptr;
  for (const nlohmann::json& c : *kids) {
    if (const nlohmann::json* hit = FindIn(c, name, role)) return hit;
  }
  return nullptr;
}

TEST_F(PanelWindowA11y, AScreenReaderReadsTheControlsAndPlaysTheFavourite) {
  ASSERT_GT(Bounds("row:" + one_).h, 0);
  const std::string app = "sonavel-uipanel";
  auto tree = a11y_->Client({"tree", "--app", app});
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  struct Want {
    const char* name;
    const char* role;
  } wants[] = {
      {"Search stations…", "entry"},   {"Options", "push button"},
      {"Discover", "page tab"},        {"My", "page tab"},
      {"Sort", "push button"},         {"Edit", "push button"},
      {"Resize panel", "push button"},
  };
  for (const Want& w : wants) {
    const nlohmann::json* hit = FindIn(*tree, w.name, w.role);
    EXPECT_TRUE(hit) << w.role << " " << w.name << "\n" << tree->dump(1);
  }
  const nlohmann::json* row = FindIn(*tree, "Jazz Loopback, Favorite", "push button");
  ASSERT_TRUE(row) << tree->dump(1);
  EXPECT_EQ((*row)["id"], "row:" + one_);
  EXPECT_EQ((*FindIn(*tree, "My", "page tab"))["description"],
            "Show what you saved: radio, podcasts, and files");

  // Pressing the row through the screen reader plays it.
  auto rec = pulse_->Record();
  ASSERT_THAT(rec, IsOk());
  auto done = a11y_->Client(
      {"do", "--app", app, "--name", "Jazz Loopback, Favorite", "--role", "push button"});
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_TRUE(WaitLine("state playing")) << Dump();
  std::vector<float> heard = testing::PulseServer::WaitForSamples(*rec, HeardTone);
  EXPECT_TRUE(HeardTone(heard)) << "the recorder heard nothing";
  ASSERT_TRUE(WaitLine("label row:" + one_ + " Jazz Loopback, Playing, Favorite"));
  auto found = a11y_->Client({"find", "--app", app, "--name", "Jazz Loopback, Playing, Favorite",
                              "--role", "push button"});
  EXPECT_TRUE(found.has_value()) << found.error().Text();
  rec->Stop();
}

}  // namespace
}  // namespace sonavel
