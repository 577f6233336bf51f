#include "lanserver/channels/relay.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/encoding.h"
#include "base/utf8.h"
#include "lanserver/codec/codec.h"

namespace sonavel::lanserver::channels {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Duration;
using base::WallTime;

constexpr int64_t kMaxFrame = 2048;
constexpr int64_t kSearch = 4096;
constexpr size_t kChunk = 16 * 1024;
constexpr Duration kBehind = 10s;
constexpr Duration kDefaultLead = 3s;
// A relay ahead of its lead sleeps this much longer, so one wake-up sends
// half a second of frames instead of one: the listener's buffer stays
// between lead - 0.5 s and lead, a listener costs two timers a second, and
// what a listener has received stays within 0.5 s of audio of the timeline.
constexpr Duration kBatch = 500ms;
// Frames go to the writer in runs of about this many bytes (and always
// before a wait), not one by one: a listener costs a few writes a second.
constexpr size_t kSendBatch = 4096;

// Reads a file in pieces (on the pool when there is one) and serves small
// ranges out of the last piece.
class ChunkReader {
 public:
  ChunkReader(std::shared_ptr<const base::io::ReaderAt> r, hs::BlockingPool* pool)
      : r_(std::move(r)), pool_(pool) {}

  // What At would give, when the last piece holds it (no read needed).
  bool Peek(int64_t off, size_t n, std::string_view& out) const {
    const int64_t have = base_ + static_cast<int64_t>(buf_.size());
    if (off < base_ || (off + static_cast<int64_t>(n) > have && have != end_)) return false;
    out = off >= have ? std::string_view()
                      : std::string_view(buf_).substr(static_cast<size_t>(off - base_), n);
    return true;
  }

  // Up to `n` bytes at `off`; fewer at the file's end or after a read error.
  hs::Task<std::string_view> At(int64_t off, size_t n) {
    if (std::string_view held; Peek(off, n, held)) co_return held;
    buf_.resize(std::max(kChunk, n));
    auto read = [this, off] {
      return r_->ReadAt(std::as_writable_bytes(std::span<char>(buf_)), off);
    };
    // Not a conditional expression: GCC 12 destroys the result of one that
    // holds a co_await twice, and an end-of-file error is a shared one.
    base::io::ReadResult rr;
    if (pool_) {
      rr = co_await hs::Offload(*pool_, read);
    } else {
      rr = read();
    }
    buf_.resize(rr.n);
    base_ = off;
    end_ = rr.n < kChunk || rr.err ? off + static_cast<int64_t>(rr.n) : -1;
    co_return std::string_view(buf_).substr(0, std::min(n, buf_.size()));
  }

 private:
  std::shared_ptr<const base::io::ReaderAt> r_;
  hs::BlockingPool* pool_;
  std::string buf_;
  int64_t base_ = 0;
  int64_t end_ = -1;  // where the file ends, once a read came back short
};

class Relay {
 public:
  Relay(const base::Context& ctx, WriteFn write, const Channel& ch, StreamOptions o)
      : ctx_(ctx), write_(std::move(write)), ch_(ch), o_(std::move(o)), icy_(write_, o_.metaint) {
    if (o_.lead <= Duration::zero()) o_.lead = kDefaultLead;
    if (!o_.sleep) o_.sleep = [](const base::Context& c, Duration d) { return sleep(c, d); };
    silence_ = silentFrame(ch_.SampleRate, ch_.Channels);
    codec::FrameInfo f = codec::MP3Frame(base::AsBytes(silence_));
    spf_ = f.OK ? f.Samples : 1152;
  }

  hs::Task<base::Error> Run();

 private:
  struct Slot {
    WallTime start;
    int64_t offsetMs = 0;
    std::string track;
    int64_t durMs = 0;
  };
  Slot Resync() {
    WallTime t0 = o_.now();
    Position p = ch_.At(t0, 0);
    return {t0 - std::chrono::milliseconds(p.OffsetMs), p.OffsetMs, p.TrackID, p.DurMs};
  }
  hs::Task<base::Error> PlayTrack(const Slot& slot);
  // Whether the frame of instant `w` must go through Pace (a wait, a
  // resync or an ended context) rather than straight out.
  bool MustPace(WallTime w) const {
    const WallTime t = o_.now();
    return w - o_.lead - t > Duration::zero() || t - w > kBehind || ctx_.Done();
  }
  hs::Task<base::Error> Pace(WallTime w);
  // Queues a frame; a full batch goes out.
  bool Queue(std::string_view bytes) {
    pending_.append(bytes);
    return pending_.size() >= kSendBatch;
  }
  // Writes the queued frames.
  hs::Task<base::Error> Drain() {
    if (pending_.empty()) co_return base::Error();
    // Written from the buffer itself, which keeps its capacity: nothing
    // queues while the write is under way.
    base::Error e;
    if (o_.metaint > 0) {
      e = co_await icy_.Write(pending_);
    } else {
      e = co_await write_(pending_);
    }
    pending_.clear();
    co_return e;
  }
  hs::Task<base::Error> Flush() {
    if (base::Error e = co_await Drain()) co_return e;
    if (o_.flush) co_return co_await o_.flush();
    co_return base::Error();
  }
  Duration Tau(int64_t samples) const { return Duration(samples * 1'000'000'000 / ch_.SampleRate); }

  const base::Context& ctx_;
  WriteFn write_;
  const Channel& ch_;
  StreamOptions o_;
  IcyWriter icy_;
  std::string silence_;
  std::string pending_;  // frames not yet written
  int spf_ = 1152;
};

hs::Task<base::Error> Relay::Pace(WallTime w) {
  WallTime t = o_.now();
  Duration ahead = w - o_.lead - t;
  if (ahead > Duration::zero()) {
    if (base::Error e = co_await Flush()) co_return e;
    if (base::Error e = co_await o_.sleep(ctx_, ahead + kBatch)) co_return e;
  } else if (t - w > kBehind) {
    co_return ErrResync;
  }
  if (ctx_.Done()) co_return ctx_.Err();
  co_return base::Error();
}

hs::Task<base::Error> Relay::PlayTrack(const Slot& slot) {
  const Duration dur = std::chrono::milliseconds(slot.durMs);
  const Duration offset = std::chrono::milliseconds(slot.offsetMs);
  int64_t s = 0;  // samples into the track
  // The frames of the track before go out under its own title.
  if (base::Error e = co_await Drain()) co_return e;
  base::Result<OpenedTrack> opened = co_await o_.open(ctx_, slot.track);
  if (opened) {
    struct Closer {
      std::function<void()> fn;
      ~Closer() {
        if (fn) fn();
      }
    } closer{opened->close};
    icy_.title = opened->title;
    auto reader = opened->reader;
    const int64_t size = opened->size;
    auto rangeOf = [reader, size] { return codec::AudioRange(*reader, size); };
    codec::Range range;
    if (o_.pool) {
      range = co_await hs::Offload(*o_.pool, rangeOf);
    } else {
      range = rangeOf();
    }
    ChunkReader in(reader, o_.pool);
    const int64_t b = range.End;
    auto frameOf = [&](std::string_view head) {
      if (head.size() < 4) return codec::FrameInfo{};
      codec::FrameInfo f = codec::MP3Frame(base::AsBytes(head));
      if (!f.OK || f.SampleRate != ch_.SampleRate || f.Channels != ch_.Channels ||
          f.Size > kMaxFrame) {
        return codec::FrameInfo{};
      }
      return f;
    };
    auto frameAt = [&](int64_t p) -> hs::Task<codec::FrameInfo> {
      if (b < p + 4) co_return codec::FrameInfo{};
      std::string_view head = co_await in.At(p, 4);
      co_return frameOf(head);
    };
    for (int64_t p = range.Start;;) {
      if (b < p + 4) break;
      // Most frames sit in the piece already read: no coroutine for them.
      codec::FrameInfo f;
      if (std::string_view head; in.Peek(p, 4, head)) {
        f = frameOf(head);
      } else {
        f = co_await frameAt(p);
      }
      for (int64_t q = p + 1; !f.OK && q <= p + kSearch && b >= q + 4; ++q) {
        f = co_await frameAt(q);
        if (f.OK) p = q;
      }
      if (!f.OK || p + f.Size > b) break;
      const Duration tau = Tau(s);
      if (tau >= dur) co_return base::Error();  // a file longer than its slot is cut here
      if (tau >= offset) {
        if (MustPace(slot.start + tau)) {
          if (base::Error e = co_await Pace(slot.start + tau)) co_return e;
        }
        std::string_view bytes;
        if (!in.Peek(p, static_cast<size_t>(f.Size), bytes)) {
          bytes = co_await in.At(p, static_cast<size_t>(f.Size));
        }
        if (bytes.size() < static_cast<size_t>(f.Size)) break;
        if (Queue(bytes)) {
          if (base::Error e = co_await Drain()) co_return e;
        }
      }
      p += f.Size;
      s += f.Samples;
    }
  }
  // What the file did not fill of its slot passes in silent frames, so the
  // listener's player hears the stream go on.
  if (silence_.empty()) co_return base::Error();
  if (Tau(s) < offset) {
    int64_t want = (slot.offsetMs * ch_.SampleRate + 999) / 1000;
    s = (want + spf_ - 1) / spf_ * spf_;
  }
  for (;; s += spf_) {
    const Duration tau = Tau(s);
    if (tau >= dur) break;
    if (MustPace(slot.start + tau)) {
      if (base::Error e = co_await Pace(slot.start + tau)) co_return e;
    }
    if (Queue(silence_)) {
      if (base::Error e = co_await Drain()) co_return e;
    }
  }
  co_return base::Error();
}

hs::Task<base::Error> Relay::Run() {
  Slot slot = Resync();
  while (!ctx_.Done()) {
    base::Error e = co_await PlayTrack(slot);
    if (base::Is(e, ErrResync)) {
      slot = Resync();
      continue;
    }
    if (e) co_return e;
    if (base::Error fe = co_await Flush()) co_return fe;
    const WallTime next = slot.start + std::chrono::milliseconds(slot.durMs);
    const WallTime t = o_.now();
    if (t - next > kBehind) {
      slot = Resync();
      continue;
    }
    if (Duration wait = next - o_.lead - t; wait > Duration::zero()) {
      if (base::Error se = co_await o_.sleep(ctx_, wait)) co_return se;
    }
    Position p = ch_.At(next, 0);
    slot = {next, 0, p.TrackID, p.DurMs};
  }
  co_return ctx_.Err();
}

}  // namespace

hs::Task<base::Error> sleep(const base::Context& ctx, Duration d) {
  if (ctx.Done()) co_return ctx.Err();
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  base::DoneRegistration reg =
      ctx.OnDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  reg.Stop();
  if (ctx.Done()) co_return ctx.Err();
  co_return base::Error();
}

hs::Task<base::Error> Stream(const base::Context& ctx, WriteFn write, const Channel& ch,
                             StreamOptions o) {
  Relay r(ctx, std::move(write), ch, std::move(o));
  co_return co_await r.Run();
}

hs::Task<base::Error> IcyWriter::Write(std::string_view audio) {
  if (metaint_ <= 0) co_return co_await w_(audio);
  while (!audio.empty()) {
    size_t n = std::min<size_t>(audio.size(), static_cast<size_t>(metaint_ - count_));
    if (base::Error e = co_await w_(audio.substr(0, n))) co_return e;
    count_ += static_cast<int64_t>(n);
    audio.remove_prefix(n);
    if (count_ == metaint_) {
      count_ = 0;
      if (base::Error e = co_await w_(block())) co_return e;
    }
  }
  co_return base::Error();
}

std::string IcyWriter::block() {
  if (title.empty()) sent_.clear();  // an empty title is never sent; the next one is
  if (title == sent_) return std::string(1, '\0');
  std::string text = "StreamTitle='" + cleanTitle(title, 4064) + "';";
  size_t units = (text.size() + 15) / 16;
  std::string out(1, static_cast<char>(units));
  out += text;
  out.resize(1 + units * 16, '\0');
  sent_ = title;
  return out;
}

std::string cleanTitle(std::string_view text, size_t maxBytes) {
  std::string out;
  for (auto [r, w] : base::utf8::Runes(text)) {
    if (r == U'\'') {
      r = U'\u2019';
    } else if (r == U';') {
      r = U',';
    } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      r = U' ';
    }
    base::utf8::AppendRune(out, r);
  }
  if (out.size() > maxBytes) out = std::string(base::utf8::CutBytes(out, maxBytes));
  return out;
}

std::string silentFrame(int rate, int channels) {
  struct Format {
    int rate;
    unsigned char versionByte;  // sync, version, layer III, no CRC
    int rateIndex;
    int frameBytes;  // at bit rate index 1 (32 or 8 kbit/s), no padding
  };
  static constexpr Format kFormats[] = {
      {44100, 0xFB, 0, 144 * 32000 / 44100}, {48000, 0xFB, 1, 144 * 32000 / 48000},
      {32000, 0xFB, 2, 144 * 32000 / 32000}, {22050, 0xF3, 0, 72 * 8000 / 22050},
      {24000, 0xF3, 1, 72 * 8000 / 24000},   {16000, 0xF3, 2, 72 * 8000 / 16000},
      {11025, 0xE3, 0, 72 * 8000 / 11025},   {12000, 0xE3, 1, 72 * 8000 / 12000},
      {8000, 0xE3, 2, 72 * 8000 / 8000},
  };
  for (const Format& f : kFormats) {
    if (f.rate != rate) continue;
    std::string frame(static_cast<size_t>(f.frameBytes), '\0');
    frame[0] = '\xFF';
    frame[1] = static_cast<char>(f.versionByte);
    frame[2] = static_cast<char>(1 << 4 | f.rateIndex << 2);
    frame[3] = static_cast<char>(channels == 1 ? 0xC0 : 0x00);
    return frame;
  }
  return "";
}

}  // namespace sonavel::lanserver::channels
