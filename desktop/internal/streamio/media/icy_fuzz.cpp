// ICY metadata blocks from a station: any bytes up to the 4,080 a block can
// hold parse without a crash, titles come out as valid UTF-8, and a block
// names each of its keys once.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "streamio/media/text.h"
#include "testing/fuzz_grow.h"

static void Run(uint8_t mode, std::string_view block) {
  using namespace sonavel::streamio::media;
  static const char* const kHints[] = {"", "cp1251", "latin1", "utf-8"};
  ICYBlock b = ParseICYBlock(block, kHints[mode % 4]);
  if (!sonavel::base::utf8::Valid(b.meta.Title) || !sonavel::base::utf8::Valid(b.meta.URL)) {
    std::abort();
  }
  if (b.keys.size() > 3 ||
      std::set<std::string>(b.keys.begin(), b.keys.end()).size() != b.keys.size()) {
    std::abort();
  }
  if (!b.hasTitle && !b.meta.Title.empty()) std::abort();
  DecodedText t = DecodeText(block, kHints[mode % 4]);
  if (!sonavel::base::utf8::Valid(t.text)) std::abort();
}

// The first byte picks the charset hint; the block is also tried grown to
// the 4,080 bytes of the largest block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view block(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run(data[0], block);
  if (auto big = sonavel::testing::GrownToCap(block, 255 * 16)) Run(data[0], *big);
  return 0;
}
