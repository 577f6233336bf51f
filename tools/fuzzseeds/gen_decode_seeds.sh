#!/bin/sh
# Writes the small seed files of the decoders' fuzz targets into
# desktop/internal/decode/testdata/fuzz/: a few hundred milliseconds of tone
# in each format, made by ffmpeg, sox and flac. Run from the repository root.
set -eu
out=desktop/internal/decode/testdata/fuzz
mkdir -p "$out/mp3" "$out/ogg" "$out/flac" "$out/wav" "$out/mp4"
tone="sine=frequency=440:sample_rate=22050:duration=0.2"
ff() { ffmpeg -v error -y -f lavfi -i "$tone" -ac 1 "$@"; }
ff -c:a libmp3lame -b:a 32k "$out/mp3/tone.mp3"
ff -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 4 -metadata title=T "$out/mp3/tagged.mp3"
ff -c:a libvorbis -q:a 0 "$out/ogg/tone.ogg"
ff -c:a flac "$out/ogg/flac.oga"
ff -c:a pcm_s16le "$out/wav/s16.wav"
ff -c:a pcm_f32le -rf64 always "$out/wav/rf64.wav"
ff -c:a aac -b:a 24k "$out/mp4/moov-last.m4a"
ff -c:a aac -b:a 24k -movflags +faststart "$out/mp4/moov-first.m4a"
sox -n -r 22050 -c 1 -b 16 /tmp/seed-$$.wav synth 0.2 sine 440
flac -s -f -o "$out/flac/tone.flac" /tmp/seed-$$.wav
flac -s -f --ogg -o "$out/flac/tone.oga" /tmp/seed-$$.wav
rm -f /tmp/seed-$$.wav
