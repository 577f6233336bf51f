// Tag reading at the cap of an ID3v2 body (16 MiB): many small frames,
// one picture at its size cap, and a tag that is all unsynchronisation
// bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "localmedia/id3.h"

namespace sonavel::localmedia {
namespace {

constexpr uint32_t kBody = 16u << 20;

class Mem final : public ReaderAt {
 public:
  explicit Mem(std::string d) : d_(std::move(d)) {}
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    if (off >= static_cast<int64_t>(d_.size())) return {0, base::io::EOFError()};
    size_t n = std::min(buf.size(), d_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), d_.data() + off, n);
    return {n, n < buf.size() ? base::io::EOFError() : base::Error()};
  }
  int64_t Size() const { return static_cast<int64_t>(d_.size()); }

 private:
  std::string d_;
};

std::string Syncsafe(uint32_t n) {
  return {char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
}

std::string Frame(const std::string& id, const std::string& body, uint16_t flags = 0) {
  return id + Syncsafe(static_cast<uint32_t>(body.size())) + char(flags >> 8) + char(flags & 0xff) +
         body;
}

// An ID3v2.4 tag whose body is `body` cut or padded to the cap, then audio.
Mem Tagged(std::string body, uint8_t flags = 0) {
  body.resize(kBody, '\0');
  return Mem("ID3\x04" + std::string(1, '\0') + char(flags) + Syncsafe(kBody) + body +
             std::string(4096, '\xff'));
}

void Run(benchmark::State& state, const Mem& m, bool pictures) {
  for (auto _ : state) benchmark::DoNotOptimize(Read(m, m.Size(), pictures));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m.Size());
}

void BM_ManySmallFrames(benchmark::State& state) {
  std::string body;
  const std::string f = Frame("TXXX", std::string("\x03", 1) + "k\0v");
  while (body.size() + f.size() < kBody) body += f;
  Run(state, Tagged(body), true);
}
BENCHMARK(BM_ManySmallFrames)->Unit(benchmark::kMillisecond);

// A picture of 8 MiB, the most kept, and past it the tag's other frames.
void BM_LargePicture(benchmark::State& state) {
  std::string pic = std::string(1, '\0') + "image/png" + '\0' + char(3) + "d" + '\0' +
                    std::string("\x89PNG\r\n\x1a\n", 8) + std::string((8u << 20) - 64, 'p');
  Run(state, Tagged(Frame("APIC", pic) + Frame("TIT2", std::string("\x03t", 2))), true);
}
BENCHMARK(BM_LargePicture)->Unit(benchmark::kMillisecond);

// Frames flagged as unsynchronised whose bodies are all the bytes that
// undoing it touches.
void BM_UnsynchronisedFrames(benchmark::State& state) {
  std::string text("\x03", 1);
  while (text.size() < (1u << 20)) text += std::string("\xff\x00", 2);
  std::string body;
  const std::string f = Frame("TIT2", text, 0x0002);
  while (body.size() + f.size() < kBody) body += f;
  Run(state, Tagged(body), true);
}
BENCHMARK(BM_UnsynchronisedFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::localmedia
