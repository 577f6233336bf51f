// The multiplexed mode in-process, where time is a fake clock and a channel's
// task can be held still: the per-channel transfer wait, the queue limit, and
// a failure the real program cannot be made to show.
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
using testsupport::FatalFrame;
using testsupport::Fixture;
using testsupport::kNonce;
using testsupport::kReady;
using testsupport::Pipe;
using testsupport::WaitForTimerIn;

struct Out {
  uint32_t channel = 0;
  std::string body;
  bool operator==(const Out&) const = default;
};
void PrintTo(const Out& o, std::ostream* os) { *os << o.channel << ": " << o.body; }

// RunMux on a thread, over pipes, on a fake clock; `out` may wrap the pipe.
class MuxHost {
 public:
  explicit MuxHost(
      std::function<pluginruntime::ByteWriter*(pluginruntime::ByteWriter&)> wrap = {}) {
    thread_ = std::thread([this, wrap] {
      pluginruntime::FdReader r(in_.read.Get());
      pluginruntime::FdWriter w(out_.write.Get());
      pluginruntime::ByteWriter* out = wrap ? wrap(w) : &w;
      status_ = RunMux(base::Context::Background(), r, *out, 7s, nullptr, {.clock = &clock_});
      out_.write.Reset();
    });
  }
  ~MuxHost() {
    in_.write.Reset();
    if (thread_.joinable()) thread_.join();
  }

  void Send(uint32_t channel, std::string_view body) {
    pluginruntime::FdWriter w(in_.write.Get());
    ASSERT_TRUE(pluginruntime::WriteMuxFrame(w, channel, body).has_value());
  }
  Out Next() {
    pluginruntime::FdReader r(out_.read.Get());
    pluginruntime::FrameReader fr{.R = &r, .Envelope = true};
    auto payload = fr.Next(0s);
    if (!payload) return {};
    auto f = pluginruntime::SplitMuxFrame(*payload);
    return f ? Out{f->Channel, std::string(f->Body)} : Out{};
  }
  // Waits for the end without closing the input first.
  int Wait() {
    thread_.join();
    return status_;
  }
  int Close() {
    in_.write.Reset();
    return Wait();
  }
  base::FakeClock& clock() { return clock_; }

 private:
  base::FakeClock clock_;
  Pipe in_, out_;
  int status_ = -1;
  std::thread thread_;
};

TEST(MuxModeTest, QuietTransferEndsOnlyItsChannel) {
  MuxHost host;
  host.Send(1, EncodeHello(kNonce));
  ASSERT_EQ(host.Next(), (Out{1, kReady}));
  host.Send(2, EncodeHello(kNonce));
  ASSERT_EQ(host.Next(), (Out{2, kReady}));
  host.Send(1, testsupport::Transfer(Fixture("echo"))[0]);  // module.begin only
  ASSERT_TRUE(WaitForTimerIn(host.clock(), kTransferIdle));
  host.clock().Advance(kTransferIdle);
  EXPECT_EQ(host.Next(), (Out{1, FatalFrame("invalid_output")}));

  for (const std::string& f : testsupport::Transfer(Fixture("echo"))) host.Send(2, f);
  EXPECT_EQ(host.Next(),
            (Out{2, pluginruntime::EncodeModuleLoaded(testsupport::Digest(Fixture("echo")))}));
  EXPECT_EQ(host.Close(), kExitOK);
}

// Channel 1 is held in a guest's _initialize (the fake clock never reaches the
// init limit) while frames pile up for it.
TEST(MuxModeTest, The129thWaitingFrameEndsTheProcess) {
  MuxHost host;
  host.Send(1, EncodeHello(kNonce));
  ASSERT_EQ(host.Next(), (Out{1, kReady}));
  for (const std::string& f : testsupport::Transfer(Fixture("spin_init"))) host.Send(1, f);
  ASSERT_TRUE(WaitForTimerIn(host.clock(), pluginruntime::kHostLimits.Init));

  const std::string junk = pluginruntime::EncodePrepare({});
  for (int i = 0; i < 128; ++i) host.Send(1, junk);
  host.Send(2, EncodeHello(kNonce));  // read after the 128: the process still serves
  ASSERT_EQ(host.Next(), (Out{2, kReady}));
  host.Send(1, junk);
  EXPECT_EQ(host.Wait(), kExitFailure);
}

// A writer that throws once, on the first frame of the given channel after
// its "ready".
class ThrowingWriter final : public pluginruntime::ByteWriter {
 public:
  ThrowingWriter(pluginruntime::ByteWriter& inner, uint32_t channel)
      : inner_(inner), channel_(channel) {}
  base::Result<void> Write(std::span<const uint8_t> data) override {
    uint32_t ch = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 |
                  uint32_t(data[7]);
    if (ch == channel_ && ++seen_ == 2) throw std::runtime_error("unforeseen");
    return inner_.Write(data);
  }

 private:
  pluginruntime::ByteWriter& inner_;
  uint32_t channel_;
  std::atomic<int> seen_{0};
};

TEST(MuxModeTest, ExceptionInAChannelIsDependencyUnavailableOnThatChannelOnly) {
  std::unique_ptr<ThrowingWriter> writer;
  MuxHost host([&](pluginruntime::ByteWriter& w) {
    writer = std::make_unique<ThrowingWriter>(w, 2);
    return writer.get();
  });
  for (uint32_t ch : {1u, 2u}) {
    host.Send(ch, EncodeHello(kNonce));
    ASSERT_EQ(host.Next(), (Out{ch, kReady}));
  }
  for (const std::string& f : testsupport::Transfer(Fixture("echo"))) host.Send(2, f);
  EXPECT_EQ(host.Next(), (Out{2, FatalFrame("dependency_unavailable")}));
  for (const std::string& f : testsupport::Transfer(Fixture("echo"))) host.Send(1, f);
  EXPECT_EQ(host.Next(),
            (Out{1, pluginruntime::EncodeModuleLoaded(testsupport::Digest(Fixture("echo")))}));
  EXPECT_EQ(host.Close(), kExitOK);
}

}  // namespace
}  // namespace sonavel::hostprogram
