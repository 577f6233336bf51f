/*
 * Runs the App on the real coordinator and turns what happens there into text lines passed to one
 * callback. The calls go in order: FromEnv, NewApp, then Wire, which uses the coordinator and App
 * pointer that NewApp stored. Each coordinator notice raises a counter under the mutex and pokes
 * the shell; a watcher thread wakes on the counter, reads the model and says the state if it
 * differs from the last one said. The destructor stops and joins that thread, so the App must live
 * until then.
 */
#include "shell/desktop_child_playback.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/adapters.h"
#include "playback/approved_gate.h"
#include "playback/pipeline.h"
#include "shell/reports/telemetry.h"

namespace sonavel::shell {
namespace {

std::string refText(const StationRef& r) {
  // A catalog station with ID 7 and name Jazz gives "7:Jazz"; every other kind gives the bare
  // word, without its ID.
  return r.Kind() == "catalog" ? fmt::format("{}:{}", r.ID(), r.Name()) : "custom";
}

// Says every usage event on standard output.
class sayingTelemetry final : public Telemetry {
 public:
  explicit sayingTelemetry(childPlayback::Say say) : say_(std::move(say)) {}
  void AccountSignedIn() override { out("signed_in"); }
  void AccountSignedOut() override { out("signed_out"); }
  void AppOpened() override { out("app_opened"); }
  void ClearAccount() override { out("clear_account"); }
  void FavoriteChanged(bool added, const StationRef& s) override {
    out(fmt::format("favorite {} {}", added, refText(s)));
  }
  void FeatureUsed(std::string_view f) override { out(fmt::format("feature {}", f)); }
  void PlaybackFailed(std::string_view code, const StationRef& s) override {
    out(fmt::format("failed {} {}", code, refText(s)));
  }
  void PlaybackStarted(const StationRef& s, std::string_view genre) override {
    // An empty genre is left out together with its space, so the line has no trailing blank.
    out(genre.empty() ? fmt::format("started {}", refText(s))
                      : fmt::format("started {} {}", refText(s), genre));
  }
  void PlaybackStopped(const StationRef& s, int64_t secs, std::string_view reason) override {
    out(fmt::format("stopped {} {} {}", refText(s), secs, reason));
  }
  void SearchPerformed(std::string_view q, int64_t n) override {
    out(fmt::format("search {} {}", q, n));
  }
  void SetAccount(std::string_view code) override { out(fmt::format("set_account {}", code)); }
  void SetConsent(bool on) override { out(fmt::format("consent {}", on)); }
  void SettingChanged(std::string_view name) override { out(fmt::format("setting {}", name)); }
  void TrackChanged(const StationRef& s, std::string_view title, std::string_view artist) override {
    // The artist is printed before the title, the reverse of the parameter order.
    out(fmt::format("track {} {} - {}", refText(s), artist, title));
  }

 private:
  void out(const std::string& s) { say_("telemetry " + s); }
  childPlayback::Say say_;
};

}  // namespace

std::unique_ptr<childPlayback> childPlayback::FromEnv(Say say) {
  const char* url = std::getenv("SONAVEL_TEST_STREAM");
  // A variable that is set but empty counts as unset.
  if (!url || !*url) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<childPlayback>(new childPlayback(url, std::move(say)));
}

childPlayback::~childPlayback() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Joined after the lock is released, because the watcher needs mu_ to wake and see stop_. It is
  // not joinable if Wire never ran or returned early.
  if (watcher_.joinable()) watcher_.join();
}

std::unique_ptr<app::App> childPlayback::NewApp() {
  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  coordinator_ = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = [this] { notice(); },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  auto a = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator_));
  // The caller owns the App; only a plain pointer is kept for Wire and the watcher.
  app_ = a.get();
  return a;
}

base::Result<void> childPlayback::Wire(Shell& sh, const std::shared_ptr<library::Store>& lib) {
  if (!lib) return base::Error::New("desktop_child: the real playback needs a library");
  std::optional<library::CustomStation> tone;
  for (const library::CustomStation& c : lib->CustomStations()) {
    // If several stations hold the address, the last one wins.
    if (c.InputURL == url_) tone = c;
  }
  if (!tone) {
    SONAVEL_ASSIGN_OR_RETURN(tone, lib->SaveCustomStation({.Name = "Tone", .InputURL = url_}));
    // Reached only for a newly saved station: a later start on the same library reuses its ID and
    // leaves the favourites alone.
    SONAVEL_RETURN_IF_ERROR(lib->AddFavorite(tone->ID, {.Name = tone->Name}));
  }
  std::vector<std::string> approved = {tone->ID};
  app_->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  app_->AddStation({.ID = tone->ID, .Name = tone->Name, .StreamURL = url_});
  say_("station Tone " + tone->ID);
  // A second approved station, not a favourite, for the links.
  if (const char* second = std::getenv("SONAVEL_TEST_STREAM2"); second && *second) {
    std::optional<library::CustomStation> other;
    for (const library::CustomStation& c : lib->CustomStations()) {
      if (c.InputURL == second) other = c;
    }
    if (!other) {
      SONAVEL_ASSIGN_OR_RETURN(other,
                               lib->SaveCustomStation({.Name = "Other", .InputURL = second}));
    }
    approved.push_back(other->ID);
    app_->AddStation({.ID = other->ID, .Name = other->Name, .StreamURL = second});
    say_("station Other " + other->ID);
  }
  coordinator_->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(approved));
  sh.Telemetry = std::make_shared<sayingTelemetry>(say_);
  shell_.store(&sh);
  // Started last, so an early error return leaves no thread behind. Wire can succeed only once:
  // assigning over a joinable std::thread terminates the process.
  watcher_ = std::thread([this] { watchStates(); });
  return base::Ok();
}

void childPlayback::notice() {
  {
    std::scoped_lock lock(mu_);
    ++notices_;
    cv_.notify_all();
  }
  // Called outside mu_, so the shell's work never holds up the watcher. Before Wire stores the
  // shell, a notice is only counted.
  if (Shell* s = shell_.load()) s->Changed();
}

// The coordinator notices under no lock of the App, but reading the model
// there could still meet one: the states are read on a thread of their own.
void childPlayback::watchStates() {
  std::string last;
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || notices_ != seen; });
      if (stop_) return;
      // Notices may merge: if the count goes from 3 to 5 during a read, the next wait returns at
      // once and one read covers both. A state that came and went in between is not said.
      seen = notices_;
    }
    std::string now(playback::String(app_->Model().Playback.State));
    if (now != last) {
      last = now;
      say_("state " + now);
    }
  }
}

}  // namespace sonavel::shell
