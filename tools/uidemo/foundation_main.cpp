// Shows the UI foundation's demo page in a window.
//
//   sonavel-uifound [--pinned-fonts] [--fixed-time] [--text-scale=K] [--lang=TAG]
//                   [--ready=FILE] [--settled=FILE] [--log=FILE] [--png=FILE]
//
// --fixed-time keeps the frame clock still (identical frames for screenshots);
// --text-scale gives the page the desktop's text-scale preference; --lang
// its interface language;
// --ready writes the X11 window id to FILE once the first frame is on screen;
// --settled writes it once what the window shows has stopped changing (see
// Settling; with --fixed-time for screenshots);
// --log appends one line per user action the page reports (see
// foundation_page.h); --png renders the page headless into FILE and exits.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/text/fonts.h"
#include "framework/ui/frame.h"
#include "tools/uidemo/foundation_page.h"

namespace {

namespace ui = sonavel::framework::ui;
namespace app = sonavel::framework::app;
namespace text = sonavel::framework::text;
namespace paint = sonavel::framework::paint;
namespace tools = sonavel::tools;

struct Flags {
  bool pinned = false, fixedTime = false;
  float textScale = 1;
  std::string lang = "en";
  std::string ready, settled, log, png;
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
    } else if (const char* v = value("--text-scale=")) {
      f.textScale = std::strtof(v, nullptr);
    } else if (const char* v = value("--lang=")) {
      f.lang = v;
    } else if (const char* v = value("--ready=")) {
      f.ready = v;
    } else if (const char* v = value("--settled=")) {
      f.settled = v;
    } else if (const char* v = value("--log=")) {
      f.log = v;
    } else if (const char* v = value("--png=")) {
      f.png = v;
    } else {
      std::fprintf(stderr, "uifound: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

void WriteId(const std::string& file, unsigned long id) {
  std::ofstream(file + ".tmp") << id << "\n";
  std::rename((file + ".tmp").c_str(), file.c_str());
}

// Tells when a window has settled. After each frame a check runs on the
// next turn of the loop, and counts the frames in a row that saw nothing
// but the check's own wake-up queued: every input, invalidation or frame
// request from outside the view queues an SDL event. The window has settled
// once a frame asks for no frame that can come due, or, on the fixed clock
// where the page's animations ask for a frame at every frame, once
// kQuietFrames frames in a row drew the same input at the same time (what
// a frame shows may follow from the layout of the one before). Time on
// screen says nothing on a loaded machine, where the loop may not run at
// all between two screenshots.
class Settling {
 public:
  Settling(app::Application& a, app::Window& w, std::string file, bool fixedTime)
      : a_(a), w_(w), file_(std::move(file)), fixedTime_(fixedTime) {
    if (!file_.empty()) SDL_AddEventWatch(&Settling::Count, this);
  }
  ~Settling() {
    if (!file_.empty()) SDL_DelEventWatch(&Settling::Count, this);
  }
  // From the view, once per frame.
  void Framed() {
    ++frames_;
    if (file_.empty() || done_) return;
    uint64_t frame = frames_, events = events_.load();
    a_.Post([this, frame, events] { Check(frame, events); });  // queues one event
  }

 private:
  static constexpr int kQuietFrames = 10;

  static int Count(void* self, SDL_Event* e) {
    // Native copies of X events come with the events made from them (if
    // any), and the end of each poll is marked: neither is news.
    if (e->type != SDL_SYSWMEVENT && e->type != SDL_POLLSENTINEL) {
      static_cast<Settling*>(self)->events_.fetch_add(1);
    }
    return 0;
  }
  void Check(uint64_t frame, uint64_t events) {
    if (done_ || frames_ != frame) return;  // a later frame has its own check
    const ui::Frame* f = w_.LastFrame();
    if (f == nullptr) return;
    bool quiet = events_.load() == events + 1;
    quietFrames_ = quiet ? quietFrames_ + 1 : 0;
    std::optional<ui::Time> next = f->NextFrameAt();
    if (!next || (fixedTime_ && *next > a_.Now())) {
      // Idle: only what was queued may still draw, and one more frame
      // takes it in.
      if (quiet) {
        Settled();
      } else {
        w_.Invalidate();
      }
    } else if (fixedTime_ && *next <= a_.Now() && quietFrames_ >= kQuietFrames) {
      Settled();
    }
  }
  void Settled() {
    done_ = true;
    WriteId(file_, w_.NativeHandle());
  }

  app::Application& a_;
  app::Window& w_;
  std::string file_;
  bool fixedTime_;
  uint64_t frames_ = 0;
  std::atomic<uint64_t> events_{0};  // SDL counts events on the thread that queues them
  int quietFrames_ = 0;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!Parse(argc, argv, f)) return 2;
  if (f.pinned) {
    if (auto r = text::UsePinnedFonts(); !r) {
      std::fprintf(stderr, "uifound: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  std::ofstream log;
  if (!f.log.empty()) log.open(f.log, std::ios::app);
  tools::uidemo::FoundationPage page([&](const std::string& line) {
    if (log) log << line << std::endl;  // flushed: the test reads it live
  });
  if (!f.png.empty()) {
    ui::Env env;
    env.size = tools::uidemo::kFoundationSize;
    env.now = tools::uidemo::kFoundationEpoch;
    env.language = f.lang;
    auto px = ui::RenderView([&](ui::Ctx& c) { page.View(c); }, env);
    if (auto r = paint::WritePng(px, f.png); !r) {
      std::fprintf(stderr, "uifound: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }

  app::AppOptions o;
  o.name = "sonavel-uifound";
  o.prefs.textScale = f.textScale;
  o.language = f.lang;
  o.persistPlacements = false;
  if (f.fixedTime) o.clock = [] { return tools::uidemo::kFoundationEpoch; };
  auto application = app::Application::Create(o);
  if (!application) {
    std::fprintf(stderr, "uifound: %s\n", application.error().Text().c_str());
    return 1;
  }
  app::Application& a = **application;
  auto window = a.CreateWindow({.title = "Sonavel UI foundation",
                                .size = tools::uidemo::kFoundationSize,
                                .minSize = sonavel::framework::Size{600, 400},
                                .position = sonavel::framework::Point{0, 0}});
  if (!window) {
    std::fprintf(stderr, "uifound: %s\n", window.error().Text().c_str());
    return 1;
  }
  app::Window* w = *window;
  page.Panel().Redraw = [&a] { a.InvalidateAll(); };
  bool announced = false;
  Settling settling(a, *w, f.settled, f.fixedTime);
  w->SetView([&](ui::Ctx& c) {
    page.View(c);
    settling.Framed();
    if (!announced && !f.ready.empty()) {
      announced = true;
      // Posted work runs after this frame reached the screen.
      a.Post([&] { WriteId(f.ready, w->NativeHandle()); });
    }
  });
  w->onClose = [&] { a.Quit(0); };
  return a.Run();
}
