// The LAN cover cache (its limits, decode rules and the hand-over from the
// decode threads), the playing track's cover key and the panel's LAN sheets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/testkit/encode.h"
#include "testing/held.h"
#include "ui/lan_library.h"
#include "ui/lan_test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::Contains;
using ::testing::ElementsAre;
using testsupport::Item;
using testsupport::LANCommands;
using testsupport::LANRig;
using testsupport::Track;

// Builds an opaque RGBA image of one colour. A single colour survives scaling unchanged, so later
// tests can compare one decoded pixel with the exact value put in here.
std::vector<uint8_t> flat(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  return px;
}

artwork::Bytes bytesOf(const std::vector<uint8_t>& v) {
  return artwork::Bytes(std::string(v.begin(), v.end()));
}

// Each case runs one encoded file through lanDecodeCover. A 2048 × 2048 PNG passes and one more
// row is refused, while a 4000 × 3000 JPEG is accepted: 4000 / 12.5 = 320 and 3000 / 12.5 = 240,
// so the aspect ratio holds. The 40 × 30 picture shows that small covers are not enlarged.
TEST(LanDecodeCoverTest, LimitsAndScaling) {
  struct Case {
    std::string name;
    artwork::Bytes data;
    int w, h;  // 0: refused
  };
  // The corrupt case is a valid eight-byte PNG signature followed by six bytes of junk, so it gets
  // past a check of the signature alone; the last case has no image signature at all.
  const std::vector<Case> cases = {
      {"2048 × 2048 png kept", bytesOf(testkit::EncodePng(2048, 2048, flat(2048, 2048, 200, 0, 0))),
       320, 320},
      {"2048 × 2049 png refused",
       bytesOf(testkit::EncodePng(2048, 2049, flat(2048, 2049, 200, 0, 0))), 0, 0},
      {"4000 × 3000 jpeg at 320 × 240",
       bytesOf(testkit::EncodeJpeg(4000, 3000, flat(4000, 3000, 0, 90, 200), 85)), 320, 240},
      {"small kept as is", bytesOf(testkit::EncodePng(40, 30, flat(40, 30, 1, 2, 3))), 40, 30},
      {"corrupt", artwork::Bytes(std::string("\x89PNG\r\n\x1a\nbroken", 14)), 0, 0},
      {"not an image", artwork::Bytes(std::string("hello")), 0, 0},
  };
  for (const Case& c : cases) {
    lanDecoded d = lanDecodeCover(c.data);
    if (c.w == 0) {
      EXPECT_FALSE(d.bm) << c.name;
      // A refused cover must count zero bytes, as the cache adds up sizes against its byte bound.
      EXPECT_EQ(d.bytes, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(d.bm) << c.name;
    EXPECT_EQ(d.bm->Width(), c.w) << c.name;
    EXPECT_EQ(d.bm->Height(), c.h) << c.name;
    // The size is that of the decoded RGBA pixels, not of the file: 320 × 240 × 4 = 307200.
    EXPECT_EQ(d.bytes, int64_t(c.w) * c.h * 4) << c.name;
  }
}

TEST(LanCoverCacheTest, FullCacheRefusesUntilAnEviction) {
  lanCoverCache cache;
  Bitmap bm = Bitmap::FromRgba(2, 2, flat(2, 2, 9, 9, 9));
  // Fills the cache to its entry limit with every cover marked as used in frame 5. The 16 is the
  // byte size of a 2 × 2 RGBA bitmap, so the byte bound plays no part here.
  for (int i = 0; i < kLanCoverEntries; ++i) cache.keep("k" + std::to_string(i), bm, 16, 5);
  ASSERT_EQ(cache.covers.size(), 200u);
  // Covers used in the current frame may not be evicted, so there is no room and the key goes to
  // nocover instead.
  cache.keep("new", bm, 16, 5);  // everything was drawn in frame 5
  EXPECT_FALSE(cache.covers.contains("new"));
  EXPECT_TRUE(cache.nocover.contains("new"));
  // Ageing k0 by one frame makes it the only entry that may go, which lets the next keep succeed.
  cache.covers["k0"].used = 4;  // one not drawn in frame 5
  cache.keep("newer", bm, 16, 5);
  EXPECT_TRUE(cache.covers.contains("newer"));
  EXPECT_FALSE(cache.covers.contains("k0"));
  EXPECT_TRUE(cache.nocover.empty()) << "an eviction forgets the refused covers";
  EXPECT_EQ(cache.covers.size(), 200u);
}

TEST(LanCoverCacheTest, ByteBoundEvictsOldFrames) {
  lanCoverCache cache;
  Bitmap bm = Bitmap::FromRgba(2, 2, flat(2, 2, 9, 9, 9));
  // The sizes are claimed, not real, so a tiny bitmap can nearly fill the cache. With 100 bytes
  // left, the 200 of b overshoot the bound by 100.
  cache.keep("a", bm, kLanCoverBytes - 100, 1);
  cache.keep("b", bm, 200, 1);  // over the bound, a drawn in this frame
  EXPECT_TRUE(cache.nocover.contains("b"));
  // In frame 2 the entry a is old enough to go. Its bytes must be subtracted as well, which leaves
  // just the 200 of c.
  cache.keep("c", bm, 200, 2);  // a was drawn in frame 1 only
  EXPECT_FALSE(cache.covers.contains("a"));
  EXPECT_TRUE(cache.covers.contains("c"));
  EXPECT_TRUE(cache.nocover.empty());
  EXPECT_EQ(cache.coverBytes, 200);
}

// Waits for the decode threads through the redraw they ask for.
struct Redraws {
  // Guards n, which decode threads raise while the test thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Hit() {
    std::lock_guard l(mu);
    ++n;
    cv.notify_all();
  }
  // The count is a running total that is never reset, so a redraw that came before the wait still
  // satisfies it.
  void WaitFor(int want) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n >= want; });
  }
};

TEST(LanCoverCacheTest, OneTaskPerKeyTwoInFlightAndHandOver) {
  Panel panel(nullptr, nullptr);
  // The cast is unchecked: panel.screens has to hold a lanScreens.
  auto& ls = static_cast<lanScreens&>(*panel.screens);
  // This map has no lock, so LANCover has to be called on the thread that calls lanBitmap and not
  // inside a decode task.
  std::map<std::string, int> asked;
  artwork::Bytes png = bytesOf(testkit::EncodePng(64, 64, flat(64, 64, 10, 200, 30)));
  panel.LANCover = [&](const std::string& key) -> std::optional<artwork::Bytes> {
    ++asked[key];
    if (key == "none") return std::nullopt;
    if (key == "bad") return artwork::Bytes(std::string("junk"));
    return png;
  };
  Redraws redraws;
  ls.lan.shared->invalidate = [&] { redraws.Hit(); };
  ls.lan.shared->tick = 1;

  // Two tasks in flight: a third key waits for a later frame.
  ls.lan.shared->inflight = 2;
  EXPECT_FALSE(ls.lanBitmap(panel, "a"));
  EXPECT_EQ(asked["a"], 0);
  ls.lan.shared->inflight = 0;

  // Only the first call is sure to come back empty; the decode may finish during any of the later
  // ones.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(ls.lanBitmap(panel, "a").has_value() && i == 0);
  EXPECT_EQ(asked["a"], 1) << "one task per key";
  EXPECT_FALSE(ls.lanBitmap(panel, "none"));
  EXPECT_FALSE(ls.lanBitmap(panel, "none"));
  EXPECT_EQ(asked["none"], 2) << "missing bytes are asked again, nothing remembered";
  ls.lanBitmap(panel, "bad");
  // One redraw is due for a and one for bad: a failed decode has to ask for a redraw too, or this
  // would wait forever.
  redraws.WaitFor(2);
  std::optional<Bitmap> a = ls.lanBitmap(panel, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Pixel(10, 10), framework::Color::Rgb(10, 200, 30));
  EXPECT_FALSE(ls.lanBitmap(panel, "bad")) << "a failed cover keeps the glyph";
  EXPECT_FALSE(ls.lanBitmap(panel, "bad"));
  EXPECT_EQ(asked["bad"], 1) << "decoded once";
  // The failure is kept as an entry without a bitmap, and that is what stops a second decode.
  EXPECT_TRUE(ls.lan.cache.covers.contains("bad"));
  EXPECT_EQ(ls.lan.shared->inflight, 0);
}

TEST(LanCoverCacheTest, HandOverStress) {
  // Many keys through the two decode slots while the UI thread keeps asking:
  // every key ends up decoded exactly once.
  Panel panel(nullptr, nullptr);
  auto& ls = static_cast<lanScreens&>(*panel.screens);
  artwork::Bytes png = bytesOf(testkit::EncodePng(16, 16, flat(16, 16, 1, 2, 3)));
  std::map<std::string, int> asked;
  panel.LANCover = [&](const std::string& key) -> std::optional<artwork::Bytes> {
    ++asked[key];
    return png;
  };
  Redraws redraws;
  ls.lan.shared->invalidate = [&] { redraws.Hit(); };
  const int keys = 60;
  int done = 0;
  for (int frameNo = 0; done < keys; ++frameNo) {
    {
      // The lock is needed because decode tasks from earlier passes may still be using the shared
      // state.
      std::lock_guard l(ls.lan.shared->mu);
      ++ls.lan.shared->tick;
    }
    // Counted afresh on each pass, so the loop ends only when all 60 covers are available in the
    // same pass.
    done = 0;
    for (int k = 0; k < keys; ++k) {
      if (ls.lanBitmap(panel, "k" + std::to_string(k))) ++done;
    }
    if (done < keys) {
      int seen;
      {
        std::lock_guard l(redraws.mu);
        // Read before inflight on purpose. A redraw landing between the two reads then already
        // satisfies the wait for seen + 1; in the other order it would be counted in seen and the
        // wait might never end.
        seen = redraws.n;
      }
      bool running;
      {
        std::lock_guard l(ls.lan.shared->mu);
        running = ls.lan.shared->inflight > 0;
      }
      // With no task running no redraw is on its way, so the next pass starts at once.
      if (running) redraws.WaitFor(seen + 1);
    }
  }
  for (int k = 0; k < keys; ++k) EXPECT_EQ(asked["k" + std::to_string(k)], 1);
}

// A decode task ends with a redraw that reaches the panel's owner: a panel
// that goes while that redraw is slowed returns only after it.
TEST(LanCoverCacheTest, GoingWaitsForTheDecodeTasks) {
  // Held by pointer so that the test can destroy it midway; ls dangles from then on.
  auto panel = std::make_unique<Panel>(nullptr, nullptr);
  auto& ls = static_cast<lanScreens&>(*panel->screens);
  artwork::Bytes png = bytesOf(testkit::EncodePng(16, 16, flat(16, 16, 1, 2, 3)));
  panel->LANCover = [&](const std::string&) -> std::optional<artwork::Bytes> { return png; };
  auto step = std::make_shared<::sonavel::testing::HeldStep>("redraw asked");
  // The step is captured by value, so it stays alive however long the redraw outlasts the panel.
  ls.lan.shared->invalidate = [step] { step->Hold(); };
  EXPECT_FALSE(ls.lanBitmap(*panel, "a"));
  EXPECT_THAT(step->OrderWhenGoing([&] { panel.reset(); }, "panel gone"),
              ::testing::ElementsAre("redraw asked", "panel gone"));
}

TEST(LanCoverCacheTest, CoverTileShowsTheCoverOrTheGlyph) {
  LANCommands cmd;
  LANRig r(&cmd);
  // Decoding inside the call spares this test any waiting for threads.
  r.Screens().lan.syncDecode = true;
  artwork::Bytes png = bytesOf(testkit::EncodePng(64, 64, flat(64, 64, 250, 20, 20)));
  artwork::Bytes tall = bytesOf(testkit::EncodePng(2048, 2049, flat(2048, 2049, 0, 0, 0)));
  r.panel.LANCover = [&](const std::string& key) -> std::optional<artwork::Bytes> {
    return key == "red" ? png : tall;
  };
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "albums";
  app::LANItem red = Item("al1", "Red");
  red.CoverKey = "red";
  app::LANItem big = Item("al2", "Tall");
  big.CoverKey = "tall";
  r.view.Albums.Items = {red, big};
  r.Build();
  r.Build();
  ASSERT_TRUE(r.Has("lancover:red"));
  EXPECT_FALSE(r.Has("lancover:tall")) << "the 2048 × 2049 cover keeps its glyph";
  framework::Rect b = r.Find("lancover:red").Bounds();
  auto img = r.h.Render();
  // The bounds serve directly as pixel coordinates, which needs a render at scale 1.
  EXPECT_EQ(img.Pixel(int(b.x + b.w / 2), int(b.y + b.h / 2)), framework::Color::Rgb(250, 20, 20));
}

// ---- the playing cover ----

TEST(LanPlayingCoverTest, Precedence) {
  playback::TrackInfo t = Track("t1", "Song", "Band", "al1");
  app::LANView v;
  EXPECT_EQ(lanPlayingCoverKey(v, t), "");
  app::LANItem album = Item("al1", "One");
  album.CoverKey = "album-item";
  v.Albums.Items = {album};
  EXPECT_EQ(lanPlayingCoverKey(v, t), "album-item");
  v.Search.Tracks = {{.Track = t, .CoverKey = "search-row"}};
  EXPECT_EQ(lanPlayingCoverKey(v, t), "search-row") << "a row of the track wins over its album";
  app::LANPageView page{.Kind = "album", .ID = "al1", .CoverKey = "page"};
  v.Pages = {page};
  EXPECT_EQ(lanPlayingCoverKey(v, t), "page") << "the open album page wins";
  // Same track id but no album id. With pages and search rows cleared, only the album list is
  // left, and its al1 must not match.
  playback::TrackInfo loose = Track("t1", "Song");
  v.Pages.clear();
  v.Search.Tracks.clear();
  EXPECT_EQ(lanPlayingCoverKey(v, loose), "") << "no album id: the album list is not looked at";
}

// ---- sheets ----

TEST(LanSheetTest, TrustSheetAnswersWithAddressAndFingerprint) {
  LANCommands cmd;
  LANRig r(&cmd);
  auto trust = std::make_shared<app::LANTrust>();
  trust->ServerName = "Living room";
  trust->Fingerprint = std::string(64, 'a');
  trust->Address = "https://192.0.2.5:8443";
  r.view.Trust = trust;
  r.Build();
  r.Build();
  ASSERT_TRUE(r.Has("lantrustdlg"));
  // 64 hex digits are 32 bytes, shown eight to a line, hence four children.
  EXPECT_EQ(r.Find("lantrustfp").Children().size(), 4u);
  r.h.Click("lantrustyes");
  // The answer carries the fingerprint exactly as received, not in its upper-case, colon-separated
  // display form.
  EXPECT_THAT(cmd.calls,
              ElementsAre("LANTrust yes https://192.0.2.5:8443 " + std::string(64, 'a')));
  // Cleared so that the next check cannot be met by the earlier answer.
  cmd.calls.clear();
  r.Build();
  r.h.PressKey(framework::ui::key::Escape);
  EXPECT_THAT(cmd.calls, Contains("LANTrust no https://192.0.2.5:8443 " + std::string(64, 'a')))
      << "dismissing declines like Cancel";
  r.view.Trust = nullptr;
  r.Build();
  EXPECT_FALSE(r.Has("lantrustdlg"));
}

TEST(LanSheetTest, SystemSheetCards) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.Screens().lan.sysOpen = true;
  r.Build();
  r.Build();
  ASSERT_TRUE(r.Has("langst"));
  EXPECT_EQ(r.h.Focused(), "langst-close");
  r.h.Click("langst-close");
  EXPECT_FALSE(r.Screens().lan.sysOpen);
  r.Build();
  EXPECT_FALSE(r.Has("lansysdlg"));
  // A single finding is enough to replace the langst card with syscard.
  r.model.System = app::SharedList<app::SystemFinding>(
      {{"AAC decoder", true, true, false, "sudo apt install gstreamer1.0-libav"}});
  r.Screens().lan.sysOpen = true;
  r.Build();
  EXPECT_TRUE(r.Has("syscard"));
  EXPECT_FALSE(r.Has("langst"));
  r.h.PressKey(framework::ui::key::Escape);
  EXPECT_FALSE(r.Screens().lan.sysOpen);
}

}  // namespace
}  // namespace sonavel::ui
