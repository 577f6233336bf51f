// A track's audio on the server as a seekable byte stream of known size,
// read with HTTP range requests.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto r, client->OpenAudio(ctx, trackID));
//   r->Size();                       // fixed by the first answer
//   r->Seek(4096, io::Whence::kStart);
//   io::ReadResult got = r->Read(buf);
//   r->Close();
//
// A seek sends nothing: the next Read skips bytes already buffered (up to
// 64 KiB) or opens a new range. A broken connection is reopened once per
// Read at the current position. Every reopened range must answer with the
// first answer's size and ETag, else ErrAudioChanged: a file replaced on the
// server is never spliced from two versions.
//
// Errors: ErrInvalidID (no request), ErrRangeIgnored, an APIError (416
// "range_not_satisfiable" matches ErrRangeNotSatisfiable), ErrAudioChanged,
// ErrReaderClosed, "lanclient: audio read: …" around a TransportError or the
// unexpected end of data.
//
// One thread at a time reads and seeks; the owner serialises Close with
// them. Cancelling the context given to OpenAudio, or Close, ends a request
// in flight.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io/io.h"
#include "lanclient/client.h"

namespace sonavel::lanclient {

class AudioReader final : public base::io::ReadSeekCloser {
 public:
  static base::Result<std::unique_ptr<AudioReader>> Open(std::shared_ptr<const Client> c,
                                                         const base::Context& ctx, std::string id);
  ~AudioReader() override;

  int64_t Size() const { return size_; }
  const std::string& ETag() const { return etag_; }
  const std::string& ContentType() const { return ctype_; }

  base::io::ReadResult Read(std::span<std::byte> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::io::Whence whence) override;
  // Whence 0 (start), 1 (current) or 2 (end); any other: "lanclient: bad whence".
  base::Result<int64_t> Seek(int64_t offset, int whence);
  // Always succeeds.
  base::Error Close() override;

 private:
  AudioReader() = default;
  base::Error open(int64_t start, bool first);
  void closeBody();

  std::shared_ptr<const Client> c_;
  std::string path_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int64_t size_ = 0;
  std::string etag_, ctype_;
  int64_t pos_ = 0;
  std::optional<http::Response> body_;  // the open range, if any
  std::string buf_;                     // 64 KiB, kept across reopenings
  size_t bufStart_ = 0, bufEnd_ = 0;    // unread bytes are buf_[bufStart_, bufEnd_)
  int64_t bodyPos_ = 0;                 // file offset of buf_[bufStart_]
  bool closed_ = false;
};

}  // namespace sonavel::lanclient
