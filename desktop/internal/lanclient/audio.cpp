/*
 * Reads a track's audio over HTTP as a seekable stream, using range requests. Open sends the first
 * request at once and keeps the size, tag and type from its answer; later requests must match that
 * size and tag. Seek only moves the position, and the next Read uses the buffer, goes on with the
 * current body or opens a new range. Close ends the body and cancels the reader's context, after
 * which Read and Seek fail.
 */
#include "lanclient/audio.h"

#include <algorithm>

#include <cstring>

#include <fmt/format.h>

#include "lanclient/srv.h"

namespace sonavel::lanclient {
namespace {

using base::Error;
using base::Result;
namespace io = base::io;

constexpr size_t kBuffer = 64 * 1024;

bool Digits(std::string_view s) {
  // Eighteen digits fit in int64_t, so the std::stoll calls on checked text cannot overflow and
  // throw.
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "bytes first-last/complete": the first byte and the complete length.
std::optional<std::pair<int64_t, int64_t>> parseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = range.substr(0, dash), last = range.substr(dash + 1);
  if (!Digits(first) || !Digits(last) || !Digits(total)) return std::nullopt;
  int64_t f = std::stoll(std::string(first)), l = std::stoll(std::string(last)),
          t = std::stoll(std::string(total));
  // The last byte is inclusive: "bytes 0-99/100" is valid and gives 0 and 100, while "bytes
  // 0-100/100" is refused.
  if (l < f || l >= t) return std::nullopt;
  return std::pair{f, t};
}

// "bytes */complete" of an answer that cannot serve its range: the length
// the file has now.
std::optional<int64_t> unsatisfiedLength(std::string_view v) {
  if (!v.starts_with("bytes */")) return std::nullopt;
  v.remove_prefix(8);
  if (!Digits(v)) return std::nullopt;
  return std::stoll(std::string(v));
}

}  // namespace

Result<std::unique_ptr<AudioReader>> AudioReader::Open(std::shared_ptr<const Client> c,
                                                       const base::Context& ctx, std::string id) {
  SONAVEL_RETURN_IF_ERROR(checkID("track", id));
  std::unique_ptr<AudioReader> r(new AudioReader());
  r->c_ = std::move(c);
  r->path_ = "/lan/v1/tracks/" + id + "/audio";
  // The derived context lets Close cancel this reader's requests without touching the caller's
  // context.
  std::tie(r->ctx_, r->cancel_) = base::WithCancel(ctx);
  if (Error e = r->open(0, true)) {
    r->cancel_();
    return e;
  }
  return r;
}

AudioReader::~AudioReader() { base::Ignore(Close()); }

void AudioReader::closeBody() {
  if (body_) body_->body.Close();
  body_.reset();
  // The buffered bytes belong to the closed body and must not be served after a reopen elsewhere.
  bufStart_ = bufEnd_ = 0;
}

Error AudioReader::open(int64_t start, bool first) {
  auto req = c_->NewRequest(ctx_, path_, {});
  if (!req) return req.error();
  req->headers.Set("Range", fmt::format("bytes={}-", start));
  base::Context c = req->headers.Has("Authorization") ? WithWithheldMarker(ctx_) : ctx_;
  auto r = c_->Send(c, std::move(*req));
  if (!r) return transportErr(r.error());
  http::Response resp = std::move(*r);
  if (resp.status == 416) {
    std::string cr = resp.headers.Get("Content-Range");
    resp.body.Close();
    // An empty file has no byte 0, so "bytes=0-" may be refused with length 0. That is a
    // successful open without a body, and Read reports the end at once.
    if (first && start == 0 && cr == "bytes */0") {
      size_ = 0;
      etag_ = resp.headers.Get("ETag");
      ctype_ = resp.headers.Get("Content-Type");
      return {};
    }
    // A later range starts inside the size the first answer gave: a server
    // that cannot serve it and names another length or tag holds another
    // file now, one that shrank, and that is refused as any changed file.
    // A refusal that names neither says nothing of a change.
    if (!first) {
      std::optional<int64_t> now = unsatisfiedLength(cr);
      std::string tag = resp.headers.Get("ETag");
      if ((now && *now != size_) || (!tag.empty() && tag != etag_)) return ErrAudioChanged;
    }
    return Error::Of(APIError{.Status = 416, .Code = "range_not_satisfiable"});
  }
  if (resp.status != 200 && resp.status != 206) return Client::StatusError(c, resp);
  int64_t length = 0;
  if (resp.status == 200) {
    // A full answer is usable only from byte 0, and its length must be known because it becomes
    // the size.
    if (start != 0 || resp.contentLength < 0) {
      resp.body.Close();
      return ErrRangeIgnored;
    }
    length = resp.contentLength;
  } else if (resp.status == 206) {
    auto cr = parseContentRange(resp.headers.Get("Content-Range"));
    // An answer that starts at another byte would deliver wrong audio for this position.
    if (!cr || cr->first != start) {
      resp.body.Close();
      return ErrRangeIgnored;
    }
    length = cr->second;
  } else {
    resp.body.Close();
    return ErrRangeIgnored;
  }
  if (first) {
    size_ = length;
    etag_ = resp.headers.Get("ETag");
    ctype_ = resp.headers.Get("Content-Type");
  } else if (length != size_ || resp.headers.Get("ETag") != etag_) {
    // Going on would join bytes of two different files in one stream.
    resp.body.Close();
    return ErrAudioChanged;
  }
  body_.emplace(std::move(resp));
  if (buf_.size() != kBuffer) buf_.resize(kBuffer);
  bufStart_ = bufEnd_ = 0;
  // bodyPos_ is the file offset of the next unread byte, counting from the buffer and not from
  // what the network has delivered.
  bodyPos_ = start;
  return {};
}

io::ReadResult AudioReader::Read(std::span<std::byte> out) {
  if (closed_) return {0, ErrReaderClosed};
  // Seek may have gone past the end, hence the comparison with >=.
  if (pos_ >= size_) return {0, io::EOFError()};
  if (out.empty()) return {0, {}};
  if (body_ && pos_ != bodyPos_) {
    int64_t ahead = pos_ - bodyPos_;
    // With 500 bytes buffered at offset 1000, a move to 1200 drops 200 of them and one to 1500
    // empties the buffer; in both cases the body goes on. A move to 900 or 1501 needs a new
    // request.
    if (ahead > 0 && ahead <= static_cast<int64_t>(bufEnd_ - bufStart_)) {
      bufStart_ += static_cast<size_t>(ahead);
      bodyPos_ = pos_;
    } else {
      closeBody();
    }
  }
  size_t want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), size_ - pos_));
  Error failure;
  // A body that breaks is reopened once at pos_, so a short network fault stays hidden from the
  // caller. An error from open itself is returned without another try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!body_) {
      if (Error e = open(pos_, false)) return {0, e};
    }
    size_t n = 0;
    Error err;
    // Refills only an empty buffer, so a call may return fewer bytes than asked for.
    if (bufStart_ == bufEnd_) {
      auto got = body_->body.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!got) {
        err = got.error();
      } else if (*got == 0) {
        err = io::ErrUnexpectedEOF;  // the body ended before the size
      } else {
        bufStart_ = 0;
        bufEnd_ = *got;
      }
    }
    if (!err) {
      n = std::min(want, bufEnd_ - bufStart_);
      std::memcpy(out.data(), buf_.data() + bufStart_, n);
      bufStart_ += n;
      // Both positions advance together; a later difference means that Seek was called.
      pos_ += static_cast<int64_t>(n);
      bodyPos_ += static_cast<int64_t>(n);
    }
    if (err && pos_ < size_) {
      closeBody();
      if (n == 0) {
        failure = err;
        // After cancellation a new request would be pointless.
        if (attempt == 0 && !ctx_.Done()) continue;
        break;
      }
    }
    return {n, {}};
  }
  // Both end-of-file errors become one, so callers test for a single value when the body was cut
  // short.
  Error cause = base::Is(failure, io::ErrUnexpectedEOF) || base::Is(failure, http::ErrUnexpectedEOF)
                    ? Error(io::ErrUnexpectedEOF)
                    : transportErr(failure);
  return {0, base::Errorf("lanclient: audio read: {}", cause)};
}

Result<int64_t> AudioReader::Seek(int64_t offset, io::Whence whence) {
  return Seek(offset, static_cast<int>(whence));
}

// Sends nothing and accepts a target beyond the end.
Result<int64_t> AudioReader::Seek(int64_t offset, int whence) {
  if (closed_) return ErrReaderClosed;
  int64_t target;
  switch (whence) {
    case 0:
      target = offset;
      break;
    case 1:
      target = pos_ + offset;
      break;
    case 2:
      target = size_ + offset;
      break;
    default:
      return Error::New("lanclient: bad whence");
  }
  // Fails before pos_ is set, so the old position stays valid.
  if (target < 0) return Error::New("lanclient: negative position");
  pos_ = target;
  return pos_;
}

Error AudioReader::Close() {
  // Makes a second call harmless, which the destructor relies on after an explicit Close.
  if (closed_) return {};
  closed_ = true;
  closeBody();
  cancel_();
  return {};
}

}  // namespace sonavel::lanclient
