// End to end with a real sound server: a generated tone through the decode
// pump, the real-time reader and the PulseAudio player into a null sink,
// recorded from the sink's monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <thread>

#include "audioout/output.h"
#include "decode/test_decoder.h"
#include "testing/matchers.h"
#include "testing/pulse.h"
#include "testing/tone.h"

namespace sonavel::audioout {
namespace {

using namespace std::chrono_literals;

// 44.1 kHz stereo: 1 kHz for the first 3 s, then 2 kHz for 0.5 s.
std::string Content() {
  const int rate = 44100;
  std::vector<float> s(2 * static_cast<size_t>(rate * 3.5));
  double phase = 0;
  for (size_t i = 0; i < s.size() / 2; ++i) {
    double hz = i < static_cast<size_t>(rate * 3) ? 1000 : 2000;
    phase += 2 * std::numbers::pi * hz / rate;
    s[2 * i] = s[2 * i + 1] = static_cast<float>(0.5 * std::sin(phase));
  }
  return decode::testdecoder::Encode({rate, 2}, s);
}

// Per 10 ms window of the recording: 0 quiet, else the tone's frequency
// rounded to kHz (by counting zero crossings).
std::vector<int> Windows(const std::vector<float>& s) {
  std::vector<int> out;
  for (size_t w = 0; (w + 1) * 480 * 2 <= s.size(); ++w) {
    double sq = 0;
    int crossings = 0;
    for (size_t i = w * 480; i < (w + 1) * 480; ++i) {
      sq += static_cast<double>(s[2 * i]) * s[2 * i];
      if (i > w * 480 && (s[2 * i - 2] < 0) != (s[2 * i] < 0)) ++crossings;
    }
    bool loud = std::sqrt(sq / 480) > 0.1;
    out.push_back(!loud ? 0 : (crossings >= 30 ? 2 : 1));  // 20 or 40 crossings
  }
  return out;
}

// The frames that are not exact silence, in order: what the sink played of
// the content, without the silence it plays while the stream is corked,
// flushed or (on a busy machine) starved.
std::vector<float> Sounding(const std::vector<float>& s) {
  std::vector<float> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] != 0.0f || s[i + 1] != 0.0f) out.insert(out.end(), {s[i], s[i + 1]});
  }
  return out;
}

int OneKhzWindows(const std::vector<float>& s) {
  std::vector<int> w = Windows(s);
  return static_cast<int>(std::count(w.begin(), w.end(), 1));
}

TEST(EndToEnd, PlayPauseSeekAndClose) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_SKIP_UNLESS_PROGRAM("parec");
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::PulseServer pulse, testing::PulseServer::Start());
  pulse.SetEnv();
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse.Record());

  auto mem = std::make_shared<decode::testdecoder::Memory>(Content());
  std::shared_ptr<Source> src =
      NewSource({.Gen = 1, .Decoder = std::move(*decode::testdecoder::OpenSeekable(mem))});
  // As the playback sessions do, start once some audio is decoded.
  for (int i = 0; i < 5000 && src->Buffered() < 24000; ++i) std::this_thread::sleep_for(1ms);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Output out;
  std::shared_ptr<Voice> v = out.StartWithEnd(
      src,
      [&] {
        std::scoped_lock lock(mu);
        ended = true;
        cv.notify_all();
      },
      1.0);

  // Half a second of the tone heard (recorded), then a pause.
  testing::PulseServer::WaitForSamples(
      rec, [](const std::vector<float>& s) { return OneKhzWindows(s) >= 50; });
  v->Pause();
  base::Duration paused = v->Position();
  std::this_thread::sleep_for(1500ms);
  // Corked: what is heard does not move (it would by 1.5 s while playing).
  EXPECT_LT(std::chrono::abs(v->Position() - paused), 20ms);
  EXPECT_GT(paused, 300ms);
  v->Play();
  // Some more of the tone heard after the pause, then a seek.
  const int before = OneKhzWindows(testing::PulseServer::Samples(rec));
  testing::PulseServer::WaitForSamples(
      rec, [&](const std::vector<float>& s) { return OneKhzWindows(s) >= before + 30; });
  v->Seek(3000ms);  // to the 2 kHz part
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ended; }));
  }
  // The position heard counts the output's frames: the content's end, plus
  // any underrun silence the reader inserted after the seek.
  double endPos = std::chrono::duration<double>(v->Position()).count();
  EXPECT_GE(endPos, 3.45);
  EXPECT_LE(endPos, 3.5 + static_cast<double>(src->Underruns()) * 1024 / 48000 + 0.05);
  v->Close();
  for (int i = 0; i < 2000 && mem->closes == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(mem->closes, 1);  // the voice closed the source, and with it the decoder's input
  // The recording reaches the end on its own time: wait until it holds the
  // 2 kHz part and a fifth of a second of silence after it.
  testing::PulseServer::WaitForSamples(rec, [](const std::vector<float>& s) {
    std::vector<int> w = Windows(s);
    size_t quiet = 0;
    while (quiet < w.size() && w[w.size() - 1 - quiet] == 0) ++quiet;
    // (the window at the tone's edge may count as either kind)
    return quiet >= 20 && std::find(w.begin(), w.end(), 2) != w.end();
  });
  rec.Stop();

  // The sounding frames only: a pause, the seek's flush and a sound server
  // that a busy machine starves all play exact silence, which would split
  // the tone at places no timing can promise. What is left must be the
  // content in order: 1 kHz up to the seek, then the whole 2 kHz part.
  std::vector<float> heard = Sounding(testing::PulseServer::Samples(rec));
  std::vector<int> w = Windows(heard);
  // Runs of equal windows: (kind, length), without the silence around.
  std::vector<std::pair<int, int>> runs;
  for (int k : w) {
    if (runs.empty() || runs.back().first != k) runs.push_back({k, 0});
    ++runs.back().second;
  }
  while (!runs.empty() && runs.front().first == 0) runs.erase(runs.begin());
  while (!runs.empty() && runs.back().first == 0) runs.pop_back();
  std::string shape = std::to_string(src->Underruns()) + " underruns: ";
  for (auto [k, n] : runs) shape += "(" + std::to_string(k) + ":" + std::to_string(n) + ")";
  SCOPED_TRACE(shape);
  ASSERT_GE(runs.size(), 2u);

  // 1 kHz from the start, on through the pause: half a second before it and
  // some after it.
  EXPECT_EQ(runs[0].first, 1);
  EXPECT_GE(runs[0].second, 60);
  int oneKhz = 0, quietRuns = 0;
  size_t i = 0;
  for (; i < runs.size() && runs[i].first != 2; ++i) {
    if (runs[i].first == 1) oneKhz += runs[i].second;
    if (runs[i].first == 0) ++quietRuns;
  }
  EXPECT_LE(quietRuns, 1);  // a window at the pause or the seek may fall short
  // The seek skipped the rest of the 1 kHz part: well short of its 3 s.
  EXPECT_GE(oneKhz, 60);
  EXPECT_LE(oneKhz, 270);
  // Then the 2 kHz part, whole, to its end. Right after a seek the queue holds
  // little, so a busy machine may make the reader insert a little underrun
  // silence there (never content of its own); a window may straddle an edge.
  ASSERT_LT(i, runs.size());
  int twoKhz = 0, after = 0;
  for (size_t j = i; j < runs.size(); ++j) {
    if (runs[j].first == 2) twoKhz += runs[j].second;
    if (runs[j].first == 1) after += runs[j].second;
  }
  EXPECT_NEAR(twoKhz, 50, 2);
  EXPECT_LE(after, 2);
  testing::ToneSpan first = testing::FindTone(heard, 48000);
  EXPECT_NEAR(testing::Frequency(heard, 48000, first.first + 4800, first.first + 14400), 1000, 2);
}

}  // namespace
}  // namespace sonavel::audioout
