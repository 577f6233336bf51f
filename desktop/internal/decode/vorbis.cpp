// The live Vorbis decoder: vorbisfile reading the checked pages of the gate.
#include <vorbis/vorbisfile.h>

#include <cerrno>
#include <cstring>

#include "decode/backend.h"
#include "decode/formats.h"
#include "decode/ogg.h"
#include "decode/resample.h"

namespace sonavel::decode {

namespace {

constexpr std::string_view kComponent = "decode.vorbis";

// What vorbisfile reads through.
struct VorbisIO {
  OggGate* gate = nullptr;
  base::Error err;  // the gate's failure (its own, or the network's)
};

size_t ReadCB(void* ptr, size_t size, size_t nmemb, void* h) {
  auto* io = static_cast<VorbisIO*>(h);
  errno = 0;
  if (io->err) {
    errno = EIO;
    return 0;
  }
  try {
    base::io::ReadResult r = io->gate->Read(std::span(static_cast<std::byte*>(ptr), size * nmemb));
    if (r.n > 0) return r.n / size;
    if (r.err && !base::io::IsEOF(r.err)) {
      io->err = r.err;
      errno = EIO;
    }
    return 0;
  } catch (...) {
    io->err = ContainPanic(kComponent, PanicStyle::kPlain, std::current_exception());
    errno = EIO;
    return 0;
  }
}

std::string_view VorbisErrorText(long code) {
  switch (code) {
    case OV_EREAD:
      return "read error";
    case OV_EFAULT:
      return "internal fault";
    case OV_EIMPL:
      return "feature not implemented";
    case OV_EINVAL:
      return "invalid argument";
    case OV_ENOTVORBIS:
      return "not Vorbis data";
    case OV_EBADHEADER:
      return "invalid Vorbis header";
    case OV_EVERSION:
      return "Vorbis version mismatch";
    case OV_EBADLINK:
      return "invalid stream section";
    case OV_ENOTAUDIO:
      return "packet is not audio";
    case OV_EBADPACKET:
      return "invalid packet";
    default:
      return "decoding failed";
  }
}

class Vorbis final : public PCMDecoder {
 public:
  explicit Vorbis(std::shared_ptr<base::io::ReadCloser> src) : src_(std::move(src)), gate_(src_) {
    io_.gate = &gate_;
  }
  ~Vorbis() override {
    if (open_) ov_clear(&vf_);
  }

  base::Error Open() {
    ov_callbacks cb{ReadCB, nullptr, nullptr, nullptr};
    int rc = ov_open_callbacks(&io_, &vf_, nullptr, 0, cb);
    if (rc != 0) return Failure(rc);
    open_ = true;
    vorbis_info* vi = ov_info(&vf_, -1);
    format_ = {static_cast<int>(vi->rate), vi->channels};
    return CheckFormat(format_.SampleRate, format_.Channels);
  }

  base::Error Close() override { return src_->Close(); }
  decode::Format Format() const override { return format_; }
  base::io::ReadResult Read(std::span<float> out) override {
    return Guard(kComponent, PanicStyle::kPlain, [&] { return ReadInner(out); });
  }

 private:
  base::Error Failure(long code) {
    if (io_.err) return io_.err;
    return base::Errorf("{}: vorbis: {}", ErrCorrupt, VorbisErrorText(code));
  }

  base::io::ReadResult ReadInner(std::span<float> out) {
    for (int holes = 0; pendingN_ == 0; ++holes) {
      int link = 0;
      long n = ov_read_float(&vf_, &pcm_, 4096, &link);
      if (n == OV_HOLE && holes < 64) continue;  // a gap in the pages: play on
      if (n == 0) return {0, io_.err ? io_.err : base::io::EOFError()};
      if (n < 0) return {0, Failure(n)};
      pendingN_ = n;
      pendingOff_ = 0;
      vorbis_info* vi = ov_info(&vf_, -1);
      decode::Format now{static_cast<int>(vi->rate), vi->channels};
      if (now != format_) {
        // A chained link in another format: say so before its samples.
        if (base::Error e = CheckFormat(now.SampleRate, now.Channels)) return {0, e};
        format_ = now;
        return {0, ErrFormatChanged};
      }
    }
    size_t ch = static_cast<size_t>(format_.Channels);
    size_t frames = std::min<size_t>(static_cast<size_t>(pendingN_ - pendingOff_), out.size() / ch);
    if (frames == 0) return {0, ErrShortBuffer};
    const size_t off = static_cast<size_t>(pendingOff_);
    if (ch == 2) {  // the common case, in a loop the compiler vectorises
      const float* l = pcm_[0] + off;
      const float* r = pcm_[1] + off;
      float* o = out.data();
      for (size_t i = 0; i < frames; ++i) {
        o[2 * i] = l[i];
        o[2 * i + 1] = r[i];
      }
    } else {
      for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < ch; ++c) out[i * ch + c] = pcm_[c][off + i];
      }
    }
    pendingOff_ += static_cast<long>(frames);
    if (pendingOff_ == pendingN_) pendingN_ = 0;
    return {frames * ch, {}};
  }

  std::shared_ptr<base::io::ReadCloser> src_;  // closed by Close
  OggGate gate_;
  VorbisIO io_;  // address given to vorbisfile
  OggVorbis_File vf_{};
  bool open_ = false;
  decode::Format format_;
  // Samples vorbisfile gave that are not handed out yet (valid until its next call).
  float** pcm_ = nullptr;
  long pendingN_ = 0, pendingOff_ = 0;
};

}  // namespace

DecoderResult NewVorbis(std::shared_ptr<base::io::ReadCloser> src) {
  return Guard(kComponent, PanicStyle::kPlain, [&]() -> DecoderResult {
    auto d = std::make_unique<Vorbis>(std::move(src));
    SONAVEL_RETURN_IF_ERROR(d->Open());
    return std::unique_ptr<PCMDecoder>(std::move(d));
  });
}

DecoderResult OpenVorbis(std::shared_ptr<base::io::Reader> r) {
  return NewVorbis(std::make_shared<ReaderOnly>(std::move(r)));
}

}  // namespace sonavel::decode
