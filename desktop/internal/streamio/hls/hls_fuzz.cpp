// The HLS playlist reader takes any bytes: no crash, no hang, and what it
// returns keeps its bounds: at most 100 variants and 10,000 segments, every
// address parsing again, target durations in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url/url.h"
#include "streamio/hls/hls.h"
#include "streamio/playlist/playlist.h"
#include "testing/fuzz_grow.h"

static void Run(uint8_t mode, std::string_view doc) {
  using namespace sonavel::streamio;
  static const sonavel::base::url::URL kBase =
      *sonavel::base::url::Parse("https://hls.example/live/index.m3u8");
  auto pl = hls::ParseHLS(doc, mode & 1 ? nullptr : &kBase);
  if (!pl) return;
  if (pl->Variants.size() > 100 || pl->Segments.size() > 10000) std::abort();
  if (pl->Master != !pl->Variants.empty()) std::abort();
  if (!pl->Master && (pl->TargetDuration < std::chrono::seconds(1) ||
                      pl->TargetDuration > std::chrono::seconds(3600))) {
    std::abort();
  }
  // With a base every address is resolved to one that parses again.
  const bool based = (mode & 1) == 0;
  for (const hls::Variant& v : pl->Variants) {
    if (v.URL.empty() || (based && !sonavel::base::url::Parse(v.URL))) std::abort();
  }
  for (const hls::Segment& s : pl->Segments) {
    if (s.URL.empty() || (based && !sonavel::base::url::Parse(s.URL))) std::abort();
  }
}

// The first byte picks a base address or none; the document is also tried
// grown to the 1 MiB cap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run(data[0], doc);
  if (auto big = sonavel::testing::GrownToCap(doc, sonavel::streamio::playlist::kMaxDocument)) {
    Run(data[0], *big);
  }
  return 0;
}
