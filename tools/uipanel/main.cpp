// The main panel in a real 360 × 620 window over the real application: the
// seed catalog, a library file, the playback coordinator with the real
// pipeline and the desktop's sound server, and the App, with a thin command
// object over the App in the shell's place.
//
//   sonavel-uipanel --library=FILE [--approve=ID]... [--watch=KEY]...
//                   [--pinned-fonts] [--fixed-time] [--reduced-motion]
//                   [--lang=TAG] [--ready=FILE] [--log=FILE] [--control=DIR]
//
// --approve lets a custom station reach the local network (as the user
// would have approved it); --watch names element keys whose last bounds and
// accessible label the log reports; --fixed-time keeps the frame clock
// still; --ready writes the X11 window id once the first frame is on screen;
// --log appends one line per change the test waits for ("state playing",
// "volume 0.55", "bounds KEY x y w h", "label KEY text", "focus KEY 1",
// "scroll 0", "query ja", "form 1", "sel ID", "title T", "cmd Select ID",
// "pole 1" for the expanded hero, "page 1" for the side page, "gen N" and
// "status BADGE | ACTION" of the playback);
// --control is a folder in which a file "render" holding a path asks for
// the current frame rendered headless into that PNG ("rendered PATH").
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "app/app.h"
#include "app/offline_check.h"
#include "catalog/stationlist.h"
#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/text/fonts.h"
#include "framework/ui/frame.h"
#include "library/store.h"
#include "netgate/netgate.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "ui/commands.h"
#include "ui/panel.h"

namespace {

namespace fw = sonavel::framework;
namespace ui = sonavel::ui;
namespace tk = sonavel::framework::ui;
namespace app = sonavel::app;
namespace playback = sonavel::playback;
namespace base = sonavel::base;

// The frame time with a still clock.
const tk::Time kEpoch = tk::Time{} + std::chrono::hours(1000);

struct Flags {
  bool pinned = false, fixedTime = false, reduced = false;
  std::string lang = "en", ready, log, library, control;
  std::vector<std::string> approve, watch;
  std::string episode;  // an episode address played once the window shows
};

bool Parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return a.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (a == "--pinned-fonts") {
      f.pinned = true;
    } else if (a == "--fixed-time") {
      f.fixedTime = true;
    } else if (a == "--reduced-motion") {
      f.reduced = true;
    } else if (const char* v = value("--lang=")) {
      f.lang = v;
    } else if (const char* v = value("--ready=")) {
      f.ready = v;
    } else if (const char* v = value("--log=")) {
      f.log = v;
    } else if (const char* v = value("--library=")) {
      f.library = v;
    } else if (const char* v = value("--control=")) {
      f.control = v;
    } else if (const char* v = value("--approve=")) {
      f.approve.emplace_back(v);
    } else if (const char* v = value("--episode=")) {
      f.episode = v;
    } else if (const char* v = value("--watch=")) {
      f.watch.emplace_back(v);
    } else {
      std::fprintf(stderr, "uipanel: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return !f.library.empty();
}

// The shell's place: the panel's commands straight to the App.
class Host final : public ui::Commands,
                   public ui::genToggler,
                   public ui::genRetrier,
                   public ui::liveSkipper,
                   public ui::seekAter,
                   public ui::fileSkipper,
                   public ui::speedSetter {
 public:
  Host(app::App& a, std::function<void(const std::string&)> log) : a_(a), log_(std::move(log)) {}

  void MoveFavorite(const std::string& id, int i) override {
    log_("cmd MoveFavorite " + id + " " + std::to_string(i));
    a_.MoveFavorite(id, i);
  }
  void RecordSearch(const std::string& q) override {
    log_("cmd RecordSearch " + q);
    a_.RecordSearch(q);
  }
  void Select(const std::string& id) override {
    log_("cmd Select " + id);
    a_.Select(id);
    std::erase(recent_, id);
    recent_.insert(recent_.begin(), id);
  }
  // The stations chosen, the latest first, as the shell keeps them for the
  // large player's side page.
  const std::vector<std::string>& Recent() const { return recent_; }
  void SetVolume(double v) override { a_.SetVolume(v); }
  void Toggle() override {
    log_("cmd Toggle");
    a_.Toggle();
  }
  void ToggleFavorite(const std::string& id) override {
    log_("cmd ToggleFavorite " + id);
    a_.ToggleFavorite(id);
  }
  void ToggleMute() override { a_.ToggleMute(); }
  void ToggleAt(uint64_t gen) override {
    log_("cmd ToggleAt " + std::to_string(gen));
    base::Ignore(a_.ToggleAt(gen));
  }
  void RetryAt(uint64_t gen) override {
    log_("cmd RetryAt " + std::to_string(gen));
    base::Ignore(a_.RetryAt(gen));
  }
  void SkipToLive() override { a_.SkipToLive(); }
  void SeekAt(uint64_t gen, base::Duration at) override {
    log_("cmd SeekAt " + std::to_string(gen) + " " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at).count()));
    base::Ignore(a_.SeekAt(gen, at));
  }
  void SkipBy(base::Duration d) override {
    uint64_t gen = a_.Model().Playback.Gen;
    log_(std::string("cmd SkipBy ") + (d < base::Duration::zero() ? "back" : "forward"));
    base::Ignore(d < base::Duration::zero() ? a_.SkipBackAt(gen) : a_.SkipForwardAt(gen));
  }
  void SetSpeed(double v) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    log_(std::string("cmd SetSpeed ") + buf);
    a_.SetPlaybackRate(v);
  }

 private:
  app::App& a_;
  std::vector<std::string> recent_;  // UI thread only
  std::function<void(const std::string&)> log_;
};

// Reports what changed since the last frame, one line each.
class Reporter {
 public:
  Reporter(std::function<void(const std::string&)> log, std::vector<std::string> watch)
      : log_(std::move(log)), watch_(std::move(watch)) {}

  void Frame(tk::Ctx& c, ui::Panel& p, const app::Model& m) {
    Note("state", std::string(playback::String(m.Playback.State)));
    char vol[32];
    std::snprintf(vol, sizeof vol, "%.2f", m.Volume);
    Note("volume", vol);
    Note("title", m.Playback.Title);
    Note("scroll", std::to_string(int(std::lround(p.scroll.offset.y))));
    Note("query", p.query);
    Note("form", std::to_string(p.form));
    Note("sel", p.sel);
    Note("focus", c.FocusedKey() + " " + (c.Input().FocusVisible() ? "1" : "0"));
    Note("pole", p.heroExp.on ? "1" : "0");
    Note("page", std::to_string(p.pager.page));
    Note("gen", std::to_string(m.Playback.Gen));
    Note("station", m.Playback.StationID);
    Note("position",
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(m.Playback.Position).count()));
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", m.Playback.Rate);
    Note("rate", rate);
    ui::status st = ui::statusOfInfo(m.Playback, {}, ui::stringsFor("en"));
    Note("status", st.Badge + (st.ActionLabel.empty() ? "" : " | " + st.ActionLabel));
    bool again = false;
    for (const std::string& key : watch_) {
      std::optional<fw::Rect> r = c.LastBounds(key);
      // The tree is indexed by key only once built: look for it by hand.
      const tk::Tree& tree = c.GetTree();
      tk::NodeId id = tk::kNoNode;
      for (size_t i = 0; i < tree.Size(); ++i) {
        if (tree.At(tk::NodeId(i)).key == key) {
          id = tk::NodeId(i);
          break;
        }
      }
      auto bounds = [&] {
        Note("bounds " + key, std::to_string(int(r->x)) + " " + std::to_string(int(r->y)) + " " +
                                  std::to_string(int(r->w)) + " " + std::to_string(int(r->h)));
      };
      if (key.starts_with("toast:")) {
        // The toolkit builds its toasts after the view: those are known
        // from the last frame alone, so a toast's going shows a frame late.
        Note("has " + key, r ? "1" : "0");
        if (r) bounds();
        continue;
      }
      Note("has " + key, id == tk::kNoNode ? "0" : "1");
      if (id == tk::kNoNode) continue;
      Note("label " + key, tree.At(id).access.label);
      if (!r) {
        again = true;  // built in this frame: its place is known after the next
        continue;
      }
      bounds();
    }
    if (again) c.RequestFrame();
  }

 private:
  void Note(const std::string& what, const std::string& value) {
    auto it = last_.find(what);
    if (it != last_.end() && it->second == value) return;
    last_[what] = value;
    log_(what + " " + value);
  }
  std::function<void(const std::string&)> log_;
  std::vector<std::string> watch_;
  std::map<std::string, std::string> last_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!Parse(argc, argv, f)) {
    std::fprintf(stderr, "uipanel: --library=FILE is required\n");
    return 2;
  }
  if (f.pinned) {
    if (auto r = fw::text::UsePinnedFonts(); !r) {
      std::fprintf(stderr, "uipanel: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  std::ofstream logFile;
  if (!f.log.empty()) logFile.open(f.log, std::ios::app);
  std::mutex logMu;
  auto log = [&](const std::string& line) {
    std::scoped_lock lock(logMu);
    if (logFile) logFile << line << std::endl;  // flushed: the test reads it live
  };

  auto seed = sonavel::catalog::Parse(sonavel::catalog::BuiltinStationList());
  if (!seed) {
    std::fprintf(stderr, "uipanel: %s\n", seed.error().Text().c_str());
    return 1;
  }
  sonavel::library::Opened opened = sonavel::library::Open(f.library);
  if (opened.err) {
    std::fprintf(stderr, "uipanel: %s\n", opened.err.Text().c_str());
    return 1;
  }
  std::shared_ptr<sonavel::library::Store> store(std::move(opened.store));

  fw::app::AppOptions o;
  o.name = "sonavel-uipanel";
  o.language = f.lang;
  o.prefs.reduceMotion = f.reduced;
  o.persistPlacements = false;
  if (f.fixedTime) o.clock = [] { return kEpoch; };
  auto application = fw::app::Application::Create(o);
  if (!application) {
    std::fprintf(stderr, "uipanel: %s\n", application.error().Text().c_str());
    return 1;
  }
  fw::app::Application& a = **application;

  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  // The test's episode comes from a loopback server.
  if (!f.episode.empty()) pipe->EpisodeAllowPrivate = true;
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = [&a] { a.InvalidateAll(); },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(f.approve));
  // The user's own stations first, then the catalog.
  std::vector<sonavel::catalog::Station> stations;
  for (const sonavel::library::CustomStation& cs : store->CustomStations()) {
    stations.push_back({.ID = cs.ID, .Name = cs.Name, .StreamURL = cs.InputURL});
  }
  stations.insert(stations.end(), seed->begin(), seed->end());
  std::unique_ptr<app::App> model =
      app::App::New(std::move(stations), std::make_shared<app::CoordinatorPlayer>(coordinator));
  model->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  model->SetOfflineCheck(app::GateOfflineCheck(sonavel::netgate::ProcessGate()));

  Host host(*model, log);
  // While an episode plays the shell's podcast bridge names it as what is
  // current; here the episode's show stands in.
  ui::Panel panel(
      [&] {
        app::Model m = model->Model();
        m.Recent = host.Recent();
        if (m.Playback.Kind == playback::ContentKind::kEpisode && !m.Current) {
          m.Current = sonavel::catalog::Station{.ID = "ep-1", .Name = "Test Show"};
        }
        return m;
      },
      &host);
  panel.Redraw = [&a] { a.InvalidateAll(); };
  // Podcasts and the categories are other screens; the welcome was seen.
  panel.Podcasts = [] { return false; };
  panel.SourceCategories = [] { return false; };
  panel.Welcome = [] {
    return ui::WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  // The episode as the shell's podcast bridge describes it.
  const playback::Episode episode{.Key = "ep-1",
                                  .Title = "Tones",
                                  .Show = "Test Show",
                                  .URL = f.episode,
                                  .Duration = std::chrono::seconds(60)};
  panel.File = [&]() -> std::optional<ui::FileNow> {
    playback::Snapshot pb = model->Model().Playback;
    if (pb.Kind != playback::ContentKind::kEpisode) return std::nullopt;
    ui::FileNow file;
    file.Kind = ui::fileEpisode;
    file.ID = episode.Key;
    file.Title = episode.Title;
    file.Show = episode.Show;
    file.Position = pb.Position;
    file.Duration = pb.Duration > base::Duration::zero() ? pb.Duration : episode.Duration;
    file.Speed = pb.Rate;
    file.State = pb.State;
    return file;
  };

  auto window = a.CreateWindow({.title = "Sonavel panel",
                                .size = fw::Size{360, 620},
                                .minSize = fw::Size{360, 620},
                                .position = fw::Point{0, 0}});
  if (!window) {
    std::fprintf(stderr, "uipanel: %s\n", window.error().Text().c_str());
    return 1;
  }
  fw::app::Window* w = *window;
  Reporter reporter(log, f.watch);
  bool announced = false;
  w->SetView([&](tk::Ctx& c) {
    panel.View(c);
    reporter.Frame(c, panel, model->Model());
    if (!announced && !f.ready.empty()) {
      announced = true;
      a.Post([&] {
        std::ofstream(f.ready + ".tmp") << w->NativeHandle() << "\n";
        std::rename((f.ready + ".tmp").c_str(), f.ready.c_str());
        if (!f.episode.empty()) model->PlayEpisode(episode, base::Duration::zero());
      });
    }
  });
  w->onClose = [&] { a.Quit(0); };

  // Headless renders of the current frame, asked for through a file.
  std::atomic<bool> stop{false};
  std::jthread watcher;
  if (!f.control.empty()) {
    watcher = std::jthread([&] {
      namespace fs = std::filesystem;
      fs::path request = fs::path(f.control) / "render";
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(request);
        std::string path;
        if (!(in >> path)) continue;
        in.close();
        std::error_code ec;
        fs::remove(request, ec);
        a.Post([&, path] {
          tk::Env env;
          env.size = {360, 620};
          env.now = f.fixedTime ? kEpoch : tk::Clock::now();
          env.language = f.lang;
          env.prefs.reduceMotion = f.reduced;
          auto px = tk::RenderView([&](tk::Ctx& c) { panel.View(c); }, env);
          base::Ignore(fw::paint::WritePng(px, path));
          log("rendered " + path);
          a.InvalidateAll();
        });
      }
    });
  }
  int code = a.Run();
  stop = true;
  model->Quit();
  return code;
}
