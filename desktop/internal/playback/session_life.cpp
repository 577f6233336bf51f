// The part of a session's life every kind of session lives the same way.
#include "playback/pipeline.h"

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

}  // namespace sonavel::playback
