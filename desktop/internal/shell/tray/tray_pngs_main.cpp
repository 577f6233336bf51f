// Renders every variant of the tray icon the program shows (dark and light;
// plain, paused and the eight ring frames) into PNG files for the build to
// embed, with the program's own rendering, so that the program draws none of
// them at run time.
//
//   sonavel-tray-pngs OUT_DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "shell/tray/tray_svg.h"

namespace {

bool write(const std::string& dir, const std::string& name, const std::string& svg) {
  auto png = sonavel::shell::renderTraySVG(svg);
  if (!png) {
    std::fprintf(stderr, "sonavel-tray-pngs: %s: %s\n", name.c_str(), png.error().Text().c_str());
    return false;
  }
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png->data(), static_cast<std::streamsize>(png->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "sonavel-tray-pngs: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sonavel::shell;
  if (argc != 2) {
    std::fprintf(stderr, "usage: sonavel-tray-pngs OUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  for (bool dark : {true, false}) {
    std::string svg = traySVG(dark);
    ok = write(dir, trayIconFile(dark, false), svg) && ok;
    ok = write(dir, trayIconFile(dark, true), pausedSVG(svg)) && ok;
    for (int n = 0; n < 8; ++n) ok = write(dir, trayFrameFile(dark, n), rippleSVG(svg, n)) && ok;
  }
  return ok ? 0 : 1;
}
