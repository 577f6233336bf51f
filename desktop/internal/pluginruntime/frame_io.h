// Length-prefixed frames between the desktop program (the main side) and the
// plugin host (the helper side), over a pair of byte streams.
//
// Single frame: a 4-byte big-endian body length N (1..262144), then N bytes
// of JSON. Multiplexed frame: a 4-byte length L = 4 + N (5..262148), a 4-byte
// big-endian channel number (not 0), then the N-byte body. No magic, no
// version, no checksum: the body's "protocol" member carries the version.
//
//   pluginruntime::FdWriter out(fd);
//   SONAVEL_RETURN_IF_ERROR(pluginruntime::WriteFrame(out, body));
//
//   pluginruntime::FdReader in(fd);
//   pluginruntime::FrameReader r{.R = &in, .OnStall = [] { std::_Exit(2); }};
//   SONAVEL_ASSIGN_OR_RETURN(std::string body, r.Next(std::chrono::seconds(5)));
//
// Refusals (protocol Error, error.h):
//   {"frame", "F1"}      body length 0 (write or read)
//   {"too-large", "F1"}  body longer than 262144 bytes (write or read)
//   {"frame", "F2"}      the stream ended or failed inside a frame, or a time
//                        limit expired; with ErrEndOfStream as its cause when
//                        the stream ended cleanly before a frame's first byte
//   {"frame", "X1"}      multiplexed length of 4 or less
//   {"too-large", "X1"}  multiplexed length above 262148
//   {"frame", "X2"}      channel 0
// A writer's own failure is returned unchanged. After any read error the
// stream is out of step: stop reading and end it.
//
// Threads: one task reads a stream; calls of Next on one reader never overlap.
// Each frame is written in one Write call on one buffer; writers sharing a
// stream keep one mutex around each write call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace sonavel::pluginruntime {

inline constexpr size_t kMaxFrameBody = 262144;
inline constexpr size_t kMaxMuxLength = kMaxFrameBody + 4;

// A byte stream to read from.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes, blocking until at least one is there;
  // 0 means the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A byte stream to write to.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` (one call per frame).
  virtual base::Result<void> Write(std::span<const uint8_t> data) = 0;
};

// A file descriptor (pipe, socket) as a byte stream; does not own it.
// Interrupted calls are retried. Errors: an Error naming the failing call.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<void> Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

// Bytes in memory as a stream (for vetting a frame that is already at hand).
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : rest_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::string_view rest_;
};

// Writes one single frame. Errors: F1 refusals; the writer's own error.
base::Result<void> WriteFrame(ByteWriter& w, std::string_view body);

// Writes one multiplexed frame; checks the channel, then the body.
// Errors: X2, then F1 refusals; the writer's own error.
base::Result<void> WriteMuxFrame(ByteWriter& w, uint32_t channel, std::string_view body);

// Reads one single frame with no time limits; returns its body.
// Errors: F1 and F2 refusals.
base::Result<std::string> ReadFrame(ByteReader& r);

// A multiplexed frame read by FrameReader::Next, split.
struct MuxFrame {
  uint32_t Channel = 0;
  std::string_view Body;
};
// Splits the bytes Next returned for a multiplexed frame into the channel
// number and the body (a view into `bytes`, valid while they live). Errors: {"frame", "X1"} shorter
// than 5 bytes; {"frame", "X2"} channel 0.
base::Result<MuxFrame> SplitMuxFrame(std::string_view bytes);

// Reads frames with an idle limit (the wait for a frame's first byte) and a
// stall limit (the rest of the frame once its first byte arrived).
struct FrameReader {
  ByteReader* R = nullptr;
  // The stall time; 0 or less means 5 s.
  std::chrono::nanoseconds Partial{0};
  // Called on the timer's task when a limit expires; it must unblock the
  // blocked read (the host exits; the supervisor kills the host process).
  std::function<void()> OnStall;
  // Multiplexed frames.
  bool Envelope = false;
  // The clock the limits run on (tests pass a FakeClock).
  base::Clock* Clock = &base::SystemClock();

  // Reads one frame. For a single frame returns its body; for a multiplexed
  // one the 4 channel bytes followed by the body (see SplitMuxFrame). An idle
  // limit of 0 or less waits for a frame without limit. When a limit expires
  // the result is {"frame", "F2"}, even if the frame arrived in full.
  // Errors: F1, F2, X1 refusals.
  base::Result<std::string> Next(std::chrono::nanoseconds idle);
};

}  // namespace sonavel::pluginruntime
