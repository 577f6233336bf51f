// Every playlist reader takes any bytes: no crash, no hang, and every entry
// it returns is an address that parses again. That address may be empty:
// relative bases without a document address can resolve a reference to
// nothing ("." against "."), and the empty reference parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url/url.h"
#include "streamio/playlist/playlist.h"
#include "testing/fuzz_grow.h"

static void Run(uint8_t mode, std::string_view doc) {
  using namespace sonavel::streamio;
  static const sonavel::base::url::URL kBase =
      *sonavel::base::url::Parse("http://radio.example/dir/list?q=1");
  const media::ContentKind kinds[] = {media::ContentKind::kPLS, media::ContentKind::kM3U,
                                      media::ContentKind::kASX, media::ContentKind::kWebloc,
                                      media::ContentKind::kURL};
  auto r = playlist::ParsePlaylist(kinds[mode % 5], doc, mode & 0x80 ? nullptr : &kBase);
  if (r) {
    if (r->empty() || r->size() > playlist::kMaxEntries) std::abort();
    for (const playlist::Entry& e : *r) {
      if (!sonavel::base::url::Parse(e.URL)) std::abort();
    }
  }
}

// Also at the 1 MiB cap of a document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run(data[0], doc);
  if (auto big = sonavel::testing::GrownToCap(doc, sonavel::streamio::playlist::kMaxDocument)) {
    Run(data[0], *big);
  }
  return 0;
}
