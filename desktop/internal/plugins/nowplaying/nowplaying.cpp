/*
 * Turns each update from the bridge into history, notices, published values and media-session
 * reports. Update first settles whether the generation, the station or the raw title changed, and
 * lets the tracker decide whether a new track began; only then are the history, OnTrack and the
 * notice served. The presentation and the session are refreshed on every running update, from the
 * tracker's current track. Values and Recent read what Update left in the shared block, which
 * notification tasks also hold.
 */
#include "plugins/nowplaying/nowplaying.h"

#include <algorithm>

#include "base/unicode/case.h"
#include "diag/task.h"

namespace sonavel::plugins::nowplaying {

namespace {

using namespace std::chrono_literals;
using metadata::Kind;

constexpr size_t kHistory = 10;
constexpr base::Duration kNotifySpacing = 20s;

class nativeNormalizer final : public Normalizer {
 public:
  metadata::Parsed Normalize(std::string_view raw, std::string_view station) override {
    return metadata::Parse(raw, station);
  }
};

// A track, text or talk: something worth showing as a title.
bool Shown(Kind k) { return k == Kind::kTrack || k == Kind::kText || k == Kind::kTalk; }

// Fills in the members that are later called without a test. Image, Notifier, OnTrack, PanelOpen,
// NotifyOnTrack and Fault stay empty and are tested where they are used; Tracker is used untested
// and gets no default.
Config WithDefaults(Config c) {
  if (!c.Normalizer) c.Normalizer = NativeNormalizer();
  if (!c.Now) c.Now = [] { return base::SystemClock().Now(); };
  if (!c.Spawn) {
    c.Spawn = [](std::function<void()> fn) { diag::StartTask("nowplaying.notify", std::move(fn)); };
  }
  return c;
}

}  // namespace

State StateOf(Phase p) {
  switch (p) {
    case PhaseConnecting:
    case PhaseReconnecting:
      return StateBuffering;
    case PhasePlaying:
      return StatePlaying;
    case PhasePaused:
      return StatePaused;
    default:
      return StateStopped;
  }
}

std::shared_ptr<Normalizer> NativeNormalizer() { return std::make_shared<nativeNormalizer>(); }

pluginhost::Plugin Descriptor() {
  using pluginhost::ValueBool;
  using pluginhost::ValueImage;
  using pluginhost::ValueNumber;
  using pluginhost::ValueString;
  pluginhost::Plugin p{.ID = "sonavel.nowPlaying", .Version = "1.0.0", .Active = true};
  auto key = [](std::string id, pluginhost::ValueType t) {
    return pluginhost::DataDescriptor{
        .ID = std::move(id), .Type = t, .Capability = "playback.read"};
  };
  // Values fills the same seven keys with the same types; a change in one place needs the other.
  p.Data = {key("station.name", ValueString), key("track.present", ValueBool),
            key("track.artist", ValueString), key("track.title", ValueString),
            key("track.artwork", ValueImage), key("history.recent", ValueString),
            key("history.count", ValueNumber)};
  p.Widgets = pluginhost::GroupWidgets("sonavel.nowPlaying.", {"cover", "metadata", "history"});
  return p;
}

Plugin::Plugin(Config cfg) : cfg_(WithDefaults(std::move(cfg))) {}

pluginhost::Lifecycle Plugin::Lifecycle() {
  return {.Start = [this](const base::Context& ctx) { return Start(ctx); },
          .Stop = [this](const base::Context& ctx) { return Stop(ctx); }};
}

base::Result<void> Plugin::Start(const base::Context&) {
  std::scoped_lock lock(s_->mu);
  s_->running = true;
  return base::Ok();
}

base::Result<void> Plugin::Stop(const base::Context&) {
  std::scoped_lock lock(s_->mu);
  s_->running = false;
  // After a restart the texts stay empty until the next Update. It fills them from the tracker
  // even if the raw title is unchanged and is not parsed again.
  s_->view = {};
  return base::Ok();
}

void Plugin::SetSession(std::shared_ptr<Session> s) {
  std::scoped_lock lock(s_->mu);
  s_->session = std::move(s);
}

metadata::Parsed Plugin::Normalize(std::string_view raw, std::string_view station) const {
  metadata::Parsed p = cfg_.Normalizer->Normalize(raw, station);
  // The title is kept, because a talk title is still shown; only the artist would be misleading
  // there.
  if (p.Kind == Kind::kEmpty || p.Kind == Kind::kTalk || p.Kind == Kind::kJunk) p.Artist.clear();
  return p;
}

void Plugin::Update(const Input& in) {
  std::scoped_lock u(upd_);
  {
    std::scoped_lock lock(s_->mu);
    if (!s_->running) return;
  }
  // Clearing lastTitle_ makes a repeated title count as new: the same text in generations 4 and 5
  // is observed in both. An empty title right after the reset equals the cleared one and is not
  // observed.
  if (in.Gen != gen_ || in.StationID != station_) {
    gen_ = in.Gen;
    station_ = in.StationID;
    lastTitle_.clear();
    cfg_.Tracker->Begin(in.StationID, in.Gen);
  }
  if (in.Title != lastTitle_) {
    lastTitle_ = in.Title;
    metadata::Parsed p = Normalize(in.Title, in.StationName);
    auto [track, began] = cfg_.Tracker->Observe({.StationID = in.StationID,
                                                 .Generation = in.Gen,
                                                 .Source = metadata::SourceStream,
                                                 .Parsed = std::move(p),
                                                 .ObservedAt = cfg_.Now()});
    // An observed title need not begin a track, so the steps below depend on the tracker's answer
    // and not on the changed text.
    if (began) {
      const std::string& station = in.shown();
      remember(track, station);
      if (cfg_.OnTrack) cfg_.OnTrack(track);
      notify(station, track);
    }
  }
  // Done even when the title is the same, since the phase, the artwork or the shown station name
  // may have changed alone.
  present(in);
  publish(in);
}

void Plugin::remember(const metadata::Track& t, const std::string& station) {
  // Stricter than what is shown: plain text and talk can appear as a title but do not enter the
  // history.
  if (t.Kind != Kind::kTrack || t.Artist.empty() || t.Title.empty()) return;
  std::scoped_lock lock(s_->mu);
  s_->recent.push_back(
      {.Artist = t.Artist, .Title = t.Title, .Station = station, .At = cfg_.Now()});
  if (s_->recent.size() > kHistory) {
    // Drops from the front, where the oldest entries are: with 11 entries the first one goes.
    s_->recent.erase(s_->recent.begin(), s_->recent.end() - kHistory);
  }
}

void Plugin::present(const Input& in) {
  presentation v{.station = in.shown(), .gen = in.Gen};
  // With no current track, or one of a kind not shown, title and artist stay empty and Values
  // reports no track.
  if (auto [t, ok] = cfg_.Tracker->Current(); ok && Shown(t.Kind)) {
    v.title = t.Title;
    v.artist = t.Artist;
  }
  std::scoped_lock lock(s_->mu);
  s_->view = std::move(v);
}

void Plugin::publish(const Input& in) {
  std::shared_ptr<Session> session;
  {
    std::scoped_lock lock(s_->mu);
    // The copy keeps the session alive for the calls below, even if SetSession replaces it
    // meanwhile.
    session = s_->session;
  }
  if (!session) return;
  Content c{.Station = in.shown()};
  if (auto [t, ok] = cfg_.Tracker->Current(); ok && Shown(t.Kind)) {
    c.Title = t.Title;
    c.Artist = t.Artist;
  }
  if (cfg_.Image) {
    ::sonavel::artwork::Image img = cfg_.Image();
    // Genre scenes, product art and show art are the program's own pictures,
    // not the station's: the session shows no art rather than those.
    if (img.Level == ::sonavel::artwork::Level::Cover ||
        img.Level == ::sonavel::artwork::Level::Logo ||
        img.Level == ::sonavel::artwork::Level::Site) {
      c.Artwork = img.Data;
    }
  }
  report(session->SetNowPlaying(in.Gen, c));
  // Sent even if the call before it failed; each result is reported by itself.
  report(session->SetPlaybackState(in.Gen, StateOf(in.Phase)));
}

void Plugin::report(const base::Result<void>& r) {
  if (r) return;
  const base::Error& err = r.error();
  // Only the latest text is compared, and a success does not clear it: errors A, A, B reach Fault
  // as A, B.
  if (base::Is(err, ErrStaleGeneration) || err.Text() == lastErr_) return;
  lastErr_ = err.Text();
  if (cfg_.Fault) cfg_.Fault("mediasession", err);
}

void Plugin::notify(const std::string& station, const metadata::Track& t) {
  if (!cfg_.Notifier || !cfg_.NotifyOnTrack || !cfg_.NotifyOnTrack()) return;
  // A title or artist equal to the station's name, in any letter case, is taken for the station
  // naming itself, not for a song.
  if (t.Kind != Kind::kTrack || t.Artist.empty() || t.Title.empty() ||
      base::unicode::EqualFold(t.Title, station)) {
    return;
  }
  if (base::unicode::EqualFold(t.Artist, station)) return;
  if (cfg_.PanelOpen && cfg_.PanelOpen()) return;
  base::WallTime now = cfg_.Now();
  // A track that comes too early is dropped, not delayed: after a notice at 0 s, one at 15 s is
  // lost and one at 20 s is shown. The earlier returns leave lastNotify_ alone, so a refused track
  // does not use up the interval.
  if (lastNotify_ != base::WallTime{} && now - lastNotify_ < kNotifySpacing) return;
  lastNotify_ = now;

  Notice n{.ID = t.StationID + ":" + t.Key, .Group = t.StationID, .Title = t.Title};
  // Elsewhere the artist takes the first line of the body, with the station below it.
  if (cfg_.HostOS == "darwin") {
    n.Subtitle = t.Artist;
    n.Body = station;
  } else {
    n.Body = t.Artist + "\n" + station;
  }
  // The task captures copies and the shared block, never `this`.
  cfg_.Spawn([s = s_, notifier = cfg_.Notifier, fault = cfg_.Fault, n = std::move(n)] {
    {
      std::scoped_lock lock(s->mu);
      // A stop between the hand-over and this point drops the notice.
      if (!s->running) return;
    }
    base::Result<void> r = notifier->Notify(n);
    if (!r && fault) fault("notification", r.error());
  });
}

pluginhost::ValueMap Plugin::Values() const {
  presentation v;
  std::string recent;
  size_t count = 0;
  {
    std::scoped_lock lock(s_->mu);
    if (s_->running) {
      v = s_->view;
      count = s_->recent.size();
      // Stored oldest first, so walking backwards puts the newest line on top; lines are separated
      // by a newline, with none at the end.
      for (auto it = s_->recent.rbegin(); it != s_->recent.rend(); ++it) {
        if (!recent.empty()) recent += '\n';
        recent += it->Artist;
        recent += " \u2014 ";
        recent += it->Title;
      }
    }
  }
  // Must be read before v.title is moved into the map below. It also gates the artwork value,
  // which is a name built from the generation, such as "playback:7", and not the image itself.
  bool present = !v.title.empty();
  return {
      {"station.name", pluginhost::StringValue(std::move(v.station))},
      {"track.present", pluginhost::BoolValue(present)},
      {"track.artist", pluginhost::StringValue(std::move(v.artist))},
      {"track.title", pluginhost::StringValue(std::move(v.title))},
      {"track.artwork",
       pluginhost::ImageValue(present ? "playback:" + std::to_string(v.gen) : std::string())},
      {"history.recent", pluginhost::StringValue(std::move(recent))},
      {"history.count", pluginhost::NumberValue(static_cast<double>(count))},
  };
}

std::vector<Entry> Plugin::Recent() const {
  std::scoped_lock lock(s_->mu);
  // Copied through reverse iterators while the lock is held, so the caller owns a list that later
  // updates do not touch.
  return {s_->recent.rbegin(), s_->recent.rend()};
}

}  // namespace sonavel::plugins::nowplaying
