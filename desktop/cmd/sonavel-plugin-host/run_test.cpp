// The single-session mode in-process, where time is a fake clock: the stall
// and idle limits of the frame reader, the init and turn limits of the guest,
// and failures the real program cannot be made to show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "host.h"
#include "pluginruntime/frame_io.h"
#include "test_support.h"

namespace sonavel::hostprogram {
namespace {

using namespace std::chrono_literals;
using pluginruntime::EncodeHello;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FatalFrame;
using testsupport::Fixture;
using testsupport::kNonce;
using testsupport::kReady;
using testsupport::Pipe;
using testsupport::WaitForTimerIn;

// Run on a thread, over pipes, on a fake clock. Stalls use a 7 s limit so
// their timers differ from the 5 s transfer wait.
class SingleHost {
 public:
  static constexpr base::Duration kPartial = 7s;

  // The host thread uses the clock, the pipes and the counters through `this`, so they must
  // outlive it; the destructor joins it before any member is destroyed.
  SingleHost() {
    thread_ = std::thread([this] {
      pluginruntime::FdReader r(in_.read.Get());
      pluginruntime::FdWriter w(out_.write.Get());
      status_ = hostprogram::Run(base::Context::Background(), r, w, kPartial,
                                 [this] {
                                   ++stalls_;
                                   in_.write.Reset();  // unblocks the read, as the real exit would
                                 },
                                 {.clock = &clock_});
      // Closing the write end lets `Next` reach the end of the stream and return an empty string;
      // with it open, a read after the last frame would block.
      out_.write.Reset();
    });
  }
  ~SingleHost() {
    // The input must close before the join, or a host waiting between frames would keep the join
    // waiting too. After `Finish` the thread is no longer joinable and the join is skipped.
    in_.write.Reset();
    if (thread_.joinable()) thread_.join();
  }

  void Send(std::string_view body) {
    pluginruntime::FdWriter w(in_.write.Get());
    ASSERT_TRUE(pluginruntime::WriteFrame(w, body).has_value());
  }
  void SendAll(const std::vector<std::string>& bodies) {
    for (const auto& b : bodies) Send(b);
  }
  // Writes the bytes without a length prefix, so a test can deliver just a part of a frame.
  void SendRaw(std::string_view bytes) {
    ASSERT_EQ(write(in_.write.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next frame, or "" once the host has ended and said everything.
  std::string Next() {
    pluginruntime::FdReader r(out_.read.Get());
    auto body = pluginruntime::ReadFrame(r);
    return body ? *body : "";
  }
  // Closes the input, then waits for the end; the frames still unread.
  std::vector<std::string> Finish(int* status) {
    in_.write.Reset();
    // The remaining frames are read only after the join, so they must fit in the pipe's buffer: a
    // host blocked on a full pipe would never end.
    thread_.join();
    std::vector<std::string> rest;
    for (std::string f = Next(); !f.empty(); f = Next()) rest.push_back(f);
    *status = status_;
    return rest;
  }

  base::FakeClock& clock() { return clock_; }
  int stalls() const { return stalls_; }

 private:
  base::FakeClock clock_;
  Pipe in_, out_;
  // Counted on the host thread and read by the test, hence atomic; `status_` can be plain because
  // `Finish` reads it after the join.
  std::atomic<int> stalls_{0};
  int status_ = -1;
  std::thread thread_;
};

TEST(SingleModeTest, RestOfAFrameThatDoesNotComeIsAStall) {
  SingleHost host;
  host.Send(EncodeHello(kNonce));
  ASSERT_EQ(host.Next(), kReady);
  host.SendRaw(std::string(1, '\0'));  // the first byte of a length
  // Time may move only once the reader has set its timer. If the clock went to 7 s first, the
  // timer would be set for 14 s and never fire.
  ASSERT_TRUE(host.clock().BlockUntilTimers(1));
  host.clock().Advance(SingleHost::kPartial);
  int status;
  host.Finish(&status);
  EXPECT_EQ(host.stalls(), 1);
  EXPECT_EQ(status, kExitFailure);
}

TEST(SingleModeTest, QuietOpenTransferIsAStall) {
  SingleHost host;
  host.Send(EncodeHello(kNonce));
  ASSERT_EQ(host.Next(), kReady);
  host.Send(testsupport::Transfer(Fixture("echo"))[0]);  // module.begin only
  // An open transfer makes `Serve` pass `kTransferIdle` to the reader instead of zero, so a timer
  // is set although no further frame has begun.
  ASSERT_TRUE(WaitForTimerIn(host.clock(), kTransferIdle));
  host.clock().Advance(kTransferIdle);
  int status;
  host.Finish(&status);
  EXPECT_EQ(host.stalls(), 1);
  EXPECT_EQ(status, kExitFailure);
}

TEST(SingleModeTest, NoWaitLimitBetweenFramesWithoutATransfer) {
  SingleHost host;
  host.Send(EncodeHello(kNonce));
  ASSERT_EQ(host.Next(), kReady);
  // A zero idle time sets no timer, so the hour below cannot cause a stall. Closing the input
  // between frames then ends `Serve` with `ErrEndOfStream`, which gives `kExitOK`.
  EXPECT_EQ(host.clock().PendingTimers(), 0u);
  host.clock().Advance(1h);
  int status;
  EXPECT_THAT(host.Finish(&status), IsEmpty());
  EXPECT_EQ(host.stalls(), 0);
  EXPECT_EQ(status, kExitOK);
}

TEST(SingleModeTest, SpinningTurnEndsWithDeadlineExceeded) {
  SingleHost host;
  host.SendAll(testsupport::Prepared(Fixture("echo")));
  ASSERT_EQ(host.Next(), kReady);
  ASSERT_EQ(host.Next(), pluginruntime::EncodeModuleLoaded(testsupport::Digest(Fixture("echo"))));
  host.Send(testsupport::TimerTurn(1, "spin"));
  ASSERT_TRUE(WaitForTimerIn(host.clock(), pluginruntime::kHostLimits.Turn));
  host.clock().Advance(pluginruntime::kHostLimits.Turn);
  EXPECT_EQ(host.Next(), FatalFrame("deadline_exceeded"));
  int status;
  EXPECT_THAT(host.Finish(&status), IsEmpty());
  EXPECT_EQ(status, kExitFailure);
}

TEST(SingleModeTest, SpinningInitializeEndsWithDeadlineExceeded) {
  SingleHost host;
  host.Send(EncodeHello(kNonce));
  // No prepare frame is sent: the guest's initialization starts once the transfer is complete, and
  // the fatal frame follows ready with no module.loaded between them.
  host.SendAll(testsupport::Transfer(Fixture("spin_init")));
  ASSERT_EQ(host.Next(), kReady);
  ASSERT_TRUE(WaitForTimerIn(host.clock(), pluginruntime::kHostLimits.Init));
  host.clock().Advance(pluginruntime::kHostLimits.Init);
  EXPECT_EQ(host.Next(), FatalFrame("deadline_exceeded"));
  int status;
  EXPECT_THAT(host.Finish(&status), IsEmpty());
  EXPECT_EQ(status, kExitFailure);
}

// A writer that keeps what it is given and throws on one write.
class RecordingWriter final : public pluginruntime::ByteWriter {
 public:
  explicit RecordingWriter(int throwOn) : throwOn_(throwOn) {}
  base::Result<void> Write(std::span<const uint8_t> data) override {
    // `throwOn` counts from 1, and the failed write is counted too, so a single write throws and
    // later ones are kept.
    if (++writes_ == throwOn_) throw std::runtime_error("unforeseen");
    // Dropping the 4-byte length prefix relies on prefix and body arriving in one call.
    frames.push_back(base::AsString(data.subspan(4)));
    return base::Ok();
  }
  std::vector<std::string> frames;

 private:
  int throwOn_;
  int writes_ = 0;
};

std::string Framed(const std::vector<std::string>& bodies) {
  std::string all;
  for (const std::string& b : bodies) {
    uint32_t n = static_cast<uint32_t>(b.size());
    // The length goes high byte first: a 300-byte body is preceded by the bytes 0, 0, 1, 44.
    all += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    all += b;
  }
  return all;
}

TEST(SingleModeTest, ExceptionInTheSessionIsDependencyUnavailable) {
  std::string input = Framed(testsupport::Prepared(Fixture("echo")));
  pluginruntime::MemoryReader in(input);
  RecordingWriter out(/*throwOn=*/2);  // module.loaded
  EXPECT_EQ(hostprogram::Run(base::Context::Background(), in, out, 0s, nullptr), kExitFailure);
  // Write 1 is ready, write 2 throws and is caught in `Run`, and the fatal frame from `Unexpected`
  // is write 3, which the writer accepts.
  EXPECT_THAT(out.frames, ElementsAre(kReady, FatalFrame("dependency_unavailable")));
}

TEST(SingleModeTest, ExceptionBeforeReadyWritesNothing) {
  std::string input = Framed({EncodeHello(kNonce)});
  pluginruntime::MemoryReader in(input);
  RecordingWriter out(/*throwOn=*/1);  // ready
  EXPECT_EQ(hostprogram::Run(base::Context::Background(), in, out, 0s, nullptr), kExitFailure);
  // A second write would have been kept, so the empty list shows that no fatal frame was tried
  // after ready failed.
  EXPECT_THAT(out.frames, IsEmpty());
}

TEST(ModeTest, OnlyASoleProtocol2ArgumentSelectsMultiplexing) {
  using Args = std::vector<std::string_view>;
  EXPECT_TRUE(IsMuxMode(Args{"-protocol=2"}));
  EXPECT_FALSE(IsMuxMode(Args{}));
  EXPECT_FALSE(IsMuxMode(Args{"-protocol=2", "-protocol=2"}));
  EXPECT_FALSE(IsMuxMode(Args{"--protocol=2"}));
  EXPECT_FALSE(IsMuxMode(Args{"-protocol=1"}));
}

}  // namespace
}  // namespace sonavel::hostprogram
