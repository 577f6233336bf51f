// The default registry: the one place that lists the program's own decoders.
#include "decode/formats.h"
#include "decode/registry.h"

namespace sonavel::decode {

// Builds a fresh registry on each call, pairing each codec name with a live opener and a seekable
// one. The track openers travel as one bundle; the lambda for MP4 AAC adapts NewMP4AAC to that
// shape by dropping the integer argument.
Decoders DefaultDecoders() {
  Decoders d;
  d.Register("mp3", OpenMP3);
  d.RegisterSeekable("mp3", OpenMP3Seekable);
  d.Register("vorbis", OpenVorbis);
  d.RegisterSeekable("vorbis", OpenVorbisSeekable);
  d.Register("flac", OpenFLAC);
  d.RegisterSeekable("flac", OpenFLACSeekable);
  d.Register("wav", OpenWAV);
  d.RegisterSeekable("wav", OpenWAVSeekable);
  TrackOpeners t;
  t.mp3 = NewMP3Episode;
  t.vorbis = NewVorbisTrack;
  t.wav = NewWAV;
  t.flac = NewFLACTrack;
  t.adts = NewADTSEpisode;
  t.mp4aac = [](std::shared_ptr<base::io::ReadSeeker> src, int64_t, OpenFunc open) {
    return NewMP4AAC(std::move(src), std::move(open));
  };
  d.SetTrackOpeners(std::move(t));
  return d;
}

}  // namespace sonavel::decode
