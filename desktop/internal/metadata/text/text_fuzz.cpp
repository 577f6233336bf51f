// Title parsing takes any text: no crash, and the result keeps its bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "metadata/text/text.h"
#include "testing/fuzz_grow.h"

static void Run(std::string_view s) {
  using namespace sonavel::metadata::text;
  const size_t cut = s.find('\n');
  Parsed p = Parse(s.substr(0, cut), cut == std::string_view::npos ? "" : s.substr(cut + 1));
  if (sonavel::base::utf8::RuneCount(p.Artist) > 200 ||
      sonavel::base::utf8::RuneCount(p.Title) > 200) {
    std::abort();
  }
  if (p.Kind != Kind::kTrack && !p.Artist.empty()) std::abort();
  double sim = Similarity(s.substr(0, s.size() / 2), s.substr(s.size() / 2));
  if (sim < 0 || sim > 1) std::abort();
}

// Also at 4,080 bytes, the longest title an ICY block carries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  Run(s);
  if (auto big = sonavel::testing::GrownToCap(s, 255 * 16)) Run(*big);
  return 0;
}
