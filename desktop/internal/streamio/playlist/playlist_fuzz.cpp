// Every playlist reader takes any bytes: no crash, no hang, and every entry
// it returns is a non-empty address that parses again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url/url.h"
#include "streamio/playlist/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::streamio;
  if (size == 0) return 0;
  static const sonavel::base::url::URL kBase =
      *sonavel::base::url::Parse("http://radio.example/dir/list?q=1");
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  const media::ContentKind kinds[] = {media::ContentKind::kPLS, media::ContentKind::kM3U,
                                      media::ContentKind::kASX, media::ContentKind::kWebloc,
                                      media::ContentKind::kURL};
  auto r = playlist::ParsePlaylist(kinds[data[0] % 5], doc, data[0] & 0x80 ? nullptr : &kBase);
  if (r) {
    if (r->empty() || r->size() > playlist::kMaxEntries) std::abort();
    for (const playlist::Entry& e : *r) {
      if (e.URL.empty() || !sonavel::base::url::Parse(e.URL)) std::abort();
    }
  }
  return 0;
}
