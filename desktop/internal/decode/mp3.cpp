// The MP3 decoder: libmpg123 frames behind the decoder contract, live (over
// the join reader) or scanned (over a seekable file).
#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "decode/backend.h"
#include "decode/formats.h"
#include "decode/mp3_frame.h"

namespace sonavel::decode {

namespace {

constexpr int64_t kMaxScan = 128LL * 1024 * 1024;
constexpr int64_t kPreRoll = 6912;  // six 1,152-sample frames
constexpr std::string_view kComponent = "decode.mp3";

// What libmpg123 reads through: a reader, and a seeker for scanned files.
struct MP3IO {
  base::io::Reader* r = nullptr;
  base::io::Seeker* s = nullptr;
  base::Error err;  // the first read error other than the end
  bool eof = false;
};

mpg123_ssize_t ReadCB(void* h, void* buf, size_t n) {
  auto* io = static_cast<MP3IO*>(h);
  if (io->err) return -1;
  if (io->eof) return 0;
  try {
    for (int idle = 0; idle < 100; ++idle) {
      base::io::ReadResult r = io->r->Read(std::span(static_cast<std::byte*>(buf), n));
      if (r.err) {
        if (base::io::IsEOF(r.err)) {
          io->eof = true;
        } else {
          io->err = r.err;
        }
      }
      if (r.n > 0) return static_cast<mpg123_ssize_t>(r.n);
      if (r.err) return io->err ? -1 : 0;
    }
  } catch (...) {
    io->err = ContainPanic(kComponent, PanicStyle::kPlain, std::current_exception());
    return -1;
  }
  io->eof = true;
  return 0;
}

off_t SeekCB(void* h, off_t off, int whence) {
  auto* io = static_cast<MP3IO*>(h);
  if (!io->s) return -1;
  base::io::Whence w = whence == SEEK_SET   ? base::io::Whence::kStart
                       : whence == SEEK_CUR ? base::io::Whence::kCurrent
                                            : base::io::Whence::kEnd;
  base::Result<int64_t> at = io->s->Seek(off, w);
  if (!at) return -1;
  io->eof = false;
  return static_cast<off_t>(*at);
}

struct HandleDeleter {
  void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

// A frame decoder that gives 16-bit stereo at the stream's own rate, with
// gapless trimming and resampling off: the samples are the frames' own.
base::Result<Handle> NewHandle(MP3IO* io, bool live) {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
  int err = MPG123_OK;
  Handle h(mpg123_new(nullptr, &err));
  if (!h) return base::Errorf("{}: mpg123: {}", ErrCorrupt, mpg123_plain_strerror(err));
  mpg123_param(h.get(), MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0);
  long add = MPG123_FORCE_STEREO | MPG123_QUIET;
  if (live) add |= MPG123_IGNORE_STREAMLENGTH;
  mpg123_param(h.get(), MPG123_ADD_FLAGS, add, 0);
  mpg123_format_none(h.get());
  const long* rates = nullptr;
  size_t n = 0;
  mpg123_rates(&rates, &n);
  for (size_t i = 0; i < n; ++i) {
    mpg123_format(h.get(), rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  mpg123_replace_reader_handle(h.get(), ReadCB, SeekCB, nullptr);
  if (mpg123_open_handle(h.get(), io) != MPG123_OK) {
    return base::Errorf("{}: mpg123: {}", ErrCorrupt, mpg123_strerror(h.get()));
  }
  return h;
}

class MP3 final : public PCMDecoder, public FrameSeeker, public BitrateSource {
 public:
  explicit MP3(std::shared_ptr<base::io::ReadCloser> src) : src_(std::move(src)) {}

  // Live: the frame decoder reads the join reader only.
  base::Error OpenLive(std::unique_ptr<base::io::Reader> join) {
    join_ = std::move(join);
    io_.r = join_.get();
    SONAVEL_ASSIGN_OR_RETURN(d_, NewHandle(&io_, true));
    return LearnFormat();
  }

  // Scanned: true when the scan found audio; false to fall back to live.
  base::Result<bool> OpenScanned(base::io::ReadSeeker* s) {
    io_.r = s;
    io_.s = s;
    SONAVEL_ASSIGN_OR_RETURN(d_, NewHandle(&io_, false));
    if (mpg123_scan(d_.get()) != MPG123_OK) return false;
    off_t len = mpg123_length(d_.get());
    if (len <= 0) return false;
    if (LearnFormat()) return false;
    frames_ = len;
    seekable_ = true;
    return true;
  }

  base::Error Close() override { return src_->Close(); }
  decode::Format Format() const override { return {rate_, 2}; }
  int64_t Frames() const override { return frames_; }
  int64_t Position() const override { return pos_; }
  int Bitrate() const override { return bitrate_; }

  base::io::ReadResult Read(std::span<float> out) override {
    return Guard(kComponent, PanicStyle::kPlain, [&] { return ReadInner(out); });
  }
  base::Error SeekFrame(int64_t target) override {
    return Guard(kComponent, PanicStyle::kPlain, [&] { return SeekInner(target); });
  }

 private:
  base::Error LearnFormat() {
    long rate = 0;
    int ch = 0, enc = 0;
    if (mpg123_getformat(d_.get(), &rate, &ch, &enc) != MPG123_OK) return DecodeError();
    rate_ = static_cast<int>(rate);
    // The first frame's header: a radio stream's frames keep one rate. A
    // stream that starts with a Xing or Info frame (a file served whole)
    // is marked VBR by the frame decoder, Info (CBR) included: its first
    // frame says nothing of the rest, so none is reported; an ABR target
    // is.
    mpg123_frameinfo fi{};
    if (mpg123_info(d_.get(), &fi) == MPG123_OK) {
      if (fi.vbr == MPG123_ABR) {
        bitrate_ = fi.abr_rate;
      } else if (fi.vbr == MPG123_CBR) {
        bitrate_ = fi.bitrate;
      }
    }
    return {};
  }

  // The error behind a failed call of the frame decoder: the source's own,
  // the end of the data, or the decoder's complaint.
  base::Error DecodeError() {
    if (io_.err) return io_.err;
    if (io_.eof) return base::io::EOFError();
    return base::Errorf("{}: mpg123: {}", ErrCorrupt, mpg123_strerror(d_.get()));
  }

  // Decodes up to `want` bytes into buf_; a format change stops early.
  std::pair<size_t, base::Error> Decode(size_t want) {
    if (buf_.size() < want) buf_.resize(want);
    size_t got = 0;
    int idle = 0;
    while (got < want) {
      size_t done = 0;
      int rc = mpg123_read(d_.get(), buf_.data() + got, want - got, &done);
      got += done;
      if (rc == MPG123_OK) {
        if (done == 0 && ++idle > 100) return {got, DecodeError()};
        continue;
      }
      if (rc == MPG123_NEW_FORMAT) {
        long rate = 0;
        int ch = 0, enc = 0;
        mpg123_getformat(d_.get(), &rate, &ch, &enc);
        if (rate != rate_) {
          pendingRate_ = static_cast<int>(rate);
          return {got, {}};
        }
        continue;
      }
      // libmpg123 says "done" also when its reader failed: the failure it
      // recorded, a stall or a network error, is what ended the stream.
      if (rc == MPG123_DONE) return {got, io_.err ? io_.err : base::io::EOFError()};
      return {got, DecodeError()};
    }
    return {got, {}};
  }

  base::io::ReadResult ReadInner(std::span<float> out) {
    if (atEnd_) return {0, base::io::EOFError()};
    if (out.size() < 2) return {0, {}};
    if (pendingRate_ && TakeFormatChange()) return {0, ErrFormatChanged};
    auto [got, err] = Decode(out.size() / 2 * 4);
    size_t used = got / 4 * 4;
    const unsigned char* p = buf_.data();
    for (size_t i = 0; i < used / 2; ++i) {
      int16_t v = static_cast<int16_t>(p[2 * i] | p[2 * i + 1] << 8);
      out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
    pos_ += static_cast<int64_t>(used / 4);
    if (used > 0) return {used / 2, {}};
    if (pendingRate_ && TakeFormatChange()) return {0, ErrFormatChanged};
    if (!err) return {0, {}};
    if (base::Is(err, base::io::ErrUnexpectedEOF)) return {0, base::io::EOFError()};
    return {0, err};
  }

  bool TakeFormatChange() {
    rate_ = pendingRate_;
    pendingRate_ = 0;
    return true;
  }

  base::Error SeekInner(int64_t target) {
    if (!seekable_) return ErrCannotSeek;
    target = std::clamp<int64_t>(target, 0, frames_);
    if (target == frames_) {
      pos_ = frames_;
      atEnd_ = true;
      return {};
    }
    int64_t start = std::max<int64_t>(0, target - kPreRoll);
    io_.eof = false;
    if (mpg123_seek(d_.get(), static_cast<off_t>(start), SEEK_SET) < 0) return DecodeError();
    for (int64_t left = (target - start) * 4; left > 0;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, 27648));
      auto [got, err] = Decode(want);
      left -= static_cast<int64_t>(got);
      if (err) return err;
      if (got == 0 && !pendingRate_) return base::io::EOFError();
      if (pendingRate_) TakeFormatChange();
    }
    pos_ = target;
    atEnd_ = false;
    return {};
  }

  std::shared_ptr<base::io::ReadCloser> src_;  // closed by Close
  std::unique_ptr<base::io::Reader> join_;     // live only
  MP3IO io_;                                   // address given to libmpg123
  Handle d_;
  std::vector<unsigned char> buf_;  // 16-bit output, grown to the largest request
  int rate_ = 0;
  int pendingRate_ = 0;  // a new rate not yet reported
  int bitrate_ = 0;      // kbit/s from the first frame; 0 when marked VBR
  bool seekable_ = false;
  int64_t frames_ = -1;
  int64_t pos_ = 0;
  bool atEnd_ = false;
};

// The source seen as a ReadCloser whose reads go to `r` and whose close
// closes `c`.
class CloseVia final : public base::io::ReadCloser {
 public:
  explicit CloseVia(std::shared_ptr<base::io::ReadSeekCloser> s) : s_(std::move(s)) {}
  base::io::ReadResult Read(std::span<std::byte> b) override { return s_->Read(b); }
  base::Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<base::io::ReadSeekCloser> s_;
};

}  // namespace

DecoderResult NewMP3(std::shared_ptr<base::io::ReadCloser> src) {
  return Guard(kComponent, PanicStyle::kPlain, [&]() -> DecoderResult {
    SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<base::io::Reader> join, JoinMP3(src));
    auto d = std::make_unique<MP3>(src);
    SONAVEL_RETURN_IF_ERROR(d->OpenLive(std::move(join)));
    return std::unique_ptr<PCMDecoder>(std::move(d));
  });
}

DecoderResult NewMP3Seekable(std::shared_ptr<base::io::ReadSeekCloser> src) {
  return Guard(kComponent, PanicStyle::kPlain, [&]() -> DecoderResult {
    base::Result<int64_t> size = src->Seek(0, base::io::Whence::kEnd);
    base::Result<int64_t> back = size ? src->Seek(0, base::io::Whence::kStart) : size;
    if (!size || !back || *size > kMaxScan) {
      return NewMP3(std::make_shared<CloseVia>(src));
    }
    auto d = std::make_unique<MP3>(std::make_shared<CloseVia>(src));
    base::Result<bool> scanned =
        Guard(kComponent, PanicStyle::kPlain, [&] { return d->OpenScanned(src.get()); });
    if (scanned && *scanned) return std::unique_ptr<PCMDecoder>(std::move(d));
    d.reset();
    SONAVEL_RETURN_IF_ERROR(src->Seek(0, base::io::Whence::kStart));
    return NewMP3(std::make_shared<CloseVia>(src));
  });
}

DecoderResult OpenMP3(std::shared_ptr<base::io::Reader> r) {
  return NewMP3(std::make_shared<ReaderOnly>(std::move(r)));
}

DecoderResult OpenMP3Seekable(std::shared_ptr<base::io::ReadSeekCloser> src) {
  return NewMP3Seekable(std::move(src));
}

}  // namespace sonavel::decode
