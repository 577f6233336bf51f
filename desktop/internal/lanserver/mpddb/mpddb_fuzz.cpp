// Any bytes, plain or gzip-compressed, read within tight limits: the reader
// must end with a result or an error, never crash or run past its budgets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lanserver/mpddb/mpddb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::lanserver::mpddb;
  sonavel::base::compress::StringSource src(
      std::string_view(reinterpret_cast<const char*>(data), size), 61);
  int64_t songs = 0;
  Limits lim{.MaxBytes = 1 << 20,
             .MaxLine = 512,
             .MaxDepth = 8,
             .MaxTags = 4,
             .MaxTagBytes = 16,
             .MaxSongs = 1000};
  Outcome o = Read(src, lim, [&](const Song& s) -> sonavel::base::Error {
    ++songs;
    if (s.Tags.size() > 4) __builtin_trap();
    for (const Tag& t : s.Tags) {
      if (t.Value.size() > 16 || t.Value.empty()) __builtin_trap();
    }
    return {};
  });
  if (o.Stats.Songs != songs || songs > 1000) __builtin_trap();
  return 0;
}
