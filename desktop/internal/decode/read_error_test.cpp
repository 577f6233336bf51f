// What every decoder of a station's stream does when its source fails after
// audio: the source's error comes back unchanged, so a stalled station ends
// as a stall (which playback classes as a time-out), never as a clean end of
// stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/registry.h"
#include "decode/test_fixtures.h"
#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorIs;

const base::ErrorId kStalled{"test: stream stalled"};

// The first `cut` bytes of a stream, then the same read error for ever.
class StallsAfter final : public base::io::Reader {
 public:
  StallsAfter(std::string data, size_t cut) : data_(std::move(data)), cut_(cut) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    if (at_ >= cut_) return {0, kStalled};
    size_t n = std::min(buf.size(), cut_ - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t cut_;
  size_t at_ = 0;
};

std::vector<std::string> Tone(std::vector<std::string> encoder) {
  std::vector<std::string> argv = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=4",
                                   "-ac",
                                   "2",
                                   "-y"};
  argv.insert(argv.end(), encoder.begin(), encoder.end());
  argv.push_back("{out}");
  return argv;
}

TEST(Decoders, ReadErrorAfterAudioComesBackUnchanged) {
  struct Case {
    std::string codec, file;
    std::vector<std::string> encoder;
  };
  const Case cases[] = {
      {"mp3", "stall.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"vorbis", "stall.ogg", {"-c:a", "libvorbis", "-q:a", "3"}},
      {"flac", "stall.flac", {"-c:a", "flac"}},
      {"wav", "stall.wav", {"-c:a", "pcm_s16le"}},
  };
  const Decoders reg = DefaultDecoders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    std::string skip;
    std::filesystem::path file = fixtures::Make(c.file, Tone(c.encoder), &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_FALSE(file.empty());
    std::string bytes = fixtures::ReadFile(file);
    auto src = std::make_shared<StallsAfter>(bytes, bytes.size() / 2);
    DecoderResult d = reg.Open(c.codec, src);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    std::vector<float> buf(4096);
    size_t got = 0;
    base::Error err;
    for (int reads = 0; !err && reads < 100000; ++reads) {
      base::io::ReadResult r = (*d)->Read(buf);
      got += r.n;
      err = r.err;
    }
    EXPECT_GT(got, 44100u) << "half a second of audio at least came before the stall";
    EXPECT_THAT(err, ErrorIs(kStalled));
    base::Ignore((*d)->Close());
  }
}

}  // namespace
}  // namespace sonavel::decode
