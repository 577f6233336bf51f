// What sessions have in common: the life every kind of session lives, and how
// an episode, a LAN track or a local file reads and ends.
#include "playback/pipeline.h"
#include "playback/track_input.h"

namespace sonavel::playback {

void sessionLife::live(const base::Context& sctx, base::CancelFunc cancel,
                       std::weak_ptr<Session> self) {
  auto [started, fire] = base::WithCancel(base::Context::Background());
  started_ = started;
  fireStarted_ = fire;
  cancel_ = std::move(cancel);
  sctx.OnDone([self] {
    if (auto x = self.lock()) base::Ignore(x->Close());
  });
}

base::io::ReadResult sessionLife::readHeard(audioout::Source& src, std::span<float> buf) {
  base::io::ReadResult r = src.Read(buf);
  if (!isStarted_.load(std::memory_order_relaxed) && src.PlayedPos() != 0 &&
      !isStarted_.exchange(true)) {
    fireStarted_();
  }
  return r;
}

bool sessionLife::closing() {
  if (closed_.exchange(true)) return false;
  cancel_();
  return true;
}

// ---- episodes, LAN tracks and local files ----

base::Error seekableSession::inputError() const { return in_ ? in_->err() : base::Error(); }

base::io::ReadResult seekableSession::Read(std::span<float> buf) {
  base::io::ReadResult r = readHeard(*src_, buf);
  if (base::io::IsEOF(r.err)) {
    if (base::Error e = src_->Err()) r.err = e;
    if (base::Error e = inputError()) r.err = e;
  }
  return r;
}

base::Error seekableSession::EndError() {
  src_->Done().Wait();
  if (base::Error e = inputError()) return e;
  return src_->Err();
}

base::Error seekableSession::Close() {
  if (!closing()) return {};
  if (src_) base::Ignore(src_->Close());
  return {};
}

}  // namespace sonavel::playback
