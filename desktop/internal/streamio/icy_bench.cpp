// Throughput of the ICY reader: 16 KiB reads of a stream whose metadata
// block follows every 16000 audio bytes, a new title every tenth block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "streamio/readers.h"

namespace sonavel::streamio::internal {
namespace {

class Loop final : public io::Reader {
 public:
  explicit Loop(const std::string& data) : data_(data) {}
  io::ReadResult Read(std::span<std::byte> buf) override {
    if (at_ == data_.size()) at_ = 0;
    size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  const std::string& data_;
  size_t at_ = 0;
};

void BM_ICYReader(benchmark::State& state) {
  const int64_t metaint = 16000;
  std::string wire;
  for (int i = 0; i < 100; ++i) {
    wire += std::string(metaint, static_cast<char>(i));
    std::string text = "StreamTitle='Artist - Song " + std::to_string(i / 10) + "';";
    size_t len = (text.size() + 15) / 16;
    wire.push_back(static_cast<char>(len));
    text.resize(len * 16, '\0');
    wire += text;
  }
  ICYReader::Hooks hooks;
  size_t titles = 0;
  hooks.onTitle = [&](const std::string&) { ++titles; };
  ICYReader r(std::make_unique<Loop>(wire), metaint, std::move(hooks));
  std::vector<std::byte> buf(16 << 10);
  int64_t bytes = 0;
  for (auto _ : state) {
    io::ReadResult res = r.Read(buf);
    bytes += int64_t(res.n);
    benchmark::DoNotOptimize(res.n);
  }
  state.SetBytesProcessed(bytes);
  state.counters["titles"] = double(titles);
}
BENCHMARK(BM_ICYReader);

}  // namespace
}  // namespace sonavel::streamio::internal
