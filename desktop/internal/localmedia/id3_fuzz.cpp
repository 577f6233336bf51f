// Tag reading takes any file: it never fails but with ErrNoTag, and its
// texts are valid UTF-8 within their caps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "localmedia/id3.h"
#include "testing/fuzz_grow.h"

namespace {
// Views the fuzzer's buffer without copying it, so the bytes must outlive the reader. `Run` keeps
// it as a local for one read.
class Mem final : public sonavel::localmedia::ReaderAt {
 public:
  Mem(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  sonavel::base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    // An offset at or past the end gives EOF, so the subtraction below cannot wrap.
    if (off < 0 || static_cast<size_t>(off) >= n_) return {0, sonavel::base::io::EOFError()};
    size_t k = std::min(buf.size(), n_ - static_cast<size_t>(off));
    std::memcpy(buf.data(), d_ + off, k);
    return {k, k < buf.size() ? sonavel::base::io::EOFError() : sonavel::base::Error()};
  }

 private:
  const uint8_t* d_;
  size_t n_;
};
}  // namespace

static void Run(bool pictures, std::string_view file) {
  using namespace sonavel;
  Mem m(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  base::Result<localmedia::Tags> t =
      localmedia::Read(m, static_cast<int64_t>(file.size()), pictures);
  if (!t) {
    if (!base::Is(t.error(), localmedia::ErrNoTag)) std::abort();
    return;
  }
  for (const std::string* s : {&t->Title, &t->Artist, &t->Album, &t->Genre}) {
    if (!base::utf8::Valid(*s)) std::abort();
  }
  // Aborts when the two disagree: a cover without a type, or a type without a cover.
  if (t->HasCover == t->MIME.empty()) std::abort();
  if (!pictures && !t->Cover.empty()) std::abort();
  if (t->Cover.size() > (8u << 20)) std::abort();
}

// Also at the cap of a tag's body (16 MiB) and its header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is spent on the picture choice, so an empty input has nothing to run.
  if (size < 1) return 0;
  const bool pictures = (data[0] & 1) != 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run(pictures, file);
  // The ten extra bytes are the tag header, so the grown file can hold a full 16 MiB body behind
  // it.
  if (auto big = sonavel::testing::GrownToCap(file, (16u << 20) + 10)) Run(pictures, *big);
  return 0;
}
