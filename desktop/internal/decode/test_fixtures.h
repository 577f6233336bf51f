// For the decoders' tests: audio fixtures made at test time by the formats'
// own tools, reference decodes, and sample comparison.
//
//   MAKE_FIXTURE(mp3, "tone.mp3", {"ffmpeg", …, "{out}"});   // skips without ffmpeg
//   std::vector<float> want = fixtures::FFmpegDecode(mp3, {"-flags2", "+skip_manual"});
//   std::vector<float> got = fixtures::DecodeAll(*decoder);
//   fixtures::Match m = fixtures::Compare(got, want, 2, 0);
//   EXPECT_LT(m.maxDiff, 1e-3);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "decode/test_decoder.h"
#include "testing/temp_dir.h"

namespace sonavel::decode::fixtures {

// Runs `argv` with "{out}" replaced by a path named `name` in a folder
// shared by the whole test program, once per name, and returns that path;
// an empty path after a test failure (the tool failed) or with `*skip` set
// (the tool is not installed). Use through MAKE_FIXTURE.
std::filesystem::path Make(const std::string& name, std::vector<std::string> argv,
                           std::string* skip);
// The shared folder (for derived fixtures the test writes itself).
const testing::TempDir& Dir();

// Declares `var` as the fixture's path; skips the test when the tool is
// missing and fails it when the tool fails.
#define MAKE_FIXTURE(var, name, ...)                                                             \
  std::string var##_skip;                                                                        \
  std::filesystem::path var = ::sonavel::decode::fixtures::Make(name, __VA_ARGS__, &var##_skip); \
  if (!var##_skip.empty()) GTEST_SKIP() << var##_skip;                                           \
  ASSERT_FALSE(var.empty())

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);
std::shared_ptr<testdecoder::Memory> MemoryOf(const std::filesystem::path& p);

// ffmpeg's decode of the file as interleaved float32 at the file's own rate
// and channel count; `inputOptions` go before "-i".
std::vector<float> FFmpegDecode(const std::filesystem::path& p,
                                std::vector<std::string> inputOptions = {});

// Everything the decoder gives until the end (or the first other error,
// which fails the test), read `chunk` floats at a time. Format changes are
// passed over.
std::vector<float> DecodeAll(PCMDecoder& d, size_t chunk = 4096);
// `frames` frames at most.
std::vector<float> DecodeFrames(PCMDecoder& d, int64_t frames, size_t chunk = 4096);

// How two decodes agree, `got` shifted by `lag` frames against `want`
// (positive: got starts later).
struct Match {
  int lag = 0;
  double maxDiff = 0;  // largest absolute difference over the overlap
  double snrDb = 0;    // want's power over the difference's power
  size_t frames = 0;   // frames compared
};
// The lag within [-maxLag, maxLag] with the smallest difference power, among
// those that overlap at least half the shorter input.
Match Compare(std::span<const float> got, std::span<const float> want, int channels, int maxLag);

// A sine tone, interleaved, the same on every channel.
std::vector<float> Sine(int rate, int channels, int64_t frames, double freq, double amp = 0.5);

}  // namespace sonavel::decode::fixtures
