/*
 * Runs a visualizer session: window events and view commands change state under mu_, and
 * startLocked turns that state into a router session, an analysis subscription and a feed task.
 * The feed task wakes at the router's rate and has send pass one frame of audio features to the
 * plugin; the answer returns through Visual, which keeps the draw list that Model hands to the
 * view. stopSession undoes all three and must be entered without mu_, because the feed it waits
 * for takes that lock itself. Methods ending in Locked expect the caller to hold mu_.
 */
#include "shell/plugins/visualizer_ctl.h"

#include <algorithm>
#include <chrono>

#include "audioanalysis/features.h"
#include "diag/task.h"
#include "shell/analysis/feed.h"

namespace sonavel::shell {

// ---- the shell's analysis ----

audioanalysis::SnapshotPtr shellAnalysisOf::Snapshot(audioanalysis::Source source, uint64_t gen) {
  // The getter runs on each call instead of its result being kept, so a feed that appears or goes
  // away later is noticed.
  analysisFeed* f = feed_ ? feed_() : nullptr;
  return f ? f->Snapshot(source, gen) : nullptr;
}
void shellAnalysisOf::Subscribe() {
  if (analysisFeed* f = feed_ ? feed_() : nullptr) f->Subscribe();
}
void shellAnalysisOf::Unsubscribe() {
  if (analysisFeed* f = feed_ ? feed_() : nullptr) f->Unsubscribe();
}

// The result is const because Model shares it with the view; Visual swaps in a new list and never
// edits the old one.
std::shared_ptr<const ui::visualizer::DrawList> drawListOf(const pluginruntime::DrawList& d) {
  auto out = std::make_shared<ui::visualizer::DrawList>();
  out->Seq = d.Seq;
  if (d.Background) out->Background = {d.Background->Hue, d.Background->Sat, d.Background->Light};
  out->Shapes.reserve(d.Shapes.size());
  for (const pluginruntime::Shape& s : d.Shapes) {
    // Any kind other than a circle is drawn as a blob.
    out->Shapes.push_back({.Kind = s.Kind == pluginruntime::ShapeKind::kCircle ? "circle" : "blob",
                           .X = s.X,
                           .Y = s.Y,
                           .R = s.R,
                           .Hue = s.Hue,
                           .Sat = s.Sat,
                           .Light = s.Light,
                           .Alpha = s.Alpha,
                           .Soft = s.Soft});
  }
  return out;
}

// ---- the controller ----

visualizer::visualizer(visualizerConfig cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()) {}

// Waits for the feed task, which reaches this object through a captured pointer.
visualizer::~visualizer() { stopSession(0); }

void visualizer::task(std::string name, std::function<void()> fn) {
  if (cfg_.StartTask) {
    cfg_.StartTask(std::move(name), std::move(fn));
  } else {
    diag::StartTask(name, std::move(fn));
  }
}

bool visualizer::reducedNow() { return cfg_.ReducedMotion && cfg_.ReducedMotion(); }

bool visualizer::Available() { return cfg_.Host && !cfg_.Host->VisualPackages().empty(); }

void visualizer::Open() {
  if (!Available()) return;
  std::shared_ptr<visualWindow> w;
  {
    std::scoped_lock lock(mu_);
    w = win_;
  }
  if (!w && cfg_.NewWindow) {
    // Built without mu_, since the factory receives this controller and may call back into it. The
    // check below keeps the first window if two calls get here together.
    std::shared_ptr<visualWindow> made = cfg_.NewWindow(*this);
    std::scoped_lock lock(mu_);
    if (!win_) win_ = made;
    w = win_;
  }
  if (!w) return;
  w->Show();
  w->Focus();
}

void visualizer::windowShown() {
  const std::vector<std::string> pkgs = cfg_.Host->VisualPackages();
  const bool reduced = reducedNow();
  {
    std::scoped_lock lock(mu_);
    // A repeated show must not start a second session over the running one.
    if (visible_) return;
    visible_ = true;
    // Permission to animate under reduced motion lasts for one showing only.
    playAnim_ = false;
    reduced_ = reduced;
    if (phase_ != ui::kVisOff) {
      // The remembered package may have gone since the last showing; an empty pkg_, as on the
      // first show, also lands here and takes the first package.
      if (std::ranges::find(pkgs, pkg_) == pkgs.end()) {
        pkg_.clear();
        draw_.reset();
        if (!pkgs.empty()) pkg_ = pkgs.front();
      }
      startLocked();
    }
  }
  changed();
}

void visualizer::windowHidden() {
  {
    std::scoped_lock lock(mu_);
    // Cleared before the session ends, so that from here Visual drops late outcomes and Model and
    // TryAgain start nothing new.
    visible_ = false;
  }
  stopSession(0);
}

void visualizer::fullScreenChanged(bool on) {
  {
    std::scoped_lock lock(mu_);
    fullScreen_ = on;
  }
  changed();
}

void visualizer::changed() {
  std::shared_ptr<visualWindow> w;
  {
    std::scoped_lock lock(mu_);
    w = win_;
  }
  if (w) w->Invalidate();
}

ui::VisualizerModel visualizer::Model() {
  const bool reduced = reducedNow();
  const std::vector<std::string> pkgs =
      cfg_.Host ? cfg_.Host->VisualPackages() : std::vector<std::string>{};
  std::scoped_lock lock(mu_);
  reduced_ = reduced;
  // Reading the model can start a session: if the window opened with no packages, the first one to
  // appear is picked up here.
  if (visible_ && pkg_.empty() && phase_ != ui::kVisOff && !pkgs.empty()) {
    pkg_ = pkgs.front();
    startLocked();
  }
  ui::VisualizerModel m;
  // "Nothing to show" is worked out for the view alone; phase_ keeps its value for when a package
  // arrives.
  m.Phase = pkg_.empty() && phase_ != ui::kVisOff ? ui::kVisNone : phase_;
  m.Package = pkg_;
  m.Provider = displayProviderLocked(pkg_);
  m.Choices = choices(pkgs);
  m.Draw = draw_;
  m.Rate = rate_;
  m.FullScreen = fullScreen_;
  m.Paused = paused_;
  m.ReducedMotion = reduced_;
  m.PlayAnimation = playAnim_;
  return m;
}

void visualizer::startLocked() {
  if (pkg_.empty()) return;
  // Stops here until Continue marks the notice and calls this method again.
  if (cfg_.NoticeSeen && !cfg_.NoticeSeen(pkg_)) {
    phase_ = ui::kVisWarning;
    return;
  }
  std::shared_ptr<visualRouter> r = cfg_.Host->VisualRouter(pkg_);
  if (!r) return;
  // The provider is set before BeginVisual so that the session starts with the chosen style.
  if (std::string s = styleLocked(pkg_); !s.empty()) cfg_.Host->SetVisualProvider(pkg_, s);
  // Kept even when BeginVisual fails, because TryAgain needs a router to retry.
  router_ = r;
  if (!router_->BeginVisual()) {
    phase_ = ui::kVisStopped;
    return;
  }
  beginLocked();
}

void visualizer::beginLocked() {
  // Marks a new session. The first is 1, which leaves 0 free to mean "whichever session" in
  // stopSession.
  ++epoch_;
  rate_ = router_->VisualRate();
  session_ = true;
  phase_ = ui::kVisRunning;
  // After a quarantine, TryAgain can get here before the delayed stop has run; the old
  // subscription is then still held and must not be taken twice.
  if (!subscribed_) {
    if (cfg_.Analysis) cfg_.Analysis->Subscribe();
    subscribed_ = true;
  }
  startFeedLocked();
}

void visualizer::startFeedLocked() {
  // Under reduced motion the session stays open without a feed, and RequestStill supplies single
  // frames until PlayAnimation. An existing feed_ is left to carry on.
  if (!session_ || paused_ || (reduced_ && !playAnim_) || feed_ || phase_ != ui::kVisRunning) {
    return;
  }
  feed_ = std::make_shared<feedLoop>();
  // Called with mu_ held, so StartTask must not run the function inline: tick would lock mu_
  // again.
  task("shell.visualFeed", [this, f = feed_, r = router_] { feedTask(f, r); });
}

// Blocks until feedTask has left its loop. The caller must not hold mu_, as tick and send need it
// to finish.
void visualizer::endFeed(const std::shared_ptr<feedLoop>& f) {
  {
    std::scoped_lock lock(f->mu);
    f->stop = true;
  }
  f->cv.notify_all();
  std::unique_lock lock(f->mu);
  f->cv.wait(lock, [&] { return f->done; });
}

void visualizer::feedTask(std::shared_ptr<feedLoop> f, std::shared_ptr<visualRouter> r) {
  for (;;) {
    const int rate = r->VisualRate();
    // The rate is read again for each frame, so a change applies from the next wait. A rate of 30
    // gives 33,333,333 ns; zero or less falls back to 10, or 100 ms. The time spent in tick comes
    // on top of the interval.
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / (rate > 0 ? rate : 10));
    {
      std::unique_lock lock(f->mu);
      // Reset before the timer is armed; otherwise the previous firing would end the next wait at
      // once.
      f->fired = false;
    }
    // The callback holds its own reference to the loop state, so it does not depend on the task
    // still running.
    base::Timer t = clock_.AfterFunc(interval, [f] {
      {
        std::scoped_lock lock(f->mu);
        f->fired = true;
      }
      f->cv.notify_all();
    });
    {
      std::unique_lock lock(f->mu);
      f->cv.wait(lock, [&] { return f->stop || f->fired; });
      if (f->stop) break;
    }
    tick();
  }
  {
    std::scoped_lock lock(f->mu);
    f->done = true;
  }
  f->cv.notify_all();
}

void visualizer::tick() {
  {
    std::scoped_lock lock(mu_);
    if (!session_ || paused_ || phase_ != ui::kVisRunning) return;
  }
  send();
}

void visualizer::send() {
  std::shared_ptr<visualRouter> r;
  int aspect = 0;
  bool reduced = false;
  {
    std::scoped_lock lock(mu_);
    r = router_;
    aspect = aspect_;
    reduced = reduced_;
  }
  if (!r) return;
  const uint64_t gen = cfg_.Generation ? cfg_.Generation() : 0;
  audioanalysis::SnapshotPtr snap =
      cfg_.Analysis ? cfg_.Analysis->Snapshot(audioanalysis::Source::kPostVolume, gen) : nullptr;
  auto [feat, ok] = audioanalysis::BuildVisualFeatures(snap.get(), gen);
  // Releases the snapshot so that it is not held during the plugin call.
  snap.reset();
  if (!ok) return;
  pluginruntime::VisualFrame fr{.Aspect = aspect,
                                .Live = feat.Live,
                                .ReducedMotion = reduced,
                                .Loudness = feat.Loudness,
                                .Peak = feat.Peak,
                                .Bass = feat.Bass,
                                .Mid = feat.Mid,
                                .Treble = feat.Treble,
                                .Centroid = feat.Centroid,
                                .Onset = feat.Onset,
                                .OnsetStrength = feat.OnsetStrength,
                                .Spectrum = feat.Spectrum};
  (void)r->InvokeVisual(fr);
}

void visualizer::Visual(const std::string& package, const pluginrouter::VisualOutcome& o) {
  uint64_t noted = 0;
  int count = 0;
  {
    std::scoped_lock lock(mu_);
    // Outcomes can arrive after a switch of package or a hide, and must not overwrite the current
    // picture.
    if (package != pkg_ || !visible_) return;
    // This copy is only for Model; the feed asks the router itself.
    if (o.Rate > 0) rate_ = o.Rate;
    if (o.Draw) draw_ = drawListOf(*o.Draw);
    noted = epoch_;
    if (o.Quarantined) {
      // Counted per package and never reset here: the first and second quarantine allow TryAgain,
      // the third gives kVisOff and disables the plugin below.
      count = ++quarantines_[package];
      phase_ = count < 3 ? ui::kVisStopped : ui::kVisOff;
    }
  }
  changed();
  // Stopping waits for the feed, so it gets its own task instead of holding up the router's
  // delivery. The noted epoch protects a quick retry: if epoch 4 was quarantined and TryAgain has
  // begun 5, the late stop sees a mismatch and returns.
  if (o.Quarantined) task("shell.visualQuarantine", [this, noted] { stopSession(noted); });
  if (count >= 3) {
    task("shell.visualDisable", [this, package] { (void)cfg_.Host->DisableVisual(package); });
  }
}

void visualizer::stopSession(uint64_t epoch) {
  std::shared_ptr<feedLoop> f;
  std::shared_ptr<visualRouter> r;
  bool hadSession = false, wasSubscribed = false;
  {
    std::scoped_lock lock(mu_);
    if (epoch != 0 && epoch != epoch_) return;
    // Taking the fields out under the lock means that only one of several concurrent stops ends
    // the feed and unsubscribes.
    f = std::exchange(feed_, nullptr);
    r = router_;
    hadSession = std::exchange(session_, false);
    wasSubscribed = std::exchange(subscribed_, false);
    // The router's session ends under the lock that a Try again begins it
    // under, so the two never cross: an end after the retry would leave
    // the new session running with every frame refused. The wait for the
    // feed (as long as a frame still on its way) comes after, unlocked.
    if (hadSession && r) r->EndVisual();
  }
  if (f) endFeed(f);
  if (wasSubscribed && cfg_.Analysis) cfg_.Analysis->Unsubscribe();
}

void visualizer::stopFeed() {
  std::shared_ptr<feedLoop> f;
  {
    std::scoped_lock lock(mu_);
    f = std::exchange(feed_, nullptr);
  }
  if (f) endFeed(f);
}

void visualizer::Continue() {
  {
    std::scoped_lock lock(mu_);
    if (phase_ != ui::kVisWarning || pkg_.empty()) return;
    if (cfg_.MarkNotice) cfg_.MarkNotice(pkg_);
    startLocked();
  }
  changed();
}

void visualizer::TryAgain() {
  {
    std::scoped_lock lock(mu_);
    if (phase_ != ui::kVisStopped || !router_ || !visible_) return;
    if (auto* h = dynamic_cast<visualRetryHelper*>(cfg_.Host)) h->RetryVisualHelper(pkg_);
    if (!router_->RetryVisual()) return;
    draw_.reset();
    // Goes straight to beginLocked, since RetryVisual has already reopened the router's session.
    beginLocked();
  }
  changed();
}

void visualizer::PlayAnimation() {
  {
    std::scoped_lock lock(mu_);
    playAnim_ = true;
    startFeedLocked();
  }
  changed();
}

void visualizer::SetPaused(bool on) {
  {
    std::scoped_lock lock(mu_);
    paused_ = on;
    if (!on) startFeedLocked();
  }
  // Only the feed stops; the router session and the subscription stay open for a quick resume.
  if (on) stopFeed();
  changed();
}

void visualizer::ToggleFullScreen() {
  std::shared_ptr<visualWindow> w;
  bool full = false;
  {
    std::scoped_lock lock(mu_);
    w = win_;
    full = fullScreen_;
  }
  // Only asks the window; fullScreen_ changes when the window reports back through
  // fullScreenChanged.
  if (w) w->SetFullScreen(!full);
}

void visualizer::ExitFullScreen() {
  std::shared_ptr<visualWindow> w;
  bool full = false;
  {
    std::scoped_lock lock(mu_);
    w = win_;
    full = fullScreen_;
  }
  if (w && full) w->SetFullScreen(false);
}

void visualizer::Close() {
  std::shared_ptr<visualWindow> w;
  bool full = false;
  {
    std::scoped_lock lock(mu_);
    w = win_;
    full = fullScreen_;
  }
  if (!w) return;
  if (full) w->SetFullScreen(false);
  w->Hide();
}

void visualizer::Choose(const std::string& package, const std::string& provider) {
  const std::vector<std::string> pkgs = cfg_.Host->VisualPackages();
  if (std::ranges::find(pkgs, package) == pkgs.end()) return;
  std::string chosen = provider;
  {
    std::scoped_lock lock(mu_);
    std::optional<std::vector<std::string>> provs = cfg_.Host->VisualProviders(package);
    // An unknown or empty provider becomes the first one offered; choices passes an empty one for
    // packages without a real choice.
    if (provs && !provs->empty() && std::ranges::find(*provs, chosen) == provs->end()) {
      chosen = provs->front();
    }
    if (package == pkg_ && chosen == styleLocked(package)) return;
    style_[package] = chosen;
  }
  if (!chosen.empty() && cfg_.StoreStyle) cfg_.StoreStyle(package, chosen);
  stopSession(0);
  {
    std::scoped_lock lock(mu_);
    // Dropped so that a start which gets no router cannot leave the previous one in place.
    router_.reset();
    if (package != pkg_) {
      pkg_ = package;
      draw_.reset();
      // Clears a stopped or off phase left by the former package; kVisOff would keep windowShown
      // from starting the new one.
      phase_ = ui::kVisRunning;
    }
    if (visible_) startLocked();
  }
  changed();
}

void visualizer::RequestStill() {
  {
    std::scoped_lock lock(mu_);
    // Stills are for the case where reduced motion holds the feed back, and one at a time:
    // requests made while a still is in progress are dropped.
    if (!session_ || paused_ || phase_ != ui::kVisRunning || !reduced_ || playAnim_ || stillBusy_) {
      return;
    }
    stillBusy_ = true;
  }
  task("shell.visualStill", [this] {
    send();
    std::scoped_lock lock(mu_);
    stillBusy_ = false;
  });
}

void visualizer::CanvasSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  std::scoped_lock lock(mu_);
  // Width over height in thousandths: 1920 by 1080 gives 1777, 100 by 1000 gives 100 and is raised
  // to 250. The product is formed in 64 bits so that it cannot overflow int.
  aspect_ = std::clamp(static_cast<int>(static_cast<int64_t>(width) * 1000 / height), 250, 4000);
}

std::string visualizer::styleLocked(const std::string& pkg) {
  std::optional<std::vector<std::string>> provs = cfg_.Host->VisualProviders(pkg);
  if (!provs || provs->empty()) return "";
  std::string want;
  // A choice made in this run wins over the stored style, which is only asked for while style_ has
  // no entry.
  if (auto it = style_.find(pkg); it != style_.end()) {
    want = it->second;
  } else if (cfg_.StyleOf) {
    want = cfg_.StyleOf(pkg);
  }
  if (!want.empty() && std::ranges::find(*provs, want) != provs->end()) {
    style_[pkg] = want;
    return want;
  }
  // The fallback is remembered for this run but not passed to StoreStyle.
  style_[pkg] = provs->front();
  return provs->front();
}

std::string visualizer::displayProviderLocked(const std::string& pkg) {
  if (pkg.empty()) return "";
  std::optional<std::vector<std::string>> provs = cfg_.Host->VisualProviders(pkg);
  if (!provs || provs->size() <= 1) return "";
  return styleLocked(pkg);
}

std::vector<ui::VisualizerChoice> visualizer::choices(const std::vector<std::string>& pkgs) {
  std::vector<ui::VisualizerChoice> out;
  std::map<std::string, int> seen;
  for (const std::string& p : pkgs) {
    std::optional<std::vector<std::string>> provs = cfg_.Host->VisualProviders(p);
    if (provs && provs->size() > 1) {
      for (const std::string& prov : *provs) {
        out.push_back({p, prov, prov});
        ++seen[prov];
      }
    } else {
      out.push_back({p, "", p});
    }
  }
  // Needs a second pass because clashes show only once all providers are counted: if packages A
  // and B both offer "Wave", the labels become "Wave · A" and "Wave · B".
  for (ui::VisualizerChoice& c : out) {
    if (!c.Provider.empty() && seen[c.Provider] > 1) c.Label = c.Provider + " \u00B7 " + c.Package;
  }
  return out;
}

int visualizer::aspect() {
  std::scoped_lock lock(mu_);
  return aspect_;
}
uint64_t visualizer::epoch() {
  std::scoped_lock lock(mu_);
  return epoch_;
}
bool visualizer::session() {
  std::scoped_lock lock(mu_);
  return session_;
}
// Turns false as soon as a stop takes feed_, which can be before the task itself has finished.
bool visualizer::feeding() {
  std::scoped_lock lock(mu_);
  return feed_ != nullptr;
}

}  // namespace sonavel::shell
