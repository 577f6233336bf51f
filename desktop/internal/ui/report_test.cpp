// The report window on the headless harness over scripted phases.
#include "ui/report.h"

#include "ui/palette.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records commands as text without acting on them: the model does not change after a click unless
// the test changes it.
struct recorder : ReportCommands {
  std::vector<std::string> calls;
  void Cancel() override { calls.push_back("Cancel"); }
  void SaveToFile() override { calls.push_back("SaveToFile"); }
  void Send() override { calls.push_back("Send"); }
  void SetNote(const std::string& n) override { calls.push_back("SetNote [" + n + "]"); }
  void SetStationAddresses(bool on) override {
    calls.push_back(on ? "SetStationAddresses 1" : "SetStationAddresses 0");
  }
  // Empties the record as it returns it, so each expectation sees just the calls made since the
  // one before.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// Puts each event on its own line: body(12) has 14 lines, with the opening at index 0, the events
// at 1 to 12 and the closing at 13.
std::shared_ptr<const std::string> body(int events) {
  std::string s = "{\"events\":[\n";
  // 10 + i % 50 stays within 10 to 59, so the seconds have two digits for any number of events.
  for (int i = 0; i < events; ++i)
    s += "  {\"t\":\"2026-12-18T05:41:" + std::to_string(10 + i % 50) +
         "Z\", \"kind\": \"error\", \"op\": \"playback.open\", \"code\": \"timeout\"},\n";
  s += "]}\n";
  return std::make_shared<const std::string>(std::move(s));
}

// Local time is pinned so that the dates read the same everywhere.
struct utc {
  utc() {
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ again by itself, so tzset must follow the change.
    tzset();
  }
};

ReportModel ready() {
  ReportModel m;
  m.Phase = kReportReady;
  m.Report = body(12);
  m.Size = int64_t(m.Report->size());
  m.Events = 12;
  m.From = WallTime{} + std::chrono::seconds(1766036400);  // 2025-12-18 05:40 UTC
  m.To = m.From + std::chrono::minutes(3);
  m.UploadAvailable = true;
  m.CanSend = true;
  m.CanSave = true;
  return m;
}

// Members are built in this order: the time zone is pinned first, and the recorder exists before
// the view takes its address. The view copies m anew in each frame, so a test changes f.m and runs
// a frame to see the effect. The callback holds this, so a fixture must not be moved or copied.
struct fixture {
  utc tz;
  recorder r;
  ReportModel m = ready();
  Report view{[this] { return m; }, &r};
  testkit::Harness x;
  explicit fixture(testkit::Options o = {.size = {520, 560}}) : x(o) {}
  void build() {
    x.Build([this](framework::ui::Ctx& c) { view.View(c); });
  }
};

// Checks both sides of the unit limits: 1023 is still bytes and 1048576 is the first value in MB.
// Korean has no format of its own and gets the year-first date.
TEST(ReportTextTest, SizesAndTimes) {
  utc tz;
  const strs& en = stringsFor("en");
  const strs& ru = stringsFor("ru");
  EXPECT_EQ(reportSize(1023, en), "1023 B");
  EXPECT_EQ(reportSize(1536, en), "1.5 KB");
  EXPECT_EQ(reportSize(1536, ru), "1,5 КБ");
  EXPECT_EQ(reportSize(1048576, en), "1.0 MB");
  EXPECT_EQ(reportSize(1023, ru), "1023 Б");
  EXPECT_EQ(reportTime(WallTime{}, en), "—");
  WallTime t = WallTime{} + std::chrono::seconds(1741152300);  // 2025-03-05 05:25 UTC
  EXPECT_EQ(reportTime(t, en), "Mar 5, 2025 05:25");
  EXPECT_EQ(reportTime(t, ru), "05.03.2025 05:25");
  EXPECT_EQ(reportTime(t, stringsFor("ko")), "2025-03-05 05:25");
}

TEST(ReportTest, ReadyEscapeTabAndTheBodyConvertedOncePerChange) {
  fixture f;
  ASSERT_TRUE(f.x.Ready()) << f.x.Error().Text();
  // Zero times make both ends of the period dashes, which stand around the dash of the text
  // itself.
  f.m.From = f.m.To = WallTime{};
  f.build();
  EXPECT_EQ(f.x.Find("reporttitle").Text(), "Crash Report");
  EXPECT_THAT(f.x.Find("summary").Text(), ::testing::HasSubstr("Events: 12 · Period: —–—"));
  EXPECT_EQ(f.x.Find("body").Label(), "Report contents");
  f.x.Frame();
  f.x.Frame();
  // The frames since the build reused the first conversion; a new buffer below adds exactly one
  // more, however many frames follow.
  EXPECT_EQ(f.view.conversions(), 1);
  f.m.Report = body(13);
  f.x.Frame();
  f.x.Frame();
  EXPECT_EQ(f.view.conversions(), 2);

  f.x.PressKey(framework::ui::key::Escape);
  EXPECT_THAT(f.r.take(), ElementsAre("Cancel"));

  std::vector<std::string> seen;
  // Ten presses are enough to reach the five controls. Other stops, such as the report text, may
  // come between them, so just their presence is checked and not the order.
  for (int i = 0; i < 10; ++i) {
    f.x.PressKey(framework::ui::key::Tab);
    seen.push_back(f.x.Focused());
  }
  for (std::string k : {"addresses", "note", "cancel", "save", "send"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), k), seen.end()) << k;

  f.x.Click("addresses");
  // The model still holds false, so the click reports a change to on.
  EXPECT_THAT(f.r.take(), ElementsAre("SetStationAddresses 1"));
  f.x.Click("note");
  f.x.Type("x");
  EXPECT_THAT(f.r.take(), ElementsAre("SetNote [x]"));
  f.x.Click("send");
  f.x.Click("save");
  EXPECT_THAT(f.r.take(), ElementsAre("Send", "SaveToFile"));
}

TEST(ReportTest, TheReportTextCanBeSelectedAndCopied) {
  fixture f;
  f.build();
  // Row 1 is the first event. Select all works within the one row that has the focus, so the copy
  // holds a single line, without the newline removed by the split.
  f.x.Click("lt:1");
  f.x.PressKey('a', framework::ui::kModCtrl);
  f.x.PressKey('c', framework::ui::kModCtrl);
  EXPECT_EQ(f.x.Clipboard(),
            "  {\"t\":\"2026-12-18T05:41:10Z\", \"kind\": \"error\", \"op\": \"playback.open\", "
            "\"code\": \"timeout\"},");
}

TEST(ReportTest, PhasesTable) {
  struct row {
    ReportPhase phase;
    bool upload;
    std::vector<std::string> buttons;  // the labels, in order
    std::string status;
  };
  // The last row differs from the unavailable phase in one point: with uploading off in the ready
  // phase, the same status line appears but the first button still reads Cancel.
  const row rCases[] = {
      {kReportReady, true, {"Cancel", "Save to File…", "Send"}, ""},
      {kReportSending, true, {}, "Sending…"},
      {kReportFailed,
       true,
       {"Close", "Save to File…", "Try Again"},
       "Could not send the report. Save it to a file and send it by e-mail."},
      {kReportUnavailable,
       true,
       {"Close", "Save to File…"},
       "Sending is not available now. Save the report to a file and send it by e-mail."},
      {kReportReady,
       false,
       {"Cancel", "Save to File…"},
       "Sending is not available now. Save the report to a file and send it by e-mail."}};
  for (const row& r : rCases) {
    SCOPED_TRACE(r.phase);
    fixture f;
    f.m.Phase = r.phase;
    f.m.UploadAvailable = r.upload;
    f.build();
    std::vector<std::string> labels;
    for (std::string k : {"cancel", "save", "send"})
      if (f.x.Find(k).Exists()) labels.push_back(f.x.Find(k).Label());
    EXPECT_EQ(labels, r.buttons);
    // Sending has its own row with the spinner and no "statusline". In the plain ready phase
    // neither exists, and the text read must be empty.
    std::string st =
        r.phase == kReportSending ? f.x.Find("sending").AllText() : f.x.Find("statusline").Text();
    EXPECT_EQ(st, r.status);
    f.x.PressKey(framework::ui::key::Escape);
    // Escape gives one Cancel in each phase of the table but sending, where it gives none.
    EXPECT_EQ(f.r.take().size(), r.phase == kReportSending ? 0u : 1u);
    EXPECT_EQ(f.x.Find("addresses").Disabled(), r.phase == kReportSending);
    EXPECT_EQ(f.x.Find("note").Disabled(), r.phase == kReportSending);
  }
}

TEST(ReportTest, AnEmailInTheNoteTurnsTheHintRedAndBoldAndSendStaysOff) {
  fixture f;
  // The view does not examine the note: the problem and the blocked sending come from the model,
  // so the test sets all three by hand.
  f.m.Note = "me@example.com";
  f.m.NoteProblem = 1;
  f.m.CanSend = false;
  f.m.SavedPath = "/tmp/report.json";
  f.build();
  Palette pal = BasePalette(false);
  EXPECT_EQ(f.x.Find("notehint").TextColor(), pal.Danger);
  EXPECT_EQ(f.x.Find("notehint").FontWeight(), 650);
  EXPECT_TRUE(f.x.Find("send").Disabled());
  f.x.Click("send");
  EXPECT_THAT(f.r.take(), IsEmpty());
  EXPECT_EQ(f.x.Find("saved").AllText(), "Saved: /tmp/report.json");
}

TEST(ReportTest, SentViewCopiesExactlyTheID) {
  fixture f;
  f.m.Phase = kReportSent;
  f.m.ReportID = "rpt-7f3a9c";
  f.build();
  // The sent view replaces the form, so the report text must be gone.
  EXPECT_FALSE(f.x.Find("body").Exists());
  EXPECT_EQ(f.x.Find("sentline").AllText(), "Report sent. Report ID: rpt-7f3a9c");
  f.x.Click("copyid");
  EXPECT_EQ(f.x.Clipboard(), "rpt-7f3a9c");
  f.x.Click("close");
  EXPECT_THAT(f.r.take(), ElementsAre("Cancel"));
}

// Compares rendered images. The window grows with the text scale, so the state at scale 2 is drawn
// at 1040 by 1120. The spinner's angle comes from the painter's clock, so the sending image can
// match only if the harness gives the same time in each run.
TEST(ReportGoldenTest, Phases) {
  struct state {
    std::string name;
    ReportPhase phase;
    bool dark;
    std::string lang;
    float scale;
  };
  const state stCases[] = {{"ready-light-en-1", kReportReady, false, "en", 1},
                           {"sending-light-en-1", kReportSending, false, "en", 1},
                           {"failed-dark-ru-1", kReportFailed, true, "ru", 1},
                           {"unavailable-dark-en-1", kReportUnavailable, true, "en", 1},
                           {"sent-light-en-1", kReportSent, false, "en", 1},
                           {"ready-light-ru-2", kReportReady, false, "ru", 2}};
  for (const state& st : stCases) {
    SCOPED_TRACE(st.name);
    fixture f(testkit::Options{.size = {520.f * st.scale, 560.f * st.scale}});
    f.m.Phase = st.phase;
    f.m.ReportID = "rpt-7f3a9c";
    f.x.SetLanguage(st.lang);
    f.x.SetTheme(st.dark ? framework::ui::Theme::Dark() : framework::ui::Theme::Light());
    f.x.SetPrefs({.textScale = st.scale, .dark = st.dark});
    f.build();
    EXPECT_TRUE(testkit::MatchesGolden(f.x.Render(), "testdata/report-" + st.name + ".png"));
  }
}

}  // namespace
}  // namespace sonavel::ui
