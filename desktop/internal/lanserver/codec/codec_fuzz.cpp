// Any bytes as a music file: detection stays within its read budget and
// gives a clean answer; the audio range lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lanserver/codec/codec.h"

namespace {

// A file in memory that counts the bytes handed out.
class Mem final : public sonavel::base::io::ReaderAt {
 public:
  Mem(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  sonavel::base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    if (off < 0 || static_cast<size_t>(off) >= n_) return {0, sonavel::base::io::EOFError()};
    size_t k = std::min(buf.size(), n_ - static_cast<size_t>(off));
    std::memcpy(buf.data(), d_ + off, k);
    read += static_cast<int64_t>(k);
    return {k, k < buf.size() ? sonavel::base::io::EOFError() : sonavel::base::Error()};
  }
  mutable int64_t read = 0;

 private:
  const uint8_t* d_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::lanserver::codec;
  Mem m(data, size);
  FormatInfo f = Detect(m, static_cast<int64_t>(size));
  if (m.read > 262144) __builtin_trap();
  if (f.Codec == "unknown" && (f.Playable || f.SampleRate || f.Channels)) __builtin_trap();
  if (f.SampleRate != 0 && (f.SampleRate < 8000 || f.SampleRate > 768000)) __builtin_trap();
  if (f.Channels < 0 || f.Channels > 8) __builtin_trap();
  Range r = AudioRange(m, static_cast<int64_t>(size));
  if (r.Start < 0 || r.Start > r.End || r.End > static_cast<int64_t>(size)) __builtin_trap();
  if (size >= 4) {
    FrameInfo h = MP3Frame({data, 4});
    if (h.OK && (h.Size <= 0 || (h.Samples != 1152 && h.Samples != 576))) __builtin_trap();
  }
  return 0;
}
