// The FLAC frame decoder. Our own rather than libFLAC's stream decoder: that
// one resynchronises by itself inside a call (it swallowed the frame after a
// damaged one), has no header-only check, and keeps read-ahead we could not
// hand back, while the container code here needs exactly one frame per call
// with its own limits.
#include "decode/flac_frame.h"
#include "decode/backend.h"

#include <cstring>

namespace sonavel::decode {

namespace {

constexpr uint32_t kMaxUnary = 1 << 20;  // zero bits in one Rice quotient

base::Error Bad(std::string_view detail) {
  return base::Errorf("{}: {}", CorruptData("FLAC"), detail);
}

// Bits that ran out inside a frame; Decode replaces it with the reader's own
// failure when the reader failed rather than ended.
base::Error ErrUnexpectedEnd() { return base::io::ErrUnexpectedEOF; }

// Bits of one frame, most significant first, taken from the reader's
// buffer in place: up to eight bytes at a time go into the cache, and the
// whole bytes the frame did not use are handed back by Commit, so at a byte
// boundary nothing is read ahead. The CRC-16 runs over the used bytes in
// bulk when they are handed over to the reader, not byte by byte.
//
// Invariant: [base_, p_) are bytes of the reader's buffer not yet discarded;
// the last n_ / 8 of them are whole bytes still unread in the cache; the CRC
// covers everything before mark_ (base_ <= mark_ <= p_ - n_ / 8).
class Bits {
 public:
  Bits(BufReader& br, uint16_t crc) : br_(br), crc_(crc) { Window(); }
  Bits(const Bits&) = delete;
  Bits& operator=(const Bits&) = delete;

  // n at most 57.
  bool Read(int n, uint64_t& v) {
    if (n_ < n && !Fill(n)) return false;
    n_ -= n;
    v = n == 0 ? 0 : (cache_ >> n_) & (~uint64_t(0) >> (64 - n));
    return true;
  }
  bool Signed(int n, int64_t& v) {
    uint64_t u;
    if (!Read(n, u)) return false;
    v = n == 0 ? 0 : static_cast<int64_t>(u << (64 - n)) >> (64 - n);
    return true;
  }
  // Zero bits up to the next one bit (which is consumed).
  bool Unary(uint32_t& q) {
    q = 0;
    for (;;) {
      if (n_ == 0 && !Fill(1)) return false;
      uint64_t bits = n_ >= 64 ? cache_ : cache_ & ((uint64_t(1) << n_) - 1);
      if (bits == 0) {
        q += static_cast<uint32_t>(n_);
        n_ = 0;
        if (q > kMaxUnary) return false;
        continue;
      }
      int top = 63 - __builtin_clzll(bits);
      q += static_cast<uint32_t>(n_ - 1 - top);
      n_ = top;
      return true;
    }
  }
  void Align() { n_ -= n_ % 8; }
  // The CRC of every byte used so far; call at a byte boundary.
  uint16_t CRC() {
    Commit();
    return crc_;
  }
  // Hands the used bytes over to the reader (the unread whole bytes stay in
  // it) and returns how many were used in all.
  int64_t Finish() {
    Commit();
    return consumed_;
  }

 private:
  void Window() {
    std::span<const std::byte> b = br_.Buffer();
    base_ = mark_ = p_ = b.data();
    end_ = b.data() + b.size();
  }
  // Folds the used bytes into the CRC and discards them from the reader.
  void Commit() {
    const std::byte* used = p_ - n_ / 8;
    crc_ = FLACCRC16(std::span<const std::byte>(mark_, used), crc_);
    size_t k = static_cast<size_t>(used - base_);
    if (k > 0) br_.Discard(k);
    consumed_ += static_cast<int64_t>(k);
    base_ = mark_ = used;
  }
  // The buffer is used up: hand it over and let the reader read more.
  bool Refill() {
    size_t keep = static_cast<size_t>(n_ / 8);
    Commit();
    BufReader::PeekResult r = br_.Peek(keep + 1);
    Window();
    p_ += keep;
    return r.bytes.size() > keep;
  }
  bool Fill(int need) {
    while (n_ < need) {
      if (p_ == end_ && !Refill()) return false;
      if (end_ - p_ >= 8 && n_ <= 56) {
        int k = (64 - n_) >> 3;
        uint64_t w = BE64(p_);
        cache_ = k == 8 ? w : (cache_ << (8 * k)) | (w >> (64 - 8 * k));
        p_ += k;
        n_ += 8 * k;
      } else {
        cache_ = cache_ << 8 | U8(*p_++);
        n_ += 8;
      }
    }
    return true;
  }

  BufReader& br_;
  const std::byte* base_ = nullptr;
  const std::byte* mark_ = nullptr;
  const std::byte* p_ = nullptr;
  const std::byte* end_ = nullptr;
  uint64_t cache_ = 0;
  int n_ = 0;
  uint16_t crc_;
  int64_t consumed_ = 0;
};

// Wrapping arithmetic: hostile input must not make signed overflow.
inline int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(uint64_t(a) + uint64_t(b)); }
inline int64_t Mul(int64_t a, int64_t b) { return static_cast<int64_t>(uint64_t(a) * uint64_t(b)); }

base::Error Residual(Bits& in, std::span<int64_t> out, int blockSize, int order) {
  uint64_t method, porder;
  if (!in.Read(2, method) || !in.Read(4, porder)) return ErrUnexpectedEnd();
  if (method > 1) return Bad("residual coding method");
  int pbits = method == 0 ? 4 : 5;
  uint64_t escape = method == 0 ? 15 : 31;
  int psize = blockSize >> porder;
  if ((psize << porder) != blockSize || psize < order) return Bad("residual partitions");
  int i = order;
  for (int p = 0; p < (1 << porder); ++p) {
    int n = p == 0 ? psize - order : psize;
    uint64_t param;
    if (!in.Read(pbits, param)) return ErrUnexpectedEnd();
    if (param == escape) {
      uint64_t raw;
      if (!in.Read(5, raw)) return ErrUnexpectedEnd();
      for (int k = 0; k < n; ++k, ++i) {
        int64_t v = 0;
        if (raw > 0 && !in.Signed(static_cast<int>(raw), v)) return ErrUnexpectedEnd();
        out[static_cast<size_t>(i)] = v;
      }
      continue;
    }
    for (int k = 0; k < n; ++k, ++i) {
      uint32_t q;
      uint64_t r;
      if (!in.Unary(q) || !in.Read(static_cast<int>(param), r)) return ErrUnexpectedEnd();
      uint64_t u = (uint64_t(q) << param) | r;
      out[static_cast<size_t>(i)] = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
    }
  }
  return {};
}

// The fixed predictors; one loop per order, so no branch runs per sample.
void FixedPredict(std::span<int64_t> s, int order) {
  const size_t n = s.size();
  switch (order) {
    case 1:
      for (size_t i = 1; i < n; ++i) s[i] = Add(s[i], s[i - 1]);
      break;
    case 2:
      for (size_t i = 2; i < n; ++i) s[i] = Add(s[i], Add(Mul(2, s[i - 1]), -s[i - 2]));
      break;
    case 3:
      for (size_t i = 3; i < n; ++i) {
        s[i] = Add(s[i], Add(Add(Mul(3, s[i - 1]), Mul(-3, s[i - 2])), s[i - 3]));
      }
      break;
    case 4:
      for (size_t i = 4; i < n; ++i) {
        s[i] = Add(s[i],
                   Add(Add(Mul(4, s[i - 1]), Mul(-6, s[i - 2])), Add(Mul(4, s[i - 3]), -s[i - 4])));
      }
      break;
  }
}

// The LPC predictor: s[i] += (the sum of coef[j] × s[i − 1 − j]) >> shift,
// in wrapping arithmetic. Orders up to 12 (all that encoders use below
// their highest settings) get a loop the compiler unrolls completely, with
// two running sums; higher ones the general loop.
template <int N>
void LPCOrder(std::span<int64_t> s, const int64_t* coef, int64_t shift) {
  for (size_t i = N; i < s.size(); ++i) {
    uint64_t a = 0, b = 0;
    for (int j = 0; j < N; ++j) {
      uint64_t p = uint64_t(coef[j]) * uint64_t(s[i - 1 - static_cast<size_t>(j)]);
      if (j % 2 == 0) {
        a += p;
      } else {
        b += p;
      }
    }
    s[i] = Add(s[i], static_cast<int64_t>(a + b) >> shift);
  }
}

void LPC(std::span<int64_t> s, const int64_t* coef, int order, int64_t shift) {
  switch (order) {
#define SONAVEL_LPC_ORDER(n) \
  case n:                    \
    return LPCOrder<n>(s, coef, shift);
    SONAVEL_LPC_ORDER(1)
    SONAVEL_LPC_ORDER(2)
    SONAVEL_LPC_ORDER(3)
    SONAVEL_LPC_ORDER(4)
    SONAVEL_LPC_ORDER(5)
    SONAVEL_LPC_ORDER(6)
    SONAVEL_LPC_ORDER(7)
    SONAVEL_LPC_ORDER(8)
    SONAVEL_LPC_ORDER(9)
    SONAVEL_LPC_ORDER(10)
    SONAVEL_LPC_ORDER(11)
    SONAVEL_LPC_ORDER(12)
#undef SONAVEL_LPC_ORDER
  }
  for (size_t i = static_cast<size_t>(order); i < s.size(); ++i) {
    int64_t sum = 0;
    for (int j = 0; j < order; ++j) sum = Add(sum, Mul(coef[j], s[i - 1 - static_cast<size_t>(j)]));
    s[i] = Add(s[i], sum >> shift);
  }
}

base::Error Subframe(Bits& in, std::span<int64_t> s, int blockSize, int bps) {
  uint64_t pad, type, wastedFlag;
  if (!in.Read(1, pad) || !in.Read(6, type) || !in.Read(1, wastedFlag)) return ErrUnexpectedEnd();
  if (pad) return Bad("subframe padding");
  int wasted = 0;
  if (wastedFlag) {
    uint32_t k;
    if (!in.Unary(k)) return ErrUnexpectedEnd();
    wasted = static_cast<int>(k) + 1;
    if (wasted >= bps) return Bad("wasted bits");
    bps -= wasted;
  }
  if (type == 0) {
    int64_t v;
    if (!in.Signed(bps, v)) return ErrUnexpectedEnd();
    std::fill(s.begin(), s.end(), v);
  } else if (type == 1) {
    for (int64_t& v : s) {
      if (!in.Signed(bps, v)) return ErrUnexpectedEnd();
    }
  } else if ((type >= 8 && type <= 12) || type >= 32) {
    bool lpc = type >= 32;
    int order = lpc ? static_cast<int>(type & 31) + 1 : static_cast<int>(type - 8);
    if (order > blockSize) return Bad("predictor order above the block size");
    for (int i = 0; i < order; ++i) {
      if (!in.Signed(bps, s[static_cast<size_t>(i)])) return ErrUnexpectedEnd();
    }
    int64_t coef[32] = {};
    int64_t shift = 0;
    if (lpc) {
      uint64_t prec;
      if (!in.Read(4, prec) || !in.Signed(5, shift)) return ErrUnexpectedEnd();
      if (prec == 15 || shift < 0) return Bad("LPC precision or shift");
      for (int j = 0; j < order; ++j) {
        if (!in.Signed(static_cast<int>(prec) + 1, coef[j])) return ErrUnexpectedEnd();
      }
    }
    SONAVEL_RETURN_IF_ERROR(Residual(in, s, blockSize, order));
    if (!lpc) {
      FixedPredict(s, order);
    } else {
      LPC(s, coef, order, shift);
    }
  } else {
    return Bad("reserved subframe type");
  }
  if (wasted) {
    for (int64_t& v : s) v = static_cast<int64_t>(uint64_t(v) << wasted);
  }
  return {};
}

}  // namespace

base::Result<FLACStreamInfo> ParseStreamInfo(std::span<const std::byte> b) {
  if (b.size() < 34) return Bad("short STREAMINFO");
  FLACStreamInfo i;
  i.minBlock = BE16(b.data());
  i.maxBlock = BE16(b.data() + 2);
  i.rate = static_cast<int>(uint32_t(U8(b[10])) << 12 | uint32_t(U8(b[11])) << 4 | U8(b[12]) >> 4);
  i.channels = ((U8(b[12]) >> 1) & 7) + 1;
  i.bps = ((U8(b[12]) & 1) << 4 | U8(b[13]) >> 4) + 1;
  i.total = int64_t(U8(b[13]) & 0x0F) << 32 | int64_t(BE32(b.data() + 14));
  if (i.rate == 0 || i.rate > 655350 || i.bps < 4) return Bad("STREAMINFO out of range");
  return i;
}

std::optional<FLACFrameHeader> ParseFLACFrameHeader(std::span<const std::byte> b) {
  if (b.size() < 5 || U8(b[0]) != 0xFF || (U8(b[1]) & 0xFE) != 0xF8) return std::nullopt;
  FLACFrameHeader h;
  h.fixed = (U8(b[1]) & 1) == 0;
  int bs = U8(b[2]) >> 4, rc = U8(b[2]) & 0x0F;
  h.assignment = U8(b[3]) >> 4;
  int ss = (U8(b[3]) >> 1) & 7;
  if (bs == 0 || rc == 15 || h.assignment > 10 || ss == 3 || (U8(b[3]) & 1)) return std::nullopt;
  size_t at = 4;
  // The UTF-8 style coded number: up to 31 bits for frames, 36 for samples.
  uint8_t x = U8(b[at++]);
  int extra = 0;
  uint64_t num;
  if (x < 0x80) {
    num = x;
  } else if ((x & 0xE0) == 0xC0) {
    num = x & 0x1F, extra = 1;
  } else if ((x & 0xF0) == 0xE0) {
    num = x & 0x0F, extra = 2;
  } else if ((x & 0xF8) == 0xF0) {
    num = x & 0x07, extra = 3;
  } else if ((x & 0xFC) == 0xF8) {
    num = x & 0x03, extra = 4;
  } else if ((x & 0xFE) == 0xFC) {
    num = x & 0x01, extra = 5;
  } else if (x == 0xFE && !h.fixed) {
    num = 0, extra = 6;
  } else {
    return std::nullopt;
  }
  for (int i = 0; i < extra; ++i) {
    if (at >= b.size() || (U8(b[at]) & 0xC0) != 0x80) return std::nullopt;
    num = num << 6 | (U8(b[at++]) & 0x3F);
  }
  h.number = num;
  auto need = [&](size_t n) { return at + n <= b.size(); };
  if (bs == 1) {
    h.blockSize = 192;
  } else if (bs <= 5) {
    h.blockSize = 576 << (bs - 2);
  } else if (bs == 6) {
    if (!need(1)) return std::nullopt;
    h.blockSize = U8(b[at++]) + 1;
  } else if (bs == 7) {
    if (!need(2)) return std::nullopt;
    h.blockSize = BE16(b.data() + at) + 1;
    at += 2;
  } else {
    h.blockSize = 256 << (bs - 8);
  }
  static constexpr int kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                     22050, 24000, 32000,  44100,  48000, 96000};
  if (rc < 12) {
    h.rate = kRates[rc];
  } else if (rc == 12) {
    if (!need(1)) return std::nullopt;
    h.rate = U8(b[at++]) * 1000;
  } else {
    if (!need(2)) return std::nullopt;
    h.rate = BE16(b.data() + at) * (rc == 14 ? 10 : 1);
    at += 2;
  }
  static constexpr int kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  h.bps = kBits[ss];
  if (!need(1) || FLACCRC8(b.first(at)) != U8(b[at])) return std::nullopt;
  h.length = static_cast<int>(at + 1);
  return h;
}

base::Result<const FLACFrame*> FLACFrameDecoder::Decode(BufReader& br, const FLACStreamInfo& info) {
  consumed_ = 0;
  BufReader::PeekResult p = br.Peek(16);
  if (p.bytes.size() < 2) return p.err ? p.err : base::io::EOFError();
  std::optional<FLACFrameHeader> h = ParseFLACFrameHeader(p.bytes);
  if (!h) {
    bool cut = p.err && p.bytes.size() < 16;
    br.Discard(2);
    consumed_ = 2;
    if (cut) return base::io::ErrUnexpectedEOF;
    return Bad("bad frame header");
  }
  uint16_t crc = FLACCRC16(p.bytes.first(static_cast<size_t>(h->length)));
  br.Discard(static_cast<size_t>(h->length));
  consumed_ = h->length;
  if (h->rate == 0) h->rate = info.rate;
  if (h->bps == 0) h->bps = info.bps;
  if (h->rate == 0 || h->bps < 1 || h->bps > 32) return Bad("frame header");

  int ch = h->Channels();
  size_t n = static_cast<size_t>(h->blockSize);
  work_.resize(static_cast<size_t>(ch));
  Bits in(br, crc);
  base::Error err;
  for (int c = 0; c < ch && !err; ++c) {
    bool side = (h->assignment == 8 && c == 1) || (h->assignment == 9 && c == 0) ||
                (h->assignment == 10 && c == 1);
    work_[static_cast<size_t>(c)].resize(n);
    err = Subframe(in, work_[static_cast<size_t>(c)], h->blockSize, h->bps + (side ? 1 : 0));
  }
  uint64_t footer = 0;
  if (!err) {
    in.Align();
    uint16_t want = in.CRC();
    if (!in.Read(16, footer)) {
      err = ErrUnexpectedEnd();
    } else if (footer != want) {
      err = Bad("frame CRC-16");
    }
  }
  consumed_ += in.Finish();
  if (err) {
    if (base::Is(err, base::io::ErrUnexpectedEOF)) {
      BufReader::PeekResult left = br.Peek(1);
      if (left.err && !base::io::IsEOF(left.err)) return left.err;
    }
    return err;
  }

  frame_.header = *h;
  frame_.samples.resize(static_cast<size_t>(ch));
  for (int c = 0; c < ch; ++c) frame_.samples[static_cast<size_t>(c)].resize(n);
  auto& s = frame_.samples;
  const auto& w = work_;
  switch (h->assignment) {  // one loop per channel layout: no branch per sample
    case 8:                 // left, side
      for (size_t i = 0; i < n; ++i) {
        s[0][i] = static_cast<int32_t>(w[0][i]);
        s[1][i] = static_cast<int32_t>(Add(w[0][i], -w[1][i]));
      }
      break;
    case 9:  // side, right
      for (size_t i = 0; i < n; ++i) {
        s[0][i] = static_cast<int32_t>(Add(w[0][i], w[1][i]));
        s[1][i] = static_cast<int32_t>(w[1][i]);
      }
      break;
    case 10:  // mid, side
      for (size_t i = 0; i < n; ++i) {
        int64_t mid = static_cast<int64_t>(uint64_t(w[0][i]) << 1) | (w[1][i] & 1);
        s[0][i] = static_cast<int32_t>(Add(mid, w[1][i]) >> 1);
        s[1][i] = static_cast<int32_t>(Add(mid, -w[1][i]) >> 1);
      }
      break;
    default:
      for (int c = 0; c < ch; ++c) {
        for (size_t i = 0; i < n; ++i) {
          s[static_cast<size_t>(c)][i] = static_cast<int32_t>(w[static_cast<size_t>(c)][i]);
        }
      }
  }
  return &frame_;
}

}  // namespace sonavel::decode
