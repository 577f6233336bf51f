#include "audioout/output.h"

#include <utility>

namespace sonavel::audioout {

namespace {
constexpr auto kCloseDelay = std::chrono::milliseconds(30);
// The close job this thread runs: what it drops may end the Output, whose
// destructor must not wait for that job on the thread running it.
thread_local const void* tlRunning = nullptr;
}  // namespace

void Voice::CloseJob::Run() {
  std::call_once(once, [this] {
    const void* outer = std::exchange(tlRunning, this);
    p->Close();
    base::Ignore(src->Close());
    p.reset();
    src.reset();
    tlRunning = outer;
  });
}

Output::Output() : Output(framework::audio::PulseBackend(), base::SystemClock()) {}

Output::~Output() {
  std::vector<std::weak_ptr<Voice::CloseJob>> jobs;
  {
    std::scoped_lock lock(closes_->mu);
    jobs.swap(closes_->jobs);
  }
  for (const std::weak_ptr<Voice::CloseJob>& w : jobs) {
    if (std::shared_ptr<Voice::CloseJob> job = w.lock(); job && job.get() != tlRunning) job->Run();
  }
}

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
  return std::shared_ptr<Voice>(
      new Voice(std::move(p), std::move(src), std::move(shared), closes_, clock_));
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
    auto job = std::make_shared<CloseJob>();
    job->p = p_;
    job->src = src_;
    {
      std::scoped_lock lock(closes_->mu);
      std::erase_if(closes_->jobs, [](const std::weak_ptr<CloseJob>& w) { return w.expired(); });
      closes_->jobs.push_back(job);
    }
    // The timer's copy of the job is the only strong one: once it has run
    // and gone, the Output has nothing left to wait for.
    clock_.AfterFunc(kCloseDelay, [job] { job->Run(); });
  });
}

}  // namespace sonavel::audioout
