/*
 * Drives Crashes against a real temporary folder with a clock set to kT0, and checks the verdicts
 * together with the files left behind. Run plays an earlier run that never finished: it writes a
 * marker and, if asked, a log file with a chosen modification time. C() builds a new object on
 * each call, so only the files carry over between steps, as between two starts of the program. The
 * files must be in place before Classify, which removes the marker and converts fatal reports.
 */
#include "diag/crashes.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/utf8.h"
#include "diag/stack.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::diag {
namespace {

namespace fs = std::filesystem;
using sonavel::testing::ErrorHasText;
using sonavel::testing::ErrorIs;
using sonavel::testing::IsOk;
using sonavel::testing::TempDir;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Time = base::timeutil::Time;

const Time kT0{seconds(1738310400)};  // 2025-01-31T08:00:00Z

// Sid(1) is 30 zeros and "a1", so the IDs contain a letter and sort by n. Their first 8 digits are
// all zeros, which means that every test session shares the same log file suffix.
std::string Sid(int n) { return fmt::format("{:032x}", n + 0xa0); }

class CrashesTest : public ::testing::Test {
 protected:
  Crashes C() { return Crashes(tmp_ / "logs", &clock_); }
  fs::path Dir() { return tmp_ / "logs" / "crashes"; }
  // A run that started at `start` and last wrote its log at `start + ran`.
  void Run(const std::string& sid, Time start, seconds ran) {
    // The marker goes first because writing it creates the folders; std::ofstream below creates
    // none.
    ASSERT_THAT(C().WriteMarker(sid, "1.0.0", 42, start), IsOk());
    // With 0 seconds there is no log file, and lastWrite falls back to the start time.
    if (ran.count() > 0) {
      auto dt = base::timeutil::ToDateTime(start);
      fs::path log =
          tmp_ / "logs" /
          fmt::format("sonavel-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}.jsonl", dt.date.year,
                      dt.date.month, dt.date.day, dt.hour, dt.minute, dt.second, sid.substr(0, 8));
      std::ofstream(log) << "{}\n";
      // The stream above is a temporary and already closed here. Setting the time any earlier
      // would be undone by the write.
      SetMtime(log, start + ran);
    }
  }
  static void SetMtime(const fs::path& p, Time t) {
    auto s = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
    struct timeval tv[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
  }
  std::string Note() { return tmp_.Read("logs/crashes/exits.json"); }

  TempDir tmp_;
  base::FakeClock clock_{kT0};
};

// Not even the crash folder exists at this point: lateFatal finds nothing to open, and saving the
// note creates the folder.
TEST_F(CrashesTest, NoMarkerIsClean) {
  auto [exit, err] = C().Classify();
  EXPECT_FALSE(err);
  EXPECT_EQ(exit.Kind, "clean");
  EXPECT_EQ(Note(), R"({"kind":"clean","short":false})");
}

TEST_F(CrashesTest, UndecodableMarkerIsUncleanWithoutSession) {
  // In turn: no ID, an ID of 31 digits, no JSON at all, and a valid ID spoiled by a start time
  // that does not parse.
  for (std::string body :
       {std::string("{}"), R"({"sid":")" + Sid(1).substr(1) + R"("})", std::string("not json"),
        R"({"sid":")" + Sid(1) + R"(","startedAt":"yesterday"})"}) {
    // Written anew for each body, so the last check shows that an unreadable marker leaves the
    // note untouched.
    tmp_.Write("logs/crashes/exits.json", R"({"kind":"crash","short":false})");
    tmp_.Write("logs/crashes/running.json", body);
    auto [exit, err] = C().Classify();
    EXPECT_FALSE(err) << body;
    EXPECT_EQ(exit.Kind, "unclean");
    EXPECT_EQ(exit.PrevSID, "");
    EXPECT_FALSE(tmp_.Exists("logs/crashes/running.json"));
    EXPECT_EQ(Note(), R"({"kind":"crash","short":false})");
  }
}

TEST_F(CrashesTest, ShortUncleanRunsInARow) {
  // First short unclean run: unclean, noted short.
  Run(Sid(1), kT0, seconds(60));
  auto [e1, err1] = C().Classify();
  EXPECT_FALSE(err1);
  EXPECT_EQ(e1.Kind, "unclean");
  EXPECT_EQ(e1.PrevSID, Sid(1));
  EXPECT_EQ(Note(), R"({"kind":"unclean","short":true})");
  EXPECT_FALSE(tmp_.Exists("logs/crashes/running.json"));

  // Second one (it wrote no log line: 0 s): a crash with an "unclean" record.
  Run(Sid(2), kT0 + seconds(600), seconds(0));
  auto [e2, err2] = C().Classify();
  EXPECT_FALSE(err2);
  EXPECT_EQ(e2.Kind, "crash");
  ASSERT_TRUE(e2.Record);
  EXPECT_EQ(e2.Record->Type, "unclean");
  // The log of Sid(1) matches the suffix as well, but its time, kT0 + 60 s, lies before this
  // start, so the start itself is the last sign of life.
  EXPECT_EQ(e2.Record->At, kT0 + seconds(600));
  EXPECT_EQ(Note(), R"({"kind":"crash","short":false})");

  // Third: unclean again, since the note says crash.
  Run(Sid(3), kT0 + seconds(1200), seconds(10));
  EXPECT_EQ(C().Classify().first.Kind, "unclean");

  // A long unclean run after a short one is just unclean.
  Run(Sid(4), kT0 + seconds(2000), seconds(301));
  // The note left by the third run says short and unclean, so 300 seconds here would have made a
  // crash; 301 is just over the limit.
  EXPECT_EQ(C().Classify().first.Kind, "unclean");
  EXPECT_EQ(Note(), R"({"kind":"unclean","short":false})");
  // Only the second run was judged a crash, so it alone left a record.
  EXPECT_THAT(*C().Records(), ElementsAre(Field(&CrashRecord::SID, Sid(2))));
}

TEST_F(CrashesTest, FatalReportBecomesARecord) {
  Run(Sid(1), kT0, seconds(1));
  std::string message = std::string(3000, 'x');
  std::string stack = "task 7 [running]:\npanic(SIGSEGV)\n\tsig\nf(int)\n\t/home/u/a.cpp:3\n";
  // The blank lines before the message and between message and stack must vanish from the record.
  tmp_.Write("logs/crashes/fatal-" + Sid(1) + ".txt", "\n\n" + message + "\n\n" + stack);
  auto [exit, err] = C().Classify();
  EXPECT_FALSE(err);
  EXPECT_EQ(exit.Kind, "crash");
  ASSERT_TRUE(exit.Record);
  const CrashRecord& r = *exit.Record;
  EXPECT_EQ(r.Type, "fatal");
  EXPECT_EQ(r.State, "new");
  // The 3000 bytes hold no blank, so they are cut to 2048 and then to 1024 code points, of which
  // the ellipsis is one.
  EXPECT_EQ(r.Message, std::string(1023, 'x') + "\u2026");
  EXPECT_EQ(r.Stack, "task 7 [running]:\npanic(SIGSEGV)\n\tsig\nf(int)\n\t~/a.cpp:3\n");
  // The expected value is built without the message and without the last path line, so neither may
  // influence the signature.
  EXPECT_EQ(r.Signature, Signature("task 7 [running]:\npanic(SIGSEGV)\n\tsig\nf(int)\n"));
  EXPECT_FALSE(tmp_.Exists("logs/crashes/fatal-" + Sid(1) + ".txt"));
  EXPECT_TRUE(tmp_.Exists("logs/crashes/fatal-" + Sid(1) + ".json"));
  EXPECT_EQ(Note(), R"({"kind":"crash","short":false})");
}

TEST_F(CrashesTest, LongFatalLinesAreCutBeforeScrubbing) {
  // A 3001-byte first line of two-byte characters after one "a", without
  // blanks: cut to 2047 bytes (2048 would split a character).
  std::string message = "a";
  for (int i = 0; i < 1500; ++i) message += "\u00e9";
  tmp_.Write("logs/crashes/fatal-" + Sid(1) + ".txt", message + "\nstack\n");
  Run(Sid(1), kT0, seconds(1));
  auto [exit, err] = C().Classify();
  ASSERT_TRUE(exit.Record);
  // 1 + 2 * 1023 = 2047 bytes end on a character boundary. They hold exactly 1024 code points, so
  // the cap after scrubbing adds no ellipsis.
  EXPECT_EQ(exit.Record->Message, message.substr(0, 2047));
}

TEST_F(CrashesTest, BlankFatalFileIsDroppedAndTheRunJudgedUnclean) {
  Run(Sid(1), kT0, seconds(1));
  tmp_.Write("logs/crashes/fatal-" + Sid(1) + ".txt", "\n \n\t\n");
  auto [exit, err] = C().Classify();
  // The run was short, but with no earlier note it is the first of its kind and no crash.
  EXPECT_EQ(exit.Kind, "unclean");
  EXPECT_FALSE(tmp_.Exists("logs/crashes/fatal-" + Sid(1) + ".txt"));
}

// A run that ended its session removed its marker, then failed on its way
// out: its fatal file alone tells the crash, and the newest such file is the
// one the exit names. Blank ones go without a crash.
TEST_F(CrashesTest, AFatalFileWithoutAMarkerIsACrashOfItsSession) {
  tmp_.Write("logs/crashes/fatal-" + Sid(1) + ".txt", "fatal error: one\n\ntask 1 [running]:\n");
  tmp_.Write("logs/crashes/fatal-" + Sid(2) + ".txt", "fatal error: two\n\ntask 2 [running]:\n");
  tmp_.Write("logs/crashes/fatal-" + Sid(3) + ".txt", "\n \n");
  // The times run against the order of the IDs, so a pick by name or by last conversion would
  // return Sid(2) and fail.
  SetMtime(Dir() / ("fatal-" + Sid(1) + ".txt"), kT0 + seconds(20));
  SetMtime(Dir() / ("fatal-" + Sid(2) + ".txt"), kT0 + seconds(10));
  auto [exit, err] = C().Classify();
  EXPECT_FALSE(err);
  EXPECT_EQ(exit.Kind, "crash");
  EXPECT_EQ(exit.PrevSID, Sid(1));
  ASSERT_TRUE(exit.Record);
  EXPECT_EQ(exit.Record->Message, "fatal error: one");
  EXPECT_EQ(Note(), R"({"kind":"crash","short":false})");
  auto pending = C().Pending();
  ASSERT_THAT(pending, IsOk());
  // Both reports became records, although the exit names just the newer one; the older comes
  // first.
  EXPECT_THAT(*pending,
              ElementsAre(Field(&CrashRecord::SID, Sid(2)), Field(&CrashRecord::SID, Sid(1))));
  for (int n : {1, 2, 3}) EXPECT_FALSE(tmp_.Exists("logs/crashes/fatal-" + Sid(n) + ".txt")) << n;

  // Nothing is left to tell: the next start is clean.
  tmp_.Write("logs/crashes/fatal-" + Sid(4) + ".txt", "");
  // The records from before are still there, but without a marker only fatal texts count, so the
  // same crash is not told twice.
  EXPECT_EQ(C().Classify().first.Kind, "clean");
}

TEST_F(CrashesTest, PanicRecordExplainsTheCrash) {
  Run(Sid(1), kT0, seconds(1));
  // There is no fatal text for this session, which leads Classify on to the panic record.
  ASSERT_THAT(
      C().Write({.Type = "panic", .SID = Sid(1), .At = kT0, .TaskName = "t", .State = "new"}),
      IsOk());
  auto [exit, err] = C().Classify();
  EXPECT_EQ(exit.Kind, "crash");
  ASSERT_TRUE(exit.Record);
  EXPECT_EQ(exit.Record->TaskName, "t");
}

TEST_F(CrashesTest, RecordsArePrunedByCountAndAge) {
  for (int i = 0; i < 7; ++i) {
    ASSERT_THAT(C().Write({.Type = "panic", .SID = Sid(i), .At = kT0 + seconds(i), .State = "new"}),
                IsOk());
  }
  auto records = C().Records();
  ASSERT_THAT(records, IsOk());
  ASSERT_THAT(*records, SizeIs(5));
  // Each write beyond the fifth pushes out the oldest record, so Sid(0) and Sid(1) are gone.
  EXPECT_EQ(records->front().SID, Sid(2));

  // A folder of its own, so the count limit cannot be what removes the record.
  TempDir other;
  Crashes c(other / "logs", &clock_);
  // At 31 days the record is past the limit, and the prune inside Write deletes it at once while
  // the call still reports success.
  ASSERT_THAT(
      c.Write({.Type = "fatal", .SID = Sid(1), .At = kT0 - seconds(31 * 86400), .State = "new"}),
      IsOk());
  EXPECT_THAT(*c.Records(), IsEmpty());
}

TEST_F(CrashesTest, RecordFilesThatLie) {
  ASSERT_THAT(C().Write({.Type = "panic", .SID = Sid(1), .At = kT0, .State = "new"}), IsOk());
  // The content still names Sid(1), so the file contradicts its new name and is to be deleted.
  fs::rename(Dir() / ("panic-" + Sid(1) + ".json"), Dir() / ("panic-" + Sid(2) + ".json"));
  fs::create_directories(Dir() / ("fatal-" + Sid(3) + ".json") / "inside");
  fs::create_directories(Dir() / ("fatal-" + Sid(4) + ".json"));
  tmp_.Write("logs/crashes/unclean-" + Sid(5) + ".json", "{broken");
  // Listing is what clears the folder, so this call has to precede the checks below.
  EXPECT_THAT(*C().Records(), IsEmpty());
  EXPECT_FALSE(fs::exists(Dir() / ("panic-" + Sid(2) + ".json")));
  EXPECT_TRUE(fs::is_directory(Dir() / ("fatal-" + Sid(3) + ".json")));  // not empty: stays
  EXPECT_FALSE(fs::exists(Dir() / ("fatal-" + Sid(4) + ".json")));
  EXPECT_TRUE(fs::exists(Dir() / ("unclean-" + Sid(5) + ".json")));  // undecodable: stays
}

TEST_F(CrashesTest, SetStateReachesEveryRecordOfTheSession) {
  ASSERT_THAT(C().Write({.Type = "panic", .SID = Sid(1), .At = kT0, .State = "new"}), IsOk());
  ASSERT_THAT(C().Write({.Type = "fatal", .SID = Sid(1), .At = kT0 + seconds(1), .State = "new"}),
              IsOk());
  ASSERT_THAT(C().Write({.Type = "panic", .SID = Sid(2), .At = kT0 + seconds(2), .State = "new"}),
              IsOk());
  ASSERT_THAT(C().SetState(Sid(1), "declined"), IsOk());
  // Sid(1) had two records; had just one been changed, the other would still be pending.
  EXPECT_THAT(*C().Pending(), ElementsAre(Field(&CrashRecord::SID, Sid(2))));
  EXPECT_THAT(C().SetState(Sid(9), "saved"), ErrorHasText("diag: no crash record for " + Sid(9)));
}

TEST_F(CrashesTest, RemoveTakesOneRecordFileOfASession) {
  ASSERT_THAT(C().Write({.Type = "panic", .SID = Sid(1), .At = kT0, .State = "new"}), IsOk());
  ASSERT_THAT(C().Write({.Type = "fatal", .SID = Sid(1), .At = kT0 + seconds(1), .State = "new"}),
              IsOk());
  ASSERT_THAT(C().Remove("fatal", Sid(1)), IsOk());
  EXPECT_THAT(*C().Records(), ElementsAre(Field(&CrashRecord::Type, "panic")));
  EXPECT_THAT(C().Remove("fatal", Sid(1)), IsOk());  // already gone
  // Refused by its form before any path is built, so "exits.json" cannot be reached this way.
  EXPECT_THAT(C().Remove("panic", "../exits"), ErrorIs(ErrBadSID));
  EXPECT_THAT(C().Remove("exits", Sid(1)), ErrorIs(ErrBadCrashType));
  EXPECT_THAT(Crashes("").Remove("panic", Sid(1)), ErrorIs(ErrNoCrashFolder));
  // The refused calls left the panic record alone.
  EXPECT_THAT(*C().Records(), SizeIs(1));
}

TEST_F(CrashesTest, WriteRefusals) {
  EXPECT_THAT(C().Write({.Type = "panic", .SID = "ABC", .State = "new"}), ErrorIs(ErrBadSID));
  EXPECT_THAT(C().Write({.Type = "oops", .SID = Sid(1), .State = "new"}), ErrorIs(ErrBadCrashType));
  // The checks come before the folder is created, so a refused write leaves no trace.
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(CrashesTest, WithoutALogFolderNothingIsTouched) {
  Crashes none("");
  EXPECT_EQ(none.Dir(), fs::path());
  auto [exit, err] = none.Classify();
  EXPECT_THAT(err, ErrorIs(ErrNoCrashFolder));
  EXPECT_EQ(exit.Kind, "");
  EXPECT_THAT(none.WriteMarker(Sid(1), "1.0.0", 1, kT0), ErrorIs(ErrNoCrashFolder));
  EXPECT_THAT(none.OpenFatal(Sid(1)), ErrorIs(ErrNoCrashFolder));
  // Joining an empty log folder with "crashes" would have made this relative path in the working
  // directory.
  EXPECT_FALSE(fs::exists("crashes"));
}

TEST_F(CrashesTest, AMarkerThatIsNoFileIsClearedAway) {
  // The folder has something in it, so removing it takes remove_all; a plain remove would fail.
  fs::create_directories(Dir() / "running.json" / "x");
  auto [exit, err] = C().Classify();
  EXPECT_THAT(err, ErrorIs(ErrNotRegularFile));
  EXPECT_EQ(exit.Kind, "clean");
  // Succeeds only because Classify cleared the folder away: a file cannot be renamed over a
  // directory.
  ASSERT_THAT(C().WriteMarker(Sid(1), "1.0.0", 1, kT0), IsOk());
  EXPECT_EQ(C().Classify().first.Kind, "unclean");
}

TEST_F(CrashesTest, FatalFileAndFinish) {
  auto f = C().OpenFatal(Sid(1));
  ASSERT_THAT(f, IsOk());
  struct stat st {};
  ASSERT_EQ(stat(C().FatalPath(Sid(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_THAT(C().WriteMarker(Sid(1), "1.0.0", 1, kT0), IsOk());
  ASSERT_THAT(C().Finish(Sid(1)), IsOk());
  // The file was opened but never written to, so Finish drops it, even though `f` still holds it
  // open.
  EXPECT_FALSE(fs::exists(C().FatalPath(Sid(1))));
  EXPECT_FALSE(fs::exists(Dir() / "running.json"));
  EXPECT_THAT(C().Finish(Sid(1)), IsOk());  // nothing left to remove

  tmp_.Write("logs/crashes/fatal-" + Sid(2) + ".txt", "panic: x\n");
  ASSERT_THAT(C().Finish(Sid(2)), IsOk());
  EXPECT_TRUE(fs::exists(C().FatalPath(Sid(2))));  // not empty: stays for the next start

  // The link points to nothing yet. Following it with O_CREAT would create the target, whose
  // absence is checked below.
  fs::create_symlink(tmp_ / "target", C().FatalPath(Sid(3)));
  EXPECT_FALSE(C().OpenFatal(Sid(3)).has_value());
  EXPECT_FALSE(fs::exists(tmp_ / "target"));
  EXPECT_THAT(C().OpenFatal("../../x"), ErrorIs(ErrBadSID));
}

TEST_F(CrashesTest, FinishWithABadSessionIDStillEndsTheRunCleanly) {
  ASSERT_THAT(C().WriteMarker(Sid(1), "1.0.0", 1, kT0), IsOk());
  // The first round removes the marker; the others show that a bad ID is no error when the marker
  // is already gone.
  for (std::string_view bad : {"", "../x", "ABC"}) {
    ASSERT_THAT(C().Finish(bad), IsOk()) << bad;
    EXPECT_FALSE(fs::exists(Dir() / "running.json")) << bad;
  }
  EXPECT_EQ(C().Classify().first.Kind, "clean");
}

TEST_F(CrashesTest, ReadsAtMostOneMiB) {
  // Ten bytes over the cap: the read succeeds and drops the surplus without an error.
  tmp_.Write("big", std::string((1 << 20) + 10, 'x'));
  auto r = readRegular(tmp_ / "big");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->size(), 1u << 20);
  EXPECT_THAT(readRegular(tmp_.Path()), ErrorIs(ErrNotRegularFile));
}

}  // namespace
}  // namespace sonavel::diag
