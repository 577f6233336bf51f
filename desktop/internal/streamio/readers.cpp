/*
 * Implements the layers a stream's bytes pass through, each pulling from the one it owns when its
 * own Read is called. The two body classes turn a zero-byte read into an end-of-file error, so the
 * layers above can tell the end from a read that brought nothing. Watchdog bounds the silence
 * between bytes, ICYReader cuts out metadata blocks and runs its hooks before the audio that
 * follows them, and BufReader lets bytes be peeked at and then read again.
 */
#include "streamio/readers.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/unicode/props.h"
#include "diag/builders.h"
#include "streamio/media/errors.h"

namespace sonavel::streamio::internal {

namespace {

std::span<char> Chars(std::span<std::byte> b) {
  return {reinterpret_cast<char*>(b.data()), b.size()};
}

}  // namespace

io::ReadResult HTTPBody::Read(std::span<std::byte> buf) {
  // An empty buffer returns early because a count of zero below means the end of the body.
  if (buf.empty()) return {};
  auto n = body_.Read(Chars(buf));
  if (!n) return {0, n.error()};
  if (*n == 0) return {0, io::EOFError()};
  return {*n, {}};
}

io::ReadResult RawBody::Read(std::span<std::byte> buf) {
  if (buf.empty()) return {};
  if (at_ < buffered_.size()) {
    size_t n = std::min(buf.size(), buffered_.size() - at_);
    std::memcpy(buf.data(), buffered_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  auto n = conn_->Read(Chars(buf));
  if (!n) return {0, n.error()};
  if (*n == 0) return {0, io::EOFError()};
  return {*n, {}};
}

Watchdog::Watchdog(std::unique_ptr<io::Reader> in, base::Clock& clock, base::Duration d,
                   base::CancelFunc cancel)
    : in_(std::move(in)), d_(d), stalled_(std::make_shared<std::atomic<bool>>(false)) {
  // The callback holds the shared flag and cancel, not this, so it may run after the Watchdog is
  // gone. The flag is set before cancel, so the read that cancel ends already sees it.
  timer_ = clock.AfterFunc(d, [stalled = stalled_, cancel] {
    stalled->store(true);
    cancel();
  });
}

Watchdog::~Watchdog() { timer_.Stop(); }

void Watchdog::Stop() { timer_.Stop(); }

io::ReadResult Watchdog::Read(std::span<std::byte> buf) {
  if (stalled_->load()) return {0, media::ErrStalled};
  io::ReadResult r = in_->Read(buf);
  // Tested again because the timer may fire during the read: the resulting error is replaced by
  // ErrStalled, and bytes that did arrive are still handed up.
  if (stalled_->load()) return {r.n, media::ErrStalled};
  if (r.n > 0) timer_.Reset(d_);
  return r;
}

ICYReader::ICYReader(std::unique_ptr<io::Reader> in, int64_t metaint, Hooks hooks)
    : in_(std::move(in)), metaint_(metaint), left_(metaint), hooks_(std::move(hooks)) {}

io::ReadResult ICYReader::Read(std::span<std::byte> buf) {
  if (metaint_ <= 0) return in_->Read(buf);
  if (buf.empty()) return {};
  if (left_ == 0) {
    if (base::Error err = ReadMeta()) return {0, err};
    left_ = metaint_;
  }
  // Clamped so that a read stops where a block is due: with metaint 16000 and a 16384-byte buffer,
  // the first read asks for 16000.
  size_t want = std::min<size_t>(buf.size(), size_t(left_));
  io::ReadResult r = in_->Read(buf.first(want));
  left_ -= int64_t(r.n);
  return r;
}

base::Error ICYReader::ReadMeta() {
  std::byte lenByte[1];
  io::ReadResult r{};
  while (r.n == 0 && !r.err) r = in_->Read(lenByte);
  // An end exactly where a block is due is passed on unchanged; an end inside the block becomes
  // ErrUnexpectedEOF in ReadFull.
  if (r.n == 0) return r.err;
  // The length byte counts units of 16: 3 means 48 bytes, and 255 gives 4080, the whole of meta_.
  size_t len = size_t(std::to_integer<uint8_t>(lenByte[0])) * 16;
  if (len == 0) return {};
  auto block = std::as_writable_bytes(std::span<char>(meta_.data(), len));
  if (base::Error err = ReadFull(*in_, block)) return err;
  media::ICYBlock b = media::ParseICYBlock(std::string_view(meta_.data(), len), hooks_.charset);
  auto event = [&](std::string_view result) {
    if (hooks_.emit) {
      hooks_.emit(diag::Metadata(hooks_.gen, int64_t(len), b.keys, b.meta.Charset, result));
    }
  };
  if (!b.hasTitle) {
    event("noTitle");
    return {};
  }
  b.meta.Generation = hooks_.gen;
  if (!hasLast_ || b.meta.Title != last_.Title || b.meta.URL != last_.URL) {
    last_ = b.meta;
    hasLast_ = true;
    event("ok");
    if (hooks_.onMeta) hooks_.onMeta(b.meta);
  }
  // Compared apart from last_, so a block that changes just the URL runs onMeta but not onTitle.
  if (b.meta.Title != title_) {
    title_ = b.meta.Title;
    if (hooks_.onTitle) hooks_.onTitle(title_);
  }
  return {};
}

BufReader::BufReader(std::unique_ptr<io::Reader> in, size_t size)
    : in_(std::move(in)), buf_(size) {}

std::pair<std::string_view, base::Error> BufReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  // Unread bytes move to the front when the tail is too short: with size 8, r_ 6, w_ 8 and n 4,
  // only 2 bytes fit, so both move to 0. Views from an earlier Peek do not survive this.
  if (r_ > 0 && buf_.size() - r_ < n) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n && !err_) {
    auto room = std::as_writable_bytes(std::span<char>(buf_.data() + w_, buf_.size() - w_));
    io::ReadResult r = in_->Read(room);
    w_ += r.n;
    if (r.err) err_ = r.err;
  }
  return {std::string_view(buf_.data() + r_, std::min(w_ - r_, n)),
          w_ - r_ >= n ? base::Error() : err_};
}

io::ReadResult BufReader::Read(std::span<std::byte> out) {
  if (out.empty()) return {};
  if (r_ < w_) {
    size_t n = std::min(out.size(), w_ - r_);
    std::memcpy(out.data(), buf_.data() + r_, n);
    r_ += n;
    return {n, {}};
  }
  // Reached only with the buffer drained, so bytes that came with an error are delivered before
  // it.
  if (err_) return {0, err_};
  // Large reads bypass the buffer once it is drained.
  if (out.size() >= buf_.size()) return in_->Read(out);
  r_ = w_ = 0;
  io::ReadResult r = in_->Read(std::as_writable_bytes(std::span<char>(buf_)));
  w_ = r.n;
  if (r.err) err_ = r.err;
  if (w_ == 0) return {0, err_};
  size_t n = std::min(out.size(), w_);
  std::memcpy(out.data(), buf_.data(), n);
  r_ = n;
  return {n, {}};
}

base::Error ReadFull(io::Reader& r, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    io::ReadResult res = r.Read(buf.subspan(got));
    got += res.n;
    // Tested before the error, so a last read that fills buf and reports the end at once succeeds.
    if (got == buf.size()) return {};
    if (res.err) return io::IsEOF(res.err) ? base::Error(io::ErrUnexpectedEOF) : res.err;
  }
  return {};
}

base::Result<int64_t> ParseMetaint(std::string_view header) {
  std::string_view t = base::unicode::TrimWhiteSpace(header);
  if (t.empty()) return int64_t{0};
  int64_t v = 0;
  for (char c : t) {
    // Testing v before it grows keeps it from overflowing however long the header is. 1048577
    // passes the loop and is caught by the test after it.
    if (c < '0' || c > '9' || v > (1 << 20)) {
      return base::Errorf("{}: icy-metaint {}", media::ErrProtocolViolation, base::Q(header, 32));
    }
    v = v * 10 + (c - '0');
  }
  if (v > (1 << 20)) {
    return base::Errorf("{}: icy-metaint {}", media::ErrProtocolViolation, base::Q(header, 32));
  }
  return v;
}

}  // namespace sonavel::streamio::internal
