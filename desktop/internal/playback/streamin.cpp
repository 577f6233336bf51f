// Stand-ins used while stream input is not part of the build (see streamin.h).
#include "playback/streamin.h"

#include "base/context.h"
#include "netgate/netgate.h"

namespace sonavel::playback::streamin {

// The default also covers numbers outside the enum, which a cast from int32_t can produce, so the
// result is never empty.
std::string_view FormatName(Format f) noexcept {
  switch (f) {
    case Format::kMP3:
      return "mp3";
    case Format::kAAC:
      return "aac";
    case Format::kOgg:
      return "ogg";
    case Format::kFLAC:
      return "flac";
    case Format::kMPEGTS:
      return "mpegts";
    case Format::kOggFLAC:
      return "ogg-flac";
    case Format::kOggOpus:
      return "ogg-opus";
    default:
      return "unknown";
  }
}

base::Result<std::unique_ptr<Stream>> Open(const base::Context&, std::string_view, const Options&) {
  return ErrStreamInputMissing;
}

// The body comes back as it was. The interval is ignored and the callback is never called, so any
// metadata in the body stays among its bytes.
std::unique_ptr<base::io::Reader> NewICYMetaReader(std::unique_ptr<base::io::Reader> body, int64_t,
                                                   std::function<void(const Metadata&)>) {
  return body;
}

base::Result<std::unique_ptr<Episode>> OpenEpisode(const base::Context&, std::string_view,
                                                   const EpisodeOptions&) {
  return ErrStreamInputMissing;
}

// The first match wins, so the order matters: an error that carries both a cancellation and a
// deadline is "canceled" and not retried. Anything unrecognised is taken for a connection failure
// worth retrying.
Classified Classify(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, netgate::ErrOffline)) return {"offlineMode", false};
  if (base::Is(err, base::ErrCanceled)) return {"canceled", false};
  if (base::Is(err, ErrUnsupportedFormat)) return {"unsupportedFormat", false};
  if (base::Is(err, ErrInvalidURL)) return {"invalidInput", false};
  if (base::Is(err, base::ErrDeadlineExceeded)) return {"connectionTimeout", true};
  return {"connectionFailed", true};
}

int HTTPStatus(const base::Error&) { return 0; }

bool IsBlockedAddr(const base::netaddr::Addr& a) noexcept {
  return !a.IsValid() || a.IsUnspecified() || a.IsLoopback() || a.IsPrivate() ||
         a.IsLinkLocalUnicast() || a.IsMulticast();
}

}  // namespace sonavel::playback::streamin
