// The four answer decoders and the page check over arbitrary bytes: none
// may crash, and whatever decodes must hold only what the rules allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accountsync/records.h"
#include "base/crypto/hash.h"

using namespace sonavel::accountsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto p = DecodePull(body, "desktop"); p && (p->NextCursor.empty() || p->Events.size() > 200))
    std::abort();
  if (auto r = DecodePush(body, "desktop"); r && r->Incomplete && !r->Err) std::abort();
  if (auto m = DecodeManifest(body, "desktop");
      m && m->PageCount != static_cast<int64_t>(m->Pages.size()))
    std::abort();
  (void)DecodeSnapshotPage(body, "desktop");
  // The body checked as the only page of a manifest that describes it.
  Manifest m;
  m.SnapshotID = "abcdefghijklmnopqrstuv";
  m.Upper = "9";
  m.PageCount = 1;
  m.Pages.push_back({0, sonavel::base::crypto::Sha256Hex(body), static_cast<int64_t>(size)});
  if (auto page = CheckPage(0, body, "desktop", m); page && page->SnapshotID != m.SnapshotID)
    std::abort();
  return 0;
}
