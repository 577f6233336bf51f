#include "audioout/output.h"

namespace sonavel::audioout {

namespace {
constexpr auto kCloseDelay = std::chrono::milliseconds(30);
}  // namespace

Output::Output() : Output(framework::audio::PulseBackend(), base::SystemClock()) {}

std::shared_ptr<Voice> Output::StartWithEnd(std::shared_ptr<PlayerSource> src,
                                            std::function<void()> end, double volume) {
  auto shared = std::make_shared<Voice::Shared>();
  framework::audio::Hooks hooks;
  hooks.onEnd = std::move(end);
  hooks.onFailure = [shared, src](const base::Error& cause) {
    base::Error err = base::Errorf("{}: {}", ErrOutputUnavailable, cause);
    {
      std::scoped_lock lock(shared->mu);
      shared->err = err;
    }
    if (auto* sink = dynamic_cast<OutputFailureSink*>(src.get())) sink->OutputFailed(err);
  };
  std::shared_ptr<framework::audio::Player> p = backend_.NewPlayer(src, std::move(hooks));
  p->SetVolume(volume);
  p->Play();
  return std::shared_ptr<Voice>(new Voice(std::move(p), std::move(src), std::move(shared), clock_));
}

void Voice::SetVolume(double v) { p_->SetVolume(v); }
void Voice::Pause() { p_->Pause(); }
void Voice::Play() { p_->Play(); }
void Voice::Seek(base::Duration d) { p_->Seek(d); }
base::Duration Voice::Position() { return p_->Position(); }

base::Error Voice::Err() const {
  std::scoped_lock lock(shared_->mu);
  return shared_->err;
}

void Voice::Close() {
  std::call_once(once_, [this] {
    p_->Pause();
    clock_.AfterFunc(kCloseDelay, [p = p_, src = src_] {
      p->Close();
      base::Ignore(src->Close());
    });
  });
}

}  // namespace sonavel::audioout
