/*
 * Reads, checks and writes a one-word mode file in the given folder, and lets a usable file win
 * over the settings controller's choice.
 */
#include "shell/settings/window_mode.h"

#include <cctype>
#include <fstream>

#include "base/files/files.h"

namespace sonavel::shell {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string readWindowModeFile(const std::filesystem::path& dir) {
  if (dir.empty()) return "";
  std::ifstream in(dir / kWindowModeFile, std::ios::binary);
  if (!in) return "";
  // Asking for one byte more than the limit reveals an oversized file without reading it all: 32
  // bytes go on to the trim, 33 are refused. gcount then cuts the buffer to what was really read.
  std::string buf(33, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<size_t>(in.gcount()));
  if (buf.size() > 32) return "";
  std::string_view t = trimmed(buf);
  if (t == "popup" || t == "window") return std::string(t);
  return "";
}

base::Result<void> writeWindowModeFile(const std::filesystem::path& dir, std::string_view mode) {
  if (dir.empty() || (mode != "popup" && mode != "window")) {
    return base::Error::New("invalid argument");
  }
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(dir, 0700));
  return base::files::WriteAtomic(dir / kWindowModeFile, std::string(mode) + "\n", {.mode = 0600});
}

std::string windowModeSetting(const std::filesystem::path& dir, const SettingsController* s) {
  if (std::string f = readWindowModeFile(dir); !f.empty()) return f;
  // A null controller is allowed and gives "popup", as does a choice other than "window".
  if (s && s->Choice("windowMode") == "window") return "window";
  return "popup";
}

}  // namespace sonavel::shell
