#include "base/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::base::process {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

Output RunOk(Options o, RunOptions r = {}) {
  o.out = Stdio::kPipe;
  o.err = Stdio::kPipe;
  auto out = Run(o, r);
  EXPECT_THAT(out, IsOk());
  return out ? *out : Output{};
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// True once `pid` is gone or a zombie (killed, awaiting a reaper that may
// never come in a container without an init). Bounded by a generous limit.
bool EndsSoon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return true;
    size_t close = all.rfind(')');
    if (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    ExitStatus want;
    const char* text;
  };
  const Case cases[] = {
      {{"true"}, {.exited = true, .code = 0}, "exit status 0"},
      {{"sh", "-c", "exit 3"}, {.exited = true, .code = 3}, "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, {.signal = SIGTERM}, "signal: terminated"},
      {{"sh", "-c", "kill -KILL $$"}, {.signal = SIGKILL}, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Output o = RunOk({.argv = c.argv});
    EXPECT_EQ(o.status, c.want);
    EXPECT_EQ(o.status.Text(), c.text);
    EXPECT_EQ(o.status.Success(), c.want.exited && c.want.code == 0);
  }
}

TEST(ProcessTest, ArgumentsArriveLiterally) {
  Output o = RunOk({.argv = {"printf", "%s|", "$(echo x)", "a b", "*", "", "`id`;ls"}});
  EXPECT_EQ(o.out, "$(echo x)|a b|*||`id`;ls|");
}

TEST(ProcessTest, CapturesStreamsSeparatelyWithinTheCap) {
  Output o = RunOk({.argv = {"sh", "-c", "echo out; echo err >&2"}});
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");

  // The child writes far more than kept; it must still finish normally.
  o = RunOk({.argv = {"head", "-c", "300000", "/dev/zero"}}, {.maxOutput = 1000});
  EXPECT_EQ(o.out, std::string(1000, '\0'));
  EXPECT_TRUE(o.outTruncated);
  EXPECT_FALSE(o.errTruncated);
  EXPECT_TRUE(o.status.Success()) << o.status.Text();
}

TEST(ProcessTest, FeedsInputAndSurvivesAChildThatIgnoresIt) {
  std::string input(1 << 20, 'x');
  input += "end";
  Output o = RunOk({.argv = {"cat"}, .in = Stdio::kPipe}, {.input = input, .maxOutput = 2 << 20});
  EXPECT_EQ(o.out, input);
  // `true` exits without reading: the write gets EPIPE, and this test
  // process must not die of SIGPIPE.
  o = RunOk({.argv = {"true"}, .in = Stdio::kPipe}, {.input = input});
  EXPECT_TRUE(o.status.Success());
}

TEST(ProcessTest, TimeoutKillsTheChild) {
  Output o = RunOk({.argv = {"sleep", "30"}}, {.timeout = 100ms});
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.status, (ExitStatus{.signal = SIGKILL}));
}

// A run whose context ends is cut short: the child is killed and reaped and
// the context's error comes back, whatever the timeout says.
TEST(ProcessTest, AnEndedContextEndsTheRun) {
  ::sonavel::testing::TempDir dir;
  const fs::path fifo = dir.Path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  pid_t child = 0;
  // The child names itself through the fifo once it runs; only then is the
  // context cancelled, so the cut reaches a running child.
  std::thread canceller([&, cancel = cancel] {
    std::ifstream in(fifo);
    in >> child;
    cancel();
  });
  // The run's own limit is a safety net only: a run that misses the cut
  // ends there and fails in seconds instead of waiting out the child.
  auto r = process::Run({.argv = {"sh", "-c", "echo $$ > \"$0\"; exec sleep 600", fifo.string()}},
                        {.timeout = 20s, .ctx = &ctx});
  canceller.join();
  ASSERT_FALSE(r.has_value() && r->timedOut)
      << "the run went on after its context ended, until its own limit";
  EXPECT_THAT(r, ErrorIs(ErrCanceled));
  ASSERT_GT(child, 0);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A context that had already ended starts nothing: a child started only to
// be killed could do its work first. The kernel opens a program to execute
// it, so a watch on the program sees every start, however soon the child is
// killed after it.
TEST(ProcessTest, AContextEndedBeforeTheRunStartsNothing) {
  ::sonavel::testing::TempDir dir;
  const fs::path program = dir.Path() / "program";
  { std::ofstream(program) << "#!/bin/sh\nexit 0\n"; }
  fs::permissions(program, fs::perms::owner_all);
  // The program runs when nothing has ended, and the watch sees it.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, program.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    while (::read(watch, buf, sizeof buf) > 0) any = true;
    return any;
  };
  EXPECT_TRUE(RunOk({.argv = {program.string()}}).status.Success());
  EXPECT_TRUE(opened());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = process::Run({.argv = {program.string()}}, {.timeout = 600s, .ctx = &ctx});
  EXPECT_THAT(r, ErrorIs(ErrCanceled));
  EXPECT_FALSE(opened()) << "a child was started";
  ::close(watch);
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  // The shell prints its background child's pid, then waits for it; that
  // grandchild also holds the output pipe open.
  Output o = RunOk({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}, .newProcessGroup = true},
                   {.timeout = 300ms});
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.status.signal, SIGKILL);
  pid_t grandchild = std::atoi(o.out.c_str());
  ASSERT_GT(grandchild, 0) << o.out;
  EXPECT_TRUE(EndsSoon(grandchild));
}

TEST(ProcessTest, OnlyStandardAndPassedDescriptorsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not close-on-exec either
  Output o = RunOk({.argv = {"sh", "-c", "ls /proc/$$/fd"}});
  EXPECT_THAT(Words(o.out), UnorderedElementsAre("0", "1", "2"));

  o = RunOk({.argv = {"sh", "-c", "echo passed >&7; ls /proc/$$/fd"},
             .passFds = {{.parentFd = p[1], .childFd = 7}}});
  EXPECT_THAT(Words(o.out), UnorderedElementsAre("0", "1", "2", "7"));
  ::close(p[1]);
  char buf[16] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "passed\n");
  ::close(p[0]);
  ::close(leaky);
}

// The bit of `sig` in a /proc/<pid>/status mask line ("SigIgn:\t0000...").
bool MaskHas(const std::string& status, const std::string& field, int sig) {
  size_t at = status.find(field + ":");
  if (at == std::string::npos) return false;
  size_t eol = status.find('\n', at);
  std::string hex = status.substr(at + field.size() + 1, eol - at - field.size() - 1);
  unsigned long long mask = std::stoull(hex, nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// A child, plain or with sandbox options, leaves the test's own leftovers
// behind: a
// descriptor it opened without close-on-exec, a signal it ignores, a signal
// it blocks in this thread. Only what the test set up is checked; the rest
// of the masks belong to whoever runs the test. The masks are read by the
// program the shell finally becomes, not of the shell while it waits (a
// shell blocks signals around its own forks).
TEST(ProcessTest, EveryStartResetsWhatTheParentSetUp) {
  struct Case {
    const char* name;
    Options opts;
  } cases[] = {
      {"plain", {.argv = {"sh", "-c", "ls /proc/$$/fd; echo; exec cat /proc/self/status"}}},
      {"plain group",
       {.argv = {"sh", "-c", "ls /proc/$$/fd; echo; exec cat /proc/self/status"},
        .newProcessGroup = true}},
      {"with limits",
       {.argv = {"sh", "-c", "ls /proc/$$/fd; echo; exec cat /proc/self/status"},
        .limits = {{RLIMIT_NOFILE, 256, 256}}}},
  };
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 3);
  struct sigaction ign {
  }, oldUsr2{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldUsr2), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = RunOk(c.opts);
    size_t blank = o.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << o.out;
    std::vector<std::string> fds = Words(o.out.substr(0, blank));
    EXPECT_THAT(fds, ::testing::Not(::testing::Contains(std::to_string(leaky))));
    std::string status = o.out.substr(blank + 2);
    EXPECT_FALSE(MaskHas(status, "SigIgn", SIGUSR2)) << status;
    EXPECT_FALSE(MaskHas(status, "SigBlk", SIGUSR1)) << status;
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::close(leaky);
}

TEST(ProcessTest, EnvironmentFolderAndLimits) {
  Output o = RunOk({.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"ONLY=1"}});
  EXPECT_EQ(o.out, "ONLY=1\n");

  fs::path dir = fs::canonical(fs::temp_directory_path());
  o = RunOk({.argv = {"pwd"}, .dir = dir.string()});
  EXPECT_EQ(o.out, dir.string() + "\n");

  o = RunOk({.argv = {"sh", "-c", "ulimit -n; ulimit -Hn"}, .limits = {{RLIMIT_NOFILE, 64, 96}}});
  EXPECT_EQ(o.out, "64\n96\n");
}

TEST(ProcessTest, StartFailuresAreReported) {
  std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir(tmpl);
  std::ofstream(dir / "script") << "#!/bin/sh\necho hi\n";
  fs::permissions(dir / "script", fs::perms(0644));

  EXPECT_THAT(process::Run({.argv = {"no-such-program-sonavel"}}), ErrorIs(ErrNotFound));
  EXPECT_THAT(process::Run({.argv = {(dir / "missing").string()}}), ErrorIs(ErrNotFound));
  EXPECT_THAT(process::Run({.argv = {(dir / "script").string()}}),
              ErrorHasText(AllOf(HasSubstr("process: exec"), HasSubstr("Permission denied"))));
  EXPECT_THAT(process::Run({.argv = {"true"}, .dir = (dir / "nowhere").string()}),
              ErrorHasText(HasSubstr("process: change folder")));
  EXPECT_THAT(process::Run({.argv = {}}), ErrorHasText("process: empty argument list"));
  fs::remove_all(dir);
}

TEST(ProcessTest, KillAndWaitFromTheHandle) {
  auto c = Child::Start({.argv = {"sleep", "30"}, .newProcessGroup = true});
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(::getpgid(c->Pid()), c->Pid());
  auto early = c->WaitFor(0ms);
  ASSERT_THAT(early, IsOk());
  EXPECT_FALSE(early->has_value());
  ASSERT_THAT(c->Kill(SIGTERM), IsOk());
  auto st = c->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_THAT(c->Kill(), IsOk());  // already ended: not an error
  EXPECT_EQ(c->Wait()->signal, SIGTERM);
}

TEST(ProcessTest, AwaitExitLeavesTheChildToBeCollected) {
  auto c = Child::Start({.argv = {"sh", "-c", "exit 3"}, .newProcessGroup = true});
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(c->AwaitExit(), IsOk());
  // Ended but not collected: the kernel still holds it as a zombie of ours.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c->Pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, c->Pid());
  // A kill before the collection still finds the zombie's group harmless.
  EXPECT_THAT(c->KillUnlessReaped(), IsOk());
  auto st = c->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->code, 3);
  EXPECT_THAT(c->AwaitExit(), IsOk());
}

TEST(ProcessTest, KillUnlessReapedStopsAtTheCollection) {
  auto c = Child::Start({.argv = {"sleep", "30"}, .newProcessGroup = true});
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(c->KillUnlessReaped(SIGTERM), IsOk());
  auto st = c->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->signal, SIGTERM);
  // Collected: no signal leaves any more, whatever now holds the number.
  EXPECT_THAT(c->KillUnlessReaped(SIGKILL), IsOk());
  EXPECT_EQ(c->Wait()->signal, SIGTERM);
}

TEST(ProcessTest, DroppingAHandleEndsTheChild) {
  pid_t pid;
  {
    auto c = Child::Start({.argv = {"sleep", "30"}});
    ASSERT_THAT(c, IsOk());
    pid = c->Pid();
  }
  // Reaped by the destructor: the pid no longer names our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, ParentDeathSignalFiresWhenTheStartingThreadEnds) {
  std::optional<Child> child;
  std::thread starter([&] {
    auto c = Child::Start({.argv = {"sleep", "30"}, .parentDeathSignal = SIGKILL});
    ASSERT_THAT(c, IsOk());
    child.emplace(std::move(*c));
  });
  starter.join();
  ASSERT_TRUE(child.has_value());
  auto st = child->WaitFor(20s);
  ASSERT_THAT(st, IsOk());
  ASSERT_TRUE(st->has_value()) << "child outlived the thread that started it";
  EXPECT_EQ((*st)->signal, SIGKILL);
}

// A program killed outright while it waits for a tool takes the tool with
// it: an orphan would finish its work for nobody, writing its file into
// folders that may be gone by then.
TEST(ProcessTest, AProgramKilledWhileItRunsAToolTakesTheToolWithIt) {
  ::sonavel::testing::TempDir dir;
  const fs::path pid = dir.Path() / "tool.pid";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto r = process::Run({.argv = {"/bin/sh", "-c",
                                    "echo $$ > '" + pid.string() + ".new' && mv '" + pid.string() +
                                        ".new' '" + pid.string() + "' && exec sleep 600"}});
    ::_exit(r ? 0 : 1);
  }
  pid_t tool = 0;
  for (int i = 0; i < 6000 && tool == 0; ++i) {
    if (std::ifstream in(pid); in) in >> tool;
    if (tool == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(tool, 0) << "the tool never started";
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  // The signal comes as the program ends; the wait only covers a slow machine.
  const bool ended = EndsSoon(tool);
  if (!ended) ::kill(tool, SIGKILL);
  EXPECT_TRUE(ended) << "tool " << tool << " outlived the program that ran it";
}

// What a tool started goes with it when the program ends, also when the
// program ends without exit's handlers: a desktop tool's own helpers would
// otherwise go on writing into the user's folders. A tool asked for after
// that is not started.
TEST(ProcessTest, TheProgramsEndTakesWhatItsToolsStarted) {
  ::sonavel::testing::TempDir dir;
  const fs::path pid = dir.Path() / "helper.pid";
  for (const bool viaExit : {false, true}) {
    SCOPED_TRACE(viaExit ? "exit" : "_exit after EndRuns");
    std::filesystem::remove(pid);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      std::thread tool([&] {
        (void)process::Run({.argv = {"/bin/sh", "-c",
                                     "sleep 600 & echo $! > '" + pid.string() + ".new' && mv '" +
                                         pid.string() + ".new' '" + pid.string() + "'; wait"}});
      });
      tool.detach();
      for (int i = 0; i < 6000 && !fs::exists(pid); ++i) std::this_thread::sleep_for(10ms);
      if (viaExit) std::exit(0);
      process::EndRuns();
      auto later = process::Run({.argv = {"true"}});
      ::_exit(!later && Is(later.error(), ErrEnding) ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(program, &st, 0), program);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    pid_t helper = 0;
    if (std::ifstream in(pid); in) in >> helper;
    ASSERT_GT(helper, 0) << "the tool never started its helper";
    const bool ended = EndsSoon(helper);
    if (!ended) ::kill(helper, SIGKILL);
    EXPECT_TRUE(ended) << "helper " << helper << " outlived the program";
  }
}

}  // namespace
}  // namespace sonavel::base::process
