// What playback uses of stream input, in one place: opening a station
// address, the ICY metadata reader of live bodies, resumable episode
// downloads, the error classification, the destination-address filter and
// the credentials record.
//
// Internal to playback. Until the stream-input component is part of the
// build, the functions here answer ErrStreamInputMissing (and the
// classification falls back to cancellation, offline mode and
// "connectionFailed"); once it is, this header maps every name onto it and
// nothing else in playback changes.
//
// Thread safety: as stream input's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::playback::streamin {

inline const base::ErrorId ErrStreamInputMissing{"playback: stream input is not built in"};
inline const base::ErrorId ErrUnsupportedFormat{"streamio: unsupported stream format"};
inline const base::ErrorId ErrInvalidURL{"streamio: invalid URL"};

// A station's Basic authentication pair; every text form is redacted.
struct Credentials {
  std::string User;
  std::string Password;
  std::string Text() const { return "streamio.Credentials{redacted}"; }
};

// Stream formats: 1 mp3, 2 aac, 3 ogg, 4 flac, 5 mpegts, 6 ogg-flac, 7 ogg-opus.
enum class Format : int32_t {
  kUnknown = 0,
  kMP3 = 1,
  kAAC = 2,
  kOgg = 3,
  kFLAC = 4,
  kMPEGTS = 5,
  kOggFLAC = 6,
  kOggOpus = 7,
};
std::string_view FormatName(Format f) noexcept;

struct Metadata {
  std::string Title;
  std::string URL;
  uint64_t Generation = 0;
};

struct Options {
  std::function<void(const Metadata&)> OnMeta;
  uint64_t Generation = 0;
  std::optional<Credentials> Basic;
  std::vector<Format> Formats;
  bool UntrustedOrigin = false;
};

// An opened station stream: audio bytes only.
class Stream : public base::io::ReadCloser {
 public:
  streamin::Format Format = streamin::Format::kUnknown;
};

base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx, std::string_view address,
                                           const Options& options);

std::unique_ptr<base::io::Reader> NewICYMetaReader(std::unique_ptr<base::io::Reader> body,
                                                   int64_t metaint,
                                                   std::function<void(const Metadata&)> onMeta);

struct EpisodeOptions {
  uint64_t Generation = 0;
  std::string CacheDir;
  bool AllowPrivate = false;
};

// An episode being downloaded in the background into a temporary file.
class Episode : public base::io::ReadSeekCloser {
 public:
  virtual int64_t Size() const = 0;  // -1 when the server gave none
};

base::Result<std::unique_ptr<Episode>> OpenEpisode(const base::Context& ctx,
                                                   std::string_view address,
                                                   const EpisodeOptions& options);

// The stream error code of any error and whether a retry may help.
struct Classified {
  std::string Code;
  bool Retry = false;
};
Classified Classify(const base::Error& err);
// The status of the stream layer's HTTP error inside `err`, 0 when none.
int HTTPStatus(const base::Error& err);

// The destination-address filter.
bool IsBlockedAddr(const base::netaddr::Addr& a) noexcept;

}  // namespace sonavel::playback::streamin
