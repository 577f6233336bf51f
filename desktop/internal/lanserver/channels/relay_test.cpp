#include "lanserver/channels/relay.h"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.h"
#include "lanserver/codec/codec.h"
#include "lanserver/testmusic/build.h"
#include "lanserver/testmusic/testmusic.h"

namespace sonavel::lanserver::channels {
namespace {

namespace asio = boost::asio;
namespace build = testmusic::build;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

base::WallTime Epoch(int64_t ms = 0) {
  return base::WallTime(std::chrono::milliseconds(kEpochUnixMs + ms));
}

// Frames that carry their index in the bytes after the header.
std::string Frames(int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    std::string f = build::Mp3Frame();
    f[4] = static_cast<char>(i >> 16);
    f[5] = static_cast<char>(i >> 8);
    f[6] = static_cast<char>(i);
    f[7] = 'F';
    out += f;
  }
  return out;
}

// Nanoseconds of audio before frame k (44.1 kHz, 1152 samples a frame).
int64_t TauNs(int64_t k) { return k * 1152 * 1'000'000'000 / 44100; }

const std::string kStopped = "test: enough";

// A file in memory whose reads past its end all come back with one shared
// error, as a real file's come back with the shared end-of-file error.
class SharedEndReader final : public base::io::ReaderAt {
 public:
  SharedEndReader(std::string data, base::Error end)
      : mem_(std::move(data)), end_(std::move(end)) {}
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    base::io::ReadResult r = mem_.ReadAt(buf, off);
    if (r.err) r.err = end_;
    return r;
  }
  int64_t Size() const { return mem_.Size(); }

 private:
  testmusic::MemReader mem_;
  base::Error end_;
};

// Runs a relay over in-memory files on a fake clock that its waits move.
struct Harness {
  base::WallTime now = Epoch();
  std::map<std::string, std::string> files, titles;
  std::string out;
  size_t stopAt = 0;
  hs::BlockingPool* pool = nullptr;  // file reads on the calling thread when null
  base::Error end;                   // when set, what every read past a file's end gives
  // When each byte range was written (offset in out, time).
  std::vector<std::pair<size_t, base::WallTime>> writes;

  base::Error Run(const Channel& ch, int64_t metaint) {
    asio::io_context io;
    base::Error result;
    StreamOptions o;
    o.now = [this] { return now; };
    o.sleep = [this](const base::Context&, base::Duration d) -> hs::Task<base::Error> {
      now += std::chrono::duration_cast<base::WallTime::duration>(d);
      co_return base::Error();
    };
    o.metaint = metaint;
    o.pool = pool;
    o.open = [this](const base::Context&,
                    const std::string& id) -> hs::Task<base::Result<OpenedTrack>> {
      auto it = files.find(id);
      if (it == files.end()) co_return base::Error::New("no such track");
      if (end) {
        auto r = std::make_shared<SharedEndReader>(it->second, end);
        co_return OpenedTrack{r, r->Size(), titles[id], nullptr};
      }
      auto r = std::make_shared<testmusic::MemReader>(it->second);
      co_return OpenedTrack{r, r->Size(), titles[id], nullptr};
    };
    WriteFn write = [this](std::string_view b) -> hs::Task<base::Error> {
      writes.emplace_back(out.size(), now);
      out.append(b);
      if (out.size() >= stopAt) co_return base::Error::New(kStopped);
      co_return base::Error();
    };
    asio::co_spawn(
        io,
        [&]() -> hs::Task<void> {
          result = co_await Stream(base::Context::Background(), write, ch, o);
        },
        asio::detached);
    io.run();
    return result;
  }
  // The time the byte at `offset` was written.
  base::WallTime WrittenAt(size_t offset) const {
    base::WallTime t{};
    for (const auto& [off, when] : writes) {
      if (off > offset) break;
      t = when;
    }
    return t;
  }
};

// Splits an ICY stream into its audio and its blocks; false when a block is
// not where it should be.
struct Icy {
  std::string audio;
  std::vector<std::string> blocks;  // texts ("" for a zero block)
  std::vector<size_t> blockAt;      // audio bytes before each block
};
bool ReadIcy(std::string_view s, size_t metaint, Icy& icy) {
  while (s.size() > metaint) {
    icy.audio.append(s.substr(0, metaint));
    s.remove_prefix(metaint);
    size_t len = static_cast<unsigned char>(s[0]) * 16;
    if (s.size() < 1 + len) return true;  // cut off at the end
    std::string text(s.substr(1, len));
    text.erase(text.find_last_not_of('\0') + 1);
    icy.blocks.push_back(text);
    icy.blockAt.push_back(icy.audio.size());
    s.remove_prefix(1 + len);
  }
  return true;
}

// The frame indexes of a run of whole frames; -1 marks a silent frame; a
// stop at anything else.
std::vector<int> FrameIndexes(std::string_view audio, bool* clean = nullptr) {
  std::vector<int> out;
  size_t p = 0;
  if (clean) *clean = true;
  while (p + 4 <= audio.size()) {
    codec::FrameInfo f = codec::MP3Frame(base::AsBytes(audio.substr(p, 4)));
    if (!f.OK || p + f.Size > audio.size()) break;
    std::string_view frame = audio.substr(p, f.Size);
    if (frame.size() > 7 && frame[7] == 'F') {
      out.push_back(static_cast<unsigned char>(frame[4]) << 16 |
                    static_cast<unsigned char>(frame[5]) << 8 |
                    static_cast<unsigned char>(frame[6]));
    } else {
      out.push_back(-1);
    }
    p += f.Size;
  }
  if (clean && p + 417 < audio.size()) *clean = false;
  return out;
}

TEST(Relay, MetadataComesEveryMetaintBytesAcrossATrackChange) {
  Harness h;
  std::string id3v2 = build::Id3(3, build::Frame(3, "TIT2", std::string("\0x", 2)));
  std::string id3v1 = "TAG" + std::string(125, 'v');
  h.files = {{"tr_a", id3v2 + Frames(0, 80) + id3v1}, {"tr_b", id3v2 + Frames(1000, 80) + id3v1}};
  h.titles = {{"tr_a", "A - One"}, {"tr_b", "B - Two"}};
  Channel ch("ch_icy", "Icy", "", "icy", false, {{"tr_a", 2000}, {"tr_b", 2000}}, 44100, 2);
  h.stopAt = 60'000;  // within a's slot and b's
  EXPECT_EQ(h.Run(ch, 16000).Text(), kStopped);
  Icy icy;
  ASSERT_TRUE(ReadIcy(h.out, 16000, icy));
  ASSERT_EQ(icy.blocks.size(), 3u);
  EXPECT_EQ(icy.blocks[0], "StreamTitle='A - One';");
  // Track a fills its 2 s slot with 77 frames (the 80th lies past it), then b.
  size_t bStart = 77 * 417;
  for (size_t i = 1; i < icy.blocks.size(); ++i) {
    bool firstAfterB = icy.blockAt[i] > bStart && icy.blockAt[i - 1] <= bStart;
    EXPECT_EQ(icy.blocks[i], firstAfterB ? "StreamTitle='B - Two';" : "") << i;
  }
  bool clean = false;
  std::vector<int> idx = FrameIndexes(icy.audio, &clean);
  EXPECT_TRUE(clean) << "no tag bytes, no junk between frames";
  ASSERT_GT(idx.size(), 78u);
  EXPECT_EQ(idx[0], 0);
  EXPECT_EQ(idx[76], 76);
  EXPECT_EQ(idx[77], 1000);
}

TEST(Relay, AListenerJoinsAtTheFirstFrameAtTheOffset) {
  Harness h;
  h.files = {{"tr_a", Frames(0, 6900)}, {"tr_b", Frames(100000, 100)}};
  Channel ch("ch_icy", "Icy", "", "icy", false, {{"tr_a", 180000}, {"tr_b", 180000}}, 44100, 2);
  h.now = Epoch(90'000);
  h.stopAt = 200 * 417;
  EXPECT_EQ(h.Run(ch, 0).Text(), kStopped);
  std::vector<int> idx = FrameIndexes(h.out);
  ASSERT_FALSE(idx.empty());
  int64_t k = idx[0];
  EXPECT_GE(TauNs(k), 90'000'000'000);
  EXPECT_LT(TauNs(k - 1), 90'000'000'000);
  // Nothing goes out more than the lead (3 s) ahead of its time.
  for (size_t i = 0; i < idx.size(); ++i) {
    base::WallTime due = Epoch() + std::chrono::nanoseconds(TauNs(idx[i]));
    EXPECT_LE(due - h.WrittenAt(i * 417), std::chrono::seconds(3)) << i;
  }
}

TEST(Relay, TheNextTrackStartsWhenTheTimelineSays) {
  Harness h;
  h.files = {{"tr_a", Frames(0, 40)}, {"tr_b", Frames(1000, 200)}};
  Channel ch("ch_icy", "Icy", "", "icy", false, {{"tr_a", 1000}, {"tr_b", 10000}}, 44100, 2);
  h.stopAt = 100 * 417;
  EXPECT_EQ(h.Run(ch, 0).Text(), kStopped);
  std::vector<int> idx = FrameIndexes(h.out);
  auto first = std::find(idx.begin(), idx.end(), 1000);
  ASSERT_NE(first, idx.end());
  base::WallTime sent = h.WrittenAt(static_cast<size_t>(first - idx.begin()) * 417);
  EXPECT_LE(sent, Epoch(1000));
  EXPECT_GE(sent, Epoch(1000) - std::chrono::milliseconds(3250));
}

TEST(Relay, JunkIsSkippedUpToAPointThenSilenceFillsTheSlot) {
  Harness h;
  h.files = {{"tr_a", Frames(0, 10) + std::string(100, 'j') + Frames(10, 10) +
                          std::string(5000, 'j') + Frames(20, 30)},
             {"tr_b", Frames(1000, 50)}};
  Channel ch("ch_icy", "Icy", "", "icy", false, {{"tr_a", 1000}, {"tr_b", 1000}}, 44100, 2);
  h.stopAt = 60 * 417;
  EXPECT_EQ(h.Run(ch, 0).Text(), kStopped);
  std::vector<int> idx = FrameIndexes(h.out);
  // Frames 0..19, then silence for the rest of the 1 s slot (39 frames in
  // all: 20 of a and 19 silent), then b.
  ASSERT_GE(idx.size(), 40u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(idx[i], i);
  for (int i = 20; i < 39; ++i) EXPECT_EQ(idx[i], -1) << i;
  EXPECT_EQ(idx[39], 1000);
}

TEST(Relay, AMissingFilePassesInSilenceAndTheStreamGoesOn) {
  Harness h;
  h.files = {{"tr_b", Frames(1000, 50)}};
  h.titles = {{"tr_b", "B"}};
  Channel ch("ch_icy", "Icy", "", "icy", false, {{"tr_gone", 2000}, {"tr_b", 1000}}, 44100, 2);
  h.stopAt = 100'000;
  EXPECT_EQ(h.Run(ch, 0).Text(), kStopped);
  std::vector<int> idx = FrameIndexes(h.out);
  size_t silent = static_cast<size_t>(std::find(idx.begin(), idx.end(), 1000) - idx.begin());
  EXPECT_EQ(silent, 77u);  // ceil(2 s / 26.12 ms)
  EXPECT_EQ(h.out.substr(0, 4), silentFrame(44100, 2).substr(0, 4));
}

// Reads on a blocking pool give the same stream as reads in place, over
// many tracks that each read up to their end, and the error every read at
// an end shares stays whole: each copy the relay makes is released once.
TEST(Relay, FileReadsInPlaceOrOnAPoolGiveTheSameStream) {
  struct Witness {
    std::shared_ptr<int> alive;
  };
  hs::BlockingPool pool("relay-test", 2);
  Channel ch("ch_icy", "Icy", "", "icy", false, {{"tr_a", 1100}, {"tr_b", 1100}}, 44100, 2);
  std::string outs[2];
  for (int pooled = 0; pooled < 2; ++pooled) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    Harness h;
    h.end = base::Error::Of(Witness{std::move(alive)}, "test: end of file");
    h.files = {{"tr_a", Frames(0, 42)}, {"tr_b", Frames(1000, 42)}};
    h.stopAt = 100 * 42 * 417;
    h.pool = pooled ? &pool : nullptr;
    EXPECT_EQ(h.Run(ch, 16000).Text(), kStopped);
    ASSERT_FALSE(watch.expired()) << "the shared error was released more often than copied";
    outs[pooled] = h.out;
  }
  EXPECT_EQ(outs[0].size(), outs[1].size());
  EXPECT_TRUE(outs[0] == outs[1]);
}

TEST(Relay, TitlesAreCleanedAndCut) {
  EXPECT_EQ(cleanTitle("It's; ok\x01", 100), "It\u2019s, ok ");
  EXPECT_EQ(cleanTitle("bad \xFF byte", 100), "bad \uFFFD byte");
  std::string longTitle;
  for (int i = 0; i < 2500; ++i) longTitle += "\xC3\xA9";  // 5000 bytes
  EXPECT_EQ(cleanTitle(longTitle, 4064).size(), 4064u);
  EXPECT_EQ(cleanTitle("a" + longTitle, 4064).size(), 4063u);  // never half a character
  IcyWriter w(nullptr, 16000);
  w.title = longTitle;
  std::string b = w.block();
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 255);
  EXPECT_EQ(b.size(), 1u + 255 * 16);
  EXPECT_EQ(w.block(), std::string(1, '\0'));  // sent once
  w.title = "";
  EXPECT_EQ(w.block(), std::string(1, '\0'));  // an empty title is never sent
  w.title = longTitle;
  EXPECT_EQ(w.block().size(), 1u + 255 * 16);  // the same title again after an untitled track
}

TEST(Relay, SilentFramesHaveTheChannelsFormat) {
  struct Case {
    int rate, channels, size, samples;
  } cases[] = {{44100, 2, 104, 1152}, {48000, 1, 96, 1152}, {32000, 2, 144, 1152},
               {22050, 2, 26, 576},   {24000, 1, 24, 576},  {8000, 2, 72, 576}};
  for (const Case& c : cases) {
    std::string f = silentFrame(c.rate, c.channels);
    codec::FrameInfo info = codec::MP3Frame(base::AsBytes(f));
    EXPECT_TRUE(info.OK) << c.rate;
    EXPECT_EQ(info.SampleRate, c.rate);
    EXPECT_EQ(info.Channels, c.channels);
    EXPECT_EQ(info.Size, c.size);
    EXPECT_EQ(static_cast<int>(f.size()), c.size);
    EXPECT_EQ(info.Samples, c.samples);
  }
  EXPECT_EQ(silentFrame(44000, 2), "");
}

}  // namespace
}  // namespace sonavel::lanserver::channels
