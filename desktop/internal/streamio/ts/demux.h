// The MPEG transport stream demultiplexer of HLS stations: finds the
// 188-byte packet grid, reads the program tables (PAT, PMT), follows one
// audio stream (ADTS AAC, stream type 0x0F; MPEG audio Layer III, types 0x03
// and 0x04) and one timed-metadata stream (ID3 in PES, type 0x15), and
// returns whole audio frames and the titles of complete ID3 tags.
//
//   ts::Demuxer d;
//   d.SegmentStart();                      // at every segment
//   ts::Fed r = d.Feed(chunk);             // chunks of any size
//   if (r.err) return r.err;               // fatal: the stream ends
//   sink.Write(r.frames);                  // valid until the next Feed
//   if (!r.title.empty()) ...
//
// Tolerated silently: lost sync, transport errors, bad adaptation fields,
// repeated packets, continuity gaps (the stream's assembly restarts), bad or
// incomplete sections, bad PES headers, oversize ID3 payloads (over 256 KiB),
// truncated frames, unreadable tags. Fatal, each over ErrUnsupportedFormat:
// "…: no supported audio stream in MPEG-TS" (a program map without audio
// before any frame), "…: the MPEG-TS audio codec changed" (a later program
// map naming another audio type than the first frame's, even after Reset),
// "…: no frames in the MPEG-TS audio stream" (over 64 KiB skipped between
// frames), "…: no audio frames in MPEG-TS" (over 4 MiB fed without a frame).
//
// Time stamps are not read: a title comes with the frames completed in the
// same step. Memory is bounded: one partial packet pending, sections of at
// most 1024 bytes, 16 KiB of uncut audio, 256 KiB of ID3 payload.
//
// One thread at a time (the HLS session task owns one per stream).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace sonavel::streamio::ts {

// What one feeding step gives.
struct Fed {
  std::span<const uint8_t> frames;  // whole frames, concatenated; valid until the next Feed
  std::string title;                // the last title completed in this step, or ""
  base::Error err;                  // the first fatal error; repeated until Reset
};

class Demuxer {
 public:
  Demuxer();

  // Back to the start state, except the audio stream type of the first
  // frame ever delivered, which stays fixed.
  void Reset();
  // A new segment begins: pending bytes dropped and the grid searched afresh.
  void SegmentStart();
  // Feeds the next bytes of the transport stream.
  Fed Feed(std::span<const uint8_t> in);

  // The stream type of the first frame delivered (0x03, 0x04 or 0x0F); 0
  // before any.
  uint8_t Pinned() const noexcept { return pinned_; }

 private:
  struct PES {
    bool on = false;
    bool inES = false;
    std::vector<uint8_t> hdr;
    int64_t left = -1;
  };
  struct Stream {
    int pid = -1;
    int cc = -1;
    std::vector<uint8_t> psi;
    bool psiOn = false;
    PES pes;
  };
  enum class Which { kPAT, kPMT, kAudio, kID3 };

  void Packet(const uint8_t* p);
  void ResetAssembly(Which w);
  void Follow(Which w, int pid);
  void Section(Which w, std::span<const uint8_t> payload, bool start);
  void CheckSection(Which w);
  void ParsePAT(std::span<const uint8_t> s);
  void ParsePMT(std::span<const uint8_t> s);
  // Elementary-stream bytes of the PES packet and whether it completed.
  std::span<const uint8_t> FeedPES(PES& pes, std::span<const uint8_t> payload, bool& complete);
  void Frames(std::span<const uint8_t> es);
  void ID3Done();
  Stream& Of(Which w);

  std::vector<uint8_t> pend_;
  bool synced_ = false;
  Stream pat_, pmt_, audio_, id3_;
  uint8_t codec_ = 0;
  uint8_t pinned_ = 0;
  bool started_ = false;
  std::vector<uint8_t> carry_;
  bool locked_ = false;
  int64_t skipped_ = 0;
  int64_t noAudio_ = 0;
  std::vector<uint8_t> id3Buf_;
  bool id3Over_ = false;
  std::vector<uint8_t> out_;
  std::string title_;
  base::Error err_;
};

}  // namespace sonavel::streamio::ts
