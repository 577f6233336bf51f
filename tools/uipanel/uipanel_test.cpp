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
#include "testing/test_server.h"
#include "testing/tone.h"
#include "testing/xwindows.h"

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
  // More stations in the library and more keys to watch.
  virtual void ExtraSetup(library::Store& /*store*/, std::vector<std::string>& /*argv*/) {}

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
      ExtraSetup(*opened.store, extraArgs_);
      if (HasFatalFailure()) return;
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
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
    std::vector<std::string> env;
    ExtraEnv(env);
    if (IsSkipped() || HasFatalFailure()) return;
    // The program's own temporary files (a streamed episode's) stay in the
    // test's folder: the test ends it with a signal, before it removes them.
    std::filesystem::create_directories(dir_.Path() / "tmp");
    env.insert(env.end(), {"DISPLAY=" + x_->Display(), "SONAVEL_SCALE=1",
                           "PULSE_SERVER=" + pulse_->Address(),
                           "TMPDIR=" + (dir_.Path() / "tmp").string()});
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
    auto r = sonavel::testing::RunXClient(
        {.argv = std::move(argv), .env = {{"DISPLAY", x_->Display()}}}, milliseconds(20000));
    return r ? r->exitCode : -1;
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
  std::vector<std::string> extraArgs_;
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
  // scrolls the results to their end. The scope switch lies between them.
  before = Log().size();
  Key("Tab");
  ASSERT_TRUE(WaitLine("focus scope 1", before)) << Dump();
  before = Log().size();
  Key("Tab");
  ASSERT_TRUE(WaitLine("focus clr 1", before)) << Dump();
  Key("End");
  int end = scrolled(before);
  EXPECT_GT(end, page) << "End went further";
  before = Log().size();
  Key("shift+Tab");
  ASSERT_TRUE(WaitLine("focus scope 1", before)) << Dump();
  before = Log().size();
  Key("shift+Tab");
  ASSERT_TRUE(WaitLine("focus q 1", before)) << Dump();
  Keep(SettledShot(), "uipanel-results-end.png");
  Key("Down");
  ASSERT_TRUE(WaitLine("sel " + one_, mark));
  // The genre row "Jazz" heads the results: the first station row comes
  // back into view just under the pinned rows.
  EXPECT_TRUE(WaitFor(
      [](const std::string& l) {
        return l.starts_with("scroll ") && std::atoi(l.c_str() + 7) < 60;
      },
      before))
      << "the selected first row is shown again";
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

// The players in the window: a third favourite on a mount Icecast lacks,
// and the player's own controls watched.
class PlayerWindow : public PanelWindow {
 protected:
  void ExtraSetup(library::Store& store, std::vector<std::string>& argv) override {
    auto missing =
        store.SaveCustomStation({.Name = "Missing Mount", .InputURL = ice_->Url("/missing.mp3")});
    ASSERT_THAT(missing, IsOk());
    missing_ = missing->ID;
    ASSERT_THAT(store.ToggleFavorite(missing_), IsOk());
    argv.push_back("--approve=" + missing_);
    argv.push_back("--watch=row:" + missing_);
    for (const char* key :
         {"cpl-play", "cpl:title", "cpl:sub", "sfull", "sfull-more", "sfull:title", "sfull:artist",
          "pagedots", "pgdot1", "sidepage", "sideback", "errsheet", "erract", "errretry",
          "errclose", "errtech", "badge", "tm:copy"}) {
      argv.push_back(std::string("--watch=") + key);
    }
    argv.push_back("--watch=toast:copied");
    argv.push_back("--watch=toast:copied:close");
  }
  // The first station played after the second: the large player offers its
  // Details page only where it has something to show, here the station
  // played before.
  void PlayTheFirstAfterTheSecond() {
    Click(Bounds("row:" + two_));
    ASSERT_TRUE(WaitLine("state playing")) << ice_->Stderr();
    size_t second = Log().size();
    Click(Bounds("row:" + one_));
    ASSERT_TRUE(WaitLine("label row:" + one_ + " Jazz Loopback, Playing, Favorite", second))
        << Dump();
  }
  // Waits for "has KEY v" after the mark.
  bool Has(const std::string& key, bool on, size_t from) {
    return WaitLine("has " + key + (on ? " 1" : " 0"), from);
  }
  std::string missing_;
};

bool Silent(const std::vector<float>& s) { return !testing::FindTone(s, 48000, kQuiet).found; }

TEST_F(PlayerWindow, TheCompactButtonPausesCtrlLExpandsTitlesAndRecovery) {
  Rect row = Bounds("row:" + one_);
  ASSERT_GT(row.h, 0) << Dump();
  auto rec = pulse_->Record();
  ASSERT_THAT(rec, IsOk());
  ASSERT_NO_FATAL_FAILURE(PlayTheFirstAfterTheSecond());
  std::vector<float> heard = testing::PulseServer::WaitForSamples(*rec, HeardTone);
  ASSERT_TRUE(HeardTone(heard)) << "the recorder heard nothing";

  // The compact player's round button: silence, then the tone again.
  Rect play = Bounds("cpl-play");
  ASSERT_GT(play.w, 0) << Dump();
  EXPECT_EQ(play.w, 36);
  size_t mark = Log().size();
  Click(play);
  ASSERT_TRUE(WaitLine("state paused", mark)) << Dump();
  size_t at = testing::PulseServer::Samples(*rec).size();
  std::vector<float> after = testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return s.size() >= at + 2 * 48000; });
  EXPECT_TRUE(Silent({after.begin() + long(at + 48000 / 2), after.end()})) << "silence";
  Click(play);
  ASSERT_TRUE(WaitLine("state playing", mark));
  at = testing::PulseServer::Samples(*rec).size();
  after = testing::PulseServer::WaitForSamples(*rec, [&](const std::vector<float>& s) {
    return s.size() > at && HeardTone({s.begin() + long(at), s.end()});
  });
  EXPECT_TRUE(HeardTone({after.begin() + long(at), after.end()})) << "the tone again";

  // An in-band "Artist - Song" shows as two lines.
  mark = Log().size();
  ASSERT_THAT(ice_->SetTitle("Artist - Song"), IsOk());
  ASSERT_TRUE(WaitLine("title Artist - Song", mark));
  EXPECT_TRUE(WaitLine("label cpl:title Song", mark)) << Dump();
  EXPECT_TRUE(WaitLine("label cpl:sub Artist · Jazz Loopback", mark)) << Dump();

  // Ctrl+L expands the hero: the full player and the page dots.
  mark = Log().size();
  Key("ctrl+l");
  ASSERT_TRUE(WaitLine("pole 1", mark)) << Dump();
  ASSERT_TRUE(Has("sfull", true, mark));
  ASSERT_TRUE(Has("pagedots", true, mark));
  EXPECT_TRUE(WaitLine("label sfull:title Song", mark)) << Dump();
  Tool({"xdotool", "mousemove", "1270", "790"});
  Keep(SettledShot(), "uipanel-player-full.png");

  // "Copy track" of the track menu puts the title on the X clipboard.
  Click(Bounds("sfull-more"));
  ASSERT_TRUE(Has("tm:copy", true, mark)) << Dump();
  Keep(SettledShot(), "uipanel-track-menu.png");
  Click(Bounds("tm:copy"));
  std::string clip;
  for (int i = 0; i < 200 && clip != "Artist - Song"; ++i) {
    clip = Output("xclip -o -selection clipboard 2>/dev/null");
    if (clip != "Artist - Song") std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(clip, "Artist - Song");
  // The "Copied" toast sits at the bottom, right over the error sheet's
  // buttons, and the still frame clock never lets it time out: closed here
  // as the user would, or a click on the sheet's Retry below lands on the
  // toast instead.
  ASSERT_TRUE(Has("toast:copied", true, mark)) << Dump();
  size_t toastClosed = Log().size();
  Click(Bounds("toast:copied:close"));

  // The second page dot slides to the side page; its back control returns.
  mark = Log().size();
  Click(Bounds("pgdot1"));
  ASSERT_TRUE(WaitLine("page 1", mark)) << Dump();
  ASSERT_TRUE(Has("sidepage", true, mark));
  Keep(SettledShot(), "uipanel-side.png");
  Click(Bounds("sideback"));
  ASSERT_TRUE(WaitLine("page 0", mark));
  // Escape collapses the player.
  Key("Escape");
  ASSERT_TRUE(WaitLine("pole 0", mark)) << Dump();
  // The toast went with its close; the program sees that a frame late, and
  // the page moves above made frames enough.
  ASSERT_TRUE(Has("toast:copied", false, toastClosed)) << Dump();

  // Icecast goes away: the retry countdown with "Retry"; back after a restart.
  mark = Log().size();
  ice_->Stop();
  auto countdown = WaitFor(
      [](const std::string& l) {
        return l.starts_with("status No connection · retry in ") && l.ends_with(" | Retry");
      },
      mark);
  ASSERT_TRUE(countdown) << Dump();
  EXPECT_TRUE(WaitLine("label badge Retry", mark)) << Dump();
  Keep(SettledShot(), "uipanel-retry.png");
  // The restart feeds the mount again and waits until it plays; a second
  // feed would swap the source under a player already back on it.
  ASSERT_THAT(ice_->Restart(), IsOk());
  // The player's own retries may run out while the server is away (or hit
  // it before its mount is live again): then the sheet's Retry brings it
  // back, as the user would.
  auto settled = WaitFor(
      [](const std::string& l) { return l == "state playing" || l == "state failed"; }, mark);
  ASSERT_TRUE(settled) << Dump();
  std::string lastState;
  for (const std::string& l : Log()) {
    if (l.starts_with("state ")) lastState = l;
  }
  if (lastState == "state failed") {
    size_t failedAt = Log().size();
    ASSERT_TRUE(Has("errretry", true, mark) || Has("erract", true, mark)) << Dump();
    bool primary = false;
    for (const std::string& l : Log()) {
      if (l.starts_with("label erract ")) primary = l == "label erract Retry";
    }
    Click(Bounds(primary ? "erract" : "errretry"));
    ASSERT_TRUE(WaitPrefix("cmd RetryAt ", failedAt)) << Dump();
    ASSERT_TRUE(WaitLine("state playing", failedAt)) << Dump();
  }
  at = testing::PulseServer::Samples(*rec).size();
  after = testing::PulseServer::WaitForSamples(*rec, [&](const std::vector<float>& s) {
    return s.size() > at && HeardTone({s.begin() + long(at), s.end()});
  });
  EXPECT_TRUE(HeardTone({after.begin() + long(at), after.end()})) << "playback recovered\n"
                                                                  << Dump();
  rec->Stop();
}

TEST_F(PlayerWindow, AMissingMountOpensTheSheetRetryAndDetails) {
  Rect row = Bounds("row:" + missing_);
  ASSERT_GT(row.h, 0) << Dump();
  Click(row);
  ASSERT_TRUE(WaitLine("state failed")) << Dump();
  ASSERT_TRUE(Has("errsheet", true, 0)) << Dump();
  EXPECT_TRUE(WaitLine("label errsheet Could not play Missing Mount", 0)) << Dump();
  // Icecast answers 404, which playback reads as a station gone from its
  // server: the sheet suggests a report first, then a retry.
  EXPECT_TRUE(WaitLine("status ⚠ Stream unavailable | Report a problem", 0)) << Dump();
  EXPECT_TRUE(WaitLine("label erract Report a problem", 0)) << Dump();
  Click(Bounds("errtech"));
  Tool({"xdotool", "mousemove", "1270", "790"});
  Keep(SettledShot(), "uipanel-sheet.png");

  // Retry sends the failure's generation; the new failure shows the sheet.
  auto genLine = WaitPrefix("gen ");
  ASSERT_TRUE(genLine);
  std::string gen;
  for (const std::string& l : Log()) {
    if (l.starts_with("gen ")) gen = l.substr(4);
  }
  size_t mark = Log().size();
  Click(Bounds("errretry"));
  ASSERT_TRUE(WaitLine("cmd RetryAt " + gen, mark)) << Dump();
  ASSERT_TRUE(WaitPrefix("gen ", mark));
  ASSERT_TRUE(WaitLine("state failed", mark)) << Dump();
  EXPECT_TRUE(Has("errsheet", true, 0));

  // "x" closes it; the hero pill "⚠ … · Details" opens it again.
  mark = Log().size();
  Click(Bounds("errclose"));
  ASSERT_TRUE(Has("errsheet", false, mark)) << Dump();
  ASSERT_TRUE(WaitLine("label badge Details", 0)) << Dump();
  Keep(SettledShot(), "uipanel-details-pill.png");
  Click(Bounds("badge"));
  EXPECT_TRUE(Has("errsheet", true, mark)) << Dump();
}

// An episode from a loopback server (a 60 s MP3 of 660 Hz, with Range)
// played through the App once the window shows.
class EpisodeWindow : public PanelWindow {
 protected:
  void ExtraSetup(library::Store&, std::vector<std::string>& argv) override {
    fs::path dir = episodes_.Path();
    std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    for (std::string& a : testing::SineMP3Args(660, 60)) ff.push_back(std::move(a));
    ff.push_back((dir / "tones.mp3").string());
    auto made = testing::RunProgram({.argv = std::move(ff)});
    ASSERT_THAT(made, IsOk());
    ASSERT_EQ(made->exitCode, 0) << made->err;
    server_.emplace();
    server_->ServeDir("/ep/", dir);
    argv.push_back("--episode=" + server_->Origin() + "/ep/tones.mp3");
    for (const char* key : {"ffull-seek", "ffull-speed", "ffull-speedmark1.5", "ffull-times",
                            "ffull-back", "ffull-fwd", "hero"}) {
      argv.push_back(std::string("--watch=") + key);
    }
  }
  int Position() {
    int at = -1;
    for (const std::string& l : Log()) {
      if (l.starts_with("position ")) at = std::atoi(l.c_str() + 9);
    }
    return at;
  }
  testing::TempDir episodes_;
  std::optional<testing::TestServer> server_;
};

bool Heard660(const std::vector<float>& s) {
  testing::ToneSpan t = testing::FindTone(s, 48000, kQuiet);
  return t.found && t.last - t.first >= 48000;
}

TEST_F(EpisodeWindow, TheKnobSeeksOnceOnReleaseSkipsAndSpeed) {
  auto rec = pulse_->Record();
  ASSERT_THAT(rec, IsOk());
  ASSERT_TRUE(WaitLine("state playing")) << Dump();
  std::vector<float> heard = testing::PulseServer::WaitForSamples(*rec, Heard660);
  testing::ToneSpan t = testing::FindTone(heard, 48000, kQuiet);
  ASSERT_TRUE(t.found) << "the recorder heard nothing";
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.first + 4800, t.last - 4800), 660, 4);

  size_t mark = Log().size();
  Key("ctrl+l");
  ASSERT_TRUE(WaitLine("pole 1", mark)) << Dump();
  Rect seek = Bounds("ffull-seek");
  ASSERT_GT(seek.w, 0) << Dump();
  Tool({"xdotool", "mousemove", "1270", "790"});
  Keep(SettledShot(), "uipanel-episode.png");

  // Drag the knob to the middle: nothing while dragging, one seek after.
  int before = Position();
  float knob = seek.x + 8 + float(before) / 60 * (seek.w - 16);
  float mid = seek.x + seek.w / 2, y = seek.y + seek.h / 2;
  std::string gen;
  for (const std::string& l : Log()) {
    if (l.starts_with("gen ")) gen = l.substr(4);
  }
  mark = Log().size();
  Move(knob, y);
  Tool({"xdotool", "mousedown", "1"});
  for (int i = 1; i <= 8; ++i) Move(knob + (mid - knob) * float(i) / 8, y);
  auto lines = Log();
  for (size_t i = mark; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with("cmd SeekAt")) << "a seek while dragging";
  }
  Tool({"xdotool", "mouseup", "1"});
  auto seekLine = WaitPrefix("cmd SeekAt ", mark);
  ASSERT_TRUE(seekLine) << Dump();
  EXPECT_THAT(*seekLine, ::testing::StartsWith("cmd SeekAt " + gen + " "));
  int target = std::atoi(seekLine->c_str() + std::string("cmd SeekAt " + gen + " ").size());
  EXPECT_NEAR(target, 30, 3);
  ASSERT_TRUE(WaitFor(
      [](const std::string& l) {
        if (!l.starts_with("position ")) return false;
        int p = std::atoi(l.c_str() + 9);
        return p >= 27 && p <= 36;
      },
      mark))
      << Dump();
  lines = Log();
  int seeks = 0;
  for (size_t i = mark; i < lines.size(); ++i) seeks += lines[i].starts_with("cmd SeekAt ");
  EXPECT_EQ(seeks, 1);
  size_t at = testing::PulseServer::Samples(*rec).size();
  std::vector<float> after = testing::PulseServer::WaitForSamples(*rec, [&](const auto& s) {
    return s.size() > at && Heard660({s.begin() + long(at), s.end()});
  });
  std::vector<float> tail(after.begin() + long(at), after.end());
  t = testing::FindTone(tail, 48000, kQuiet);
  ASSERT_TRUE(t.found) << "the tone after the seek";
  EXPECT_NEAR(testing::Frequency(tail, 48000, t.first + 4800, t.last - 4800), 660, 4);

  // Left and Right on the focused slider seek a step at once; the skip
  // buttons go back 15 and forward 30 seconds.
  mark = Log().size();
  Key("Right");
  EXPECT_TRUE(WaitPrefix("cmd SeekAt ", mark)) << Dump();
  int here = Position();
  mark = Log().size();
  Click(Bounds("ffull-back"));
  ASSERT_TRUE(WaitLine("cmd SkipBy back", mark)) << Dump();
  EXPECT_TRUE(WaitFor(
      [&](const std::string& l) {
        return l.starts_with("position ") && std::atoi(l.c_str() + 9) <= here - 10;
      },
      mark))
      << "back 15 s from " << here << "\n"
      << Dump();
  here = Position();
  mark = Log().size();
  Click(Bounds("ffull-fwd"));
  ASSERT_TRUE(WaitLine("cmd SkipBy forward", mark)) << Dump();
  EXPECT_TRUE(WaitFor(
      [&](const std::string& l) {
        return l.starts_with("position ") && std::atoi(l.c_str() + 9) >= here + 25;
      },
      mark))
      << "forward 30 s from " << here << "\n"
      << Dump();

  // The 1.5× preset of the speed popover sets the rate.
  mark = Log().size();
  Click(Bounds("ffull-speed"));
  Rect preset = Bounds("ffull-speedmark1.5");
  ASSERT_GT(preset.w, 0) << Dump();
  Keep(SettledShot(), "uipanel-episode-speed.png");
  Click(preset);
  EXPECT_TRUE(WaitLine("cmd SetSpeed 1.50", mark)) << Dump();
  EXPECT_TRUE(WaitLine("rate 1.50", mark)) << Dump();
  rec->Stop();
}

// The players' window on a private accessibility stack.
class PlayerWindowA11y : public PlayerWindow {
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

TEST_F(PlayerWindowA11y, CtrlLIsHeardAsPlayerWithItsPageTabs) {
  ASSERT_GT(Bounds("row:" + one_).h, 0) << Dump();
  ASSERT_NO_FATAL_FAILURE(PlayTheFirstAfterTheSecond());
  const std::string app = "sonavel-uipanel";
  ASSERT_TRUE(a11y_->Client({"tree", "--app", app}).has_value());
  auto listener = a11y_->Listen({"--app", app, "--events", "object:announcement", "--count", "1"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  size_t mark = Log().size();
  Key("ctrl+l");
  ASSERT_TRUE(WaitLine("pole 1", mark)) << Dump();
  std::vector<nlohmann::json> seen =
      testing::AtspiStack::Events(*listener, std::chrono::seconds(30));
  ASSERT_EQ(seen.size(), 1u) << listener->Stdout() << listener->Stderr();
  EXPECT_EQ(seen[0]["data"], "Player");
  auto tree = a11y_->Client({"tree", "--app", app});
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  EXPECT_TRUE(FindIn(*tree, "Player", "page tab")) << tree->dump(1);
  EXPECT_TRUE(FindIn(*tree, "Details", "page tab")) << tree->dump(1);
}

}  // namespace
}  // namespace sonavel
