// Shows the UI framework's demo frame in a window.
//
//   sonavel-uidemo [--pinned-fonts] [--fixed-time] [--scale=F] [--ready=FILE] [--png=FILE]
//
// --fixed-time keeps the frame clock still (identical frames for screenshots);
// --ready writes the X11 window id to FILE once the first frame is on screen;
// --png renders the frame headless into FILE and exits.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/text/fonts.h"
#include "framework/ui/frame.h"
#include "tools/uidemo/demo_view.h"

namespace {

using namespace sonavel;
using namespace sonavel::framework;

// Draws one demo view either into a PNG or into a live window. The command line is parsed into
// Flags first, and pinned fonts are switched on before either path builds a frame. A non-empty PNG
// path renders once and returns without creating an Application; otherwise main opens a window and
// stays in Run. Both paths share the assets, theme and size. Bad arguments exit with 2, failed
// steps with 1.
struct Flags {
  bool pinned = false, fixedTime = false;
  float scale = 0;
  std::string ready, png;
};

bool Parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Yields the text after the prefix, or null when the prefix differs: "--scale=1.5" gives
    // "1.5". A bare "--png=" gives an empty string, not null, so it is accepted but still opens
    // the window.
    auto value = [&](std::string_view name) -> const char* {
      return a.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (a == "--pinned-fonts") {
      f.pinned = true;
    } else if (a == "--fixed-time") {
      f.fixedTime = true;
    } else if (const char* v = value("--scale=")) {
      // Text that is no number parses as 0, the same as leaving the flag out.
      f.scale = std::strtof(v, nullptr);
    } else if (const char* v = value("--ready=")) {
      f.ready = v;
    } else if (const char* v = value("--png=")) {
      f.png = v;
    } else {
      std::fprintf(stderr, "uidemo: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

int Headless(const Flags& f, const tools::uidemo::Assets& assets) {
  ui::Env env;
  env.size = tools::uidemo::kDemoSize;
  env.scale = f.scale > 0 ? f.scale : 1;
  // The clock is fixed here even without --fixed-time.
  env.now = tools::uidemo::kDemoEpoch;
  env.theme = tools::uidemo::DemoTheme();
  auto px = ui::RenderView([&](ui::Ctx& c) { tools::uidemo::DemoView(c, assets); }, env);
  if (auto r = paint::WritePng(px, f.png); !r) {
    std::fprintf(stderr, "uidemo: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!Parse(argc, argv, f)) return 2;
  if (f.pinned) {
    if (auto r = text::UsePinnedFonts(); !r) {
      std::fprintf(stderr, "uidemo: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  tools::uidemo::Assets assets = tools::uidemo::MakeAssets();
  if (!f.png.empty()) return Headless(f, assets);

  app::AppOptions o;
  o.name = "sonavel-uidemo";
  o.scale = f.scale;
  o.theme = tools::uidemo::DemoTheme();
  o.persistPlacements = false;
  if (f.fixedTime) o.clock = [] { return tools::uidemo::kDemoEpoch; };
  auto application = app::Application::Create(o);
  if (!application) {
    std::fprintf(stderr, "uidemo: %s\n", application.error().Text().c_str());
    return 1;
  }
  app::Application& a = **application;
  auto window = a.CreateWindow({.title = "Sonavel UI demo",
                                .size = tools::uidemo::kDemoSize,
                                .minSize = framework::Size{300, 400}});
  if (!window) {
    std::fprintf(stderr, "uidemo: %s\n", window.error().Text().c_str());
    return 1;
  }
  app::Window* w = *window;
  bool announced = false;
  // Lives outside the view callback so that it persists from frame to frame.
  tools::uidemo::DemoState state;
  w->SetView([&](ui::Ctx& c) {
    tools::uidemo::DemoView(c, assets, state);
    if (!announced && !f.ready.empty()) {
      // Set before posting, so a frame built before the posted work runs cannot post it again.
      announced = true;
      // Posted work runs after this frame reached the screen.
      a.Post([&] {
        // The temporary stream closes at the end of this statement, so the id is fully written
        // before the rename. A process polling for the ready file then never reads a partial id.
        std::ofstream(f.ready + ".tmp") << w->NativeHandle() << "\n";
        std::rename((f.ready + ".tmp").c_str(), f.ready.c_str());
      });
    }
  });
  w->onClose = [&] { a.Quit(0); };
  return a.Run();
}
