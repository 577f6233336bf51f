/*
 * Turns the shell's playback model into updates for the art chain, the plugin and the media
 * session, and turns session commands back into calls on the remote. The constructor wires
 * tracker, chain, enricher and plugin together; Start opens the session and loops over wakes, and
 * sync offers the model to the episode, LAN and local branches before the station path. Commands
 * arrive on a second task and pass through handle, which drops those of another generation. Close
 * cancels the loop and closes the session, which lets the command task end.
 */
#include "shell/nowplaying/nowplaying.h"

#include <utility>

#include "base/task.h"
#include "shell/core/fault.h"
#include "shell/tray/tray_menu.h"
#include "ui/palette.h"

namespace sonavel::shell {

namespace ms = platform::mediasession;
namespace np = plugins::nowplaying;

namespace {

// The media session as the plugin's session.
class sessionPort final : public np::Session {
 public:
  explicit sessionPort(std::shared_ptr<ms::Session> s) : s_(std::move(s)) {}
  base::Result<void> SetNowPlaying(uint64_t gen, const np::Content& c) override {
    return mapped(s_->SetNowPlaying(gen, {.Station = c.Station,
                                          .Title = c.Title,
                                          .Artist = c.Artist,
                                          .Artwork = std::string(c.Artwork.View())}));
  }
  base::Result<void> SetPlaybackState(uint64_t gen, np::State st) override {
    ms::State s = ms::State::kStopped;
    // The cast relies on np::State and ms::State numbering these three states alike; a change to
    // either enum has to keep that. Other states are sent as stopped.
    if (st == np::StatePlaying || st == np::StatePaused || st == np::StateBuffering) {
      s = static_cast<ms::State>(static_cast<int>(st));
    }
    return mapped(s_->SetPlaybackState(gen, s));
  }

 private:
  // Gives the plugin its own stale-generation error in place of the session's; success and other
  // errors pass through unchanged.
  static base::Result<void> mapped(base::Result<void> r) {
    if (!r && base::Is(r.error(), ms::ErrStaleGeneration)) {
      return std::unexpected(base::Error(np::ErrStaleGeneration));
    }
    return r;
  }
  std::shared_ptr<ms::Session> s_;
};

// The enricher's finder, replaceable under a lock and called outside it.
class finderBox final : public artwork::CoverFinder {
 public:
  explicit finderBox(std::shared_ptr<artwork::CoverFinder> f) : f_(std::move(f)) {}
  base::Result<artwork::Cover> Find(const base::Context& ctx, std::string_view artist,
                                    std::string_view title) override {
    std::shared_ptr<artwork::CoverFinder> f;
    {
      std::scoped_lock lock(mu_);
      // The copy keeps the finder alive through the whole search even if f_ changes meanwhile.
      f = f_;
    }
    if (!f) return std::unexpected(base::Error(artwork::ErrNoCover));
    return f->Find(ctx, artist, title);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<artwork::CoverFinder> f_;  // guarded by mu_
};

}  // namespace

np::Phase phaseOf(playback::State s) {
  switch (s) {
    case playback::State::kConnecting:
      return np::PhaseConnecting;
    case playback::State::kPlaying:
      return np::PhasePlaying;
    case playback::State::kPaused:
      return np::PhasePaused;
    case playback::State::kReconnecting:
      return np::PhaseReconnecting;
    case playback::State::kFailed:
      return np::PhaseFailed;
    default:
      return np::PhaseIdle;
  }
}

// Fills the empty settings first, since the callbacks below read them. Tracker and chain come
// before the enricher that takes them, and the enricher before the plugin, whose OnTrack calls it.
NowPlaying::NowPlaying(NowPlayingConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Prefs) cfg_.Prefs = std::make_shared<shell::Prefs>();
  if (cfg_.HostOS.empty()) cfg_.HostOS = "linux";
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  stop_ = cancel;

  tracker_ = std::make_shared<metadata::Tracker>();
  chain_ = std::make_shared<artwork::Chain>([this](const artwork::Image&) {
    Wake();
    if (cfg_.OnImage) cfg_.OnImage();
  });
  // The finderBox handed over is never null, even around an empty finder, so this flag is what
  // tells the enricher that there is nothing to search with.
  const bool haveFinder = cfg_.Finder != nullptr;
  enricher_ = std::make_unique<artwork::Enricher>(artwork::EnricherConfig{
      .Tracker = tracker_,
      .Chain = chain_,
      .Finder = std::make_shared<finderBox>(cfg_.Finder),
      .Debounce = cfg_.Debounce.count() > 0 ? cfg_.Debounce : std::chrono::milliseconds(300),
      .Enabled = [this,
                  haveFinder] { return haveFinder && cfg_.Prefs->CoverSearch() && !local_.load(); },
      .OnError =
          [](const base::Error& err) {
            const bool late = base::Is(err, base::ErrDeadlineExceeded);
            // The cause may hold the track's words; only the fixed text is kept.
            fault("artwork.cover", late ? "connectionTimeout" : "connectionFailed",
                  base::Error::New("cover search failed"));
          },
      .Clock = cfg_.Clock,
  });

  np::Config pc;
  pc.Tracker = tracker_;
  pc.Image = [chain = chain_] { return chain->Image(); };
  pc.Notifier = cfg_.Notifier;
  pc.NotifyOnTrack = [prefs = cfg_.Prefs] { return prefs->NotifyOnTrack(); };
  pc.PanelOpen = cfg_.PanelOpen;
  pc.HostOS = cfg_.HostOS;
  pc.Now = cfg_.Now;
  pc.Spawn = [](std::function<void()> fn) {
    base::StartTask("shell.nowplaying.spawn", std::move(fn));
  };
  // The enricher hears of the track before the configured callback does.
  pc.OnTrack = [this](const metadata::Track& t) {
    enricher_->OnTrack(t);
    if (cfg_.OnTrack) cfg_.OnTrack(t);
  };
  pc.Fault = [](std::string_view op, const base::Error& err) { fault(op, "internal", err); };
  plugin_ =
      cfg_.NewPlugin ? cfg_.NewPlugin(std::move(pc)) : std::make_unique<np::Plugin>(std::move(pc));
}

// Covers an object that was never started. Once Start has run, the loop's task holds a reference
// until the context is cancelled, so the owner has to call Close itself; dropping its pointer does
// not end the loop.
NowPlaying::~NowPlaying() { Close(); }

std::shared_ptr<NowPlaying> NewNowPlaying(NowPlayingConfig cfg) {
  return std::make_shared<NowPlaying>(std::move(cfg));
}

void NowPlaying::Start(SessionOpener open) {
  // Later calls do nothing, and their opener is not used. The object must already be owned by a
  // shared_ptr, as NewNowPlaying makes it, or shared_from_this throws.
  if (started_.exchange(true)) return;
  // The task keeps the object alive until it returns.
  base::StartTask("shell.nowplaying", [self = shared_from_this(), open = std::move(open)] {
    self->loop(self->ctx_, open);
  });
}

void NowPlaying::loop(const base::Context& ctx, SessionOpener open) {
  // The session is opened before the first sync, so that sync can already publish to it. A failed
  // open is reported and the loop goes on without a session.
  if (open && !ctx.Done()) {
    auto s = open();
    if (!s) {
      fault("mediasession", "internal", s.error());
    } else if (*s) {
      setSession(*s);
    }
  }
  while (true) {
    // The second check keeps a wake that coincides with Close from starting another sync.
    if (auto r = wake_.Wait(ctx); !r || ctx.Done()) return;
    sync();
  }
}

void NowPlaying::setSession(std::shared_ptr<ms::Session> s) {
  {
    std::scoped_lock lock(sessMu_);
    // Close cancels the context before it takes this lock. So either the cancellation is seen here
    // and the new session is closed at once, or session_ is stored in time for Close to find it; a
    // session opened during shutdown is not left open.
    if (ctx_.Done()) {
      (void)s->Close();
      return;
    }
    session_ = s;
  }
  plugin_->SetSession(std::make_shared<sessionPort>(s));
  std::shared_ptr<ms::CommandQueue> q = s->Commands();
  if (!q) return;
  base::StartTask("shell.nowplaying.commands", [self = shared_from_this(), q] {
    while (true) {
      // Waits on the background context, not ctx_, so cancelling the loop does not end this task;
      // the closing of the session does.
      auto c = q->Pop(base::Context::Background());
      if (!c) return;  // the session closed its queue
      self->handle(c->Kind, c->Generation, c->Position);
    }
  });
}

void NowPlaying::Close() {
  std::call_once(once_, [this] {
    // Cancelling comes first: setSession depends on it, and the loop starts no further sync. The
    // session is moved out under the lock and closed outside it, so a slow close does not block a
    // sync that needs sessMu_. A second caller waits in call_once until the first is through.
    stop_();
    enricher_->Close();
    std::shared_ptr<ms::Session> s;
    {
      std::scoped_lock lock(sessMu_);
      s = std::move(session_);
    }
    if (s) {
      if (auto r = s->Close(); !r) fault("mediasession", "internal", r.error());
    }
  });
}

void NowPlaying::sync() {
  if (!cfg_.Remote) return;
  const app::Model m = cfg_.Remote->Model();
  const playback::Snapshot& p = m.Playback;
  // Stored before any branch runs, because the enricher's Enabled reads it from elsewhere: cover
  // search is off while a local track has its own hook. Without SyncLocal it stays false and the
  // file is treated as a station.
  local_.store(p.Local && SyncLocal != nullptr);
  itemPorts ports{.chain = chain_.get(), .episodeArt = cfg_.EpisodeArt};
  {
    std::scoped_lock lock(sessMu_);
    ports.session = session_;
  }
  // The first branch to answer true ends the sync. A set hook replaces the built-in function
  // entirely, even when it answers false.
  if (SyncEpisode ? SyncEpisode(m) : syncEpisode(item_, p, ports)) return;
  if (SyncLAN ? SyncLAN(m) : syncLAN(p, ports)) return;
  if (local_.load() && SyncLocal(m)) return;

  std::string display, name;
  artwork::StationArt art;
  if (m.Current) {
    const catalog::Station& st = *m.Current;
    name = st.Name;
    display = st.Name;
    // A favourite's own name changes only the displayed name; the plugin still gets the catalogue
    // name as StationName. An empty favourite name is ignored.
    if (auto it = m.FavoriteNames.find(st.ID);
        it != m.FavoriteNames.end() && !it->second.Name.empty()) {
      display = it->second.Name;
    }
    if (cfg_.Logo) art.Logo = cfg_.Logo(st);
    // A negative hue means the genre has no colour, and then neither the genre nor a hue is set.
    if (double hue = ui::GenreHue(st.Genre); hue >= 0) {
      art.Genre = st.Genre;
      art.GenreHue = hue;
    }
  }
  // A new generation or station begins a new chain item; otherwise only a changed logo length
  // counts as new art. With a logo of 0 bytes at first and 2048 later, the first sync calls Begin,
  // the next SetArt, and a third with 2048 neither.
  if (p.Gen != gen_ || p.StationID != station_) {
    gen_ = p.Gen;
    station_ = p.StationID;
    logoLen_ = art.Logo.size();
    chain_->Begin(p.StationID, p.Gen, art);
  } else if (art.Logo.size() != logoLen_) {
    logoLen_ = art.Logo.size();
    chain_->SetArt(p.StationID, p.Gen, art);
  }
  plugin_->Update({.StationID = p.StationID,
                   .StationName = name,
                   .Title = p.Title,
                   .StationDisplayName = display,
                   .Gen = p.Gen,
                   .Phase = phaseOf(p.State)});
}

// True means the command is used up, even when the remote cannot seek; false sends play, pause and
// the like on to the common switch in handle.
bool NowPlaying::handleEpisode(ms::CommandKind kind, uint64_t gen, base::Duration pos) {
  if (kind != ms::CommandKind::kSeek && kind != ms::CommandKind::kSkipBack &&
      kind != ms::CommandKind::kSkipForward) {
    return false;
  }
  auto* seeker = dynamic_cast<episodeSeeker*>(cfg_.Remote.get());
  if (seeker == nullptr) return true;
  // Errors show in the next change notice, if anywhere.
  if (kind == ms::CommandKind::kSeek) {
    (void)seeker->SeekAt(gen, pos);
  } else if (kind == ms::CommandKind::kSkipBack) {
    (void)seeker->SkipBackAt(gen);
  } else {
    (void)seeker->SkipForwardAt(gen);
  }
  return true;
}

void NowPlaying::handle(ms::CommandKind kind, uint64_t gen, base::Duration pos) {
  if (!cfg_.Remote) return;
  Remote& r = *cfg_.Remote;
  const app::Model m = r.Model();
  const playback::Snapshot& p = m.Playback;
  // A command carries the generation it was given for. One made for generation 4 that arrives when
  // 5 is playing is dropped, so it cannot act on the next item.
  if (gen != p.Gen) return;
  const bool step = kind == ms::CommandKind::kNext || kind == ms::CommandKind::kPrevious;
  // Steps on LAN items end here and never reach station stepping: a track moves through the LAN
  // stepper, a channel ignores them. Other commands go on to the switch.
  if (p.Kind == playback::ContentKind::kLanTrack || p.Kind == playback::ContentKind::kLanChannel) {
    if (step) {
      auto* lan = dynamic_cast<lanStepper*>(&r);
      if (lan != nullptr && p.Kind == playback::ContentKind::kLanTrack) {
        if (kind == ms::CommandKind::kNext) {
          lan->LANNext();
        } else {
          lan->LANPrevious();
        }
      }
      return;
    }
  }
  if (p.Kind == playback::ContentKind::kEpisode) {
    // Matches the NoTrackSkip that syncEpisode publishes; without this return a step would select
    // a neighbouring station.
    if (step) return;
    if (handleEpisode(kind, gen, pos)) return;
  }
  switch (kind) {
    case ms::CommandKind::kPlay:
      // Play is carried out by the same Toggle as kToggle, so it first drops out in the states
      // where playback is running or on its way.
      if (p.State == playback::State::kConnecting || p.State == playback::State::kPlaying ||
          p.State == playback::State::kReconnecting) {
        return;
      }
      r.Toggle();
      return;
    case ms::CommandKind::kToggle:
      r.Toggle();
      return;
    case ms::CommandKind::kPause:
    case ms::CommandKind::kStop:
      r.PauseIfPlaying();
      return;
    case ms::CommandKind::kNext:
    case ms::CommandKind::kPrevious: {
      const int d = kind == ms::CommandKind::kNext ? 1 : -1;
      // The catalogue stepper has the first say. Only if it is absent or declines is the neighbour
      // in the stepping list selected; an empty neighbour leaves the playing item alone.
      if (auto* cs = dynamic_cast<catalogStepper*>(&r); cs != nullptr && cs->StepCatalog(d)) return;
      if (std::string id = neighbor(steppingList(m), m.Playback.StationID, d); !id.empty()) {
        r.Select(id);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace sonavel::shell
