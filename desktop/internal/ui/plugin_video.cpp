/*
 * Keeps one engine in step with the first video view of each window model and turns the engine's
 * behaviour into reports to the plugin. Apply keeps, replaces or closes the engine; Poll then
 * reads it and passes phases to report and positions to emitProgress. Both compare with what went
 * out last, so polling every frame stays quiet while nothing changes. Reports carry the package,
 * view, epoch and revision stored by the latest Apply, which makes the order of steps there
 * matter. The end of the code adapts the toolkit's player to the engine interface.
 */
#include "ui/plugin_video.h"

#include <algorithm>
#include <cmath>

namespace sonavel::ui {

namespace {

constexpr int64_t kProgressCap = 864000;  // ten days
constexpr auto kProgressEvery = std::chrono::seconds(5);

bool rateOK(double r) { return std::isfinite(r) && r >= 0.25 && r <= 4; }

VideoDuration secs(int64_t s) { return std::chrono::seconds(s); }

}  // namespace

PluginVideoController::PluginVideoController(VideoOpener open, PluginVideoEvents* out)
    : open_(std::move(open)), out_(out), now_([] { return std::chrono::system_clock::now(); }) {}

// Closes the engine without the last progress report that Close sends, so the sink is not called
// during destruction.
PluginVideoController::~PluginVideoController() {
  if (eng_) eng_->Close();
}

// A start above 0 also holds back progress until the engine gets there, so the plugin does not see
// positions near 0 first. The caller must store startAt_ before the next Poll, because
// progressValues compares with it.
void PluginVideoController::seekStart(int64_t startAt) {
  eng_->Seek(secs(std::max<int64_t>(startAt, 0)));
  waitSeek_ = startAt > 0;
}

void PluginVideoController::Apply(const PluginWindowModel& m) {
  const PluginView* view = nullptr;
  for (const PluginView& v : m.Views) {
    if (v.Video) {
      view = &v;
      break;
    }
  }
  if (view == nullptr) return Close();
  const PluginVideoView& vid = *view->Video;
  // The last progress of the old address must go out before the identity fields below are
  // overwritten, or it would be credited to the new view.
  if (eng_ && vid.URL != url_) sendProgress(true);
  // A new epoch forgets the reported phase, so a running engine's phase is reported again under
  // the new epoch.
  if (view->Epoch != epoch_) {
    phase_.clear();
    failedURLSet_ = false;
  }
  pkg_ = view->Package;
  id_ = view->ID;
  epoch_ = view->Epoch;
  rev_ = view->Revision;
  title_ = vid.Title;
  if (vid.URL == url_ && (eng_ || unavailable_)) {
    if (!eng_) return;  // the address stays failed until it changes
    // The comparison is with the view's previous wish, not with the engine. A model that merely
    // repeats its wish does not undo a pause or play from the controls.
    if (vid.Paused != paused_) {
      paused_ = vid.Paused;
      if (paused_) {
        eng_->Pause();
      } else {
        eng_->Play();
      }
    }
    if (vid.HasStartAt && (!hasStartAt_ || vid.StartAt != startAt_)) seekStart(vid.StartAt);
    // Compared with the view's last rate, not the current one: if the view says 1 and the user
    // picks 1.5, a further model with 1 leaves 1.5 in place.
    if (vid.HasRate && (!hasViewRate_ || vid.Rate != viewRate_)) applyRate(vid.Rate);
    viewRate_ = vid.Rate;
    hasViewRate_ = vid.HasRate;
    startAt_ = vid.StartAt;
    hasStartAt_ = vid.HasStartAt;
    return Poll();
  }
  if (eng_) {
    eng_->Close();
    eng_.reset();
  }
  url_ = vid.URL;
  phase_.clear();
  failedURLSet_ = false;
  // The 5 s interval starts at the opening, and clearing hasSent_ lets the new video report values
  // that equal the old one's last.
  lastProgress_ = now_();
  hasSent_ = false;
  unavailable_ = false;
  // Without an opener the result holds a null engine, which is handled below like a failed
  // opening.
  base::Result<std::unique_ptr<VideoEngine>> opened =
      open_ ? open_(url_) : base::Result<std::unique_ptr<VideoEngine>>(nullptr);
  if (!opened || !*opened) {
    unavailable_ = true;
    return report("failed");
  }
  eng_ = std::move(*opened);
  rate_ = 1;
  viewRate_ = vid.Rate;
  hasViewRate_ = vid.HasRate;
  if (vid.HasRate) applyRate(vid.Rate);
  if (volumeKnown_) eng_->SetVolume(volume_);
  paused_ = vid.Paused;
  startAt_ = vid.StartAt;
  hasStartAt_ = vid.HasStartAt;
  waitSeek_ = false;
  if (vid.HasStartAt) seekStart(vid.StartAt);
  if (vid.Paused) {
    eng_->Pause();
  } else {
    eng_->Play();
  }
  Poll();
}

void PluginVideoController::Poll() {
  if (!eng_) return;
  if (eng_->Failed()) return report("failed");
  if (eng_->Ended()) {
    // The final position goes out before "ended". Later polls repeat this call, and emitProgress
    // drops the equal values.
    sendEndProgress();
    return report("ended");
  }
  if (eng_->Playing()) {
    report("playing");
    return sendProgress(false);
  }
  // phase_ still holds the previous phase here, so this catches the change from playing to paused
  // and sends the position without waiting for the 5 s; it has to come before report.
  if (phase_ == "playing") sendProgress(true);
  report("paused");
}

void PluginVideoController::report(const std::string& event) {
  if (event == phase_ || (event == "failed" && failedURLSet_)) return;
  phase_ = event;
  if (event == "failed") failedURLSet_ = true;
  if (out_ != nullptr) out_->PluginVideoEvent(pkg_, id_, epoch_, rev_, event);
}

PluginVideoController::values PluginVideoController::progressValues() {
  values v;
  if (!eng_ || out_ == nullptr || !eng_->Ready() || eng_->Failed()) return v;
  VideoDuration pos = eng_->Position(), dur = eng_->Duration();
  if (waitSeek_) {
    if (pos < secs(startAt_)) return v;
    waitSeek_ = false;
  }
  auto whole = [](VideoDuration d) {
    if (d < VideoDuration::zero()) return int64_t{0};
    return std::min<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(),
                             kProgressCap);
  };
  v.pos = whole(pos);
  v.dur = whole(dur);
  // Position and duration are cut to whole seconds separately: 62.0 s of 61.9 s would become 62 of
  // 61, and is sent as 61 of 61.
  if (v.dur > 0 && v.pos > v.dur) v.pos = v.dur;
  v.ok = v.pos != 0 || v.dur != 0;
  return v;
}

void PluginVideoController::sendProgress(bool forced) {
  if (!forced && now_() - lastProgress_ < kProgressEvery) return;
  emitProgress([this] { return progressValues(); });
}

// The cast gives null both for a missing sink and for one without progress. Dropped values leave
// lastProgress_ alone, so the next poll tries again at once instead of waiting another 5 s.
void PluginVideoController::emitProgress(const std::function<values()>& vals) {
  auto* pe = dynamic_cast<PluginVideoProgressEvents*>(out_);
  if (pe == nullptr) return;
  values v = vals();
  if (!v.ok || (hasSent_ && v.pos == sentPos_ && v.dur == sentDur_)) return;
  sentPos_ = v.pos;
  sentDur_ = v.dur;
  hasSent_ = true;
  lastProgress_ = now_();
  pe->PluginVideoProgress(pkg_, id_, epoch_, rev_, v.pos, v.dur);
}

void PluginVideoController::sendEndProgress() {
  emitProgress([this] {
    values v = progressValues();
    // A player may stop just short of the end: 9.96 s of 10 s would read as 9, and is sent as 10.
    if (v.ok && v.dur > 0) v.pos = v.dur;
    return v;
  });
}

void PluginVideoController::Play() {
  if (!eng_) return;
  eng_->Play();
  Poll();
}

void PluginVideoController::Pause() {
  if (!eng_) return;
  eng_->Pause();
  Poll();
}

void PluginVideoController::Seek(VideoDuration position) {
  if (!eng_) return;
  // With a start at 90 s still pending, a user's jump to 20 s would otherwise silence progress
  // until 90 s.
  waitSeek_ = false;
  eng_->Seek(std::max(position, VideoDuration::zero()));
  Poll();
}

void PluginVideoController::SeekBy(VideoDuration offset) {
  if (!eng_) return;
  VideoDuration target = eng_->Position() + offset;
  VideoDuration dur = eng_->Duration();
  // An unknown duration (0 or less) sets no upper limit. With 10 s known, 8 s plus 5 s gives 10 s;
  // 3 s minus 5 s gives 0.
  if (dur > VideoDuration::zero() && target > dur) target = dur;
  if (target < VideoDuration::zero()) target = VideoDuration::zero();
  Seek(target);
}

void PluginVideoController::SetVolume(double v) {
  // NaN would pass through std::clamp, since both of its comparisons are false.
  if (std::isnan(v)) return;
  volume_ = std::clamp(v, 0.0, 1.0);
  volumeKnown_ = true;
  if (eng_) eng_->SetVolume(volume_);
}

bool PluginVideoController::applyRate(double r) {
  auto* re = dynamic_cast<VideoRateEngine*>(eng_.get());
  if (re == nullptr || !rateOK(r)) return false;
  rate_ = r;
  re->SetRate(r);
  return true;
}

// Only this path reports the rate; one that comes from the view goes through applyRate alone and
// is not echoed to the plugin.
void PluginVideoController::SetRate(double r) {
  if (!applyRate(r)) return;
  if (auto* pe = dynamic_cast<PluginVideoProgressEvents*>(out_)) {
    pe->PluginVideoRate(pkg_, id_, epoch_, rev_, r);
  }
}

// Sent directly, not through report, so repeated presses all reach the plugin and phase_ stays as
// it is.
void PluginVideoController::Previous() {
  if (eng_ && out_ != nullptr) out_->PluginVideoEvent(pkg_, id_, epoch_, rev_, "previous");
}

void PluginVideoController::Next() {
  if (eng_ && out_ != nullptr) out_->PluginVideoEvent(pkg_, id_, epoch_, rev_, "next");
}

void PluginVideoController::Close() {
  if (eng_) {
    sendProgress(true);
    eng_->Close();
    eng_.reset();
  }
  // With the address forgotten, a later model with the same one opens a new engine, even after a
  // failed opening.
  url_.clear();
  phase_.clear();
  title_.clear();
  unavailable_ = false;
}

uintptr_t PluginVideoController::NativePlayer() {
  auto* ne = dynamic_cast<NativePlayerEngine*>(eng_.get());
  return ne != nullptr ? ne->NativePlayer() : 0;
}

PluginVideoState PluginVideoController::State() {
  PluginVideoState st;
  st.Unavailable = unavailable_;
  st.Volume = volume_;
  st.Title = title_;
  st.Rate = 1;
  if (!eng_) return st;
  if (dynamic_cast<VideoRateEngine*>(eng_.get()) != nullptr) {
    st.CanRate = true;
    st.Rate = rate_;
  }
  st.Open = true;
  st.Ready = eng_->Ready();
  st.Failed = eng_->Failed();
  st.Ended = eng_->Ended();
  st.Playing = eng_->Playing();
  st.Position = eng_->Position();
  st.Duration = eng_->Duration();
  st.Surface = eng_->Surface();
  if (!volumeKnown_) st.Volume = eng_->Volume();
  return st;
}

// ---- the native player ----

VideoOpener VideoOpenerWith(framework::video::PlayerOptions o) {
  return
      [o = std::move(o)](const std::string& address) -> base::Result<std::unique_ptr<VideoEngine>> {
        auto p = framework::video::Player::Open(address, o);
        if (!p) return std::unexpected(p.error());
        return std::make_unique<frameworkVideo>(std::move(*p));
      };
}

base::Result<std::unique_ptr<VideoEngine>> OpenVideoURL(const std::string& address) {
  return VideoOpenerWith({})(address);
}

void frameworkVideo::Close() { p->Close(); }
VideoDuration frameworkVideo::Duration() { return p->Length(); }
bool frameworkVideo::Ended() { return p->Ended(); }
bool frameworkVideo::Failed() { return p->Failed(); }
void frameworkVideo::Pause() { p->Pause(); }
void frameworkVideo::Play() { p->Play(); }
bool frameworkVideo::Playing() { return p->Playing(); }
VideoDuration frameworkVideo::Position() { return p->Position(); }
bool frameworkVideo::Ready() { return p->Ready(); }
void frameworkVideo::Seek(VideoDuration position) { p->Seek(position); }
void frameworkVideo::SetVolume(double v) { p->SetVolume(v); }
// The surface shares ownership of the player, so a window that still holds it keeps the player
// object alive after the engine is gone.
std::shared_ptr<const framework::ui::VideoSurface> frameworkVideo::Surface() { return p; }
double frameworkVideo::Volume() { return p->Volume(); }
double frameworkVideo::Rate() { return p->Rate(); }
void frameworkVideo::SetRate(double r) { p->SetRate(r); }
uintptr_t frameworkVideo::NativePlayer() { return p->NativePlayer(); }

}  // namespace sonavel::ui
