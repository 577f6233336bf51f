// Any bytes scanned as each container: the scan stays within its 5 MiB read
// budget, never offers a picture above 1 MiB, and Has agrees with Extract.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lanserver/cover/cover.h"

namespace {

// Lends the fuzzer's bytes to a scan without copying them, and counts the bytes handed out in read
// so that the budget can be checked afterwards.
class Mem final : public sonavel::base::io::ReaderAt {
 public:
  Mem(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  sonavel::base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    // Off is compared before the subtraction below, so that n_ - off cannot wrap; an empty input
    // ends here too.
    if (off < 0 || static_cast<size_t>(off) >= n_) return {0, sonavel::base::io::EOFError()};
    size_t k = std::min(buf.size(), n_ - static_cast<size_t>(off));
    std::memcpy(buf.data(), d_ + off, k);
    read += static_cast<int64_t>(k);
    // A read that ends exactly at the last byte is full and carries no error; one byte more gives
    // the bytes there are together with EOF.
    return {k, k < buf.size() ? sonavel::base::io::EOFError() : sonavel::base::Error()};
  }
  mutable int64_t read = 0;

 private:
  const uint8_t* d_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::lanserver::cover;
  static const char* kCodecs[] = {"mp3", "flac", "vorbis", "opus", "mp4-aac", "alac"};
  for (const char* codec : kCodecs) {
    // Each scan gets a new reader, since the read budget holds for one scan.
    Mem m(data, size);
    auto all = scan(m, static_cast<int64_t>(size), codec, true);
    if (m.read > 5242880) __builtin_trap();
    Mem h(data, size);
    auto head = scan(h, static_cast<int64_t>(size), codec, false);
    if (all.has_value() != head.has_value()) __builtin_trap();
    if (all && (all->Size < 1 || all->Size > 1048576 || all->Data.size() > 1048576)) {
      __builtin_trap();
    }
    if (head && !head->Data.empty()) __builtin_trap();
  }
  return 0;
}
