// The FLAC decoder's class, shared by the FLAC backend files only
// (flac.cpp, flac_ogg.cpp, flac_track.cpp); callers use formats.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode/backend.h"
#include "decode/decoder.h"
#include "decode/flac_frame.h"
#include "decode/ogg.h"

namespace sonavel::decode::flac {

// A packet of the FLAC logical stream, or the start of a new chain link.
struct OggPacket {
  std::span<const std::byte> data;  // valid until the next Next
  bool trunc = false;               // segments were lost beyond 1 MiB
  bool newLink = false;             // a new link began; its STREAMINFO is in Demux::link
};

// What the first packet of a stream's first page is.
enum class IdentKind { kOther, kFLAC, kBad };
struct Ident {
  IdentKind kind = IdentKind::kOther;
  FLACStreamInfo info;
  int headers = 0;   // header packets that follow
  size_t segs = 0;   // lacing values of the packet
  size_t bytes = 0;  // its length
};
Ident ParseIdent(const OggPage& page);

// Packet assembly over the page reader, following one logical stream.
class Demux {
 public:
  explicit Demux(OggReader* r) : r_(r) {}
  // Follows the stream of `page`, whose identification packet (the first
  // `ident.segs` lacing values) has been read.
  void Follow(const OggPage& page, const Ident& ident);
  // The next packet, a new-link signal, or the page reader's error.
  base::Result<OggPacket> Next();

  FLACStreamInfo link;  // STREAMINFO of the newest link
  int64_t frames = 0;   // frames decoded in the current link

 private:
  base::Result<bool> TakePage();  // true: a new link began

  OggReader* r_;
  uint32_t serial_ = 0, lastSeq_ = 0;
  OggPage page_;
  bool havePage_ = false;
  size_t seg_ = 0, off_ = 0;
  std::vector<std::byte> pkt_, out_;
  bool partial_ = false, trunc_ = false, skipCont_ = false;
};

// A reader over memory (one Ogg packet).
class Bytes final : public base::io::Reader {
 public:
  void Set(std::span<const std::byte> b) {
    b_ = b;
    at_ = 0;
  }
  base::io::ReadResult Read(std::span<std::byte> out) override;

 private:
  std::span<const std::byte> b_;
  size_t at_ = 0;
};

class Decoder : public PCMDecoder, public TitleSource {
 public:
  explicit Decoder(std::shared_ptr<base::io::Reader> src);

  // Reads the header (native, behind an ID3v2 tag, or Ogg). Errors as
  // OpenFLAC's.
  base::Error Open();

  base::Error Close() override { return {}; }
  decode::Format Format() const override { return format_; }
  base::io::ReadResult Read(std::span<float> out) override;
  void SetTitleSink(std::function<void(const std::string&)> sink) override;

 protected:
  // One frame from `r`, checked, under panic containment.
  base::Result<const FLACFrame*> ParseFrame(BufReader& r);
  // Makes `f` the frame being handed out, from sample `index` on.
  void SetCurrent(const FLACFrame* f, size_t index);
  bool IsOgg() const { return ogg_ != nullptr; }

  std::shared_ptr<base::io::Reader> src_;
  BufReader br_;
  FLACStreamInfo info_;
  decode::Format format_;
  const FLACFrame* cur_ = nullptr;  // lives in dec_
  decode::Format curFmt_;
  size_t pos_ = 0;  // next sample index of cur_
  float scale_ = 1;
  int bad_ = 0;
  int64_t skipped_ = 0;
  base::Error err_;  // sticky

 private:
  base::Error OpenInner();
  base::Error SkipID3();
  base::Error ReadNativeHeader();
  base::Error ReadBlock(int type, uint32_t length);
  base::Error OpenOgg();
  base::Error Fetch();
  base::Result<const FLACFrame*> NextNativeFrame();
  base::Result<const FLACFrame*> NextOggFrame();
  base::Result<const FLACFrame*> PacketFrame(std::span<const std::byte> pkt);
  base::Error BadFrame();
  void FoundTitle(const std::string& t);

  FLACFrameDecoder dec_;
  std::unique_ptr<OggReader> oggReader_;
  std::unique_ptr<Demux> ogg_;
  Bytes packet_;
  BufReader packetBuf_;
  std::vector<std::byte> meta_;
  std::function<void(const std::string&)> sink_;
  std::string pending_, last_;
};

}  // namespace sonavel::decode::flac
