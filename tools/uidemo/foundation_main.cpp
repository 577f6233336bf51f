// Shows the UI foundation's demo page in a window.
//
//   sonavel-uifound [--pinned-fonts] [--fixed-time] [--text-scale=K] [--lang=TAG]
//                   [--ready=FILE] [--log=FILE] [--png=FILE]
//
// --fixed-time keeps the frame clock still (identical frames for screenshots);
// --text-scale gives the page the desktop's text-scale preference; --lang
// its interface language;
// --ready writes the X11 window id to FILE once the first frame is on screen;
// --log appends one line per user action the page reports (see
// foundation_page.h); --png renders the page headless into FILE and exits.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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
  std::string ready, log, png;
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
  w->SetView([&](ui::Ctx& c) {
    page.View(c);
    if (!announced && !f.ready.empty()) {
      announced = true;
      // Posted work runs after this frame reached the screen.
      a.Post([&] {
        std::ofstream(f.ready + ".tmp") << w->NativeHandle() << "\n";
        std::rename((f.ready + ".tmp").c_str(), f.ready.c_str());
      });
    }
  });
  w->onClose = [&] { a.Quit(0); };
  return a.Run();
}
