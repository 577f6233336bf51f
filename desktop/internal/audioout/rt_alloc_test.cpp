// The audio path allocates nothing: this program replaces the global
// allocator with one that counts the allocations and frees made by a thread
// while that thread is armed, and runs the real-time calls armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include "audioout/fake_decoder_test.h"
#include "audioout/source.h"
#include "decode/test_decoder.h"
#include "framework/audio/ring.h"
#include "testing/alloc_count.h"

namespace {
using ::sonavel::testing::alloc_count::armed;
constexpr auto& allocations = ::sonavel::testing::alloc_count::calls;

// Counts what `fn` allocates or frees on this thread.
template <class F>
long Count(F&& fn) {
  long before = allocations.load();
  armed = true;
  fn();
  armed = false;
  return allocations.load() - before;
}
}  // namespace

namespace sonavel::audioout {
namespace {

TEST(RealTime, CountingWorks) {
  EXPECT_EQ(Count([] { delete new int(5); }), 2);
}

// Read with the equaliser gliding, the time stretch at 1.5, the analysis tap
// enabled and a counters shard: no allocation, also when the queue runs dry
// and at the end.
TEST(RealTime, ReaderAllocatesNothing) {
  std::vector<float> samples(2 * 44100 * 6);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.01));
  auto mem = std::make_shared<decode::testdecoder::Memory>(
      decode::testdecoder::Encode({44100, 2}, samples));
  dsp::EQ tmpl(48000, 2);
  dsp::Params p;
  p.Enabled = true;
  p.AutoHeadroom = true;
  p.Settings = {3, 6, -4, 2, 0, 5, -6, 4, 8};
  tmpl.Set(p);
  diag::rtstats::Counters counters;
  auto s = NewSource({.Gen = 1,
                      .Decoder = std::move(*decode::testdecoder::OpenSeekable(mem)),
                      .EQ = tmpl.Clone(),
                      .Stats = &counters,
                      .Episode = true});
  s->AnalysisTap()->SetEnabled(true);
  s->SetRate(1.5);
  std::vector<float> buf(2 * 1024), drain(2 * 16384);
  for (int i = 0; i < 2000 && s->Buffered() < 48000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  long n = 0;
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    n += Count([&] {
      base::io::ReadResult r = s->Read(buf);
      ended = base::io::IsEOF(r.err);
    });
    if (i % 10 == 5) {
      tmpl.Set(p);  // a new target: the next reads glide
      p.Settings[3] = -p.Settings[3];
      s->AnalysisTap()->Drain(drain);
    }
    if (i == 100) s->SetRate(1.0);
    if (i == 200) s->SetRate(0.75);
    std::this_thread::sleep_for(
        std::chrono::microseconds(200));  // let the pump refill now and then
  }
  EXPECT_EQ(n, 0);
  EXPECT_GT(counters.Load().Reads, 100u);
  base::Ignore(s->Close());
}

TEST(RealTime, UnderrunAndEndAllocateNothing) {
  auto dec = std::make_unique<testing::ScriptDecoder>(decode::Format{48000, 2});
  testing::ScriptDecoder* d = dec.get();
  diag::rtstats::Counters counters;
  auto s = NewSource({.Gen = 1,
                      .Decoder = std::move(dec),
                      .Input = std::make_shared<testing::HangupInput>(d),
                      .Stats = &counters});
  std::vector<float> buf(2 * 1024);
  d->Add({testing::Ramp(0, 1024), {}});
  while (s->Buffered() < 1024) std::this_thread::yield();
  EXPECT_EQ(Count([&] {
              s->Read(buf);  // the block
              s->Read(buf);  // an underrun, counted and recorded
              s->Read(buf);
            }),
            0);
  d->Add({testing::Ramp(0, 10), base::io::EOFError()});
  s->Done().Wait();
  EXPECT_EQ(Count([&] {
              s->Read(buf);  // the short last read
              EXPECT_TRUE(base::io::IsEOF(s->Read(buf).err));
            }),
            0);
  base::Ignore(s->Close());
}

TEST(RealTime, DeviceRingAllocatesNothing) {
  framework::audio::FrameRing ring(8192, 2);
  std::vector<float> in(2 * 1000, 0.5f), out(2 * 700);
  float gain = 0;
  long n = Count([&] {
    for (int i = 0; i < 50; ++i) {
      ring.Push(in);
      ring.Pop(out, gain, 0.8f);
      ring.Pop(out, gain, 0.8f);
    }
  });
  EXPECT_EQ(n, 0);
  EXPECT_FLOAT_EQ(out.back(), 0.4f);
}

}  // namespace
}  // namespace sonavel::audioout
