#include "diag/task.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "base/json/scan.h"
#include "base/process/process.h"
#include "base/task.h"
#include "diag/builders.h"
#include "diag/crashes.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "diag/report.h"
#include "diag/stack.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace sonavel::diag {
namespace {

namespace fs = std::filesystem;
namespace process = base::process;
using sonavel::testing::IsOk;
using sonavel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(Signature, FrameNamesFollowTheDumpLayout) {
  EXPECT_EQ(Signature(""), "e3b0c44298fc1c14");
  EXPECT_EQ(Signature("task 1 [running]:\n\tfile.cpp:1\n...elided...\n"), "e3b0c44298fc1c14");

  std::string a =
      "task 12 \"w\" [running]:\npanic(std::runtime_error)\n\tlibstdc++.so.6+0x1\n"
      "std::__throw_out_of_range_fmt(char const*, ...)\n\tx\n"
      "app::Parse(int)\n\t/src/a.cpp:10\napp::Load(std::string const&)\n\t/src/a.cpp:20\n"
      "started by sonavel::diag::StartTask\n";
  std::string b =
      "task 99 \"w\" [running]:\npanic(std::runtime_error)\n\tlibstdc++.so.6+0x9\n"
      "std::__throw_out_of_range_fmt(char const*, ...)\n\ty\n"
      "app::Parse(long)\n\t/src/a.cpp:11\napp::Load(std::string const&)\n\t/src/a.cpp:21\n";
  EXPECT_THAT(frameNames(a), ElementsAre("app::Parse", "app::Load"));
  EXPECT_EQ(Signature(a), Signature(b));

  // Only the first block, and at most 5 frames of it.
  std::string deep = "task 1 [running]:\npanic(X)\n";
  for (int i = 0; i < 7; ++i) deep += "f" + std::to_string(i) + "()\n\tl\n";
  deep += "\ntask 2 [running]:\nother()\n";
  EXPECT_THAT(frameNames(deep), ElementsAre("f0", "f1", "f2", "f3", "f4"));

  // Without a raise frame, capture, run-time and guard frames are skipped.
  EXPECT_THAT(frameNames("task 1 [running]:\nsonavel::diag::CaptureStack()\n\tx\nabort()\n\tx\n"
                         "sonavel::diag::Recover(x)\n\tx\nmine()\n\tx\n"),
              ElementsAre("mine"));
  // A fatal report's message line counts only when there is no raise frame.
  EXPECT_THAT(frameNames("fatal error: oops\n\ntask 1 [running]:\nmine()\n\tx\n"),
              ElementsAre("fatal error: oops", "mine"));
}

TEST(Signature, FuncName) {
  EXPECT_EQ(funcName("  a::b(int, char)  "), "a::b");
  EXPECT_EQ(funcName("a::b(int) const"), "a::b(int) const");
  EXPECT_EQ(funcName("(anon)"), "(anon)");
  EXPECT_EQ(funcName("main"), "main");
  EXPECT_EQ(funcName("f(g(1))"), "f(g");
}

TEST(Task, PanicText) {
  auto text = [](auto v) { return panicText(std::make_exception_ptr(v)); };
  EXPECT_EQ(text(std::runtime_error("boom")), "boom");
  EXPECT_EQ(text(base::Error::New("diag: broken")), "diag: broken");
  EXPECT_EQ(text(42), "42");
  EXPECT_EQ(text(std::string("text")), "text");
  struct Odd {};
  EXPECT_THAT(text(Odd{}), HasSubstr("Odd"));
}

TEST(Task, RunsTasksAndIsTheBaseTaskStarter) {
  InstallCrashHandlers();
  // The tasks keep what they count down on: the test may end while one is
  // still inside its last call.
  auto done = std::make_shared<std::latch>(2);
  auto name = std::make_shared<std::string>();
  StartTask("diag.test", [done] { done->count_down(); });
  base::StartTask("diag.viaBase", [done, name] {
    *name = CaptureStack();
    done->count_down();
  });
  done->wait();
  EXPECT_THAT(*name, StartsWith("task "));
  EXPECT_THAT(*name, HasSubstr("\"diag.viaBase\""));
  EXPECT_THAT(*name, HasSubstr("started by sonavel::diag::StartTask"));
}

TEST(Task, ContainedReportsAnErrorEvent) {
  TempDir tmp;
  base::FakeClock clock;
  auto log = Log::Open(tmp / "logs", std::string(32, 'a'), &clock);
  SetDefault(log);
  std::string stack = "task 1 [running]:\npanic(x)\n\tl\ndecoder::Frame()\n\tl\n";
  Contained("decode.pump", code::kInternalDecoderFailure,
            std::make_exception_ptr(std::runtime_error("bad frame")), stack);
  Contained("plugin.router", "weird", std::make_exception_ptr(7), stack);
  SetDefault(nullptr);
  log->Flush();
  std::vector<Event> got = log->Snapshot();
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0].Code, "internalDecoderFailure");
  EXPECT_EQ(std::get<std::string>(*got[0].Attr("kind")), "panic");
  EXPECT_EQ(std::get<std::string>(*got[0].Attr("component")), "decode.pump");
  EXPECT_EQ(std::get<std::string>(*got[0].Attr("err")),
            "panic " + Signature(stack) + ": bad frame");
  EXPECT_EQ(got[1].Code, "internal");
  EXPECT_FALSE(got[1].Attr("err").has_value());
}

// ---- real programs that crash ----

struct HelperRun {
  process::ExitStatus status;
  std::string out;  // the helper's first line: how the previous run ended
  std::string err;
};

class CrashProgramTest : public ::testing::Test {
 protected:
  process::Options Options(std::vector<std::string> args) {
    process::Options o;
    o.argv = {DIAG_CRASH_HELPER};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("XDG_STATE_HOME=")) env.emplace_back(*e);
    }
    env.push_back("XDG_STATE_HOME=" + tmp_.Path().string());
    o.env = env;
    o.out = process::Stdio::kPipe;
    o.err = process::Stdio::kPipe;
    return o;
  }
  HelperRun Start(std::vector<std::string> args) {
    auto out = process::Run(Options(std::move(args)), {.timeout = std::chrono::seconds(30)});
    EXPECT_THAT(out, IsOk());
    if (!out.has_value()) return {};
    EXPECT_FALSE(out->timedOut);
    return HelperRun{out->status, out->out, out->err};
  }
  struct Signalled {
    std::string line;  // the helper's first line
    process::ExitStatus status;
  };
  // Starts the helper in `mode`, waits for its first line (its marker and
  // fatal file exist by then) and for `ready` after it ("": none), and
  // sends it `sig`.
  Signalled StartAndSignal(const std::string& mode, int sig, const std::string& ready = "") {
    auto child = process::Child::Start(Options({mode}));
    EXPECT_THAT(child, IsOk());
    if (!child.has_value()) return {};
    auto readLine = [&] {
      std::string line;
      char c;
      while (read(child->Stdout().Get(), &c, 1) == 1 && c != '\n') line += c;
      return line;
    };
    Signalled r{.line = readLine()};
    if (!ready.empty()) {
      EXPECT_EQ(readLine(), ready);
    }
    EXPECT_THAT(child->Kill(sig), IsOk());
    auto st = child->WaitFor(std::chrono::seconds(60));
    EXPECT_THAT(st, IsOk());
    if (!st.has_value() || !st->has_value()) {
      ADD_FAILURE() << "the helper outlived its signal";
      return r;
    }
    r.status = **st;
    return r;
  }
  // Starts the helper in "sleep" mode, waits for its first line and kills it.
  std::string StartAndKill() {
    Signalled r = StartAndSignal("sleep", SIGKILL);
    EXPECT_EQ(r.status.signal, SIGKILL);
    return r.line;
  }
  static std::string Member(const std::string& json, std::string_view name) {
    auto doc = base::json::Parse(json);
    EXPECT_THAT(doc, IsOk()) << json;
    if (!doc.has_value()) return {};
    auto v = doc->Root().Find(name);
    return v ? std::string(v->String()) : std::string();
  }
  fs::path Logs() const { return tmp_ / "sonavel" / "logs"; }
  std::vector<CrashRecord> Records() {
    auto r = Crashes(Logs()).Records();
    EXPECT_THAT(r, IsOk());
    return r.has_value() ? *r : std::vector<CrashRecord>();
  }

  TempDir tmp_;
};

TEST_F(CrashProgramTest, ThrowInATaskLeavesRecordEventAndFatalReport) {
  HelperRun crashed = Start({"throw", "first"});
  EXPECT_EQ(crashed.status.signal, SIGABRT);
  std::string sid = Member(crashed.out, "sid");

  std::vector<CrashRecord> records = Records();
  ASSERT_THAT(records, SizeIs(1));
  const CrashRecord& panic = records[0];
  EXPECT_EQ(panic.Type, "panic");
  EXPECT_EQ(panic.SID, sid);
  EXPECT_EQ(panic.TaskName, "demo.worker");
  EXPECT_EQ(panic.Message, "boom first");
  EXPECT_THAT(panic.Stack, StartsWith("task "));
  EXPECT_THAT(panic.Stack, HasSubstr("panic(std::runtime_error)"));
  EXPECT_THAT(panic.Stack, HasSubstr("Fail("));
  EXPECT_THAT(frameNames(panic.Stack).front(), HasSubstr("helper::Fail"));

  // The log ends with the "panic" event.
  auto events = LogEvents(Logs(), sid);
  ASSERT_THAT(events, IsOk());
  ASSERT_FALSE(events->events.empty());
  const Event& last = events->events.back();
  EXPECT_EQ(last.Ev, "panic");
  EXPECT_EQ(std::get<std::string>(*last.Attr("signature")), panic.Signature);
  EXPECT_EQ(std::get<std::string>(*last.Attr("message")), "boom first");

  // And the fatal report follows, which the next start turns into a record.
  std::string fatal = tmp_.Read("sonavel/logs/crashes/fatal-" + sid + ".txt");
  EXPECT_THAT(fatal, StartsWith("panic: boom first\n\ntask "));
  HelperRun next = Start({"start"});
  EXPECT_TRUE(next.status.Success());
  EXPECT_EQ(Member(next.out, "kind"), "crash");
  EXPECT_EQ(Member(next.out, "prevSid"), sid);
  EXPECT_EQ(Member(next.out, "type"), "fatal");
  EXPECT_EQ(Member(next.out, "signature"), panic.Signature);
  EXPECT_THAT(Records(), SizeIs(2));

  // Another run with another argument fails in the same place.
  HelperRun again = Start({"throw", "second-and-longer"});
  EXPECT_EQ(again.status.signal, SIGABRT);
  std::string sid2 = Member(again.out, "sid");
  int seen = 0;
  for (const CrashRecord& r : Records()) {
    if (r.SID != sid2) continue;
    ++seen;
    EXPECT_EQ(r.Signature, panic.Signature);
    EXPECT_EQ(r.Message, "boom second-and-longer");
  }
  EXPECT_EQ(seen, 1);
}

TEST_F(CrashProgramTest, PluginAndOddTaskNames) {
  Start({"throw", "x", "plugin.shell"});
  Start({"throw", "y", "9bad name"});
  std::vector<CrashRecord> records = Records();
  std::erase_if(records, [](const CrashRecord& r) { return r.Type != "panic"; });
  ASSERT_THAT(records, SizeIs(2));
  EXPECT_EQ(records[0].TaskName, "plugin.shell");
  EXPECT_EQ(records[0].Message, "");
  EXPECT_EQ(records[1].TaskName, "");
  EXPECT_EQ(records[1].Message, "boom y");
  auto events = LogEvents(Logs(), records[0].SID);
  ASSERT_THAT(events, IsOk());
  ASSERT_FALSE(events->events.empty());
  const Event& panic = events->events.back();
  EXPECT_EQ(panic.Ev, "panic");
  EXPECT_FALSE(panic.Attr("message").has_value());
  EXPECT_TRUE(panic.Attr("stack").has_value());
}

TEST_F(CrashProgramTest, RecoverGuardsAThreadOfTheCaller) {
  HelperRun crashed = Start({"recover", "z"});
  EXPECT_EQ(crashed.status.signal, SIGABRT);
  std::vector<CrashRecord> records = Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].TaskName, "main.loop");
  EXPECT_EQ(records[0].Message, "boom z");
  EXPECT_THAT(records[0].Stack, HasSubstr("\nstarted by sonavel::diag::Recover\n"));
}

TEST_F(CrashProgramTest, StackOverflowIsReportedFromTheAlternateStack) {
  HelperRun crashed = Start({"overflow"});
  EXPECT_EQ(crashed.status.signal, SIGSEGV);
  std::string fatal =
      tmp_.Read("sonavel/logs/crashes/fatal-" + Member(crashed.out, "sid") + ".txt");
  EXPECT_THAT(fatal, HasSubstr("panic(SIGSEGV)"));
  EXPECT_THAT(fatal, HasSubstr("helper::Deeper"));
  EXPECT_THAT(fatal, HasSubstr(" frames elided..."));
}

TEST_F(CrashProgramTest, SegfaultLeavesOnlyTheFatalReport) {
  HelperRun crashed = Start({"segv", "a"});
  EXPECT_EQ(crashed.status.signal, SIGSEGV);
  std::string sid = Member(crashed.out, "sid");
  EXPECT_THAT(Records(), SizeIs(0));
  std::string fatal = tmp_.Read("sonavel/logs/crashes/fatal-" + sid + ".txt");
  EXPECT_THAT(fatal, StartsWith("fatal error: unexpected signal SIGSEGV"));
  EXPECT_THAT(fatal, HasSubstr("panic(SIGSEGV)"));

  HelperRun next = Start({"segv", "bbbbbbbb"});
  EXPECT_EQ(Member(next.out, "kind"), "crash");
  EXPECT_EQ(Member(next.out, "type"), "fatal");
  std::string first = Member(next.out, "signature");
  EXPECT_EQ(first.size(), 16u);

  HelperRun third = Start({"start"});
  EXPECT_EQ(Member(third.out, "kind"), "crash");
  EXPECT_EQ(Member(third.out, "signature"), first);
  for (const CrashRecord& r : Records()) EXPECT_EQ(r.Type, "fatal");
}

// A task faults while main ends its session and returns, or after the
// session has ended: main's way out waits for the report, so every run
// dies of the signal with the whole report on standard error and in the
// fatal file, and the next start judges it a crash (a report written after
// the end has no marker beside it).
TEST_F(CrashProgramTest, AFaultWhileMainQuitsEndsTheRunByTheSignalAfterTheWholeReport) {
  for (const char* mode : {"segv-quitting", "segv-ended"}) {
    std::string prev;
    for (int run = 0; run <= 20; ++run) {
      SCOPED_TRACE(::testing::Message() << mode << " run " << run);
      HelperRun r = Start({run < 20 ? mode : "start", "q"});
      if (!prev.empty()) {
        EXPECT_EQ(Member(r.out, "kind"), "crash");
        EXPECT_EQ(Member(r.out, "prevSid"), prev);
        EXPECT_EQ(Member(r.out, "type"), "fatal");
      }
      if (run == 20) break;
      prev = Member(r.out, "sid");
      EXPECT_EQ(r.status.signal, SIGSEGV) << "exit status " << r.status.code;
      EXPECT_THAT(r.err, StartsWith("fatal error: unexpected signal SIGSEGV"));
      EXPECT_THAT(r.err, HasSubstr("\"demo.worker\" [running]:\npanic(SIGSEGV)\n"));
      EXPECT_THAT(r.err, HasSubstr("helper::Fail"));
      EXPECT_THAT(r.err, EndsWith("\nstarted by sonavel::diag::StartTask\n"));
      EXPECT_EQ(tmp_.Read("sonavel/logs/crashes/fatal-" + prev + ".txt"), r.err);
    }
  }
}

// A fatal signal that finds the failing thread inside the heap's lock (a
// corrupted heap faults there; here the signal comes from outside while
// main allocates): the report's first line, which is what makes the run a
// crash, needs no heap, and a stack that hangs on the heap is cut short by
// the watchdog, which ends the process by the report's own signal. So
// every run ends by SIGSEGV with its report begun, and the next start
// offers it.
TEST_F(CrashProgramTest, AFatalSignalInsideTheHeapsLockStillLeavesTheReport) {
  constexpr int kRuns = 3;
  std::string prev;
  for (int run = 0; run <= kRuns; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    std::string line;
    if (run < kRuns) {
      Signalled r = StartAndSignal("churn", SIGSEGV, "churning");
      line = r.line;
      EXPECT_EQ(r.status.signal, SIGSEGV) << r.status.Text();
    } else {
      line = Start({"start"}).out;
    }
    if (!prev.empty()) {
      EXPECT_EQ(Member(line, "kind"), "crash");
      EXPECT_EQ(Member(line, "prevSid"), prev);
      EXPECT_EQ(Member(line, "type"), "fatal");
      EXPECT_EQ(Member(line, "message"),
                "fatal error: unexpected signal SIGSEGV (Segmentation fault)");
    }
    prev = Member(line, "sid");
    if (run < kRuns) {
      EXPECT_THAT(tmp_.Read("sonavel/logs/crashes/fatal-" + prev + ".txt"),
                  StartsWith("fatal error: unexpected signal SIGSEGV (Segmentation fault)\n\n"));
    }
  }
}

TEST_F(CrashProgramTest, TwoShortKilledRunsMakeACrash) {
  EXPECT_EQ(Member(StartAndKill(), "kind"), "clean");
  std::string second = StartAndKill();
  EXPECT_EQ(Member(second, "kind"), "unclean");
  HelperRun third = Start({"start"});
  EXPECT_EQ(Member(third.out, "kind"), "crash");
  EXPECT_EQ(Member(third.out, "type"), "unclean");
  EXPECT_EQ(Member(third.out, "prevSid"), Member(second, "sid"));
  // A clean run removes its marker: the next start says so.
  EXPECT_EQ(Member(Start({"start"}).out, "kind"), "clean");
}

}  // namespace
}  // namespace sonavel::diag
