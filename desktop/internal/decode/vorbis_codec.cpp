#include "decode/vorbis_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "base/shared_object.h"
#include "decode/backend.h"
#include "decode/decoder.h"
#include "decode/formats.h"

namespace sonavel::decode {

namespace {

// libavcodec puts up to eight channels in its own order; this is, for each
// of its planes, the Vorbis channel it holds.
constexpr std::array<std::array<uint8_t, 8>, 8> kPlaneChannel = {{
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
}};

// An empty comment packet: the decoder wants three headers, and the
// stream's own comment packet (of any size) is never handed to it.
constexpr unsigned char kEmptyComment[] = {3, 'v', 'o', 'r', 'b', 'i', 's', 0,
                                           0, 0,   0,   0,   0,   0,   0,   1};

// The functions of libavcodec and libavutil this decoder calls. The
// libraries are opened on the first Vorbis stream, not with the program:
// libavcodec brings some thirty codec libraries along (video encoders among
// them), about 5 MiB of the resident memory of a program that may never play
// an Ogg stream. Once opened they stay for the life of the process.
struct AVLib {
  decltype(&avcodec_find_decoder) findDecoder = nullptr;
  decltype(&avcodec_alloc_context3) allocContext = nullptr;
  decltype(&avcodec_free_context) freeContext = nullptr;
  decltype(&avcodec_open2) open = nullptr;
  decltype(&avcodec_send_packet) sendPacket = nullptr;
  decltype(&avcodec_receive_frame) receiveFrame = nullptr;
  decltype(&avcodec_flush_buffers) flushBuffers = nullptr;
  decltype(&av_packet_alloc) packetAlloc = nullptr;
  decltype(&av_packet_free) packetFree = nullptr;
  decltype(&av_frame_alloc) frameAlloc = nullptr;
  decltype(&av_frame_free) frameFree = nullptr;
  decltype(&av_frame_unref) frameUnref = nullptr;
  decltype(&av_mallocz) mallocz = nullptr;
  decltype(&av_strerror) strerror = nullptr;
  decltype(&av_log_set_level) logSetLevel = nullptr;
  std::string error;  // why the libraries could not be used; empty once they can
};

// Binds `fn` to `name` of `lib`; false (with the reason in `why`) when absent.
template <typename F>
bool Bind(void* lib, const char* name, F& fn, std::string& why) {
  return base::BindSharedObjectSymbol(lib, "libavcodec", name, fn, why);
}

// The libraries of the major versions this file was built against.
const AVLib& AV() {
  static const AVLib lib = [] {
    AVLib l;
    constexpr const char* kCodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
    constexpr const char* kUtil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
    void* codec = ::dlopen(kCodec, RTLD_NOW | RTLD_LOCAL);
    void* util = codec ? ::dlopen(kUtil, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!codec || !util) {
      const char* e = ::dlerror();
      l.error = e ? e : "libavcodec could not be loaded";
      return l;
    }
    std::string& why = l.error;
    if (!(Bind(codec, "avcodec_find_decoder", l.findDecoder, why) &&
          Bind(codec, "avcodec_alloc_context3", l.allocContext, why) &&
          Bind(codec, "avcodec_free_context", l.freeContext, why) &&
          Bind(codec, "avcodec_open2", l.open, why) &&
          Bind(codec, "avcodec_send_packet", l.sendPacket, why) &&
          Bind(codec, "avcodec_receive_frame", l.receiveFrame, why) &&
          Bind(codec, "avcodec_flush_buffers", l.flushBuffers, why) &&
          Bind(codec, "av_packet_alloc", l.packetAlloc, why) &&
          Bind(codec, "av_packet_free", l.packetFree, why) &&
          Bind(util, "av_frame_alloc", l.frameAlloc, why) &&
          Bind(util, "av_frame_free", l.frameFree, why) &&
          Bind(util, "av_frame_unref", l.frameUnref, why) &&
          Bind(util, "av_mallocz", l.mallocz, why) && Bind(util, "av_strerror", l.strerror, why) &&
          Bind(util, "av_log_set_level", l.logSetLevel, why))) {
      return l;
    }
    // The decoder reports damaged packets on stderr; its errors reach the
    // caller as return values instead.
    l.logSetLevel(AV_LOG_QUIET);
    return l;
  }();
  return lib;
}

std::string AVText(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  AV().strerror(rc, buf, sizeof buf);
  return buf;
}

// Xiph lacing of one size, as the decoder's extra data spells the first two
// header sizes.
void Lace(std::vector<std::byte>& out, size_t n) {
  for (; n >= 255; n -= 255) out.push_back(std::byte{255});
  out.push_back(static_cast<std::byte>(n));
}

}  // namespace

VorbisCodec::~VorbisCodec() { Free(); }

void VorbisCodec::Free() {
  if (!ctx_ && !frame_ && !pkt_) return;  // never opened: the libraries may not be loaded
  const AVLib& av = AV();
  av.freeContext(&ctx_);
  av.frameFree(&frame_);
  av.packetFree(&pkt_);
}

base::Error VorbisCodec::Open(std::span<const std::byte> ident, std::span<const std::byte> setup) {
  Free();
  auto fail = [&](std::string_view why) {
    Free();
    return base::Errorf("{}: header error {}", CorruptData("Vorbis"), why);
  };
  if (ident.size() < 30) return fail("short identification header");
  extra_.clear();
  extra_.push_back(std::byte{2});
  Lace(extra_, ident.size());
  Lace(extra_, sizeof kEmptyComment);
  extra_.insert(extra_.end(), ident.begin(), ident.end());
  const auto* c = reinterpret_cast<const std::byte*>(kEmptyComment);
  extra_.insert(extra_.end(), c, c + sizeof kEmptyComment);
  extra_.insert(extra_.end(), setup.begin(), setup.end());
  // The decoder reads its extra data with padding past the end.
  size_t used = extra_.size();
  extra_.resize(used + AV_INPUT_BUFFER_PADDING_SIZE);

  // A library that cannot be opened (absent, or one it needs absent or
  // broken) is a codec this system lacks, not damaged data.
  const AVLib& av = AV();
  if (!av.error.empty()) return base::Errorf("{}: vorbis: {}", ErrCodecMissing, av.error);
  const AVCodec* codec = av.findDecoder(AV_CODEC_ID_VORBIS);
  if (!codec) return base::Errorf("{}: vorbis: no Vorbis decoder in libavcodec", ErrCodecMissing);
  ctx_ = av.allocContext(codec);
  frame_ = av.frameAlloc();
  pkt_ = av.packetAlloc();
  if (!ctx_ || !frame_ || !pkt_) return fail("out of memory");
  ctx_->extradata = reinterpret_cast<uint8_t*>(av.mallocz(extra_.size()));
  if (!ctx_->extradata) return fail("out of memory");
  std::memcpy(ctx_->extradata, extra_.data(), used);
  ctx_->extradata_size = static_cast<int>(used);
  if (int rc = av.open(ctx_, codec, nullptr); rc < 0) return fail(AVText(rc));
  rate_ = ctx_->sample_rate;
  channels_ = ctx_->ch_layout.nb_channels;
  uint8_t blocks = U8(ident[28]);
  longBlock_ = 1 << (blocks >> 4);
  if (channels_ <= 0 || ctx_->sample_fmt != AV_SAMPLE_FMT_FLTP) return fail("unexpected output");
  planes_.assign(static_cast<size_t>(channels_), nullptr);
  return {};
}

base::Error VorbisCodec::Decode(std::span<const std::byte> packet, size_t& frames) {
  frames = 0;
  if (!ctx_) {
    if (packet.empty()) return {};
    return base::Errorf("{}: packet error no open decoder", CorruptData("Vorbis"));
  }
  const AVLib& av = AV();
  av.frameUnref(frame_);
  if (packet.empty()) return {};  // an empty packet would end the decoder's stream
  pkt_->data = reinterpret_cast<uint8_t*>(const_cast<std::byte*>(packet.data()));
  pkt_->size = static_cast<int>(packet.size());
  int rc = av.sendPacket(ctx_, pkt_);
  if (rc < 0) return base::Errorf("{}: packet error {}", CorruptData("Vorbis"), AVText(rc));
  rc = av.receiveFrame(ctx_, frame_);
  if (rc == AVERROR(EAGAIN)) return {};
  if (rc < 0) return base::Errorf("{}: packet error {}", CorruptData("Vorbis"), AVText(rc));
  if (frame_->ch_layout.nb_channels != channels_ || frame_->format != AV_SAMPLE_FMT_FLTP) {
    return base::Errorf("{}: packet error unexpected output", CorruptData("Vorbis"));
  }
  for (int i = 0; i < channels_; ++i) {
    size_t ch = channels_ <= 8
                    ? kPlaneChannel[static_cast<size_t>(channels_ - 1)][static_cast<size_t>(i)]
                    : static_cast<size_t>(i);
    planes_[ch] = reinterpret_cast<const float*>(frame_->extended_data[i]);
  }
  frames = static_cast<size_t>(frame_->nb_samples);
  return {};
}

void VorbisCodec::Forget() {
  if (ctx_) AV().flushBuffers(ctx_);
}

void VorbisCodec::Interleave(size_t from, size_t frames, float* out) const {
  if (channels_ == 2) {  // the common case, in a loop the compiler vectorises
    const float* l = planes_[0] + from;
    const float* r = planes_[1] + from;
    for (size_t i = 0; i < frames; ++i) {
      out[2 * i] = l[i];
      out[2 * i + 1] = r[i];
    }
    return;
  }
  const size_t ch = static_cast<size_t>(channels_);
  for (size_t c = 0; c < ch; ++c) {
    const float* p = planes_[c] + from;
    for (size_t i = 0; i < frames; ++i) out[i * ch + c] = p[i];
  }
}

}  // namespace sonavel::decode
