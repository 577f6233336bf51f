/*
 * Supplies what the decoder backends share: turning exceptions into errors, reading streams,
 * closing a source along with its decoder, and checksums. A caught exception passes through
 * ContainPanic, which tells the installed hook and then builds an error from the exception's text.
 * The read helpers count the bytes of a read before they look at its error, and treat 100 empty
 * reads in a row as the end. BufReader keeps an error until its buffered bytes are used up. The
 * checksum functions work from tables computed at compile time and can continue a running value.
 */
#include "decode/backend.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode/formats.h"

namespace sonavel::decode {

namespace {

// A function-local static is built on first use, so a hook can be set even during static
// initialisation. A null pointer means no hook.
std::atomic<std::shared_ptr<const PanicHook>>& Hook() {
  static std::atomic<std::shared_ptr<const PanicHook>> hook;
  return hook;
}

// The decoding thread's stack, one frame per line.
std::string CaptureStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  // Null means the names could not be allocated; the report then goes out without a stack.
  if (!names) return out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += names[i];
    out += '\n';
  }
  // The array and its strings are one allocation, so this single free releases both.
  std::free(names);
  return out;
}

}  // namespace

// An empty function stores null and so removes the hook. A report already running holds its own
// reference, so the replaced hook lives until that call returns.
void SetPanicHook(PanicHook hook) {
  std::shared_ptr<const PanicHook> h;
  if (hook) h = std::make_shared<const PanicHook>(std::move(hook));
  Hook().store(std::move(h));
}

// Rethrowing is the way to get at the type of the stored value. `value` must not be null, as
// rethrowing a null exception_ptr is undefined.
std::string PanicText(const std::exception_ptr& value) {
  try {
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, hence the test.
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

base::Error CorruptData(std::string_view format) {
  return base::Error::Wrapping(fmt::format("decode: corrupt {} data", format), {ErrCorrupt});
}

base::Error ContainPanic(std::string_view component, PanicStyle style,
                         std::exception_ptr value) noexcept {
  // The try covers the hook too: if it throws, the caller gets the bare ErrCorrupt, without the
  // text of the first exception.
  try {
    if (std::shared_ptr<const PanicHook> h = Hook().load(); h && *h) {
      (*h)(component, value, CaptureStack());
    }
    std::string text = PanicText(value);
    if (style == PanicStyle::kFLAC) return base::Errorf("{}: {}", CorruptData("FLAC"), text);
    if (style == PanicStyle::kVorbis) return base::Errorf("{}: {}", CorruptData("Vorbis"), text);
    return base::Errorf("{}: {}", ErrCorrupt, text);
  } catch (...) {
    return ErrCorrupt;  // even the report failed (out of memory): the bare value
  }
}

// With room for 10 bytes, 4 bytes and then the end give {4, ErrUnexpectedEOF}. An empty `buf`
// returns at once without touching the reader.
base::io::ReadResult ReadFull(base::io::Reader& r, std::span<std::byte> buf) {
  size_t got = 0;
  int idle = 0;
  while (got < buf.size()) {
    base::io::ReadResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      // An error that comes with the last byte needed is dropped, since the request was met.
      if (got == buf.size()) return {got, {}};
      if (base::io::IsEOF(res.err)) {
        return {got, got == 0 ? base::io::EOFError() : base::Error(base::io::ErrUnexpectedEOF)};
      }
      return {got, res.err};
    }
    if (res.n == 0 && ++idle >= 100) {
      return {got, got == 0 ? base::io::EOFError() : base::Error(base::io::ErrUnexpectedEOF)};
    }
    if (res.n) idle = 0;
  }
  return {got, {}};
}

// Goes in pieces of up to 4096: 10000 bytes are read as 4096, 4096 and 1808. An end exactly
// between two pieces comes back as plain EOF, although bytes were skipped before it. Zero or
// negative `n` does nothing.
base::Error SkipBytes(base::io::Reader& r, int64_t n) {
  std::array<std::byte, 4096> scratch;
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, scratch.size()));
    base::io::ReadResult res = ReadFull(r, std::span(scratch).first(want));
    n -= static_cast<int64_t>(res.n);
    if (res.err) return res.err;
  }
  return {};
}

// ---- BufReader ----

void BufReader::Fill() {
  // Moves the unread bytes to the front to make room behind them, which is why earlier Peek spans
  // become invalid. The ranges can overlap, so memmove is needed.
  if (r_pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_pos_, w_ - r_pos_);
    w_ -= r_pos_;
    r_pos_ = 0;
  }
  int idle = 0;
  while (w_ < buf_.size() && !err_) {
    base::io::ReadResult res = r_->Read(std::span(buf_).subspan(w_));
    w_ += res.n;
    if (res.err) err_ = res.err;
    // One read that brings data is enough; callers loop if they need more. An error that came with
    // the data waits in err_.
    if (res.n > 0) return;
    if (++idle >= 100) err_ = base::io::EOFError();
  }
}

BufReader::PeekResult BufReader::Peek(size_t n) {
  // Without this limit the loop below would never end: Fill adds nothing to a full buffer. A
  // request cut down here reports no error.
  n = std::min(n, buf_.size());
  while (Buffered() < n && !err_) Fill();
  size_t have = std::min(n, Buffered());
  PeekResult out{std::span<const std::byte>(buf_.data() + r_pos_, have), {}};
  if (have < n) out.err = err_ ? err_ : base::io::EOFError();
  return out;
}

// `n` may exceed the buffer, which is then emptied and refilled in turns. The kept error shows
// once nothing is buffered.
base::io::ReadResult BufReader::Discard(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (Buffered() == 0) {
      if (err_) return {done, err_};
      Fill();
      continue;
    }
    size_t k = std::min(n - done, Buffered());
    r_pos_ += k;
    done += k;
  }
  return {done, {}};
}

// Makes do with what is buffered, so a short count without an error is normal; ReadFull is there
// for exact amounts.
base::io::ReadResult BufReader::Read(std::span<std::byte> out) {
  if (out.empty()) return {0, {}};
  if (Buffered() == 0) {
    if (err_) {
      base::Error e = err_;
      return {0, e};
    }
    // Large reads bypass the buffer.
    if (out.size() >= buf_.size()) {
      // The buffer is empty here, so reading straight into `out` keeps the bytes in order.
      base::io::ReadResult res = r_->Read(out);
      if (res.err) err_ = res.err;
      return res;
    }
    Fill();
    if (Buffered() == 0) return {0, err_ ? err_ : base::io::EOFError()};
  }
  size_t k = std::min(out.size(), Buffered());
  std::memcpy(out.data(), buf_.data() + r_pos_, k);
  r_pos_ += k;
  return {k, {}};
}

// ---- closing wrappers ----

namespace {
// Without a FrameSeeker inside, the length is -1, the position 0 and a seek returns ErrCannotSeek.
class Closing : public PCMDecoder, public FrameSeeker {
 public:
  Closing(std::unique_ptr<PCMDecoder> d, std::shared_ptr<base::io::Closer> c)
      : d_(std::move(d)), seek_(dynamic_cast<FrameSeeker*>(d_.get())), c_(std::move(c)) {}
  base::Error Close() override {
    // The decoder closes first, while its source is still open. The source is closed even if that
    // fails, and its error takes precedence.
    base::Error inner = d_->Close();
    base::Error err = c_->Close();
    return err ? err : inner;
  }
  decode::Format Format() const override { return d_->Format(); }
  base::io::ReadResult Read(std::span<float> buf) override { return d_->Read(buf); }
  int64_t Frames() const override { return seek_ ? seek_->Frames() : -1; }
  int64_t Position() const override { return seek_ ? seek_->Position() : 0; }
  base::Error SeekFrame(int64_t f) override { return seek_ ? seek_->SeekFrame(f) : ErrCannotSeek; }

 protected:
  std::unique_ptr<PCMDecoder> d_;
  // Points into d_ and isn't owned. It must stay declared after d_, because the constructor
  // derives it from d_ and members initialise in declaration order.
  FrameSeeker* seek_;
  std::shared_ptr<base::io::Closer> c_;
};

// A type of its own, so that a cast of the wrapper to TitleSource succeeds just when the inner
// decoder is one.
class ClosingTitled final : public Closing, public TitleSource {
 public:
  using Closing::Closing;
  void SetTitleSink(std::function<void(const std::string&)> sink) override {
    // Not null, because WithCloser picks this class after the same cast succeeded.
    dynamic_cast<TitleSource*>(d_.get())->SetTitleSink(std::move(sink));
  }
};
}  // namespace

// Neither pointer may be null: Close calls through both.
std::unique_ptr<PCMDecoder> WithCloser(std::unique_ptr<PCMDecoder> d,
                                       std::shared_ptr<base::io::Closer> c) {
  if (dynamic_cast<TitleSource*>(d.get())) {
    return std::make_unique<ClosingTitled>(std::move(d), std::move(c));
  }
  return std::make_unique<Closing>(std::move(d), std::move(c));
}

// ---- checksums ----

namespace {
// Slice by 8, as for FLAC's CRC-16 below: table k holds the CRC of a byte
// followed by k zero bytes.
using OggTables = std::array<std::array<uint32_t, 256>, 8>;
// Table 0 is worked out bit by bit: byte 1 shifts up to the top bit, and the eighth step leaves
// 0x04C11DB7. Each further table pushes one more zero byte through the one before.
constexpr OggTables MakeOggTables() {
  OggTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[0][i] = r;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}
// The masks hold the value to 8 bits: byte 1 reaches 0x80 after seven shifts, and the eighth gives
// 0x07.
constexpr std::array<uint8_t, 256> MakeCRC8Table() {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 0x80) ? ((r << 1) ^ 0x07) & 0xFF : (r << 1) & 0xFF;
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}
// Slice by 8: table k holds the CRC of a byte followed by k zero bytes, so
// eight bytes fold into the register with eight independent look-ups.
using CRC16Tables = std::array<std::array<uint16_t, 256>, 8>;
// Same construction in 16 bits; entry 1 of table 0 is 0x8005.
constexpr CRC16Tables MakeCRC16Tables() {
  CRC16Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 8;
    for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? ((r << 1) ^ 0x8005) & 0xFFFF : (r << 1) & 0xFFFF;
    t[0][i] = static_cast<uint16_t>(r);
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}
// Built once at start, read only afterwards.
constexpr OggTables kOgg = MakeOggTables();
constexpr std::array<uint8_t, 256> kCRC8Table = MakeCRC8Table();
constexpr CRC16Tables kCRC16 = MakeCRC16Tables();
}  // namespace

uint32_t OggCRC(std::span<const std::byte> data, uint32_t crc) noexcept {
  const std::byte* p = data.data();
  size_t n = data.size();
  const auto& t = kOgg;
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t hi = crc ^ BE32(p);  // the register meets the first four bytes
    // The first byte has seven more after it in the block, so it uses table 7, and the last uses
    // table 0.
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
          t[3][U8(p[4])] ^ t[2][U8(p[5])] ^ t[1][U8(p[6])] ^ t[0][U8(p[7])];
  }
  // The up to seven bytes left over go one at a time, with the same result as the block loop.
  for (; n > 0; --n, ++p) crc = (crc << 8) ^ t[0][((crc >> 24) ^ U8(*p)) & 0xFF];
  return crc;
}

uint8_t FLACCRC8(std::span<const std::byte> data, uint8_t crc) noexcept {
  // The register is a single byte, so it goes wholly into the index and nothing is left to shift.
  for (std::byte b : data) crc = kCRC8Table[crc ^ U8(b)];
  return crc;
}

uint16_t FLACCRC16(std::span<const std::byte> data, uint16_t crc) noexcept {
  const std::byte* p = data.data();
  size_t n = data.size();
  const auto& t = kCRC16;
  for (; n >= 8; n -= 8, p += 8) {
    // The 16-bit register overlaps just the first two bytes, high half first; the other six are
    // looked up as they are. 20 bytes take two rounds here and four steps below.
    crc = static_cast<uint16_t>(t[7][U8(p[0]) ^ (crc >> 8)] ^ t[6][U8(p[1]) ^ (crc & 0xFF)] ^
                                t[5][U8(p[2])] ^ t[4][U8(p[3])] ^ t[3][U8(p[4])] ^ t[2][U8(p[5])] ^
                                t[1][U8(p[6])] ^ t[0][U8(p[7])]);
  }
  for (; n > 0; --n, ++p) {
    crc = static_cast<uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ U8(*p)) & 0xFF]);
  }
  return crc;
}

}  // namespace sonavel::decode
