/*
 * Resolves codec names to openers through two maps, one for live and one for seekable sources,
 * while track files go through a fixed chain of name checks. A name that finds no opener by its
 * route ends in the same wrapped ErrCodecMissing. MapForeignError uses neither map; it serves the
 * adapters built by AdaptOpen.
 */
#include "decode/registry.h"

namespace sonavel::decode {

namespace {
base::Error Missing(const Codec& codec) { return base::Errorf("{}: {}", ErrCodecMissing, codec); }
}  // namespace

void Decoders::Register(const Codec& codec, OpenFunc open) { open_[codec] = std::move(open); }

void Decoders::RegisterSeekable(const Codec& codec, OpenSeekFunc open) {
  seek_[codec] = std::move(open);
}

bool Decoders::Has(const Codec& codec) const { return open_.contains(codec); }

DecoderResult Decoders::Open(const Codec& codec, std::shared_ptr<base::io::Reader> r) const {
  auto it = open_.find(codec);
  if (it == open_.end()) return Missing(codec);
  return it->second(std::move(r));
}

DecoderResult Decoders::OpenSeekable(const Codec& codec,
                                     std::shared_ptr<base::io::ReadSeekCloser> s) const {
  if (auto it = seek_.find(codec); it != seek_.end()) return it->second(std::move(s));
  return Open(codec, std::move(s));
}

DecoderResult Decoders::OpenTrack(const Codec& codec, std::shared_ptr<base::io::ReadSeeker> src,
                                  int64_t size) const {
  // Captures this and looks up "aac" only when called, so the registry must stay alive and in
  // place for as long as a container decoder keeps this callable.
  OpenFunc aac = [this](std::shared_ptr<base::io::Reader> r) { return Open("aac", std::move(r)); };
  if (codec == "aac" && Has("aac") && track_.adts) return track_.adts(std::move(src), size, aac);
  if (codec == "mp4-aac" && Has("aac") && track_.mp4aac) {
    return track_.mp4aac(std::move(src), size, aac);
  }
  if (codec == "mp3" && track_.mp3) {
    // Only this branch rewinds; the others hand the source over at its current position.
    if (auto pos = src->Seek(0, base::io::Whence::kStart); !pos) return pos.error();
    return track_.mp3(std::move(src), size);
  }
  if (codec == "wav" && track_.wav) return track_.wav(std::move(src), size);
  if (codec == "flac" && track_.flac) return track_.flac(std::move(src), size);
  if (codec == "vorbis" && track_.vorbis) return track_.vorbis(std::move(src), size);
  return Missing(codec);
}

base::Error MapForeignError(const ForeignErrors& e, const base::Error& err) {
  if (!err) return {};
  if (base::io::IsEOF(err)) return err;
  // Each pointer is tested before it is dereferenced, so an empty ForeignErrors lets err through
  // as it is.
  if (e.FormatChanged && base::Is(err, *e.FormatChanged)) return ErrFormatChanged;
  if (e.CodecMissing && base::Is(err, *e.CodecMissing)) {
    return base::Errorf("{}: {}", ErrCodecMissing, err);
  }
  return err;
}

}  // namespace sonavel::decode
