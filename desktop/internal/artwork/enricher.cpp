/*
 * Turns track reports into delayed cover searches and passes a result on only while its track is
 * still current. OnTrack replaces the cancel function under the lock, tells the chain, then starts
 * a task; Search sleeps, asks the finder and checks again before applying. Tasks hold the shared
 * configuration, not the Enricher, so they may outlive it.
 */
#include "artwork/enricher.h"

#include "diag/task.h"

namespace sonavel::artwork {

struct Enricher::Shared {
  EnricherConfig cfg;
};

Enricher::Enricher(EnricherConfig config) : s_(std::make_shared<Shared>()) {
  if (config.Debounce <= base::Duration::zero()) config.Debounce = std::chrono::milliseconds(300);
  if (!config.Clock) config.Clock = &base::SystemClock();
  s_->cfg = std::move(config);
}

Enricher::~Enricher() { Close(); }

void Enricher::OnTrack(const metadata::Track& t) {
  if (t.Seq == 0) return;
  metadata::Ref ref = t.Ref();
  bool search = false;
  base::Context ctx;
  {
    std::scoped_lock lock(mu_);
    if (closed_ || ref == last_) return;
    last_ = ref;
    // The older search ends even when the new track is not searched itself.
    cancel_();
    cancel_ = {};
    search = t.Kind == metadata::text::Kind::kTrack && !t.Artist.empty() && !t.Title.empty() &&
             t.Confidence >= 0.5 && (!s_->cfg.Enabled || s_->cfg.Enabled());
    if (search) std::tie(ctx, cancel_) = base::WithCancel(base::Context::Background());
  }
  // Always, searched or not: the previous track's cover goes at once.
  if (s_->cfg.Chain) s_->cfg.Chain->TrackChanged(t.StationID, t.Generation, t.Seq);
  if (!search) return;
  diag::StartTask("artwork.cover", [s = s_, ctx, t] { Search(s, ctx, t); });
}

void Enricher::Search(const std::shared_ptr<Shared>& s, const base::Context& ctx,
                      metadata::Track t) {
  const EnricherConfig& cfg = s->cfg;
  if (!base::Sleep(ctx, *cfg.Clock, cfg.Debounce) || ctx.Done()) return;
  auto cover = cfg.Finder->Find(ctx, t.Artist, t.Title);
  if (cover) {
    if (ctx.Done()) return;
    // The tracker can move on before OnTrack hears of it, and then ctx is still live.
    if (cfg.Tracker && !cfg.Tracker->IsCurrent(t.StationID, t.Generation, t.Seq)) return;
    if (cfg.Chain) base::Ignore(cfg.Chain->ApplyCover(t.StationID, t.Generation, t.Seq, *cover));
    return;
  }
  const base::Error& err = cover.error();
  // After a cancellation the error no longer matters, whatever its cause.
  if (ctx.Done() || !cfg.OnError || base::Is(err, ErrNoCover) || base::Is(err, ErrRateLimited))
    return;
  cfg.OnError(err);
}

void Enricher::Close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
  cancel_();
  cancel_ = {};
}

}  // namespace sonavel::artwork
