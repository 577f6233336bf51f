/*
 * Reads and writes length-prefixed frames over abstract byte streams, and implements those streams
 * for file descriptors and memory. Writers check the body, build header and body in one buffer and
 * write it once. Readers take the 4 length bytes first, check the length, and then read exactly
 * that many bytes through ReadFull.
 */
#include "pluginruntime/frame_io.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/process/sigpipe.h"
#include "pluginruntime/error.h"
#include "pluginruntime/frame_internal.h"

namespace sonavel::pluginruntime {

namespace {

// Highest byte first: 262144 is written as 00 04 00 00.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

namespace internal {

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before the shift; otherwise it would be promoted to a signed int, and a
  // high first byte would be shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

base::Error F2(base::Error cause) { return Refusal("frame", "F2", std::move(cause)); }

// Fills `buf` completely; `got` says how many bytes arrived.
Fill ReadFull(ByteReader& r, std::span<uint8_t> buf, size_t& got) {
  got = 0;
  while (got < buf.size()) {
    // A pipe or socket may deliver fewer bytes than asked for, so reading goes on behind what has
    // already arrived.
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fill::kFailed;
    if (*n == 0) return Fill::kEnd;
    got += *n;
  }
  return Fill::kOk;
}

static base::Result<std::string> ReadN(ByteReader& r, size_t n) {
  std::string body(n, '\0');
  size_t got;
  // The header has been consumed by now, so even a clean end is a broken frame and gets no
  // ErrEndOfStream cause.
  if (ReadFull(r, {reinterpret_cast<uint8_t*>(body.data()), n}, got) != Fill::kOk) return F2();
  return body;
}

base::Result<std::string> ReadBody(ByteReader& r, uint32_t n) {
  if (n == 0) return Refusal("frame", "F1");
  // The limit is tested before ReadN allocates; a header could otherwise ask for nearly 4 GiB.
  if (n > kMaxFrameBody) return Refusal("too-large", "F1");
  return ReadN(r, n);
}

base::Result<std::string> ReadMuxBody(ByteReader& r, uint32_t l) {
  // The length includes the 4 channel bytes, so 5 is the smallest frame with a body. The channel
  // number itself is checked in SplitMuxFrame.
  if (l <= 4) return Refusal("frame", "X1");
  if (l > kMaxMuxLength) return Refusal("too-large", "X1");
  return ReadN(r, l);
}

}  // namespace internal

namespace {

using namespace internal;  // NOLINT

base::Error BodyRefusal(std::string_view body) {
  if (body.empty()) return Refusal("frame", "F1");
  if (body.size() > kMaxFrameBody) return Refusal("too-large", "F1");
  return {};
}

}  // namespace

base::Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR)
      return base::Error::New(fmt::format("pluginruntime: read: {}", std::strerror(errno)));
  }
}

base::Result<void> FdWriter::Write(std::span<const uint8_t> data) {
  // The reader is often a plugin host that may die at any moment; its end
  // must be an error here, never a signal that ends this process.
  base::process::SigpipeGuard sigpipe;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) sigpipe.Swallow();
      return base::Error::New(fmt::format("pluginruntime: write: {}", std::strerror(errno)));
    }
    // A write may take just part of the data; the loop continues with the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<size_t> MemoryReader::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

base::Result<void> WriteFrame(ByteWriter& w, std::string_view body) {
  if (base::Error e = BodyRefusal(body)) return e;
  std::vector<uint8_t> buf(4 + body.size());
  PutU32(buf.data(), static_cast<uint32_t>(body.size()));
  std::memcpy(buf.data() + 4, body.data(), body.size());
  return w.Write(buf);
}

base::Result<void> WriteMuxFrame(ByteWriter& w, uint32_t channel, std::string_view body) {
  if (channel == 0) return Refusal("frame", "X2");
  if (base::Error e = BodyRefusal(body)) return e;
  std::vector<uint8_t> buf(8 + body.size());
  // The length counts the channel but not itself: a 10-byte body gives length 14 in an 18-byte
  // buffer.
  PutU32(buf.data(), static_cast<uint32_t>(body.size() + 4));
  PutU32(buf.data() + 4, channel);
  std::memcpy(buf.data() + 8, body.data(), body.size());
  return w.Write(buf);
}

base::Result<std::string> ReadFrame(ByteReader& r) {
  uint8_t h[4];
  size_t got;
  Fill f = ReadFull(r, h, got);
  // An end after 0 bytes is an orderly close. An end after 1 to 3 bytes, or a failed read, is a
  // plain F2.
  if (f == Fill::kEnd && got == 0) return F2(ErrEndOfStream);
  if (f != Fill::kOk) return F2();
  return ReadBody(r, GetU32(h));
}

base::Result<MuxFrame> SplitMuxFrame(std::string_view bytes) {
  // Expects the bytes without the length prefix: 4 for the channel and at least 1 of body.
  if (bytes.size() < 5) return Refusal("frame", "X1");
  uint32_t ch = GetU32(reinterpret_cast<const uint8_t*>(bytes.data()));
  if (ch == 0) return Refusal("frame", "X2");
  return MuxFrame{ch, bytes.substr(4)};
}

}  // namespace sonavel::pluginruntime
