#!/bin/sh
# Makes the fake service's episode files: one second of a 440 Hz tone in
# each format the feeds offer. Run by hand when they must change; the output
# is committed (testdata/media/), so tests never need ffmpeg for them.
#
#   tools/fake-service/make_media.sh
set -eu
out="$(dirname "$0")/testdata/media"
mkdir -p "$out"
tone="sine=frequency=440:sample_rate=44100:duration=1"
enc() {
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$tone" -ac 1 \
    -fflags +bitexact -flags:a +bitexact -map_metadata -1 "$@"
}
enc -c:a libmp3lame -b:a 32k -id3v2_version 3 -write_id3v1 0 \
  -metadata title="Tone" -metadata artist="Sonavel Test" "$out/tone.mp3"
enc -c:a aac -b:a 32k -movflags +faststart "$out/tone.m4a"
enc -c:a aac -b:a 32k -f adts "$out/tone.aac"
enc -c:a libvorbis -q:a 0 "$out/tone.ogg"
enc -c:a libopus -b:a 24k "$out/tone.opus"
ls -l "$out"
