// The player views: the pure rules as tables (status, clocks and dates,
// seek steps, volume steps, inks, addresses, notes links, time stamps,
// download choices, the cover fade) and the views driven headless (the
// expanded hero and its pager, the error sheet and its actions, the seek
// slider, the speed popover, the list player, the side page).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "contracts/flakeid/flakeid.h"
#include "ui/players.h"
#include "ui/status.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using playback::Stage;
using playback::State;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- recording capabilities of the player views ----

struct RecSeekAter : virtual CallLog, seekAter {
  // Records whole seconds, cut and not rounded: a seek to 30.7 s under generation 21 reads "SeekAt
  // 21 30". Tests that compare a position must allow for the lost fraction.
  void SeekAt(uint64_t gen, base::Duration at) override {
    calls.push_back(
        fmt::format("SeekAt {} {}", gen, std::chrono::duration_cast<seconds>(at).count()));
  }
};
struct RecSpeedSetter : virtual CallLog, speedSetter {
  // fmt writes the shortest text that gives the same double, so 1.5 reads "1.5", while a rounding
  // error such as 1.1000000000000001 would show and fail an exact match.
  void SetSpeed(double v) override { calls.push_back(fmt::format("SetSpeed {}", v)); }
};
// The recorded names are shorter than the methods': QueueEpisodeLast logs "QueueLast",
// QueueEpisodeNext logs "QueueNext". Expectations must use the short form.
struct RecQueue : virtual CallLog, queueCommands {
  void ClearQueue() override { calls.push_back("ClearQueue"); }
  void QueueEpisodeLast(const std::string& k) override { calls.push_back("QueueLast " + k); }
  void QueueEpisodeNext(const std::string& k) override { calls.push_back("QueueNext " + k); }
  void RemoveFromQueue(const std::string& k) override { calls.push_back("RemoveFromQueue " + k); }
};
// The empty overrides leave no trace in `calls`. A test that wants to see one of those commands
// has to make it record first, or its expectation will find nothing.
struct RecPod : virtual CallLog, podCommands {
  void CancelDownload(const std::string& k) override { calls.push_back("CancelDownload " + k); }
  void CloseEpisode() override {}
  void CloseShow() override {}
  void DeleteDownload(const std::string& k) override { calls.push_back("DeleteDownload " + k); }
  void Download(const std::string& k) override { calls.push_back("Download " + k); }
  void MarkEpisodePlayed(const std::string& k, bool on) override {
    // fmt prints the flag as "true" or "false", which is what the expectations spell out.
    calls.push_back(fmt::format("MarkEpisodePlayed {} {}", k, on));
  }
  void MarkShowPlayed(const std::string&) override {}
  void OpenEpisode(const std::string&) override {}
  void OpenFeedURL(const std::string&) override {}
  void OpenShow(const std::string& k) override { calls.push_back("OpenShow " + k); }
  void PauseDownload(const std::string&) override {}
  void PlayEpisode(const std::string& k) override { calls.push_back("PlayEpisode " + k); }
  void ResumeDownload(const std::string& k) override { calls.push_back("ResumeDownload " + k); }
  void SearchPodcasts(const std::string&) override {}
  void SetSubscribed(const std::string& k, bool on) override {
    calls.push_back(fmt::format("SetSubscribed {} {}", k, on));
  }
  void UndoDeleteDownload(const std::string&) override {}
  void UnsubscribeAndDelete(const std::string&) override {}
};
struct RecReporter : virtual CallLog, problemReporter {
  void ReportProblem(const std::string& id, const std::string& code) override {
    calls.push_back("ReportProblem " + id + " " + code);
  }
};
struct RecAddressChanger : virtual CallLog, addressChanger {
  void ChangeAddress(const std::string& id) override { calls.push_back("ChangeAddress " + id); }
};

// ---- pure rules ----

TEST(StatusOfInfoTest, StagesStatesAndCodes) {
  const strs& en = stringsFor("en");
  // `set` edits the snapshot and the info after the state and stage are in place. An empty
  // `detail` means the detail is not compared, not that it must be empty. The rows sit on the
  // edges of the rules: 2.9 s behind is still live and 3 s is not, 140% reads as 100%, and 1.2 s
  // to the next retry reads as 2 s.
  struct Case {
    const char* name;
    State state;
    Stage stage;
    std::function<void(playback::Snapshot&, Info&)> set;
    std::string badge, detail;
    playback::Action action;
    bool live;
  } cases[] = {
      {"2.9 s behind is live", State::kPlaying, Stage::kPlaying,
       [](auto& s, auto&) { s.Delay = milliseconds(2900); }, "LIVE", "", playback::Action::kNone,
       true},
      {"3 s behind offers live", State::kPlaying, Stage::kPlaying,
       [](auto& s, auto&) { s.Delay = seconds(3); }, "−0:03", "", playback::Action::kGoLive, false},
      {"buffering caps at 100", State::kConnecting, Stage::kBuffering,
       [](auto&, auto& i) { i.BufferPercent = 140; }, "Buffering 100%", "", playback::Action::kNone,
       false},
      {"buffering at 0", State::kConnecting, Stage::kBuffering, [](auto&, auto&) {}, "Buffering…",
       "", playback::Action::kNone, false},
      {"retry countdown rounds up", State::kReconnecting, Stage::kReconnecting,
       [](auto& s, auto&) { s.RetryIn = milliseconds(1200); }, "No connection · retry in 2 s", "",
       playback::Action::kRetry, false},
      {"retry now", State::kReconnecting, Stage::kReconnecting, [](auto&, auto&) {},
       "Reconnecting…", "", playback::Action::kNone, false},
      {"text/html is not audio", State::kFailed, Stage::kFailed,
       [](auto& s, auto& i) {
         // The same code as in the next row; the content type alone turns "unsupported format"
         // into "not an audio stream" and the action into changing the address.
         s.Code = "unsupportedFormat";
         i.ContentType = "text/html";
       },
       "⚠ Not an audio stream", "The address contains text/html, not audio.",
       playback::Action::kChangeAddress, false},
      {"audio/aacp stays unsupported", State::kFailed, Stage::kFailed,
       [](auto& s, auto& i) {
         s.Code = "unsupportedFormat";
         i.ContentType = "audio/aacp";
       },
       "⚠ Unsupported format", "The stream format is not supported. Sonavel cannot play it.",
       playback::Action::kOtherStream, false},
      {"403 is named", State::kFailed, Stage::kFailed,
       [](auto& s, auto&) {
         // The kind of error picks the sentence and the status supplies its number. The row after
         // this one leaves the status at 0 and gets the sentence without a number.
         s.Err = playback::ErrorKind::kForbidden;
         s.Status = 403;
       },
       "⚠ Stream unavailable", "The server returned error 403. The address may have changed.",
       playback::Action::kRetry, false},
      {"status 0 reads plain", State::kFailed, Stage::kFailed,
       [](auto& s, auto&) { s.Err = playback::ErrorKind::kNotFound; }, "⚠ Stream unavailable",
       "The server returned an error. The address may have changed.", playback::Action::kRetry,
       false},
      {"the snapshot's action wins", State::kFailed, Stage::kFailed,
       [](auto& s, auto&) {
         s.Err = playback::ErrorKind::kTimeout;
         // A timeout leads to a retry by default, as the next row shows, so the action set here is
         // what changes the result.
         s.Action = playback::Action::kOtherStream;
       },
       "⚠ Station not responding", "", playback::Action::kOtherStream, false},
      {"failed episode shows the failure", State::kFailed, Stage::kFailed,
       [](auto& s, auto&) {
         // An episode that fails must read like a failed station and not as "Podcast · …", the
         // form a paused episode gets two rows down.
         s.Kind = playback::ContentKind::kEpisode;
         s.Err = playback::ErrorKind::kTimeout;
       },
       "⚠ Station not responding", "", playback::Action::kRetry, false},
      {"paused episode", State::kPaused, Stage::kPausedConnected,
       [](auto& s, auto&) { s.Kind = playback::ContentKind::kEpisode; }, "Podcast · paused", "",
       playback::Action::kNone, false},
      {"idle", State::kIdle, Stage::kIdle, [](auto&, auto&) {}, en.stopped, "",
       playback::Action::kNone, false},
  };
  for (const Case& c : cases) {
    // A fresh snapshot and info for each row, so nothing a previous `set` wrote carries over.
    playback::Snapshot snap;
    snap.State = c.state;
    snap.Stage = c.stage;
    Info info;
    c.set(snap, info);
    status st = statusOfInfo(snap, info, en);
    EXPECT_EQ(st.Badge, c.badge) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(st.Detail, c.detail) << c.name;
    }
    EXPECT_EQ(st.Action, c.action) << c.name;
    EXPECT_EQ(st.Live, c.live) << c.name;
    // The label is empty exactly when there is no action, so a view can take either one as the
    // sign that a button is needed.
    EXPECT_EQ(st.ActionLabel.empty(), c.action == playback::Action::kNone) << c.name;
  }
}

TEST(FileNowTest, RateAndActive) {
  // A file without a speed of its own reports the normal rate, 1.
  FileNow f;
  EXPECT_EQ(f.Rate(), 1);
  f.Speed = 1.5;
  EXPECT_EQ(f.Rate(), 1.5);
  f.State = State::kPaused;
  EXPECT_FALSE(f.Active());
  // Connecting, reconnecting and buffering count as active along with playing; a paused file does
  // not.
  for (State s : {State::kConnecting, State::kPlaying, State::kReconnecting, State::kBuffering}) {
    f.State = s;
    EXPECT_TRUE(f.Active());
  }
}

TEST(ClockTest, RoundsHalvesUpAndClampsNegatives) {
  struct Case {
    double secs;
    std::string want;
  } cases[] = {{-3, "0:00"},      {245.4, "4:05"},     {245.5, "4:06"},
               {3599.4, "59:59"}, {3599.5, "1:00:00"}, {0, "0:00"}};
  for (const Case& c : cases) {
    // Halves go up: 245.4 s gives 4:05 and 245.5 s gives 4:06. Rounding comes before the hour form
    // is chosen, so 3599.5 s becomes 3600 and reads 1:00:00, not 59:60.
    auto d = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(c.secs));
    EXPECT_EQ(clock(d), c.want) << c.secs;
  }
}

TEST(FileDateTest, TodayYesterdayAndDaysInTheirZone) {
  using namespace std::chrono;
  // Takes wall-clock time in the given zone and stores the UTC instant, so the offset is
  // subtracted: 00:10 on the 16th at +3 is 21:10 UTC on the 15th.
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int offsetH) {
    sys_days day = year_month_day{year{y}, month{m}, std::chrono::day{d}};
    zonedTime z;
    z.Offset = hours(offsetH);
    z.At = system_clock::time_point(day) + hours(h) + minutes(min) - z.Offset;
    return z;
  };
  // Now is 21:10 UTC on the 15th. The next two dates are 20:30 and 21:05 UTC on that same UTC day,
  // yet one must read "Yesterday" and the other "Today", so a comparison of UTC days would fail
  // here.
  zonedTime now = at(2026, 3, 16, 0, 10, 3);
  EXPECT_EQ(fileDate(stringsFor("en"), now, at(2026, 3, 15, 23, 30, 3)), "Yesterday");
  EXPECT_EQ(fileDate(stringsFor("en"), now, at(2026, 3, 16, 0, 5, 3)), "Today");
  EXPECT_EQ(fileDate(stringsFor("en"), now, at(2026, 3, 14, 12, 0, 3)), "14 Mar");
  EXPECT_EQ(fileDate(stringsFor("ru"), now, at(2026, 3, 14, 12, 0, 3)), "14 мар.");
  // A time that was never set gives no text at all, not a date at the start of the clock's epoch.
  EXPECT_EQ(fileDate(stringsFor("en"), now, zonedTime{}), "");
  EXPECT_EQ(speedText(2), "2×");
  EXPECT_EQ(speedText(0.5), "0.5×");
  EXPECT_EQ(hourMinute(at(2026, 3, 16, 9, 5, 3)), "09:05");
  // In UTC this is 02:40 on the next day; the hour shown is the one in the time's own zone.
  EXPECT_EQ(hourMinute(at(2026, 3, 16, 21, 40, -5)), "21:40");
}

TEST(SeekStepTest, StepAndRangeByDuration) {
  // The step grows with the length and stays at 1 even for a length of zero. The range is rounded
  // up to a whole number of steps: 61 s with a step of 3 gives 21 steps, so 63. Without that the
  // slider's last step could not reach the end.
  struct Case {
    double total, step, max;
  } cases[] = {{3600, 5, 3600}, {61, 3, 63}, {10, 1, 10}, {0, 1, 0}};
  for (const Case& c : cases) {
    auto [step, max] = seekStepMax(c.total);
    EXPECT_EQ(step, c.step) << c.total;
    EXPECT_EQ(max, c.max) << c.total;
  }
}

TEST(SteppedVolumeTest, ClampedWholePercent) {
  // Steps clamp to the range 0 to 1 and land on whole percents: 0.333 + 0.05 = 0.383 becomes 0.38.
  struct Case {
    double shown, step, want;
  } cases[] = {{0.98, 0.05, 1.0}, {0.02, -0.05, 0}, {0.333, 0.05, 0.38}, {0, 0.05, 0.05}};
  for (const Case& c : cases) {
    // Compared with a tolerance because values such as 0.38 have no exact double.
    EXPECT_NEAR(steppedVolume(c.shown, c.step), c.want, 1e-9) << c.shown << " " << c.step;
  }
}

TEST(HeroProgressTest, ByStateStageAndBuffer) {
  // Buffering starts at 0.3 and grows with the buffer: 0.3 + 0.7 × 0.40 = 0.58. In the connecting
  // stage the buffer is ignored, so 40% still gives 0.15. Idle and failed are empty, paused is
  // full.
  struct Case {
    State state;
    Stage stage;
    int buffer;
    float want;
  } cases[] = {
      {State::kConnecting, Stage::kBuffering, 40, 0.58f},
      {State::kConnecting, Stage::kBuffering, 0, 0.3f},
      {State::kConnecting, Stage::kConnecting, 40, 0.15f},
      {State::kIdle, Stage::kIdle, 0, 0},
      {State::kFailed, Stage::kFailed, 0, 0},
      {State::kPaused, Stage::kPausedConnected, 0, 1},
  };
  for (const Case& c : cases) {
    playback::Snapshot s;
    s.State = c.state;
    s.Stage = c.stage;
    EXPECT_NEAR(heroProgress(s, c.buffer), c.want, 1e-5) << int(c.state) << int(c.stage);
  }
}

TEST(ListInkTest, MutedUntilItReadsElseText) {
  Palette light = BasePalette(false);
  auto [ink, muted] = listInk(light);
  EXPECT_EQ(ink, light.Text);
  // The ink is measured against the worst background the list can put behind it, so meeting 4.6
  // there covers the lighter cases too.
  EXPECT_GE(ratio(muted, listWorstBackground(light)), 4.6);
  // A muted colour that already reads stays as it is.
  Palette readable = light;
  // When the muted colour is already as readable as the text, it must come back unchanged and not
  // darkened further.
  readable.Muted = light.Text;
  EXPECT_EQ(listInk(readable).second, light.Text);
  Palette good = light;
  good.Muted = Color::Rgba(20, 20, 20, 255);
  EXPECT_EQ(listInk(good).second, good.Muted);
  // One that never reads, with a text that does not either: the text.
  Palette grey = light;
  // Two light greys on a light palette: neither reaches the ratio. The result falls back to the
  // text colour, so the search for a readable muted shade has an end.
  grey.Text = Color::Rgba(200, 200, 200, 255);
  grey.Muted = Color::Rgba(210, 210, 210, 255);
  EXPECT_EQ(listInk(grey).second, grey.Text);
}

TEST(TrackLinksTest, SearchAddressesAndShareIDs) {
  trackKnown t = trackOf("Artist - Song", "Radio X");
  EXPECT_TRUE(t.known);
  std::string q = t.artist + " " + t.title;
  // Address 1 carries the query in its path, where a space is %20; address 0 carries it as a form
  // value, where a space is a plus sign. Swapping the two encodings would break the search.
  EXPECT_THAT(searchAddress(1, q), ::testing::EndsWith("/search/Artist%20Song"));
  EXPECT_THAT(searchAddress(0, q), ::testing::EndsWith("/search?term=Artist+Song"));
  // A title that is only the station's name, in whatever case, is not a track, so it must not lead
  // to a search.
  EXPECT_FALSE(trackOf("RADIO x", "Radio X").known);
  trackKnown bare = trackOf("Just a title", "Radio X");
  EXPECT_TRUE(bare.known);
  // A title without the " - " separator still counts as a track, with the artist left empty.
  EXPECT_EQ(bare.artist, "");

  // A custom station's id, made the way the program makes them. Such a station, like a "local:"
  // one, has no public page, so it must give no share address.
  std::string cs = contracts::flakeid::Format("cs", 123456789);
  // `tail` is compared only where `ok` is true. An id with a space or a slash is refused outright,
  // while a release id that is not in lower case is just dropped, and the station's plain address
  // is still given.
  struct Case {
    std::string id, release;
    bool ok;
    std::string tail;
  } cases[] = {
      {cs, "", false, ""},
      {"local:abc", "", false, ""},
      {"st_1ab", "", true, "/s/st_1ab"},
      {"st 1", "", false, ""},
      {"st/1", "", false, ""},
      {"st_1ab", "0E0B0A00-0000-4000-8000-000000000000", true, "/s/st_1ab"},
      {"st_1ab", "0e0b0a00-0000-4000-8000-000000000000", true,
       "/s/st_1ab?r=0e0b0a00-0000-4000-8000-000000000000"},
  };
  for (const Case& c : cases) {
    auto [address, ok] = stationShareURL(c.id, c.release);
    EXPECT_EQ(ok, c.ok) << c.id;
    if (c.ok) {
      EXPECT_THAT(address, ::testing::EndsWith(c.tail)) << c.id;
    }
  }
  Info info;
  // With nothing known the line is empty. Each known part brings its own "·", and the format comes
  // before the bitrate.
  EXPECT_EQ(qualityLine(info), "");
  info.Bitrate = 128;
  EXPECT_EQ(qualityLine(info), "· 128 kbps");
  info.Format = "MP3";
  EXPECT_EQ(qualityLine(info), "· MP3 · 128 kbps");
  // Both sides grow by 4.8 around the picture. For a height of 24 the English badge is 24 × 140.62
  // / 41 + 4.8, about 87.1 wide, and 28.8 high.
  auto [bw, bh] = badgeSize("en", 24);
  EXPECT_NEAR(bh, 28.8, 1e-4);
  EXPECT_NEAR(bw, 24 * 140.62 / 41 + 4.8, 1e-3);
  // The Russian picture has other proportions, 139.62172 to 40, so its width must come from its
  // own numbers: about 88.6 for the same height.
  auto [rw, rh] = badgeSize("ru", 24);
  EXPECT_NEAR(rw, 24 * 139.62172 / 40 + 4.8, 1e-3);
  EXPECT_NEAR(rh, 28.8, 1e-4);
}

TEST(NotesTest, LinkLabelsWebLinksAndTimeStamps) {
  struct Label {
    std::string text, host, want;
  } labels[] = {
      {"Read more", "", "Read more"},
      {"Read more", "example.org", "Read more (example.org)"},
      {"example.org", "example.org", "example.org"},
      {"HTTPS://Example.org/", "example.org", "HTTPS://Example.org/"},
      {"http://www.example.org", "example.org", "http://www.example.org"},
      {"myexample.org", "example.org", "myexample.org (example.org)"},
      {"exa_mple.org", "exa_mple.org", "exa_mple.org (exa_mple.org)"},
  };
  for (const Label& l : labels) EXPECT_EQ(noteLinkLabel(l.text, l.host), l.want) << l.text;

  // Accepted are http and https in either case, with a host and without spaces. The long row has 8
  // + 2040 + 4 = 2052 characters and is refused for its length.
  struct Web {
    std::string text;
    bool ok;
  } webs[] = {
      {"https://example.org/ep/1", true},
      {"HTTP://example.org", true},
      {"ftp://example.org/x", false},
      {"https://example.org/a b", false},
      {"https://" + std::string(2040, 'a') + ".org", false},
      {"https:///path", false},
      {"", false},
      {"mailto:a@example.org", false},
  };
  for (const Web& w : webs) EXPECT_EQ(webLink(w.text), w.ok) << w.text.substr(0, 40);

  // Seconds are counted from the parts: 12:03 is 12 × 60 + 3 = 723 and 1:02:03 is 3600 + 120 + 3 =
  // 3723. The second row holds near misses: three-digit minutes, 60 seconds, one-digit seconds and
  // four parts. None may give a partial match such as the 23:45 inside 123:45.
  struct Marks {
    std::string text;
    std::vector<std::pair<std::string, int>> want;
  } marks[] = {
      {"intro 0:45, then 12:03 and 1:02:03", {{"0:45", 45}, {"12:03", 723}, {"1:02:03", 3723}}},
      {"123:45 and 1:60 and 1:2 and 1:02:03:04", {}},
      {"at 5:00.", {{"5:00", 300}}},
      {"no stamps", {}},
  };
  for (const Marks& m : marks) {
    std::vector<std::pair<std::string, int>> got;
    for (const timeMark& t : timeMarks(m.text)) {
      // `start` and `end` are byte offsets into the text with `end` exclusive, so the slice must
      // give back the stamp without the punctuation around it.
      got.emplace_back(m.text.substr(t.start, t.end - t.start), t.at);
    }
    EXPECT_EQ(got, m.want) << m.text;
  }
}

TEST(DownloadChoiceTest, ByState) {
  Commanded<RecPod> pc;
  // The state alone picks the icon and the command; the counts feed the percentage, where 1 of 3
  // reads 33%. Note that both "failed" and "paused" resume the download and do not start it anew.
  struct Case {
    std::string state;
    int64_t done, total;
    std::string label, icon, call;
  } cases[] = {
      {"failed", 0, 0, "Retry download", "warn", "ResumeDownload e1"},
      {"paused", 25, 100, "Continue download, 25%", "download", "ResumeDownload e1"},
      {"downloading", 1, 3, "Downloading 33% — stop", "", "CancelDownload e1"},
      {"queued", 0, 0, "Downloading % — stop", "", "CancelDownload e1"},
      {"downloaded", 0, 0, "Downloaded — delete", "check", "DeleteDownload e1"},
      {"", 0, 0, "Download", "download", "Download e1"},
  };
  for (const Case& c : cases) {
    PodEpisode ep;
    ep.Key = "e1";
    ep.DL = {c.state, c.done, c.total};
    // One recorder serves all rows, so it is emptied before each; otherwise ElementsAre would see
    // the earlier calls too.
    pc.calls.clear();
    dlChoice d = dlAction(stringsFor("en"), &pc, ep);
    EXPECT_EQ(d.label, c.label);
    EXPECT_EQ(d.icon, c.icon);
    d.run();
    EXPECT_THAT(pc.calls, ElementsAre(c.call));
  }
  PodEpisode ep;
  // `run` must be callable even when there are no commands behind it, since a view may call it
  // without a check.
  dlAction(stringsFor("en"), nullptr, ep).run();  // without the commands: nothing
  ep.DL = {"downloaded", 0, 0};
  EXPECT_EQ(dlAction(stringsFor("ru"), nullptr, ep).label, "Скачан — удалить");
}

// The tabs' descriptions, as a screen reader reads them, in Russian.
TEST(TabTextTest, RussianDescriptions) {
  const strs& ru = stringsFor("ru");
  EXPECT_EQ(ru.tipStart, "Найти станции, подкасты и категории");
  EXPECT_EQ(ru.tipFavorites, "Показать сохранённое: радио, подкасты и файлы");
}

TEST(CoverFadeTest, SameStationFadesOtherwiseAtOnce) {
  // All three bitmaps have the same pixels, so the fade can tell the pictures apart only by their
  // keys.
  std::vector<uint8_t> px(4 * 4 * 4, 200);
  Bitmap a = Bitmap::FromRgba(4, 4, px), b = Bitmap::FromRgba(4, 4, px),
         c = Bitmap::FromRgba(4, 4, px);
  auto img = [](const Bitmap& bm) {
    heroImage im;
    im.cover = bm;
    return im;
  };
  tk::Time t0 = testkit::kStart;
  coverFade f;
  // `step` returns the picture being faded out, if there is one, and the progress from 0 to 1. It
  // must be called with rising times, as it remembers the last station, key and picture between
  // calls.
  auto [p0, t] = f.step("st_1", "cover:a", t0, false, img(a));
  EXPECT_FALSE(p0) << "the first image never fades";
  // The key changed under the same station, so a fade starts here, at 10 ms, and its progress is
  // 0.
  auto [p1, t1] = f.step("st_1", "cover:b", t0 + milliseconds(10), false, img(b));
  ASSERT_TRUE(p1);
  EXPECT_EQ(t1, 0);
  // 235 − 10 = 225 ms into a fade of 450 ms, hence one half.
  auto [p2, t2] = f.step("st_1", "cover:b", t0 + milliseconds(235), false, img(b));
  ASSERT_TRUE(p2);
  EXPECT_NEAR(t2, 0.5, 1e-3);
  // At 460 ms the full 450 ms have passed: the old picture is let go and the progress stays at 1.
  auto [p3, t3] = f.step("st_1", "cover:b", t0 + milliseconds(460), false, img(b));
  EXPECT_FALSE(p3);
  EXPECT_EQ(t3, 1);
  // Another station, a logo, or reduced motion: at once.
  EXPECT_FALSE(f.step("st_2", "cover:c", t0 + seconds(1), false, img(c)).first);
  EXPECT_FALSE(f.step("st_2", "logo", t0 + seconds(2), false, heroImage{}).first);
  // The logo step before it carried no cover, yet the station is the same, so this cover still
  // gets a fade.
  EXPECT_TRUE(f.step("st_2", "cover:a", t0 + seconds(3), false, img(a)).first)
      << "a cover after the logo of the same station fades in";
  // The fourth argument is reduced motion: the change would otherwise fade, as it did for the
  // first station.
  EXPECT_FALSE(f.step("st_2", "cover:b", t0 + seconds(4), true, img(b)).first);
}

TEST(DecodeCachedTest, OversizedCorruptOrMissingArtIsNone) {
  decodeCache cache(8);
  // Jobs run within the call, so a result is settled on return and the second lookup below meets
  // the remembered failure.
  cache.setRunner([](std::function<void()> job) { job(); });
  // A PNG header that claims 5000 × 5000 pixels (over 16,777,216).
  std::vector<uint8_t> huge = {0x89, 'P',  'N', 'G', '\r', '\n', 0x1a, '\n', 0,    0, 0,
                               13,   'I',  'H', 'D', 'R',  0,    0,    0x13, 0x88, 0, 0,
                               0x13, 0x88, 8,   6,   0,    0,    0,    0,    0,    0, 0};
  // Not an image of any kind, so the decoder itself has to refuse it, while the picture above is
  // over the limit by its claimed size: 5000 × 5000 = 25,000,000 pixels.
  std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
  auto fetch = [&](const std::string& key) -> artwork::Bytes {
    if (key == "huge") return artwork::Bytes(std::string(huge.begin(), huge.end()));
    if (key == "junk") return artwork::Bytes(std::string(junk.begin(), junk.end()));
    // No bytes stands for art that does not exist.
    return {};
  };
  for (const char* key : {"huge", "junk", "none"}) {
    EXPECT_FALSE(decodeCached(cache, key, fetch)) << key;
    // Asked again because the answer now comes by another path: a failed decode must still read as
    // no picture and not as an entry to be used.
    EXPECT_FALSE(decodeCached(cache, key, fetch)) << key << " again";
  }
}

// ---- the views, headless ----

using PlayerShell = Commanded<RecGenRetrier, RecSeekAter, RecSpeedSetter, RecQueue, RecPod,
                              RecReporter, RecStationEditor, RecFileSkipper>;

// The rig of the view tests: the seed stations with no favourites, a 360 × 620 panel and a text
// scale. Tests change `model` or the panel's hooks and then call `Settle`.
struct PlayerRig : PanelRig {
  explicit PlayerRig(Commands* cmd, float scale = 1) : PanelRig(cmd, {.size = {360, 620}}) {
    tk::Preferences p;
    p.textScale = scale;
    // Expanding and paging take effect within a frame, so a test can read bounds right after one
    // `Frame`.
    p.reduceMotion = true;
    h.SetPrefs(p);
    model = ModelOf(SeedStations());
    // Present by default so that the close button is laid out. Tests that count closings, or want
    // no button, replace it.
    panel.OnClose = [] {};
    panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  }
  // Rebuilds from the model and runs two frames. Needed after each change to `model` or a hook,
  // because the views show what they were last built from.
  void Settle() {
    Build();
    h.Frame();
    h.Frame();
  }
  // Takes an index into the seed list and does not check it; the index must lie within the list.
  std::string id(int i) const { return SeedStations()[size_t(i)].ID; }
};

// A 60 s episode at 10 s, playing.
FileNow Episode() {
  // No speed and no notes blocks are set, so it plays at the normal rate and has no notes until a
  // test adds some.
  FileNow f;
  f.Kind = fileEpisode;
  f.ID = "ep-1";
  f.Title = "Tones";
  f.Show = "Test Show";
  f.ShowKey = "show-1";
  f.Position = seconds(10);
  f.Duration = seconds(60);
  f.State = State::kPlaying;
  f.Link = "https://example.org/ep/1";
  return f;
}

TEST(PlayerViewTest, CtrlLExpandsEscapeCollapsesAndTheDotsReachTheSidePage) {
  PlayerShell cmd;
  PlayerRig r(&cmd);
  Play(r.model, r.id(3));
  // Four kinds of entry at once: the station now playing, one that can be shown, an id the station
  // list lacks, and another that can be shown. The side page must keep the second and the fourth.
  r.model.Recent = {r.id(3), r.id(4), "gone", r.id(5)};
  r.Settle();
  EXPECT_TRUE(r.Has("cpl"));
  EXPECT_FALSE(r.Has("sfull"));
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  // Checks the panel's own state as well as the view, so a missing "sfull" can be told apart from
  // a key press that did nothing.
  EXPECT_TRUE(r.panel.heroExp.on);
  EXPECT_TRUE(r.Has("sfull"));
  ASSERT_TRUE(r.Has("pagedots"));
  EXPECT_EQ(r.Find("pgdot0").Label(), "Player");
  EXPECT_EQ(r.Find("pgdot0:bar").Bounds().w, 14);
  EXPECT_EQ(r.Find("pgdot1:bar").Bounds().w, 6);
  r.h.Click("pgdot1");
  r.h.Frame();
  EXPECT_EQ(r.panel.pager.page, 1);
  ASSERT_TRUE(r.Has("sidepage"));
  EXPECT_TRUE(r.Find("pgdot1").Checked());
  EXPECT_FALSE(r.Find("pgdot0").Checked());
  // Recently played: not the current station, not what the list lacks.
  EXPECT_FALSE(r.Has("siderow:" + r.id(3)));
  EXPECT_TRUE(r.Has("siderow:" + r.id(4)));
  EXPECT_TRUE(r.Has("siderow:" + r.id(5)));
  r.h.Click("siderow:" + r.id(4));
  EXPECT_TRUE(cmd.Called("Select " + r.id(4)));
  // Going back first matters: the Escape below is then pressed on the first page and is the one
  // that collapses the player.
  r.h.Click("sideback");
  r.h.Frame();
  EXPECT_EQ(r.panel.pager.page, 0);
  r.h.PressKey(tk::key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.panel.heroExp.on);
  EXPECT_FALSE(r.Has("sidepage"));
  EXPECT_EQ(r.panel.pager.page, 0) << "collapsing resets the pager";
}

// An episode plays: the file hook gives it, the model has it current.
void PlayEpisodeIn(PlayerRig& r, const FileNow& file, uint64_t gen = 21) {
  // The playback is set up as a station under `gen` and then turned into a local episode by the
  // lines below, so a caller that needs another content kind must set it after this call.
  Play(r.model, r.id(3), State::kPlaying, gen);
  r.model.Playback.Kind = playback::ContentKind::kEpisode;
  r.model.Playback.Local = true;
  // The snapshot and the file hook both carry the position and the length; they are kept equal
  // here.
  r.model.Playback.Position = file.Position;
  r.model.Playback.Duration = file.Duration;
  // The hook holds a copy, so later changes to the caller's file do not show. A test that moves
  // the position has to install a hook of its own.
  r.panel.File = [file] { return std::optional<FileNow>(file); };
}

TEST(PlayerViewTest, TheKnobSeeksOnceOnReleaseWithTheGeneration) {
  PlayerShell cmd;
  PlayerRig r(&cmd);
  PlayEpisodeIn(r, Episode(), 21);
  r.Settle();
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  ASSERT_TRUE(r.Has("ffull-seek"));
  framework::Rect s = r.Find("ffull-seek").Bounds();
  // The knob travels between 8 px from each end, so 10 s of 60 lies at 8 + (w − 16) / 6. Pressing
  // there takes hold of the knob without moving it.
  float knobX = s.x + 8 + (10.0f / 60) * (s.w - 16);
  float midX = s.x + s.w / 2;
  float y = s.y + s.h / 2;
  r.h.PointerDown({knobX, y});
  r.h.MoveTo({(knobX + midX) / 2, y});
  r.h.MoveTo({midX, y});
  // Dragging is a preview: a seek on each move would flood the player with jumps.
  EXPECT_TRUE(cmd.calls.empty()) << "no seek while dragging";
  r.h.PointerUp({midX, y});
  r.h.Frame();
  ASSERT_EQ(cmd.calls.size(), 1u);
  EXPECT_THAT(cmd.calls[0], ::testing::StartsWith("SeekAt 21 "));
  // Cuts off the known prefix and reads the seconds, since the exact landing point depends on the
  // slider's width.
  int at = std::stoi(cmd.calls[0].substr(std::string("SeekAt 21 ").size()));
  // The middle of 60 s is 30; the tolerance of 3 is one step of this slider.
  EXPECT_NEAR(at, 30, 3);
  // The arrows of the focused slider seek at once, one step each.
  cmd.calls.clear();
  r.h.PressKey(tk::key::Right);
  ASSERT_EQ(cmd.calls.size(), 1u);
  // One step for 60 s is 3 s. The model still says 10 s, as the recorder moves nothing, so the
  // step must count from the position just sought and not from the snapshot.
  EXPECT_EQ(cmd.calls[0], fmt::format("SeekAt 21 {}", at + 3));
}

// The position slider as a screen reader gets it: a value that moves by
// itself, whose changes by the person (a click, the keys) are counted
// apart from the steps the playing episode makes.
TEST(PlayerViewTest, ThePositionMovesByItselfAndCountsOnlyThePersonsSeeks) {
  PlayerShell cmd;
  PlayerRig r(&cmd);
  FileNow file = Episode();
  PlayEpisodeIn(r, file, 21);
  // Replaces the copying hook with one that reads the local `file`, so that the loop below can
  // move the episode along.
  r.panel.File = [&file] { return std::optional<FileNow>(file); };
  r.Settle();
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  ASSERT_TRUE(r.Has("ffull-seek"));
  // Returns the node by value: the tree is a local of this lambda, and a pointer into it would be
  // dead on return.
  auto slider = [&] {
    const tk::AccessNode tree = r.h.AccessTree();
    std::function<std::optional<tk::AccessNode>(const tk::AccessNode&)> find =
        [&](const tk::AccessNode& n) -> std::optional<tk::AccessNode> {
      if (n.key == "ffull-seek") return n;
      for (const tk::AccessNode& c : n.children)
        if (auto hit = find(c)) return hit;
      return std::nullopt;
    };
    return find(tree);
  };
  std::optional<tk::AccessNode> was = slider();
  ASSERT_TRUE(was.has_value());
  EXPECT_TRUE(was->valueMoves);
  // Playing: the value moves, the person has changed nothing.
  for (int s : {11, 12, 13}) {
    // The file and the snapshot move together, as they would while the episode plays.
    file.Position = seconds(s);
    r.model.Playback.Position = file.Position;
    r.Settle();
    std::optional<tk::AccessNode> now = slider();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->value, float(s));
    // Compared with the count taken at the start, not with the previous round, so not even one
    // stray count over the three steps goes unseen.
    EXPECT_EQ(now->valueChanges, was->valueChanges) << "at " << s << " s";
  }
  // A click and a key: two seeks by the person.
  r.h.Click("ffull-seek");
  r.h.Frame();
  std::optional<tk::AccessNode> clicked = slider();
  ASSERT_TRUE(clicked.has_value());
  EXPECT_NE(clicked->valueChanges, was->valueChanges);
  r.h.PressKey(tk::key::Right);
  std::optional<tk::AccessNode> keyed = slider();
  ASSERT_TRUE(keyed.has_value());
  EXPECT_NE(keyed->valueChanges, clicked->valueChanges);
  // The model has not followed the key press, so a larger value shows that the slider itself
  // reports the position sought.
  EXPECT_GT(keyed->value, clicked->value);
}

TEST(PlayerViewTest, AnUnknownLengthSeeksNothing) {
  PlayerShell cmd;
  PlayerRig r(&cmd);
  FileNow file = Episode();
  // Zero stands for a length not known yet. No fraction of the slider can be turned into a time
  // then.
  file.Duration = base::Duration::zero();
  PlayEpisodeIn(r, file);
  r.Settle();
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  ASSERT_TRUE(r.Has("ffull-seek"));
  EXPECT_TRUE(r.Find("ffull-seek").Disabled());
  // Clicked in spite of being disabled, to prove that the click leads to no command and not just
  // that the slider looks inactive.
  r.h.Click("ffull-seek");
  r.h.Frame();
  EXPECT_TRUE(cmd.calls.empty());
  EXPECT_FALSE(r.Has("cpl-seek")) << "no edge slider in the compact form";
}

struct RecStationSharer : virtual CallLog, stationSharer {
  void ShareStation(const std::string&, const std::string&, const std::string&) override {
    calls.push_back("ShareStation");
  }
};

// The share button of the hero's top line and the panel's close button
// both live in the top right corner: each must take its own clicks, at
// every scale, collapsed and expanded; without a close button the share
// button keeps its place 12 from the top and the right.
TEST(PlayerViewTest, TheShareAndCloseButtonsBothTakeTheirClicks) {
  // `scale` is the text scale and `close` says whether the panel has a close handler at all. The
  // largest text is tried only in the collapsed form with the button.
  struct Case {
    float scale;
    bool expanded;
    bool close;
  };
  for (Case tc :
       {Case{1, false, true}, Case{1, true, true}, Case{2, false, true}, Case{2, true, true},
        Case{3, false, true}, Case{1, false, false}, Case{2, true, false}}) {
    SCOPED_TRACE(fmt::format("scale {} expanded {} close {}", tc.scale, tc.expanded, tc.close));
    Commanded<RecGenRetrier, RecStationSharer> cmd;
    PlayerRig r(&cmd, tc.scale);
    int closed = 0;
    if (tc.close) {
      r.panel.OnClose = [&closed] { closed++; };
    } else {
      // Without a handler there is no close button, and the share button must not shift into the
      // free corner.
      r.panel.OnClose = nullptr;
    }
    Play(r.model, r.id(3));
    r.Settle();
    if (tc.expanded) {
      r.h.PressKey('l', tk::kModCtrl);
      r.h.Frame();
      ASSERT_TRUE(r.panel.heroExp.on);
    }
    ASSERT_TRUE(r.Has("hshare"));
    framework::Rect share = r.Find("hshare").Bounds();
    EXPECT_EQ(share.y, 12);
    // With the close button gone, the share button's right edge is 12 px from the panel's edge of
    // 360.
    if (!tc.close) {
      EXPECT_FALSE(r.Has("close-panel"));
      EXPECT_EQ(360 - (share.x + share.w), 12);
    } else {
      framework::Rect close = r.Find("close-panel").Bounds();
      EXPECT_EQ(close.y, 6);
      EXPECT_EQ(360 - (close.x + close.w), 6);
      EXPECT_EQ(share.x + share.w + 6, close.x) << "on the line, 6 px left of the close button";
      // Disjoint rectangles, so a click in the middle of one cannot reach the other; the clicks
      // below then prove it through the handlers.
      EXPECT_TRUE(share.Intersect(close).Empty());
    }
    r.h.Click("hshare");
    EXPECT_TRUE(cmd.Called("ShareStation"));
    EXPECT_EQ(closed, 0);
    if (tc.close) {
      // Emptied so that the last check speaks about the click on close and not about the earlier
      // share.
      cmd.calls.clear();
      r.h.Click("close-panel");
      EXPECT_EQ(closed, 1);
      EXPECT_FALSE(cmd.Called("ShareStation"));
    }
  }
}

// While a search collapses the hero to its compact row at the panel's top,
// the row's last button stays clear of the floating close button: a press
// on "next" skips, it does not close the panel.
TEST(PlayerViewTest, TheCollapsedHerosNextIsClearOfTheCloseButton) {
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(fmt::format("scale {}", scale));
    FakeCommands cmd;
    PlayerRig r(&cmd, scale);
    int closed = 0;
    r.panel.OnClose = [&closed] { closed++; };
    // The playing station is the last of three favourites, so "next" has to wrap round to the
    // first, station 0.
    r.model = ModelOf(SeedStations(), {r.id(0), r.id(1), r.id(3)});
    Play(r.model, r.id(3));
    // Setting the query puts the panel into its search scene, which is what collapses the hero to
    // the row.
    r.panel.query = "jazz";
    r.Settle();
    ASSERT_TRUE(r.panel.heroExp.on == false);
    ASSERT_TRUE(r.Has("cpl-next"));
    const framework::Rect next = r.Find("cpl-next").Bounds();
    const framework::Rect close = r.Find("close-panel").Bounds();
    // The row shares its height with the close button, as the check above shows, so the two must
    // be kept apart sideways, by 4 px or more.
    EXPECT_LT(next.y, close.y + close.h) << "the row lies under the close button";
    EXPECT_TRUE(next.Intersect(close).Empty());
    EXPECT_GE(close.x - (next.x + next.w), 4);
    cmd.calls.clear();
    r.h.Click("cpl-next");
    EXPECT_EQ(closed, 0);
    EXPECT_THAT(cmd.calls, ElementsAre("Select " + r.id(0))) << "skipped to the next favourite";
  }
}

TEST(PlayerViewTest, TheSpeedPresetSetsTheRate) {
  PlayerShell cmd;
  PlayerRig r(&cmd);
  PlayEpisodeIn(r, Episode());
  r.Settle();
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  r.h.Click("ffull-speed");
  r.h.Frame();
  ASSERT_TRUE(r.Has("ffull-speedbox"));
  // Opening the popover moves the focus to its slider, so the arrow keys work without another Tab.
  EXPECT_EQ(r.h.Focused(), "ffull-speedslider");
  r.h.Click("ffull-speedmark1.5");
  EXPECT_THAT(cmd.calls, ElementsAre("SetSpeed 1.5"));
  // One Escape closes one layer: the popover goes and the expanded player stays.
  r.h.PressKey(tk::key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.Has("ffull-speedbox"));
  EXPECT_TRUE(r.panel.heroExp.on) << "Escape closes the popover first";
}

TEST(ErrorSheetTest, RetryCloseAndDetails) {
  PlayerShell cmd;
  PlayerRig r(&cmd);
  // Generation 11 identifies this failure. The retry below must carry it, and closing the sheet
  // counts for it alone.
  Play(r.model, r.id(3), State::kFailed, 11);
  r.model.Playback.Stage = Stage::kFailed;
  r.model.Playback.Err = playback::ErrorKind::kNotFound;
  r.model.Playback.Status = 404;
  r.Settle();
  ASSERT_TRUE(r.Has("errsheet"));
  EXPECT_THAT(r.Find("errsheet").Label(), HasSubstr("Could not play"));
  EXPECT_THAT(r.Find("errsheet").AllText(), HasSubstr("error 404"));
  // To a screen reader: a dialog named by its title, whose "Technical
  // details" says it opens and is closed.
  {
    // The nodes found below point into this tree, so it has to stay in scope for the whole block.
    const tk::AccessNode tree = r.h.AccessTree();
    std::function<const tk::AccessNode*(const tk::AccessNode&)> dialog =
        [&](const tk::AccessNode& n) -> const tk::AccessNode* {
      if (n.role == tk::Role::Dialog) return &n;
      for (const tk::AccessNode& c : n.children)
        if (const tk::AccessNode* d = dialog(c)) return d;
      return nullptr;
    };
    const tk::AccessNode* d = dialog(tree);
    ASSERT_NE(d, nullptr) << tk::Outline(tree);
    EXPECT_EQ(d->name, r.Find("errsheet").Label());
    const tk::AccessNode* tech = d->FindByName("Technical details");
    ASSERT_NE(tech, nullptr) << tk::Outline(tree);
    EXPECT_TRUE(tech->expandable && !tech->expanded);
  }
  r.h.Click("errtech");
  r.h.Frame();
  EXPECT_THAT(r.Find("errsheet").AllText(), HasSubstr("404"));
  {
    // Open now, and no longer closed, to a screen reader.
    const tk::AccessNode tree = r.h.AccessTree();
    const tk::AccessNode* tech = tree.FindByName("Technical details");
    ASSERT_NE(tech, nullptr) << tk::Outline(tree);
    EXPECT_TRUE(tech->expandable && tech->expanded);
  }
  r.h.Click("erract");
  // The recorder changes nothing in the model, so the failure stands after the retry and the test
  // can go on from it.
  EXPECT_THAT(cmd.calls, ElementsAre("RetryAt 11"));
  // The same station fails again under a new generation: the sheet again.
  r.model.Playback.Gen = 12;
  r.Settle();
  EXPECT_TRUE(r.Has("errsheet"));
  r.h.Click("errclose");
  r.h.Frame();
  EXPECT_FALSE(r.Has("errsheet"));
  // Builds again from the same failed snapshot: without a memory of the closed generation the
  // sheet would come straight back.
  r.Settle();
  EXPECT_FALSE(r.Has("errsheet")) << "closed for this failure";
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  ASSERT_TRUE(r.Has("sfull-chip"));
  EXPECT_THAT(r.Find("sfull-chip").Label(), HasSubstr("· Details"));
  // The chip is the way back to a closed sheet, and it works although this generation was
  // dismissed.
  r.h.Click("sfull-chip");
  r.h.Frame();
  EXPECT_TRUE(r.Has("errsheet"));
}

TEST(ErrorSheetTest, ChangeAddressEditsACustomStationCatalogStationsReport) {
  std::string cs = contracts::flakeid::Format("cs", 987654321);
  // `form` is the panel's form after the click: 1 when the station's form has opened, 0 when none
  // has. `sheetAfter` tells whether the error sheet is still there. An empty `call` means the
  // commands are not checked.
  struct Case {
    std::string name;
    bool custom, editor;
    std::string primary;
    bool report;  // a second "Report…" button
    std::string call;
    int form;
    bool sheetAfter;
  } cases[] = {
      {"custom, editable", true, true, "Change address", true, "", 1, false},
      {"catalog", false, true, "Report a problem", false, "ReportProblem", 0, true},
  };
  for (const Case& c : cases) {
    PlayerShell cmd;
    PlayerRig r(&cmd);
    if (c.custom) {
      catalog::Station s = Station(cs, "My stream", "custom");
      s.Streams = {{.URL = "http://127.0.0.1:9/list.m3u"}};
      std::vector<catalog::Station> all = {s};
      // The list holds just the custom station, which is also the favourite, so nothing else can
      // take the click.
      r.model = ModelOf(all, {cs});
      Play(r.model, cs, State::kFailed, 5);
    } else {
      Play(r.model, r.id(3), State::kFailed, 5);
    }
    r.model.Playback.Stage = Stage::kFailed;
    // Both rows fail with this code. For a custom station the person can correct the address; a
    // catalog station's address is not theirs to change, so the main button reports the problem.
    r.model.Playback.Code = "playlistInvalid";
    r.Settle();
    ASSERT_TRUE(r.Has("erract")) << c.name;
    EXPECT_EQ(r.Find("erract").Label(), c.primary) << c.name;
    EXPECT_EQ(r.Has("errreport"), c.report) << c.name;
    r.h.Click("erract");
    r.h.Frame();
    if (!c.call.empty()) {
      EXPECT_THAT(cmd.calls, ::testing::Contains(HasSubstr(c.call))) << c.name;
    }
    EXPECT_EQ(r.panel.form, c.form) << c.name;
    EXPECT_EQ(r.Has("errsheet"), c.sheetAfter) << c.name;
  }
}

TEST(ErrorSheetTest, ChangeAddressWithoutEditingGoesToTheShell) {
  std::string cs = contracts::flakeid::Format("cs", 987654322);
  // No station editor in this shell, unlike `PlayerShell`, so the panel cannot open its own form
  // and has to hand the change over through addressChanger.
  Commanded<RecGenRetrier, RecAddressChanger, RecReporter> cmd;
  PlayerRig r(&cmd);
  catalog::Station s = Station(cs, "My stream", "custom");
  r.model = ModelOf({s}, {cs});
  Play(r.model, cs, State::kFailed, 5);
  r.model.Playback.Stage = Stage::kFailed;
  r.model.Playback.Code = "playlistInvalid";
  r.Settle();
  ASSERT_TRUE(r.Has("erract"));
  EXPECT_EQ(r.Find("erract").Label(), "Change address");
  r.h.Click("erract");
  r.h.Frame();
  EXPECT_THAT(cmd.calls, ElementsAre("ChangeAddress " + cs));
  // The form stays closed: the shell takes over, and offering both would ask the person twice.
  EXPECT_EQ(r.panel.form, 0);
}

TEST(HeroWheelTest, TheExpandGesture) {
  // One wheel event: its time after the start, its distance (negative is up), whether it is
  // momentum, and how far the list is scrolled. `used` tells whether the hero took the event and
  // so kept it from the list; `on` is the hero's state afterwards.
  struct Step {
    int atMs;
    float dy;
    bool momentum;
    float listOffset;
    bool used, on;
  };
  // In the row that reaches the top, neither the −30 at 50 ms nor the momentum of −300 adds to the
  // sum, or the hero would open by 200 ms. The events at 150, 200 and 250 ms make 30, 60 and 90,
  // and the third passes 80. This keeps a long scroll back to the top from opening the player by
  // accident.
  struct Case {
    const char* name;
    bool startOn;
    std::vector<Step> steps;
  } cases[] = {
      {"10 up at the top expands", false, {{0, -10, false, 0, true, true}}},
      {"9 up does not", false, {{0, -9, false, 0, true, false}}},
      {"down is the list's", false, {{0, 30, false, 0, false, false}}},
      {"up while scrolled is the list's", false, {{0, -30, false, 100, false, false}}},
      {"reaching the top holds until 80 units without momentum",
       false,
       {{0, -5, false, 100, false, false},
        {50, -30, false, 0, true, false},
        {100, -300, true, 0, true, false},
        {150, -30, false, 0, true, false},
        {200, -30, false, 0, true, false},
        {250, -30, false, 0, true, true}}},
      {"10 down collapses", true, {{0, 10, false, 0, true, false}}},
      {"9 down does not", true, {{0, 9, false, 0, true, true}}},
      {"momentum after a toggle is swallowed",
       false,
       {{0, -10, false, 0, true, true}, {100, 50, true, 0, true, true}}},
  };
  for (const Case& c : cases) {
    FakeCommands cmd;
    PlayerRig r(&cmd);
    Play(r.model, r.id(3));
    r.Settle();
    // Drops what `Settle` may have left in the gesture state, so each case starts from the same
    // point.
    r.panel.heroExp = {};
    r.panel.heroExp.on = c.startOn;
    // Ten seconds back, so the first event does not fall into the time after a toggle in which
    // momentum is swallowed.
    r.panel.heroExp.toggled = testkit::kStart - std::chrono::seconds(10);
    int i = 0;
    for (const Step& st : c.steps) {
      // Stands in for the list's own scrolling, which does not happen here because the events go
      // straight to `heroWheel`.
      r.panel.scroll.offset.y = st.listOffset;
      bool used = false;
      // `heroWheel` needs a frame, and a frame needs a build context, so the call is made inside a
      // build and its result carried out through `used`.
      r.h.Build([&](tk::Ctx& ctx) {
        frame f = MakeFrame(ctx, r.model, BasePalette(false));
        tk::Wheel w{.dy = st.dy,
                    .momentum = st.momentum,
                    .time = testkit::kStart + std::chrono::milliseconds(st.atMs)};
        used = r.panel.heroWheel(f, w);
      });
      EXPECT_EQ(used, st.used) << c.name << " step " << i;
      EXPECT_EQ(r.panel.heroExp.on, st.on) << c.name << " step " << i;
      i++;
    }
  }
}

TEST(ListPlayerTest, HeightsByScaleAndCollapseWhileSearching) {
  // The full height grows by 24 for each further unit of scale: 158, then 182. The bar is the
  // larger of 60 and 24 + 36 × scale, which gives 60, then 96.
  struct Case {
    float scale, full, bar;
  } cases[] = {{1, 158, 60}, {2, 182, 96}};
  for (const Case& c : cases) {
    FakeCommands cmd;
    PlayerRig r(&cmd, c.scale);
    r.panel.PanelView = [] { return std::string("list"); };
    Play(r.model, r.id(3));
    r.Settle();
    ASSERT_TRUE(r.Has("lhero")) << c.scale;
    EXPECT_EQ(r.Find("lhero").Bounds().h, c.full) << c.scale;
    EXPECT_TRUE(r.Has("lhrow"));
    EXPECT_EQ(r.Find("lhero").Label(), "Player");
    // The search needs the room for its results, so focusing it folds the strip into the bar.
    r.panel.FocusSearch();
    r.Settle();
    EXPECT_EQ(r.Find("lhero").Bounds().h, c.bar) << c.scale;
    EXPECT_TRUE(r.Has("lhbar"));
  }
}

// The strip's menu button and the panel's close button share the top right
// corner: each takes its own clicks, at both scales.
TEST(ListPlayerTest, TheMenuButtonStandsBesideTheCloseButton) {
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(fmt::format("scale {}", scale));
    FakeCommands cmd;
    PlayerRig r(&cmd, scale);
    int closed = 0;
    r.panel.OnClose = [&closed] { closed++; };
    r.panel.PanelView = [] { return std::string("list"); };
    Play(r.model, r.id(3));
    r.Settle();
    ASSERT_TRUE(r.Has("more"));
    framework::Rect more = r.Find("more").Bounds(), close = r.Find("close-panel").Bounds();
    EXPECT_EQ(more.y, 6);
    // A gap of 6 px between the two, so their click areas do not touch.
    EXPECT_EQ(more.x + more.w + 6, close.x);
    // The lines keep their room for the menu button and make room for the
    // close button beside it.
    EXPECT_EQ(r.Find("lhmeta").Style().padding.right, 28 + close.w + 6);
    r.h.Click("more");
    r.h.Frame();
    EXPECT_FALSE(r.h.ByRole(tk::Role::MenuItem).empty()) << "the track menu opened";
    EXPECT_EQ(closed, 0);
    // The menu has to go before the next click, so that the click reaches the close button and not
    // the open menu.
    r.h.PressKey(tk::key::Escape);
    r.h.Frame();
    r.h.Click("close-panel");
    EXPECT_EQ(closed, 1);
  }
}

TEST(SidePageTest, EpisodeActionsUpNextAndNotes) {
  PlayerShell cmd;
  PlayerRig r(&cmd);
  FileNow file = Episode();
  using contracts::podcasts::Block;
  using contracts::podcasts::Run;
  // Thirty blocks to pass the limit of 24. The second one carries a link and the third is nested
  // two levels deep, and both lie within the part that is shown.
  for (int i = 0; i < 30; i++) {
    Block b;
    b.Kind = "li";
    b.List = "ol";
    b.Number = i + 1;
    b.Depth = i == 2 ? 2 : 0;
    b.Runs = {Run{.Text = "at 0:45 the tone " + std::to_string(i)}};
    if (i == 1) {
      b.Runs.push_back(
          Run{.Text = "more",
              .Link = contracts::podcasts::Link{"https://example.org/x", "example.org"}});
    }
    file.Blocks.push_back(b);
  }
  PlayEpisodeIn(r, file);
  PodView view;
  for (int i = 0; i < 30; i++) view.UpNext.push_back({.Key = "q" + std::to_string(i)});
  // The record is matched to the playing file by its key, "ep-1". Its `Listen` value makes the
  // episode count as played, which is why the button offers "Mark as unplayed" and sends false.
  PodEpisode rec{.Key = "ep-1", .Listen = 3};
  view.Continue.push_back(rec);
  r.panel.Pod = [view] { return std::optional<PodView>(view); };
  r.Settle();
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  r.h.Click("pgdot1");
  r.h.Frame();
  ASSERT_TRUE(r.Has("sideacts"));
  for (const char* key : {"sideact:dl", "sideact:mark", "sideact:speedbox", "sideact:web",
                          "sideact:show", "sideact:sub", "sideact:copy"}) {
    EXPECT_TRUE(r.Has(key)) << key;
  }
  // An action whose command the shell lacks is left out and not shown disabled.
  EXPECT_FALSE(r.Has("sideact:my")) << "no bookmark capability";
  EXPECT_EQ(r.Find("sideact:mark").Label(), "Mark as unplayed");
  r.h.Click("sideact:mark");
  EXPECT_THAT(cmd.calls, ::testing::Contains("MarkEpisodePlayed ep-1 false"));
  int rows = 0;
  // `Has` gives a bool, so the sum counts the rows found; all 30 must be there, as the queue has
  // no limit like the notes'.
  for (int i = 0; i < 30; i++) rows += r.Has("upnext:q" + std::to_string(i));
  EXPECT_EQ(rows, 30);
  cmd.calls.clear();
  r.h.Click("upnextclear");
  EXPECT_THAT(cmd.calls, ElementsAre("ClearQueue"));
  EXPECT_TRUE(r.Has("sidetitle:ep-1"));
  // The notes: the first 24 of 30 blocks, a link's host (the numbered
  // markers are drawn text: the side golden shows them).
  std::string notes = r.Find("sidepage").AllText();
  EXPECT_THAT(notes, HasSubstr("the tone 23"));
  // The tones are numbered from 0, so the 24th and last block shown is "tone 23".
  EXPECT_THAT(notes, ::testing::Not(HasSubstr("the tone 24")));
  EXPECT_THAT(notes, HasSubstr("more (example.org)"));
}

// Only an episode plays at another speed: the full player, the list view's
// strip and the side page offer the speed control for it, and for a local
// file or a LAN track none at all, as for a station. A local file has
// nothing else on the side page's action row, so the row is gone.
TEST(SidePageTest, OnlyAnEpisodeOffersTheSpeedControl) {
  struct Case {
    const char* name;
    FileKind kind;
    playback::ContentKind content;
    bool speed;
  } cases[] = {
      {"episode", fileEpisode, playback::ContentKind::kEpisode, true},
      {"local file", fileLocal, playback::ContentKind::kLocalTrack, false},
      {"LAN track", fileLAN, playback::ContentKind::kLanTrack, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileNow file = Episode();
    file.Kind = c.kind;
    // A local file has no id here, which leaves the side page without an episode to act on.
    if (c.kind == fileLocal) file.ID.clear();
    {
      PlayerShell cmd;
      PlayerRig r(&cmd);
      PlayEpisodeIn(r, file);
      // Set after `PlayEpisodeIn`, which marks each file as an episode. The snapshot's kind and
      // the file's kind have to agree.
      r.model.Playback.Kind = c.content;
      r.Settle();
      r.h.PressKey('l', tk::kModCtrl);
      r.h.Frame();
      ASSERT_TRUE(r.Has("ffull"));
      EXPECT_EQ(r.Has("ffull-speed"), c.speed) << "the full player";
      r.h.Click("pgdot1");
      r.h.Frame();
      ASSERT_TRUE(r.Has("sidepage"));
      EXPECT_EQ(r.Has("sideact:speedbox"), c.speed) << "the side page";
      if (c.kind == fileLocal) {
        EXPECT_FALSE(r.Has("sideacts"));
      }
    }
    {
      // A second rig for the list view, so that the expanded state and the open page of the first
      // cannot affect it.
      PlayerShell cmd;
      PlayerRig r(&cmd);
      r.panel.PanelView = [] { return std::string("list"); };
      PlayEpisodeIn(r, file);
      r.model.Playback.Kind = c.content;
      r.Settle();
      ASSERT_TRUE(r.Has("lhrow"));
      // The strip's speed control has the same key as the full player's, so the check is the same
      // in both views.
      EXPECT_EQ(r.Has("ffull-speed"), c.speed) << "the list view's strip";
    }
  }
}

TEST(UpNextTest, QueueItemsOfTheEpisodeMenu) {
  struct Case {
    bool queued;
    std::vector<std::string> items;
  } cases[] = {{false, {"q:next", "q:last"}}, {true, {"q:next", "q:last", "q:rm"}}};
  for (const Case& c : cases) {
    PlayerShell cmd;
    PlayerRig r(&cmd);
    PlayEpisodeIn(r, Episode());
    PodView view;
    // The queued item's key is the playing episode's id; that match is what brings in the remove
    // item.
    if (c.queued) view.UpNext.push_back({.Key = "ep-1"});
    r.panel.Pod = [view] { return std::optional<PodView>(view); };
    r.Settle();
    r.h.PressKey('l', tk::kModCtrl);
    r.h.Frame();
    r.h.Click("ffull-more");
    r.h.Frame();
    std::vector<std::string> items;
    // Asks for the keys in a fixed order, so the comparison tells which items exist and not how
    // the menu sorts them.
    for (const char* k : {"q:next", "q:last", "q:rm"}) {
      if (r.Has(k)) items.emplace_back(k);
    }
    EXPECT_EQ(items, c.items);
    // The last item is "q:last" for an episode not in the queue and "q:rm" for a queued one.
    r.h.Click(c.items.back());
    EXPECT_THAT(cmd.calls, ElementsAre(c.queued ? "RemoveFromQueue ep-1" : "QueueLast ep-1"));
  }
}

// Tabs until `key` has the focus (at most 60 stops); true when it does.
// The expanded player's controls lie between its cover button (which
// Ctrl+L focuses) and the search field, and a Tab onto the search field
// would enter the search scene, which collapses the player: forward from
// the cover, backwards from a control to one above it or with nothing
// focused (the sheet's controls come last).
bool TabTo(PlayerRig& r, const std::string& key, bool back = false) {
  // The stops passed on the way, kept for the failure message: it shows where the focus went
  // instead.
  std::string seen;
  for (int i = 0; i < 60; i++) {
    // Looked at before the key is pressed, so a control that already has the focus is not tabbed
    // past.
    if (r.h.Focused() == key) return true;
    r.h.PressKey(tk::key::Tab, back ? uint32_t(tk::kModShift) : 0u);
    seen += r.h.Focused() + " ";
  }
  ADD_FAILURE() << "Tab stops: " << seen;
  // Looks once more, because the focus after the 60th Tab has not been compared inside the loop.
  return r.h.Focused() == key;
}

using KeyShell = Commanded<RecGenToggler, RecGenRetrier, RecSeekAter, RecSpeedSetter>;

TEST(KeyboardOnlyTest, RoundButtonVolumeAndEscapeChain) {
  KeyShell cmd;
  PlayerRig r(&cmd);
  // Generation 9 must come back in "ToggleAt 9", which ties the key press to the playback it was
  // meant for.
  Play(r.model, r.id(3), State::kPlaying, 9);
  r.model.Playback.Stage = Stage::kPlaying;
  // A station played before gives the Details page something to show.
  r.model.Recent = {r.id(4)};
  r.Settle();
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  ASSERT_TRUE(r.panel.heroExp.on);
  ASSERT_TRUE(TabTo(r, "sfull-play"));
  // Tabbing may have left calls in the log; emptied so that exactly one toggle can be asserted.
  cmd.calls.clear();
  r.h.PressKey(tk::key::Space);
  EXPECT_THAT(cmd.calls, ElementsAre("ToggleAt 9")) << "one toggle";
  // The page dots are reached by keys and move the pager.
  ASSERT_TRUE(TabTo(r, "pgdot1", true));
  r.h.PressKey(tk::key::Enter);
  r.h.Frame();
  EXPECT_EQ(r.panel.pager.page, 1);
  // Back on the first page, so the Escape below acts on the player and not on the Details page.
  r.panel.pager.goTo(0, r.h.Now());
  r.h.Frame();
  // Escape collapses the player.
  r.h.PressKey(tk::key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.panel.heroExp.on);
}

TEST(KeyboardOnlyTest, SpeedPopoverStepsByTenthsAndEscapeClosesItFirst) {
  // A step lands on a whole tenth: from 1 to 1.1, and from 1.25 to 1.4 and not to 1.35.
  struct Case {
    double speed;
    std::string want;
  } cases[] = {{1, "SetSpeed 1.1"}, {1.25, "SetSpeed 1.4"}};
  for (const Case& c : cases) {
    KeyShell cmd;
    PlayerRig r(&cmd);
    FileNow file = Episode();
    file.Speed = c.speed;
    PlayEpisodeIn(r, file);
    r.Settle();
    r.h.PressKey('l', tk::kModCtrl);
    r.h.Frame();
    ASSERT_TRUE(TabTo(r, "ffull-speed")) << c.speed;
    r.h.PressKey(tk::key::Enter);
    r.h.Frame();
    ASSERT_EQ(r.h.Focused(), "ffull-speedslider") << c.speed;
    cmd.calls.clear();
    r.h.PressKey(tk::key::Right);
    EXPECT_THAT(cmd.calls, ElementsAre(c.want)) << c.speed;
    r.h.PressKey(tk::key::Escape);
    r.h.Frame();
    EXPECT_FALSE(r.Has("ffull-speedbox"));
    EXPECT_TRUE(r.panel.heroExp.on);
    // The first Escape closed the popover, and this one collapses the player: one layer for each
    // press.
    r.h.PressKey(tk::key::Escape);
    r.h.Frame();
    EXPECT_FALSE(r.panel.heroExp.on);
  }
}

TEST(KeyboardOnlyTest, TabReachesRetryInTheSheetAndEscapeClosesIt) {
  KeyShell cmd;
  PlayerRig r(&cmd);
  Play(r.model, r.id(3), State::kFailed, 13);
  r.model.Playback.Stage = Stage::kFailed;
  r.model.Playback.Err = playback::ErrorKind::kTimeout;
  r.Settle();
  ASSERT_TRUE(r.Has("errsheet"));
  // Nothing has the focus yet and the sheet's controls come last in the Tab order, so going
  // backwards reaches them without crossing the search field.
  ASSERT_TRUE(TabTo(r, "erract", true));
  r.h.PressKey(tk::key::Enter);
  EXPECT_THAT(cmd.calls, ElementsAre("RetryAt 13"));
  // The retry changed nothing in the model, so the sheet is still open for Escape to close.
  r.h.PressKey(tk::key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.Has("errsheet"));
}

TEST(KeyboardOnlyTest, EnterOnTheVolumeButtonFocusesItsSliderArrowsStep) {
  KeyShell cmd;
  PlayerRig r(&cmd);
  PlayEpisodeIn(r, Episode());
  // A known start for the step: 0.5 + 0.05. The model is read by `Settle`, so the volume must be
  // set before it.
  r.model.Volume = 0.5;
  r.Settle();
  r.h.PressKey('l', tk::kModCtrl);
  r.h.Frame();
  ASSERT_TRUE(TabTo(r, "fvol"));
  r.h.PressKey(tk::key::Enter);
  r.h.Frame();
  ASSERT_TRUE(r.Has("fvolbox"));
  EXPECT_EQ(r.h.Focused(), "fvolslider");
  cmd.calls.clear();
  r.h.PressKey(tk::key::Up);
  // The exact text works because a stepped volume is a whole percent; an unrounded sum could print
  // with a long tail.
  EXPECT_THAT(cmd.calls, ElementsAre("SetVolume 0.55"));
  r.h.PressKey(tk::key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.Has("fvolbox"));
  EXPECT_TRUE(r.panel.heroExp.on) << "Escape closes the popover first";
}

}  // namespace
}  // namespace sonavel::ui
