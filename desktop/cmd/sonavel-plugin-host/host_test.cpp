// The real program, driven over its pipes the way the desktop program drives
// it, with the protocol Session checking every frame it answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/process/process.h"
#include "pluginruntime/frame_io.h"
#include "pluginruntime/session.h"
#include "test_support.h"

namespace sonavel::hostprogram {
namespace {

using namespace std::chrono_literals;
using pluginruntime::Direction;
using pluginruntime::EncodeHello;
using pluginruntime::EncodeStop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::EchoAnswer;
using testsupport::FatalFrame;
using testsupport::Fixture;
using testsupport::kNonce;
using testsupport::TimerTurn;

// The nonce in this expected frame is the one the tests put in their greeting, so comparing a
// whole answer with it also proves that the host returned the nonce unchanged.
const std::string kReady =
    pluginruntime::EncodeReady(kNonce, "sonavel.actor/1", "sonavel.guest-wasip1/1");

// One sonavel-plugin-host process as the supervisor starts it: a memory
// limit as its only environment variable, pipes for its three streams.
class Host {
 public:
  // `args` follow the program name on the command line. Each entry of `passFds` makes a descriptor
  // of the test appear in the child under a chosen number.
  struct Options {
    std::vector<std::string> args;
    std::vector<base::process::PassFd> passFds;
  };

  // `mux_` uses the same exact test as the program: one argument, "-protocol=2". Given twice, it
  // leaves `mux_` false, and Next() then expects frames without channel bytes.
  explicit Host(Options o = {}) : mux_(o.args == std::vector<std::string>{"-protocol=2"}) {
    base::process::Options p;
    p.argv = {SONAVEL_PLUGIN_HOST};
    for (auto& a : o.args) p.argv.push_back(a);
    p.env = std::vector<std::string>{"PLUGIN_HOST_MEMLIMIT=160MiB"};
    p.in = p.out = p.err = base::process::Stdio::kPipe;
    p.passFds = o.passFds;
    p.newProcessGroup = true;
    auto c = base::process::Child::Start(p);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // A failed start leaves `child_` empty, and the other methods dereference it. A test must
    // therefore assert Started() before it calls them.
    if (c) child_.emplace(std::move(*c));
  }

  pid_t Pid() const { return child_->Pid(); }
  bool Started() const { return child_.has_value(); }

  // Adds the length header and writes the body. The write cannot succeed once the host has exited
  // and its end of the pipe is gone, so a frame that makes the host exit must be the last one
  // sent.
  void Send(std::string_view body) {
    pluginruntime::FdWriter w(child_->Stdin().Get());
    EXPECT_TRUE(pluginruntime::WriteFrame(w, body).has_value());
  }
  void SendAll(const std::vector<std::string>& bodies) {
    for (const auto& b : bodies) Send(b);
  }
  void SendMux(uint32_t channel, std::string_view body) {
    pluginruntime::FdWriter w(child_->Stdin().Get());
    EXPECT_TRUE(pluginruntime::WriteMuxFrame(w, channel, body).has_value());
  }
  // Adds no header, so the caller can send a wrong length, a cut header or a bad envelope; the
  // bytes must carry whatever header the case needs.
  void SendRaw(std::string_view bytes) {
    pluginruntime::FdWriter w(child_->Stdin().Get());
    EXPECT_TRUE(w.Write(base::AsBytes(bytes)).has_value());
  }
  // Closing the test's writing end is what the host sees as the end of its input. Nothing can be
  // sent afterwards.
  void CloseInput() { child_->Stdin().Reset(); }

  // The next frame body (for the multiplexed mode, channel bytes first), or
  // nullopt at the end of the output. A host that says nothing for 20 s is
  // killed, which ends the output.
  std::optional<std::string> Next() { return Next(mux_); }
  // A new reader is built for each call and dropped afterwards, so this relies on the reader
  // taking no bytes beyond the frame it returns.
  std::optional<std::string> Next(bool envelope) {
    pluginruntime::FdReader r(child_->Stdout().Get());
    pluginruntime::FrameReader fr{
        .R = &r, .OnStall = [this] { base::Ignore(child_->Kill()); }, .Envelope = envelope};
    // 20 s is well above the host's own 5 s waits, so a host that gives up by itself gets to do so
    // before the test kills it.
    auto body = fr.Next(20s);
    // A read error and an orderly end both come back as nullopt; the exit status from Finish()
    // tells them apart.
    if (!body) return std::nullopt;
    return *body;
  }
  // Splits the channel number from the body, so tests can compare both at once. A payload that
  // cannot be split also gives nullopt.
  std::optional<std::pair<uint32_t, std::string>> NextMux() {
    auto payload = Next(/*envelope=*/true);
    if (!payload) return std::nullopt;
    auto f = pluginruntime::SplitMuxFrame(*payload);
    if (!f) return std::nullopt;
    return std::make_pair(f->Channel, std::string(f->Body));
  }

  // Everything still on the output, the exit status, and what reached standard error.
  struct End {
    std::vector<std::string> frames;
    int status = -1;
    std::string stderrText;
  };
  // Drains the output before waiting, because a host blocked on a full pipe could not exit. It
  // does not close the input: a test that needs the end of input calls CloseInput() first, and
  // otherwise the host has to end by itself.
  End Finish() {
    End e;
    // In the multiplexed mode these frames still begin with their four channel bytes.
    for (auto f = Next(); f; f = Next()) e.frames.push_back(*f);
    auto st = child_->WaitFor(20s);
    // Covers a wait that failed as well as one that ran out without an exit; `status` then stays
    // -1, which no test expects.
    if (!st.has_value() || !st->has_value()) {
      base::Ignore(child_->Kill());
      ADD_FAILURE() << "the host did not end";
      return e;
    }
    // A death by signal cannot pass for an exit status of 0 or 2: SIGKILL, number 9, gives 128 + 9
    // = 137.
    e.status = (*st)->exited ? (*st)->code : 128 + (*st)->signal;
    char buf[4096];
    // Runs until read() returns 0 at the end of the stream or -1 on an error.
    for (ssize_t n; (n = read(child_->Stderr().Get(), buf, sizeof buf)) > 0;) {
      e.stderrText.append(buf, n);
    }
    return e;
  }

 private:
  bool mux_;
  std::optional<base::process::Child> child_;
};

TEST(HostProgramTest, OneSessionFromGreetingToStop) {
  Host host;
  ASSERT_TRUE(host.Started());
  // This Session sees the frames of both directions in order, up to the last turn, so a host frame
  // that is well formed but out of turn fails the test too.
  pluginruntime::Session s;  // the desktop program's side
  auto echo = Fixture("echo");
  for (const std::string& f : testsupport::Prepared(echo)) {
    ASSERT_TRUE(s.Accept(Direction::kMain, f).has_value()) << f;
    host.Send(f);
    // Of the opening frames, just the greeting and "module.end" are answered. Waiting for an
    // answer after another one would block until the 20 s limit kills the host.
    if (f.find(R"("kind":"hello")") != std::string::npos) {
      auto ready = host.Next();
      EXPECT_EQ(ready, kReady) << "the nonce byte for byte, the ABI and the WASI profile";
      ASSERT_TRUE(ready && s.Accept(Direction::kHelper, *ready).has_value());
    }
    if (f.find("module.end") != std::string::npos) {
      auto loaded = host.Next();
      EXPECT_EQ(loaded, pluginruntime::EncodeModuleLoaded(testsupport::Digest(echo)));
      ASSERT_TRUE(loaded && s.Accept(Direction::kHelper, *loaded).has_value());
    }
  }
  struct Turn {
    std::string event;
    std::string answer;
  } turns[] = {
      {R"({"kind":"started","configRevision":"0"})",
       EchoAnswer(1, 1, R"({"kind":"started","configRevision":"0"})")},
      // A mebibyte printed by the guest stays in the host: only the answer comes out.
      {R"({"kind":"timer.fired","timerID":"print"})",
       EchoAnswer(2, 2, R"({"kind":"timer.fired","timerID":"print"})")},
      {R"({"kind":"timer.fired","timerID":"failed"})",
       R"({"protocol":1,"kind":"turn.failed","turnID":"3","error":{"code":"busy"}})"},
  };
  uint64_t id = 0;
  for (const Turn& t : turns) {
    // The identifiers run 1, 2, 3, which is why the third expected answer names turn "3".
    std::string frame = pluginruntime::EncodeTurn(++id, t.event);
    ASSERT_TRUE(s.Accept(Direction::kMain, frame).has_value());
    host.Send(frame);
    auto answer = host.Next();
    EXPECT_EQ(answer, t.answer);
    ASSERT_TRUE(answer && s.Accept(Direction::kHelper, *answer).has_value()) << *answer;
  }
  // The input stays open here, so the exit status of 0 must come from "stop" and not from the end
  // of the input.
  host.Send(EncodeStop());
  Host::End end = host.Finish();
  EXPECT_THAT(end.frames, IsEmpty()) << "stop writes nothing";
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.stderrText, "");
}

// Four bytes, most significant first: 262145 is 0x00040001 and becomes 00 04 00 01. The
// multiplexed cases use it for the channel number as well as for the length.
std::string Header(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

TEST(HostProgramTest, EveryFailureEndsTheSession) {
  auto echo = Fixture("echo");
  auto prepared = testsupport::Prepared(echo);
  // A fully prepared session plus one turn; the timer's name selects what the echo guest does with
  // that turn.
  auto withTurn = [&](std::string timer) {
    auto f = prepared;
    f.push_back(TimerTurn(1, timer));
    return f;
  };
  // Stops after the module transfer and leaves out "prepare", so a case can fail on loading or on
  // a turn that comes too early.
  auto loadOf = [](const std::vector<uint8_t>& module) {
    std::vector<std::string> f = {EncodeHello(kNonce)};
    for (auto& t : testsupport::Transfer(module)) f.push_back(t);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string raw;    // bytes sent after the frames
    const char* fatal;  // the last frame's code; "" for no fatal frame
    int status;
  } cases[] = {
      {"first frame other than hello", {pluginruntime::EncodeModuleEnd()}, "", "", 2},
      {"a greeting the schema refuses", {EncodeHello("short")}, "", "", 2},
      {"input closed between frames", {EncodeHello(kNonce)}, "", "", 0},
      {"input closed after the first header byte",
       {EncodeHello(kNonce)},
       std::string(1, '\0'),
       "invalid_output",
       2},
      {"a length of 0", {EncodeHello(kNonce)}, Header(0), "invalid_output", 2},
      {"a length over 262144", {EncodeHello(kNonce)}, Header(262145), "quota_exceeded", 2},
      {"turn before prepare",
       [&] {
         auto f = loadOf(echo);
         f.push_back(TimerTurn(1, "x"));
         return f;
       }(),
       "", "invalid_output", 2},
      {"digest that does not match",
       [&] {
         std::vector<std::string> f = {EncodeHello(kNonce)};
         for (auto& t : testsupport::Transfer(echo, std::string(64, 'a'))) f.push_back(t);
         return f;
       }(),
       "", "invalid_output", 2},
      {"module without sonavel_step", loadOf(Fixture("missing_step")), "", "invalid_output", 2},
      {"module with a reference-type instruction", loadOf(Fixture("reference_types")), "",
       "invalid_output", 2},
      {"guest answers with a fatal frame", withTurn("fatal"), "", "invalid_output", 2},
      {"guest answers with a ready frame", withTurn("ready"), "", "invalid_output", 2},
      {"guest answers nothing", withTurn("empty"), "", "invalid_output", 2},
      {"guest answers past its outbox", withTurn("huge"), "", "invalid_output", 2},
      {"guest exits", withTurn("exit"), "", "invalid_output", 2},
      {"guest spins past the turn limit", withTurn("spin"), "", "deadline_exceeded", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ASSERT_TRUE(host.Started());
    host.SendAll(c.frames);
    if (!c.raw.empty()) host.SendRaw(c.raw);
    // Frames already in the pipe are still handled before the host sees the end, so a failing last
    // turn gives 2 and not 0. The case with a single header byte needs this close to become a cut
    // frame.
    host.CloseInput();
    Host::End end = host.Finish();
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.stderrText, "");
    if (*c.fatal == '\0') {
      // A "ready" frame may legitimately be here, as when the input closes after the greeting, so
      // the check looks for "fatal" and does not demand an empty output.
      for (const std::string& f : end.frames) EXPECT_EQ(f.find("fatal"), std::string::npos) << f;
    } else {
      ASSERT_FALSE(end.frames.empty());
      // Earlier frames such as "ready" are allowed; "fatal" has to be the last thing written.
      EXPECT_EQ(end.frames.back(), FatalFrame(c.fatal));
    }
  }
}

TEST(HostProgramTest, ArgumentsOtherThanASoleProtocol2RunOneSession) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"-protocol=2", "-protocol=2"},
                                        {"-protocol=3"},
                                        {"anything"}}) {
    Host host({.args = args});
    ASSERT_TRUE(host.Started());
    host.Send(EncodeHello(kNonce));
    EXPECT_EQ(host.Next(), kReady) << ::testing::PrintToString(args);
    host.CloseInput();
    EXPECT_EQ(host.Finish().status, 0);
  }
}

// Reads to the end of the stream because files under /proc do not report a usable size. A file
// that cannot be opened gives an empty string, which fails the caller's match.
std::string ReadProc(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HostProgramTest, ProcessIsConfined) {
  testsupport::Pipe extra;  // inherited as descriptor 7: must be closed
  Host host({.passFds = {{extra.read.Get(), 7}}});
  ASSERT_TRUE(host.Started());
  host.Send(EncodeHello(kNonce));
  // The program closes descriptors, sets limits and installs the filter before it reads a frame,
  // so once "ready" arrives, /proc shows the final state.
  ASSERT_EQ(host.Next(), kReady);  // start-up is over

  std::set<int> fds;
  std::string fdDir = "/proc/" + std::to_string(host.Pid()) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", which std::stoi would reject with an exception. If the directory
      // cannot be opened, the set stays empty and the comparison below fails.
      if (e->d_name[0] != '.') fds.insert(std::stoi(e->d_name));
    }
    closedir(d);
  }
  EXPECT_THAT(fds, ElementsAre(0, 1, 2));

  std::string limits = ReadProc(host.Pid(), "limits");
  // The two columns are the soft and the hard limit; both are matched, since a process may raise
  // its soft limit up to the hard one.
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max core file size +0 +0 "));
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max file size +0 +0 "));
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max open files +64 +64 "));

  std::string status = ReadProc(host.Pid(), "status");
  EXPECT_THAT(status, ::testing::HasSubstr("NoNewPrivs:\t1\n"));
  EXPECT_THAT(status, ::testing::HasSubstr("Seccomp:\t2\n")) << "filter mode";

  host.CloseInput();
  Host::End end = host.Finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.stderrText, "");
}

// ---- multiplexed mode ----

// Channels 1..n greeted, loaded with the echo guest, prepared and through one turn.
void OpenEchoChannels(Host& host, uint32_t n) {
  auto echo = Fixture("echo");
  for (uint32_t ch = 1; ch <= n; ++ch) host.SendMux(ch, EncodeHello(kNonce));
  // Interleaves the transfers: every channel gets one frame before any gets the next, so all n
  // transfers are open together.
  for (const std::string& f : testsupport::Transfer(echo)) {
    for (uint32_t ch = 1; ch <= n; ++ch) host.SendMux(ch, f);
  }
  // Channels run on separate tasks, so their answers may arrive in any order. Grouping by channel
  // keeps the order within each; 16 channels give 32 frames, two apiece.
  std::map<uint32_t, std::vector<std::string>> got;
  for (uint32_t i = 0; i < 2 * n; ++i) {
    auto f = host.NextMux();
    ASSERT_TRUE(f);
    got[f->first].push_back(f->second);
  }
  for (uint32_t ch = 1; ch <= n; ++ch) {
    EXPECT_THAT(got[ch],
                ElementsAre(kReady, pluginruntime::EncodeModuleLoaded(testsupport::Digest(echo))))
        << "channel " << ch;
    host.SendMux(ch, pluginruntime::EncodePrepare({{"sonavel.ui", 1}}));
    // The timer's name carries the channel number, such as "c3", so an answer sent on the wrong
    // channel would not match.
    host.SendMux(ch, TimerTurn(1, "c" + std::to_string(ch)));
  }
  std::map<uint32_t, std::string> answers;
  for (uint32_t i = 0; i < n; ++i) {
    auto f = host.NextMux();
    ASSERT_TRUE(f);
    answers[f->first] = f->second;
  }
  for (uint32_t ch = 1; ch <= n; ++ch) {
    std::string event = R"({"kind":"timer.fired","timerID":"c)" + std::to_string(ch) + "\"}";
    EXPECT_EQ(answers[ch], EchoAnswer(1, 1, event)) << "channel " << ch;
  }
}

TEST(HostProgramMuxTest, SixteenChannelsAndNoMore) {
  Host host({.args = {"-protocol=2"}});
  ASSERT_TRUE(host.Started());
  OpenEchoChannels(host, 16);

  // Channel 3 is stopped and a new one opened at once, as the desktop
  // program's pool does; the identifier 3 is never opened again.
  host.SendMux(3, EncodeStop());
  // Fits whether or not channel 3's task has finished: 16 known less 1 stopping, or 15 known less
  // 0, is 15, below the limit of 16.
  host.SendMux(17, EncodeHello(kNonce));
  EXPECT_EQ(host.NextMux(), std::make_pair(17u, kReady));
  host.SendMux(3, EncodeHello(kNonce));    // dropped
  host.SendMux(1, TimerTurn(2, "after"));  // answered next
  auto next = host.NextMux();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, 1u) << next->second;

  // Channels 1, 2 and 4 to 17 are open, which makes 16, so this greeting is refused. The input is
  // left open, so status 2 can come from nothing else.
  host.SendMux(18, EncodeHello(kNonce));  // a 17th open channel
  Host::End end = host.Finish();
  EXPECT_EQ(end.status, 2);
  EXPECT_EQ(end.stderrText, "");
}

TEST(HostProgramMuxTest, FailureInOneChannelEndsOnlyThatChannel) {
  Host host({.args = {"-protocol=2"}});
  ASSERT_TRUE(host.Started());
  OpenEchoChannels(host, 2);
  host.SendMux(1, TimerTurn(2, "exit"));
  EXPECT_EQ(host.NextMux(), std::make_pair(1u, FatalFrame("invalid_output")));
  // The task may still be closing when this arrives. The frame then waits in a queue that is no
  // longer read, or meets a closed one; neither counts as a failure of the process.
  host.SendMux(1, TimerTurn(3, "x"));  // dropped: channel 1 has ended
  host.SendMux(2, TimerTurn(2, "y"));
  EXPECT_EQ(host.NextMux(),
            std::make_pair(2u, EchoAnswer(2, 2, R"({"kind":"timer.fired","timerID":"y"})")));
  // The exit status comes from how reading ended, so channel 1's failure does not change it.
  host.CloseInput();
  EXPECT_EQ(host.Finish().status, 0);
}

TEST(HostProgramMuxTest, ClosingTheInputEndsEveryChannelEvenMidTurn) {
  Host host({.args = {"-protocol=2"}});
  ASSERT_TRUE(host.Started());
  OpenEchoChannels(host, 3);
  // This turn does not finish by itself. The end of the input cancels the channel tasks, which
  // aborts the guest call; otherwise the host would have to wait for the turn limit.
  host.SendMux(2, TimerTurn(2, "spin"));
  host.CloseInput();
  Host::End end = host.Finish();
  EXPECT_EQ(end.status, 0) << end.stderrText;
}

TEST(HostProgramMuxTest, EnvelopeAndFirstFrameFaultsEndTheProcess) {
  std::string body = EncodeHello(kNonce);
  struct Case {
    const char* name;
    // Length, then channel, then body. The length counts the four channel bytes, so the limit is
    // 262144 + 4 = 262148, and 262149 is refused from the header alone.
    std::string bytes;
  } cases[] = {
      {"channel 0", Header(4 + body.size()) + Header(0) + body},
      {"a 4-byte payload", Header(4) + Header(1)},
      {"a length over 262148", Header(262149)},
      {"first frame of a channel is a turn",
       Header(4 + TimerTurn(1, "x").size()) + Header(5) + TimerTurn(1, "x")},
      {"first frame of a channel is not a frame", Header(4 + 3) + Header(5) + "{x}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host({.args = {"-protocol=2"}});
    ASSERT_TRUE(host.Started());
    // Opens a working channel first, to show that a fault elsewhere in the stream ends a process
    // that has a live session.
    host.SendMux(1, EncodeHello(kNonce));
    ASSERT_EQ(host.NextMux(), std::make_pair(1u, kReady));
    host.SendRaw(c.bytes);
    Host::End end = host.Finish();
    EXPECT_EQ(end.status, 2);
    // Channel 1 is cancelled and did not fail, so not even a "fatal" frame is written on it.
    EXPECT_THAT(end.frames, IsEmpty());
  }
}

}  // namespace
}  // namespace sonavel::hostprogram
