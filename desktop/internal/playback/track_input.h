// The input of a LAN track, closable from another task (internal to
// playback): closing ends the input's context first, so a read waiting for
// the network returns at once, then closes the input. The first read error
// (the end of input excepted) is kept: it says why a decoder failed.
//
// Threads: Read and Seek from the decoding task; Close from anywhere, once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/io/io.h"

namespace sonavel::playback {

class trackInput final : public base::io::ReadSeekCloser {
 public:
  trackInput(std::shared_ptr<base::io::ReadSeekCloser> r, base::CancelFunc cancel)
      : r_(std::move(r)), cancel_(std::move(cancel)) {}

  base::io::ReadResult Read(std::span<std::byte> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::io::Whence whence) override;
  base::Error Close() override;
  // The first read error, or none.
  base::Error err() const;

 private:
  std::mutex mu_;  // held around each read, seek and the final close
  std::shared_ptr<base::io::ReadSeekCloser> r_;
  base::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  mutable std::mutex errMu_;
  base::Error err_;  // guarded by errMu_
  std::once_flag once_;
};

}  // namespace sonavel::playback
