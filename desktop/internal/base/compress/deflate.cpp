#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "base/compress/compress.h"

namespace sonavel::base::compress {

struct InflateReader::State {
  z_stream z{};
  bool ready = false;
  std::vector<char> buf;
  bool srcEnded = false;
  // Input held in memory and not yet handed to zlib; `fromMemory` readers
  // never read their source.
  bool fromMemory = false;
  std::string_view memory;
  StringSource none{std::string_view()};
};

namespace {

int WindowBits(Framing f) {
  switch (f) {
    case Framing::kRaw:
      return -MAX_WBITS;
    case Framing::kZlib:
      return MAX_WBITS;
    case Framing::kGzip:
      return MAX_WBITS + 16;
  }
  return -MAX_WBITS;
}

Error ZlibError(const z_stream& z, int rc) {
  return Errorf("{}: zlib: {}", ErrCorrupt, z.msg ? z.msg : zError(rc));
}

}  // namespace

InflateReader::InflateReader(ByteSource& in, InflateOptions opts)
    : s_(std::make_unique<State>()), in_(in), opts_(opts) {
  s_->buf.resize(64 * 1024);
  Init();
}

InflateReader::InflateReader(std::string_view in, InflateOptions opts)
    : s_(std::make_unique<State>()), in_(s_->none), opts_(opts) {
  s_->fromMemory = true;
  s_->memory = in;
  Init();
}

void InflateReader::Init() {
  int rc = inflateInit2(&s_->z, WindowBits(opts_.framing));
  if (rc != Z_OK) {
    failed_ = Error::New(fmt::format("compress: zlib: {}", zError(rc)));
    return;
  }
  s_->ready = true;
}

InflateReader::~InflateReader() {
  if (s_->ready) inflateEnd(&s_->z);
}

// Reads more input when the buffer is empty; false once the source ended.
Result<bool> InflateReader::Refill() {
  z_stream& z = s_->z;
  if (z.avail_in > 0) return true;
  if (s_->srcEnded) return false;
  if (s_->fromMemory) {
    // zlib counts input in 32 bits: hand over at most 1 GiB at a time.
    const size_t n = std::min<size_t>(s_->memory.size(), size_t{1} << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s_->memory.data()));
    z.avail_in = static_cast<uInt>(n);
    s_->memory.remove_prefix(n);
    s_->srcEnded = n == 0;
    return n > 0;
  }
  SONAVEL_ASSIGN_OR_RETURN(size_t n, in_.Read(s_->buf));
  z.next_in = reinterpret_cast<Bytef*>(s_->buf.data());
  z.avail_in = static_cast<uInt>(n);
  s_->srcEnded = n == 0;
  return n > 0;
}

// After the end of a stream: true when (gzip only) another member follows
// and the decoder is ready for it; false when the data ends here.
Result<bool> InflateReader::NextMember() {
  SONAVEL_ASSIGN_OR_RETURN(bool more, Refill());
  if (!more) return false;
  if (opts_.framing != Framing::kGzip) {
    return Errorf("{}: data after the end of the stream", ErrCorrupt);
  }
  inflateReset(&s_->z);
  ended_ = false;
  return true;
}

// Inflates into `out` until at least one byte is produced or the data ends.
Result<size_t> InflateReader::ReadSome(std::span<char> out) {
  z_stream& z = s_->z;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
  const uInt want = z.avail_out;
  for (;;) {
    if (ended_) {
      SONAVEL_ASSIGN_OR_RETURN(bool next, NextMember());
      if (!next) return want - z.avail_out;
    }
    SONAVEL_ASSIGN_OR_RETURN(bool haveInput, Refill());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = want - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress was possible: with no input left the stream is cut short.
      if (!haveInput) return Error(ErrTruncated);
    } else if (rc != Z_OK) {
      return ZlibError(z, rc);
    }
    if (produced > 0) return produced;
    if (!ended_ && !haveInput) return Error(ErrTruncated);
  }
}

Result<size_t> InflateReader::Read(std::span<char> out) {
  if (failed_) return failed_;
  if (out.empty()) return 0;
  size_t room = opts_.maxOutput - static_cast<size_t>(totalOut_);
  Result<size_t> r;
  if (room == 0) {
    // At the cap: one more byte of output means the data is too large.
    char probe;
    r = ReadSome({&probe, 1});
    if (r && *r > 0) r = Errorf("{}: more than {} bytes", ErrTooLarge, opts_.maxOutput);
  } else {
    r = ReadSome(out.first(std::min(out.size(), room)));
  }
  if (!r) {
    failed_ = r.error();
    return failed_;
  }
  totalOut_ += *r;
  return *r;
}

Result<std::string> Inflate(std::string_view raw, size_t maxOutput) {
  InflateReader r(raw, {.framing = Framing::kRaw, .maxOutput = maxOutput});
  return ReadAll(r, maxOutput);
}

Result<std::string> GzipDecompress(std::string_view gz, size_t maxOutput) {
  InflateReader r(gz, {.framing = Framing::kGzip, .maxOutput = maxOutput});
  return ReadAll(r, maxOutput);
}

namespace {

Result<std::string> DeflateWith(std::string_view in, int level, int windowBits) {
  z_stream z{};
  int rc = deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Error::New(fmt::format("compress: zlib: {}", zError(rc)));
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  char buf[64 * 1024];
  size_t left = in.size();
  do {
    // avail_in is 32 bits: feed very large inputs in slices.
    if (z.avail_in == 0 && left > 0) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      left -= z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error::New(fmt::format("compress: zlib: {}", zError(rc)));
  return out;
}

}  // namespace

Result<std::string> Deflate(std::string_view in, int level) {
  return DeflateWith(in, level, -MAX_WBITS);
}

Result<std::string> GzipCompress(std::string_view in, int level) {
  // Without a gz_header, zlib writes time 0, no name and the Unix OS code.
  return DeflateWith(in, level, MAX_WBITS + 16);
}

uint32_t Crc32(std::string_view data, uint32_t crc) {
  return static_cast<uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace sonavel::base::compress
