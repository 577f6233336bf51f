// What outside services and the role module send: the image check, the
// module's answer document and the services' JSON answers. Never a crash;
// an accepted image always has a positive size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "artwork/fetcher.h"
#include "artwork/lookup/itunes.h"
#include "artwork/lookup/musicbrainz.h"
#include "artwork/remote.h"

namespace artwork = sonavel::artwork;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto img = artwork::Check(artwork::Bytes(in), 1 << 24);
      img && (img->Width < 1 || img->Height < 1))
    std::abort();
  sonavel::base::Ignore(artwork::decodeAnswer(in));
  if (auto doc = sonavel::base::json::Parse(in)) {
    artwork::lookup::ITunesResponse it;
    if (artwork::lookup::DecodeLenient(doc->Root(), it)) sonavel::base::Ignore(it.Pick("a", "b"));
    artwork::lookup::MBResponse mb;
    if (artwork::lookup::DecodeLenient(doc->Root(), mb))
      sonavel::base::Ignore(artwork::lookup::PickRecording(mb.recordings, "a", "b"));
  }
  return 0;
}
