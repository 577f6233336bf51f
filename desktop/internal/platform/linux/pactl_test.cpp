#include "platform/linux/pactl.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::platform::linux {
namespace {

using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TempDir;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Vars = std::map<std::string, std::string>;

// Sets environment variables for its lifetime, then restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string Script(const TempDir& dir, const std::string& rel, const std::string& body) {
  auto p = dir.Write(rel, "#!/bin/sh\n" + body);
  chmod(p.c_str(), 0755);
  return p.string();
}

TEST(SubscribeSignalsTest, Lines) {
  struct Case {
    const char* line;
    bool signals;
  };
  const Case cases[] = {
      {"Event 'change' on sink #0", true},
      {"Event 'new' on card #12", true},
      {"Event 'change' on server", true},
      {"Event 'change' on server #4294967295", true},
      {"Event 'new' on sink-input #12", false},
      {"Event 'change' on source #2", false},
      {"Event 'remove' on client #4", false},
      {"Event 'change' on server and more", false},
      {"Event 'change' on server #", false},
      {"Event 'change' on server #12x", false},
      {"event 'change' on sink #0", false},
      {"Event change on sink #0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SubscribeSignals(c.line), c.signals) << c.line;
}

TEST(ParseDefaultSinkTest, PortsAndProperties) {
  std::string info = R"({"server_name":"pulseaudio","default_sink_name":"alsa_output.pci"})";
  std::string sinks = R"([
    {"name":"other","description":"Other","ports":[],"active_port":null},
    {"name":"alsa_output.pci","description":"Built-in Audio",
     "properties":{"device.bus":"pci","device.api":"alsa","device.form_factor":"internal",
                   "device.class":"sound"},
     "ports":[{"name":"analog-output-speaker","type":"Speaker","availability":"unknown"},
              {"name":"analog-output-headphones","type":"Headphones"}],
     "active_port":"analog-output-headphones","volume":{"front-left":{"value":65536}}}
  ])";
  EXPECT_THAT(ParseDefaultSink(info, sinks),
              IsOkAndHolds(SinkInfo{.Name = "alsa_output.pci",
                                    .Description = "Built-in Audio",
                                    .Port = "analog-output-headphones",
                                    .PortType = "Headphones",
                                    .Bus = "pci",
                                    .API = "alsa",
                                    .FormFactor = "internal"}));
  EXPECT_THAT(ParseDefaultSink(R"({"default_sink_name":"other"})", sinks),
              IsOkAndHolds(SinkInfo{.Name = "other", .Description = "Other"}));
}

TEST(ParseDefaultSinkTest, Failures) {
  std::string sinks = R"([{"name":"a","ports":[],"active_port":null}])";
  struct Case {
    std::string info, sinks;
    std::string text;
  };
  const Case cases[] = {
      {"{", sinks, "linux: pactl info: json: "},
      {"[]", sinks, "linux: pactl info: json: "},
      {R"({"default_sink_name":""})", sinks, "linux: no default sink"},
      {R"({"default_sink_name":null})", sinks, "linux: no default sink"},
      {R"({})", sinks, "linux: no default sink"},
      {R"({"default_sink_name":"b"})", sinks, "linux: default sink \"b\" is not in the sink list"},
      {R"({"default_sink_name":"a"})", "{}", "linux: pactl list sinks: json: "},
      {R"({"default_sink_name":"a"})", R"([{"name":"a","properties":{"device.bus":1}}])",
       "linux: pactl list sinks: json: "},
      {R"({"default_sink_name":"a"})", R"([{"name":"a","ports":[{"name":2}]}])",
       "linux: pactl list sinks: json: "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParseDefaultSink(c.info, c.sinks), ErrorHasText(StartsWith(c.text))) << c.info;
  }
}

TEST(PactlPathTest, SearchPath) {
  TempDir dir;
  Script(dir, "bin/pactl", "exit 0\n");
  dir.Write("nox/pactl", "not executable");
  {
    ScopedEnv env(Vars{{"PATH", (dir / "empty").string() + ":" + (dir / "nox").string()}});
    EXPECT_THAT(PactlPath(), ErrorIs(ErrPactlMissing));
    EXPECT_THAT(DefaultSink(),
                ErrorHasText("linux: pactl is not installed: exec: \"pactl\": executable file "
                             "not found in $PATH"));
    EXPECT_THAT(NewSinkListener(), ErrorIs(ErrPactlMissing));
  }
  {
    ScopedEnv env(Vars{{"PATH", (dir / "nox").string() + ":" + (dir / "bin").string()}});
    EXPECT_THAT(PactlPath(), IsOkAndHolds((dir / "bin/pactl").string()));
  }
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  {
    ScopedEnv env(Vars{{"PATH", "bin"}});
    EXPECT_THAT(PactlPath(), ErrorHasText("linux: pactl is not installed: relative path "
                                          "\"bin/pactl\""));
  }
  std::filesystem::current_path(cwd);
}

TEST(DefaultSinkTest, HangingPactlIsKilledAfterTwoSeconds) {
  TempDir dir;
  Script(dir, "bin/pactl", "exec /bin/sleep 30\n");
  ScopedEnv env(Vars{{"PATH", (dir / "bin").string()}});
  auto start = std::chrono::steady_clock::now();
  auto r = DefaultSink();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(r, ErrorHasText("linux: pactl [--format=json info]: signal: killed"));
  EXPECT_THAT(r, ErrorIs(base::ErrDeadlineExceeded));
  EXPECT_LT(took, 10s);  // killed, not waited for
}

// A program killed outright while it asks the sound server takes that
// pactl with it: left behind, it would go on as an orphan (and a pactl
// writes its cookie into a home that may be gone by then).
TEST(DefaultSinkTest, AProgramKilledMidQueryTakesItsPactlWithIt) {
  TempDir dir;
  const std::string pidFile = (dir / "pactl.pid").string();
  Script(dir, "bin/pactl", "echo $$ > " + pidFile + ".new && /bin/mv " + pidFile + ".new " + pidFile +
                               "\nexec /bin/sleep 600\n");
  ScopedEnv env(Vars{{"PATH", (dir / "bin").string()}});
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    base::Ignore(DefaultSink());
    ::_exit(0);
  }
  pid_t pactl = 0;
  for (int i = 0; i < 6000 && pactl == 0; ++i) {
    if (dir.Exists("pactl.pid")) pactl = std::stoi(dir.Read("pactl.pid"));
    if (pactl == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pactl, 0) << "the query's pactl never started";
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(program, &st, 0), program);
  auto gone = [&] {
    std::ifstream status("/proc/" + std::to_string(pactl) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
    }
    return true;
  };
  bool ended = false;
  // The signal comes as the program ends; the wait only covers a slow machine.
  for (int i = 0; i < 3000 && !(ended = gone()); ++i) std::this_thread::sleep_for(10ms);
  if (!ended) ::kill(pactl, SIGKILL);
  EXPECT_TRUE(ended) << "pactl " << pactl << " outlived the program that started it";
}

TEST(DefaultSinkTest, FailingPactl) {
  TempDir dir;
  Script(dir, "bin/pactl", "echo 'Connection failure: Connection refused' >&2\nexit 1\n");
  ScopedEnv env(Vars{{"PATH", (dir / "bin").string()}});
  EXPECT_THAT(DefaultSink(), ErrorHasText("linux: pactl [--format=json info]: exit status 1"));
}

TEST(PactlTest, RunsUnlocalisedWhateverTheUsersLocale) {
  TempDir dir;
  std::string seen = (dir / "seen").string();
  // Notes the LC_ALL entries it was started with, in the order the C
  // library's getenv reads them, and answers as a server with one sink.
  Script(dir, "bin/pactl",
         "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ | /bin/grep '^LC_ALL=' >> " + seen +
             "\n"
             "case \"$2\" in\n"
             "  info) echo '{\"default_sink_name\":\"s\"}' ;;\n"
             "  list) echo '[{\"name\":\"s\"}]' ;;\n"
             "esac\n");
  ScopedEnv env(Vars{{"PATH", (dir / "bin").string()}, {"LC_ALL", "de_DE.UTF-8"}});
  EXPECT_THAT(DefaultSink(), IsOkAndHolds(SinkInfo{.Name = "s"}));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto l, NewSinkListener());
  ASSERT_THAT(l->WaitEnded(base::Context::Background()), IsOk());
  EXPECT_EQ(dir.Read("seen"), "LC_ALL=C\nLC_ALL=C\nLC_ALL=C\n");
}

TEST(SinkListenerTest, BurstsCoalesceIntoOneNotice) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 10; ++i)
    lines += "echo \"Event 'change' on sink #" + std::to_string(i) + "\"\n";
  Script(dir, "bin/pactl", lines + "echo \"Event 'new' on sink-input #3\"\n");
  ScopedEnv env(Vars{{"PATH", (dir / "bin").string()}});
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto l, NewSinkListener());
  // pactl ends by itself once it has written everything.
  ASSERT_THAT(l->WaitEnded(base::Context::Background()), IsOk());
  EXPECT_THAT(l->Changes().TryPop(), IsOk());
  EXPECT_THAT(l->Changes().TryPop(), ErrorIs(base::ErrQueueEmpty));
  EXPECT_THAT(l->Close(), IsOk());
  EXPECT_THAT(l->Close(), IsOk());
}

// A PulseAudio server with a null sink, private to the test, and the
// environment that points pactl at it.
class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("pactl");
    auto run = dir_.MakeDir("run");
    chmod(run.c_str(), 0700);
    env_.emplace(Vars{{"XDG_RUNTIME_DIR", run.string()},
                      {"HOME", dir_.MakeDir("home").string()},
                      {"XDG_CONFIG_HOME", dir_.MakeDir("config").string()},
                      {"PULSE_SERVER", "unix:" + (run / "pulse/native").string()}});
    auto pa = ChildPeer::Start({.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                                         "-n", "--load=module-null-sink sink_name=testsink",
                                         "--load=module-native-protocol-unix auth-anonymous=1"},
                                // Its pulse-* folder stays in the test's own folder.
                                .env = {{"TMPDIR", dir_.Path().string()}}},
                               {.unixSocket = run / "pulse/native"});
    if (!pa) GTEST_SKIP() << "pulseaudio cannot start here: " << pa.error().Text();
    pulse_.emplace(std::move(*pa));
  }

  void Pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    auto r = RunProgram({.argv = std::move(args)});
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  TempDir dir_;
  std::optional<ScopedEnv> env_;
  std::optional<ChildPeer> pulse_;
};

TEST_F(PulseTest, DefaultSinkOfARealServer) {
  EXPECT_THAT(DefaultSink(),
              IsOkAndHolds(SinkInfo{.Name = "testsink", .Description = "Null Output"}));
  Pactl(
      {"load-module", "module-null-sink", "sink_name=second",
       "sink_properties=\"device.description=Second device.bus=usb device.form_factor=headset\""});
  Pactl({"set-default-sink", "second"});
  EXPECT_THAT(
      DefaultSink(),
      IsOkAndHolds(SinkInfo{
          .Name = "second", .Description = "Second", .Bus = "usb", .FormFactor = "headset"}));
}

TEST_F(PulseTest, ListenerHearsANewSink) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto l, NewSinkListener());
  // pactl subscribes a moment after it starts: a sink loaded before that
  // goes unseen, so keep adding sinks until one is heard.
  bool heard = false;
  for (int i = 0; i < 10 && !heard; ++i) {
    Pactl({"load-module", "module-null-sink", "sink_name=extra" + std::to_string(i)});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 1s);
    heard = l->Changes().Pop(ctx).has_value();
    cancel();
  }
  EXPECT_TRUE(heard);
  EXPECT_THAT(l->Close(), IsOk());
  EXPECT_THAT(l->WaitEnded(base::Context::Background()), IsOk());
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(PulseTest, DefaultSinkChangeLinesSignal) {
  // What pactl itself prints when only the default sink changes.
  auto sub = ChildPeer::Start({.argv = {"pactl", "subscribe"}});
  ASSERT_THAT(sub, IsOk());
  // Waits (up to `tenths` tenths of a second) until `what` has been
  // printed `n` times.
  auto waitFor = [&](std::string_view what, size_t n, int tenths) {
    for (int i = 0; i < tenths && Count(sub->Stdout(), what) < n; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return Count(sub->Stdout(), what) >= n;
  };
  // It is listening once a new sink shows.
  bool live = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; !live && std::chrono::steady_clock::now() < until; ++i) {
    Pactl({"load-module", "module-null-sink", "sink_name=extra" + std::to_string(i)});
    live = waitFor("Event 'new' on sink #", 1, 10);
  }
  ASSERT_TRUE(live) << sub->Stdout();
  Pactl({"set-default-sink", "extra0"});
  Pactl({"set-default-sink", "testsink"});
  size_t sinks = Count(sub->Stdout(), "Event 'new' on sink #");
  Pactl({"load-module", "module-null-sink", "sink_name=marker"});  // after the changes above
  ASSERT_TRUE(waitFor("Event 'new' on sink #", sinks + 1, 600)) << sub->Stdout();
  sub->Stop();
  std::string out = sub->Stdout();
  size_t serverLines = 0;
  for (size_t pos = 0; (pos = out.find("on server", pos)) != std::string::npos; ++pos) {
    size_t start = out.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = out.substr(start, out.find('\n', pos) - start);
    EXPECT_TRUE(SubscribeSignals(line)) << line;
    ++serverLines;
  }
  EXPECT_GE(serverLines, 1u) << out;
}

}  // namespace
}  // namespace sonavel::platform::linux
