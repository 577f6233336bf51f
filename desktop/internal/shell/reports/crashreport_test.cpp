/*
 * Runs the crash-report flow from a pending crash record through the offer, the preview, sending
 * and saving, with fakes around it. The fixture keeps crash records as files in a temporary folder
 * and answers the flow's callbacks with lambdas that record into its own fields. A test writes
 * records, scripts an answer, builds a flow from Config() and then reads back the specs, events,
 * URLs and record states. The fixture's clock is fake, so timers run when a test advances it. The
 * first test takes its record from a helper process that really crashes.
 */
#include "shell/reports/crashreport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/url/url.h"
#include "diag/log.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Time = base::timeutil::Time;

constexpr char kThisRun[] = "0123456789abcdef0123456789abcdef";
constexpr char kGoodID[] = "dr_1y2p0ij32e8e7";

// Adds 0xb0 and pads to 32 hex digits: Sid(1) is 30 zeros and then "b1". The first eight
// characters are zeros for the small numbers used here, so a name built from that prefix can't
// tell two of these sessions apart.
std::string Sid(int n) { return fmt::format("{:032x}", n + 0xb0); }

// An in-memory sent store.
class MemSent final : public SentStore {
 public:
  base::Result<void> Add(const SentReport& r) override {
    std::scoped_lock l(mu);
    // Inserting at the front makes Load() return the newest report first.
    list.insert(list.begin(), r);
    return {};
  }
  std::vector<SentReport> Load() override {
    std::scoped_lock l(mu);
    // Returns a copy made under the lock, so a caller can walk it while another thread adds.
    return list;
  }
  std::mutex mu;
  std::vector<SentReport> list;
};

// Everything the flow calls out to, recorded.
class FlowTest : public ::testing::Test {
 protected:
  // A fixed start, so record times and the offer's delay don't depend on the wall clock.
  FlowTest() : clock_(Time{} + seconds(1765000000)) {}

  fs::path Logs() const { return tmp_.Path() / "logs"; }
  // Builds a new object over the same folder on each call. The records live on disk, so StateOf()
  // sees what a flow wrote through its own instance.
  diag::Crashes C() { return diag::Crashes(Logs(), &clock_); }

  // The time is counted from 1000 seconds before the fixture's clock: at = 1 is 999 seconds ago,
  // at = 3 is 997 seconds ago. A larger value is therefore a newer record.
  void WriteRecord(const std::string& type, const std::string& sid, int at,
                   std::string state = "new") {
    // A failed ASSERT leaves just this helper, not the calling test, which then goes on without
    // the record.
    ASSERT_THAT(C().Write({.Type = type,
                           .SID = sid,
                           .At = clock_.Now() - seconds(1000) + seconds(at),
                           .TaskName = "demo.worker",
                           .Message = "boom " + type,
                           .Signature = "0123456789abcdef",
                           .State = std::move(state)}),
                IsOk());
  }

  // The lambdas capture the fixture, so a flow built from this must not outlive it. Upload,
  // SaveDialog and Environment stay unset: tests that need them set them before building the flow,
  // and others rely on their absence.
  CrashReportsConfig Config() {
    CrashReportsConfig cfg;
    cfg.Crashes = [this] { return std::optional<diag::Crashes>(C()); };
    cfg.Events = [this](std::string_view sid) {
      auto got = diag::LogEvents(Logs(), sid);
      // A log that can't be read counts as one without events, so the report can still be built.
      return got ? std::move(*got) : diag::LoggedEvents{};
    };
    cfg.App = {"1.4.2", "stable", "abc123"};
    cfg.System = {.OS = "linux", .Arch = "amd64", .Locale = "en-GB", .CPUCount = 4};
    cfg.SID = kThisRun;
    cfg.Now = &clock_;
    cfg.Sent = sent_;
    cfg.OfferOn = [this] { return offerOn_.load(); };
    cfg.SetOfferOn = [this](bool on) { offerOn_ = on; };
    // Answers at once instead of blocking, and keeps the spec so that a test can count the boxes
    // and read their texts.
    cfg.Dialog = [this](const CrashDialogSpec& spec) {
      specs_.push_back(spec);
      return dialogAnswer_;
    };
    cfg.OpenPreview = [this] { ++previews_; };
    cfg.OpenURL = [this](std::string_view u) { urls_.emplace_back(u); };
    // Keeps the "action" attribute if it holds a string, otherwise the event's name. The lock is
    // needed because Send() may run on another thread, as in the latch test.
    cfg.Emit = [this](diag::Event e) {
      std::scoped_lock l(eventsMu_);
      auto a = e.Attr("action");
      events_.push_back(a && std::holds_alternative<std::string>(*a) ? std::get<std::string>(*a)
                                                                     : e.Ev);
    };
    cfg.Locale = "en_US.UTF-8";
    cfg.SupportAddress = "support@example.invalid";
    return cfg;
  }

  std::vector<std::string> Events() {
    std::scoped_lock l(eventsMu_);
    return events_;
  }
  // Returns "" for unreadable records or an unknown session, so a comparison with a real state
  // fails cleanly. If two records share a session, the first one listed decides.
  std::string StateOf(const std::string& sid) {
    auto recs = C().Records();
    if (!recs) return "";
    for (const auto& r : *recs) {
      if (r.SID == sid) return r.State;
    }
    return "";
  }

  TempDir tmp_;
  base::FakeClock clock_;
  std::shared_ptr<MemSent> sent_ = std::make_shared<MemSent>();
  std::atomic<bool> offerOn_{true};
  std::vector<CrashDialogSpec> specs_;
  // Unless a test scripts something else, the box answers "Don't Send" with the check box unticked
  // and no error.
  std::pair<CrashDialogResult, base::Error> dialogAnswer_{
      CrashDialogResult{CrashButton::kDontSend, false}, base::Error()};
  int previews_ = 0;
  std::vector<std::string> urls_;
  std::mutex eventsMu_;
  std::vector<std::string> events_;
};

// ---- a real crash, then the offer at the next start ----

TEST_F(FlowTest, ARealCrashIsOfferedFiveSecondsAfterReadyAndShownOnce) {
  namespace process = base::process;
  process::Options o;
  o.argv = {SHELL_CRASH_HELPER, "throw", "offer"};
  std::vector<std::string> env;
  // Copies the environment without an inherited XDG_STATE_HOME before adding the test's own. With
  // two entries of one name, it would be unclear which one the helper reads.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_STATE_HOME=")) env.emplace_back(*e);
  }
  env.push_back("XDG_STATE_HOME=" + tmp_.Path().string());
  o.env = env;
  o.out = process::Stdio::kPipe;
  o.err = process::Stdio::kPipe;
  auto run = process::Run(o, {.timeout = seconds(30)});
  ASSERT_THAT(run, IsOk());
  // The helper must end by SIGABRT, so the offer below starts from a real crash and not from a
  // record written by the test.
  EXPECT_EQ(run->status.signal, SIGABRT);
  // The helper logs below XDG_STATE_HOME, in sonavel/logs, which is not the folder Logs() names.
  // That is why Crashes and Events are replaced in the config further down.
  const fs::path logs = tmp_.Path() / "sonavel" / "logs";
  // The next start judges the crashed run.
  auto [exit, err] = diag::Crashes(logs).Classify();
  EXPECT_EQ(exit.Kind, "crash");
  // Must hold before the record is read on the next line.
  ASSERT_TRUE(exit.Record);
  const std::string crashed = exit.Record->SID;

  CrashReportsConfig cfg = Config();
  cfg.Crashes = [logs] { return std::optional<diag::Crashes>(diag::Crashes(logs)); };
  cfg.Events = [logs](std::string_view sid) {
    auto got = diag::LogEvents(logs, sid);
    return got ? std::move(*got) : diag::LoggedEvents{};
  };
  // Show the report and tick the box: the two answers are independent, and both have to take
  // effect.
  dialogAnswer_ = {{CrashButton::kShowReport, true}, base::Error()};
  CrashReports flow(cfg);
  flow.BindSession("en_US.UTF-8", kThisRun);
  std::vector<base::Timer> timers;
  // Puts the flow's delay on the fake clock. The returned timers are kept in the vector until the
  // test ends.
  flow.ScheduleOffer([&](base::Duration d, std::function<void()> fn) {
    timers.push_back(clock_.AfterFunc(d, std::move(fn)));
  });
  // Four seconds in, nothing may show yet. The next advance reaches five seconds and runs the
  // callback before it returns, so the box can be checked at once.
  clock_.Advance(seconds(4));
  EXPECT_THAT(specs_, IsEmpty());
  clock_.Advance(seconds(1));
  ASSERT_EQ(specs_.size(), 1u);
  EXPECT_EQ(specs_[0].Message, "Sonavel quit unexpectedly");
  // Two buttons, because this config has no uploader and so "Send Report" is left out.
  EXPECT_THAT(specs_[0].Buttons, ElementsAre("Show Report…", "Don't Send"));
  EXPECT_EQ(specs_[0].CheckboxLabel, "Don't ask again");
  EXPECT_EQ(specs_[0].CancelIndex, 1);
  // The tick turned the setting off through SetOfferOn.
  EXPECT_FALSE(offerOn_);
  EXPECT_EQ(previews_, 1);
  EXPECT_THAT(Events(), ElementsAre("shown"));
  auto recs = diag::Crashes(logs).Records();
  ASSERT_THAT(recs, IsOk());
  for (const auto& r : *recs) {
    if (r.SID == crashed) {
      // The record is marked "declined" even though the user chose to see the report. That keeps
      // the next start from offering the same crash again, while the emitted event is "shown".
      EXPECT_EQ(r.State, "declined");
    }
  }
  ReportPreview p = flow.Preview();
  EXPECT_EQ(p.Kind, "crash");
  EXPECT_THAT(p.Report, HasSubstr("boom offer"));
  EXPECT_GT(p.Events, 0);

  // The next start offers nothing, even with the setting on again.
  offerOn_ = true;
  CrashReports next(cfg);
  next.OfferPending();
  EXPECT_EQ(specs_.size(), 1u);
}

TEST_F(FlowTest, OfferTakesTheNewestAndDeclinesEveryPendingCrash) {
  WriteRecord("panic", Sid(1), 1);
  WriteRecord("panic", Sid(2), 2);
  WriteRecord("unclean", Sid(3), 3);
  // Escape: the framework answers with the cancel button.
  dialogAnswer_ = {{CrashButton::kDontSend, false}, base::Error()};
  CrashReports flow(Config());
  // The locale bound here replaces the "en_US.UTF-8" of the config, hence the Russian texts below.
  flow.BindSession("ru_RU.UTF-8", kThisRun);
  flow.OfferPending();
  ASSERT_EQ(specs_.size(), 1u);
  EXPECT_EQ(specs_[0].Message, "Sonavel неожиданно завершил работу");
  EXPECT_THAT(specs_[0].Buttons, ElementsAre("Показать отчёт…", "Не отправлять"));
  // One answer settles the older crashes and the unclean exit too, so they don't come up one by
  // one at later starts.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(StateOf(Sid(i)), "declined");
  // Three records were declined but one event is sent, since the user answered one box.
  EXPECT_THAT(Events(), ElementsAre("declined"));
  EXPECT_TRUE(offerOn_);

  WriteRecord("panic", Sid(4), 4);
  flow.OfferPending();  // once per process
  EXPECT_EQ(specs_.size(), 1u);
  // The skipped crash keeps its state "new", so this process has not used it up.
  EXPECT_EQ(StateOf(Sid(4)), "new");
}

TEST_F(FlowTest, OfferOpensTheNewestCrashAndADialogErrorCountsAsDontSend) {
  WriteRecord("panic", Sid(1), 1);
  WriteRecord("panic", Sid(2), 2);
  dialogAnswer_ = {{CrashButton::kShowReport, false}, base::Error()};
  CrashReports flow(Config());
  flow.OfferPending();
  EXPECT_EQ(previews_, 1);
  EXPECT_THAT(flow.Preview().Report, HasSubstr("boom panic"));
  // Both records carry the message "boom panic", so the session ID is what proves that the newer
  // one was opened.
  EXPECT_THAT(flow.Preview().Report, HasSubstr(Sid(2)));

  // A new record is needed here, because the first offer already settled the other two.
  WriteRecord("panic", Sid(3), 3);
  // The answer says "show" and "ticked" but comes with an error. The error wins: no preview opens,
  // the setting stays on and the event is "declined".
  dialogAnswer_ = {{CrashButton::kShowReport, true}, base::Error::New("framework: no display")};
  CrashReports other(Config());
  other.OfferPending();
  EXPECT_EQ(previews_, 1);
  EXPECT_TRUE(offerOn_);  // the tick of a failed box is not taken
  EXPECT_THAT(Events(), ElementsAre("shown", "declined"));
}

TEST_F(FlowTest, WithTheSettingOffNothingIsShownOrChanged) {
  WriteRecord("panic", Sid(1), 1);
  offerOn_ = false;
  CrashReports flow(Config());
  flow.OfferPending();
  EXPECT_THAT(specs_, IsEmpty());
  // With the setting off the record is left untouched, not quietly declined.
  EXPECT_EQ(StateOf(Sid(1)), "new");
  EXPECT_THAT(Events(), IsEmpty());
}

TEST(CrashDialog, SpecsAndAnswers) {
  // The second argument adds "Send Report" in the middle, which moves the cancel index from 1 to
  // 2.
  CrashDialogSpec three = crashDialogSpec("en", true);
  EXPECT_THAT(three.Buttons, ElementsAre("Show Report…", "Send Report", "Don't Send"));
  EXPECT_THAT(three.Kinds, ElementsAre(CrashButton::kShowReport, CrashButton::kSendReport,
                                       CrashButton::kDontSend));
  EXPECT_EQ(three.DefaultIndex, 0);
  EXPECT_EQ(three.CancelIndex, 2);
  EXPECT_THAT(three.Detail, HasSubstr("You can view the report before you send it."));
  // An upper-case language code without a region still selects Russian.
  CrashDialogSpec ru = crashDialogSpec("RU", true);
  EXPECT_THAT(ru.Buttons, ElementsAre("Показать отчёт…", "Отправить отчёт", "Не отправлять"));
  EXPECT_EQ(ru.CheckboxLabel, "Больше не спрашивать");

  // Index 1 means "Send Report" in this box but "Don't Send" in the box with two buttons. An
  // answer must therefore be read with the same spec that was shown.
  auto [ok, okErr] = crashDialogAnswer(three, MessageBoxAnswer{1, true});
  EXPECT_FALSE(okErr);
  EXPECT_EQ(ok.Button, CrashButton::kSendReport);
  EXPECT_TRUE(ok.DontAskAgain);
  // The box has indexes 0 to 2, so 3 is one past the end. The result is an error and "Don't Send",
  // and the tick is dropped although it was set.
  auto [out, outErr] = crashDialogAnswer(three, MessageBoxAnswer{3, true});
  EXPECT_TRUE(outErr);
  EXPECT_EQ(out.Button, CrashButton::kDontSend);
  EXPECT_FALSE(out.DontAskAgain);
  auto [bad, badErr] = crashDialogAnswer(
      three, base::Result<MessageBoxAnswer>(std::unexpected(base::Error::New("x"))));
  EXPECT_TRUE(badErr);
  EXPECT_EQ(bad.Button, CrashButton::kDontSend);
}

// ---- the flow ----

TEST_F(FlowTest, OpenUsesTheNewerRecordAndAnUnknownSessionKeepsTheOpenReport) {
  WriteRecord("panic", Sid(1), 1);
  // Same session as the record above but a second later, so Open() must choose by time between two
  // records of one session.
  WriteRecord("fatal", Sid(1), 2);
  CrashReports flow(Config());
  ASSERT_THAT(flow.Open(Sid(1)), IsOk());
  EXPECT_THAT(flow.Preview().Report, HasSubstr("boom fatal"));
  const std::string before = flow.Preview().Report;
  EXPECT_THAT(flow.Open(Sid(9)), ErrorIs(ErrNoCrashRecord));
  // A failed Open() leaves the earlier report in place, and the single "shown" below confirms that
  // it sends no event.
  EXPECT_EQ(flow.Preview().Report, before);
  EXPECT_THAT(Events(), ElementsAre("shown"));
}

TEST_F(FlowTest, ManualReportNoteProblemsAndEventCount) {
  // A session log of three events.
  auto log = diag::Log::Open(Logs(), kThisRun, &clock_);
  for (int i = 0; i < 3; ++i) log->Emit(diag::Power(i % 2 ? "resume" : "suspend"));
  // The events must be on disk before Open() reads this session's log for the count.
  log->Flush();
  (void)log->Close();

  CrashReportsConfig cfg = Config();
  // Fills in system details when the report is built; the "DE" set here is looked for in the
  // report text below.
  cfg.Environment = [](diag::SystemInfo& s) { s.Country = "DE"; };
  CrashReports flow(cfg);
  // An empty session ID asks for a manual report about the current run instead of a crash.
  ASSERT_THAT(flow.Open(""), IsOk());
  ReportPreview p = flow.Preview();
  EXPECT_EQ(p.Kind, "manual");
  EXPECT_EQ(p.Phase, ReportPhase::kReady);
  EXPECT_EQ(p.Events, 3);
  // The size is in bytes, so it matches the length of the UTF-8 text and not a count of
  // characters.
  EXPECT_EQ(p.Size, static_cast<int64_t>(p.Report.size()));
  EXPECT_TRUE(p.StationAddresses);
  EXPECT_TRUE(p.CanSave);
  EXPECT_FALSE(p.CanSend);
  EXPECT_FALSE(p.UploadAvailable);
  EXPECT_THAT(p.Report, HasSubstr("\"DE\""));

  flow.SetNote("write to me at someone@example.com");
  ReportPreview withMail = flow.Preview();
  EXPECT_EQ(withMail.NoteProblem, NoteProblem::kEmail);
  EXPECT_FALSE(withMail.CanSend);
  EXPECT_TRUE(withMail.CanSave);
  // A note with a problem is not put into the report: its text stays the same as before the note,
  // and it can still be saved.
  EXPECT_EQ(withMail.Report, p.Report);
  flow.SetNote(std::string(501, 'n'));
  EXPECT_EQ(flow.Preview().NoteProblem, NoteProblem::kTooLong);
  // An accepted note clears the earlier problem and does go into the report.
  flow.SetNote("it stopped");
  EXPECT_EQ(flow.Preview().NoteProblem, NoteProblem::kNone);
  EXPECT_THAT(flow.Preview().Report, HasSubstr("it stopped"));
}

TEST_F(FlowTest, SendWithoutUploaderIsNotAvailable) {
  CrashReports flow(Config());
  flow.BindSession("en_US", kThisRun);  // the build's switch is "off"
  ASSERT_THAT(flow.Open(""), IsOk());
  flow.Send(base::Context::Background());
  ReportPreview p = flow.Preview();
  EXPECT_EQ(p.Phase, ReportPhase::kUnavailable);
  EXPECT_EQ(p.Failure, ReportFailure::kNotAvailable);
  EXPECT_FALSE(p.UploadAvailable);
  EXPECT_TRUE(p.CanSave);
  // An unavailable upload is not reported as a "failed" event, because nothing was tried.
  EXPECT_THAT(Events(), ElementsAre("shown"));
}

TEST_F(FlowTest, UploadFailureThenSuccessDeletesTheRecordAndStoresTheID) {
  WriteRecord("panic", Sid(1), 1);
  CrashReportsConfig cfg = Config();
  std::vector<base::Result<std::string>> answers;
  // The first upload is refused and the second returns an ID, so the same report goes through a
  // retry.
  answers.push_back(std::unexpected(base::Error(ErrTooManyReports)));
  answers.push_back(std::string(kGoodID));
  int calls = 0;
  // A third upload would make at() throw, so an extra call can't pass unnoticed.
  cfg.Upload = [&](const base::Context&, std::string_view) { return answers.at(calls++); };
  CrashReports flow(cfg);
  ASSERT_THAT(flow.Open(Sid(1)), IsOk());
  flow.Send(base::Context::Background());
  EXPECT_EQ(flow.Preview().Phase, ReportPhase::kSendFailed);
  EXPECT_EQ(flow.Preview().Failure, ReportFailure::kTooMany);
  // After a failure the report stays open and can be sent again without a new Open().
  EXPECT_TRUE(flow.Preview().CanSend);

  flow.Send(base::Context::Background());
  ReportPreview p = flow.Preview();
  EXPECT_EQ(p.Phase, ReportPhase::kSent);
  EXPECT_EQ(p.ReportID, kGoodID);
  EXPECT_FALSE(p.CanSave);
  // A record's file is named by type and session, here "panic-" and Sid(1). It goes once the
  // upload succeeded; the sent store then holds the ID.
  EXPECT_FALSE(fs::exists(Logs() / "crashes" / ("panic-" + Sid(1) + ".json")));
  ASSERT_EQ(sent_->Load().size(), 1u);
  EXPECT_EQ(sent_->Load()[0].ID, kGoodID);
  EXPECT_THAT(Events(), ElementsAre("shown", "failed", "sent"));

  flow.Send(base::Context::Background());  // nothing more
  EXPECT_EQ(calls, 2);
  flow.Cancel();
  EXPECT_EQ(flow.Preview().Phase, ReportPhase::kNone);
  EXPECT_EQ(flow.Preview().Report, "");
}

TEST_F(FlowTest, SendAndCancelWhileSendingDoNothing) {
  CrashReportsConfig cfg = Config();
  // The first latch tells the test that the upload has started, the second holds the upload there
  // while the test calls into the flow.
  std::latch entered(1), release(1);
  std::atomic<int> calls{0};
  cfg.Upload = [&](const base::Context&, std::string_view) -> base::Result<std::string> {
    ++calls;
    entered.count_down();
    release.wait();
    return std::string(kGoodID);
  };
  CrashReports flow(cfg);
  ASSERT_THAT(flow.Open(""), IsOk());
  // Send() blocks until the upload returns, so it needs its own thread.
  std::jthread sender([&] { flow.Send(base::Context::Background()); });
  entered.wait();
  EXPECT_EQ(flow.Preview().Phase, ReportPhase::kSending);
  // Must return without uploading. A second upload would wait on this thread for a latch that this
  // same thread counts down later, and the test would hang.
  flow.Send(base::Context::Background());
  flow.Cancel();
  flow.SetNote("changed");
  EXPECT_EQ(flow.Preview().Phase, ReportPhase::kSending);
  // The note is ignored as well, so the report can't change under a running upload.
  EXPECT_EQ(flow.Preview().Note, "");
  // The upload has to be let go before the join, or both threads would wait for each other.
  release.count_down();
  sender.join();
  EXPECT_EQ(flow.Preview().Phase, ReportPhase::kSent);
  EXPECT_EQ(calls, 1);
}

TEST_F(FlowTest, SaveWritesAnArchiveSetsSavedAndOpensARussianMail) {
  WriteRecord("panic", Sid(1), 1);
  CrashReportsConfig cfg = Config();
  std::vector<std::string> suggested;
  // The space in the name is deliberate: it tests the encoding in the mail link further down.
  const fs::path dest = tmp_.Path() / "out" / "crash report.zip";
  fs::create_directories(dest.parent_path());
  cfg.SaveDialog = [&](std::string_view name) -> base::Result<SaveChoice> {
    suggested.emplace_back(name);
    return SaveChoice{dest.string(), true};
  };
  CrashReports flow(cfg);
  flow.BindSession("ru_RU.UTF-8", kThisRun);
  ASSERT_THAT(flow.Open(Sid(1)), IsOk());
  ASSERT_THAT(flow.SaveToFile(), IsOk());
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_THAT(suggested[0], HasSubstr(Sid(1).substr(0, 8)));
  EXPECT_EQ(flow.Preview().SavedPath, dest.string());
  // Saving doesn't end the report: the phase stays ready, while the record moves to "saved".
  EXPECT_EQ(flow.Preview().Phase, ReportPhase::kReady);
  EXPECT_EQ(StateOf(Sid(1)), "saved");
  EXPECT_THAT(Events(), ElementsAre("shown", "saved"));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Readable and writable by the owner alone, whatever the umask would have allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The archive is whole and holds the preview's bytes.
  const std::string q = "'" + dest.string() + "'";
  EXPECT_EQ(std::system(("unzip -tq " + q + " >/dev/null").c_str()), 0);
  const fs::path extracted = tmp_.Path() / "report.json";
  // Writes the member's raw bytes to a file, so the comparison below is byte for byte with the
  // preview.
  ASSERT_EQ(std::system(("unzip -p " + q + " report.json > '" + extracted.string() + "'").c_str()),
            0);
  std::ifstream in(extracted);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, flow.Preview().Report);

  ASSERT_EQ(urls_.size(), 1u);
  // In a mailto link a plus sign stands for itself, so spaces must be written as %20 or the mail
  // would show pluses.
  EXPECT_THAT(urls_[0], Not(HasSubstr("+")));
  EXPECT_THAT(urls_[0], HasSubstr("%20"));
  ASSERT_TRUE(urls_[0].starts_with("mailto:support@example.invalid?body="));
  auto query = base::url::ParseQuery(urls_[0].substr(urls_[0].find('?') + 1));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->Get("subject"), "Отчёт о сбое Sonavel");
  // The body names just the file, without its folder.
  EXPECT_EQ(query->Get("body"), "Приложите к письму файл crash report.zip.");
}

TEST_F(FlowTest, SaveCancelledOrWithoutDialog) {
  CrashReportsConfig cfg = Config();
  std::vector<std::string> suggested;
  cfg.SaveDialog = [&](std::string_view name) -> base::Result<SaveChoice> {
    suggested.emplace_back(name);
    // Not chosen and without an error: the user closed the dialog. SaveToFile() treats this as
    // success but opens no mail, sends no event and sets no path.
    return SaveChoice{"", false};
  };
  CrashReports flow(cfg);
  ASSERT_THAT(flow.Open(""), IsOk());
  EXPECT_THAT(flow.SaveToFile(), IsOk());
  ASSERT_EQ(suggested.size(), 1u);
  // A manual report is named after this run's session.
  EXPECT_THAT(suggested[0], HasSubstr(std::string(kThisRun).substr(0, 8)));
  EXPECT_THAT(urls_, IsEmpty());
  EXPECT_THAT(Events(), ElementsAre("shown"));
  EXPECT_EQ(flow.Preview().SavedPath, "");

  CrashReportsConfig none = Config();
  CrashReports bare(none);
  ASSERT_THAT(bare.Open(""), IsOk());
  // A missing dialog is an error, unlike a cancelled one.
  EXPECT_THAT(bare.SaveToFile(), ErrorIs(ErrNoSaveDialog));
}

TEST_F(FlowTest, DiagnosticsRowsAndTheReportView) {
  WriteRecord("panic", Sid(1), 1);
  WriteRecord("panic", Sid(2), 2, "sent");
  WriteRecord("unclean", Sid(3), 3, "declined");
  (void)sent_->Add({kGoodID, clock_.Now()});
  CrashReports flow(Config());
  auto [crashes, sent] = DiagnosticsRows(flow);
  // Of three records the sent one is left out, as it has its row in the other list. The rest come
  // newest first: Sid(3), then Sid(1).
  ASSERT_EQ(crashes.size(), 2u);
  EXPECT_EQ(crashes[0].SID, Sid(3));
  EXPECT_EQ(crashes[1].SID, Sid(1));
  EXPECT_THAT(sent, ElementsAre(SentRow{kGoodID, clock_.Now()}));

  std::vector<std::string> tasks;
  // Runs the task at once instead of in the background, so the model can be checked right after
  // the call.
  ReportView view(flow, [&](std::string_view name, std::function<void()> fn) {
    tasks.emplace_back(name);
    fn();
  });
  ASSERT_THAT(flow.Open(Sid(1)), IsOk());
  view.SetNote("hello");
  view.SetStationAddresses(false);
  ReportModel m = view.Model();
  EXPECT_FALSE(m.Manual);
  EXPECT_EQ(m.Phase, ui::kReportReady);
  ASSERT_NE(m.Report, nullptr);
  EXPECT_EQ(*m.Report, flow.Preview().Report);
  EXPECT_EQ(m.Note, "hello");
  EXPECT_FALSE(m.StationAddresses);
  view.Send();
  view.SaveToFile();
  EXPECT_THAT(tasks, ElementsAre("report-send", "report-save"));
  // Without an uploader Send() ends in this phase, and the save that follows, having no dialog,
  // leaves it there.
  EXPECT_EQ(view.Model().Phase, 5);
  view.Cancel();
  EXPECT_EQ(view.Model().Phase, 0);
}

}  // namespace
}  // namespace sonavel::shell
