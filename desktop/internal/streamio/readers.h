// The byte-stream layers of a stream, each a decorator over base::io::Reader
// (internal to stream input):
//
//   HTTPBody / RawBody  →  Watchdog  →  ICYReader  →  BufReader  →  the caller
//
// Each layer owns the one below it. One reading task at a time; only the
// Watchdog's timer runs elsewhere (it cancels the request context, which
// ends a blocked read of the body).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/message.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "diag/event.h"
#include "streamio/media/text.h"

namespace sonavel::streamio::internal {

namespace io = base::io;

// The body of a response of the HTTP client; the end of the body is io::ErrEOF.
class HTTPBody final : public io::Reader {
 public:
  explicit HTTPBody(base::http::Body body) : body_(std::move(body)) {}
  io::ReadResult Read(std::span<std::byte> buf) override;

 private:
  base::http::Body body_;
};

// The body of a hand-read ICY answer: the bytes read past its head, then the
// connection.
class RawBody final : public io::Reader {
 public:
  RawBody(std::unique_ptr<base::http::RawConn> conn, std::string buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}
  io::ReadResult Read(std::span<std::byte> buf) override;

 private:
  std::unique_ptr<base::http::RawConn> conn_;
  std::string buffered_;
  size_t at_ = 0;
};

// Ends a body that delivers nothing for `d`: the timer cancels the body's
// request (through `cancel`), and the read returns what it has with
// ErrStalled. Every read of at least one byte restarts the timer.
class Watchdog final : public io::Reader {
 public:
  Watchdog(std::unique_ptr<io::Reader> in, base::Clock& clock, base::Duration d,
           base::CancelFunc cancel);
  ~Watchdog() override;
  io::ReadResult Read(std::span<std::byte> buf) override;
  // Stops the timer (the body stays readable). Idempotent; any task.
  void Stop();
  // A handle on the timer for a task that may outlive this reader (a
  // stream's close, which can run while the reading task destroys the
  // layers): its Stop is Stop's, and it touches nothing of the Watchdog.
  base::Timer StopHandle() const { return timer_; }

 private:
  std::unique_ptr<io::Reader> in_;
  base::Duration d_;
  std::shared_ptr<std::atomic<bool>> stalled_;
  base::Timer timer_;
};

// Strips ICY metadata blocks from the audio and reports titles.
class ICYReader final : public io::Reader {
 public:
  struct Hooks {
    std::string charset;                                 // hint, "" detects
    std::function<void(const media::Metadata&)> onMeta;  // changed block
    std::function<void(const std::string&)> onTitle;     // changed title
    std::function<void(diag::Event)> emit;               // metadata events; may be empty
    uint64_t gen = 0;
  };
  ICYReader(std::unique_ptr<io::Reader> in, int64_t metaint, Hooks hooks);
  io::ReadResult Read(std::span<std::byte> buf) override;

 private:
  base::Error ReadMeta();

  std::unique_ptr<io::Reader> in_;
  int64_t metaint_;
  int64_t left_;
  Hooks hooks_;
  media::Metadata last_;
  bool hasLast_ = false;
  std::string title_;
  std::array<char, 4080> meta_{};
};

// A buffered reader whose first bytes can be looked at and then read again.
class BufReader final : public io::Reader {
 public:
  BufReader(std::unique_ptr<io::Reader> in, size_t size);
  io::ReadResult Read(std::span<std::byte> buf) override;
  // Reads until `n` bytes (at most the buffer's size) are buffered or an
  // error comes; returns the buffered bytes and that error.
  std::pair<std::string_view, base::Error> Peek(size_t n);
  // The layer below.
  io::Reader& Inner() { return *in_; }

 private:
  std::unique_ptr<io::Reader> in_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  base::Error err_;  // a read error held back until the buffer is drained
};

// Reads exactly buf.size() bytes; io::ErrUnexpectedEOF when the end comes first.
base::Error ReadFull(io::Reader& r, std::span<std::byte> buf);

// The icy-metaint header's value: 0 when empty; digits only, at most 1 MiB.
// Errors: ErrProtocolViolation "…: icy-metaint \"TEXT\"".
base::Result<int64_t> ParseMetaint(std::string_view header);

}  // namespace sonavel::streamio::internal
