/*
 * Turns os-release text into an OSRelease and picks install advice from it. ReadOSRelease gets the
 * text through ReadHead, hands it to ParseOSRelease and then adds the Flatpak flag. Hint and
 * AACHint look the release up with FamilyOf, which yields one of the constant package tables or
 * null, and build the command from that table's strings. Nothing is cached between calls.
 */
#include "platform/linux/osrelease.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/files/files.h"
#include "base/unicode/props.h"

namespace sonavel::platform::linux {
namespace {

constexpr size_t kMaxLine = 64 << 10;
constexpr size_t kMaxFile = 1 << 20;

// One package manager's wording and package names. The constants below fill the eight views by
// position, so a swapped pair still compiles and gives wrong advice. An empty note means there is
// nothing to add.
struct Family {
  std::string_view system, install, base, good, libav, note, appind, keyring;
};

const Family kDebian{"Ubuntu / Debian",
                     "sudo apt install",
                     "gstreamer1.0-plugins-base",
                     "gstreamer1.0-plugins-good",
                     "gstreamer1.0-libav",
                     "",
                     "libayatana-appindicator3-1",
                     "gnome-keyring"};
const Family kFedora{"Fedora",
                     "sudo dnf install",
                     "gstreamer1-plugins-base",
                     "gstreamer1-plugins-good",
                     "gstreamer1-plugin-libav",
                     "If AAC still does not play, install the FFmpeg package from RPM Fusion.",
                     "libayatana-appindicator-gtk3",
                     "gnome-keyring"};
const Family kArch{
    "Arch Linux", "sudo pacman -S",          "gst-plugins-base", "gst-plugins-good", "gst-libav",
    "",           "libayatana-appindicator", "gnome-keyring"};
const Family kSuse{"openSUSE",
                   "sudo zypper install",
                   "gstreamer-plugins-base",
                   "gstreamer-plugins-good",
                   "gstreamer-plugins-libav",
                   "The libav plugin comes from the Packman repository. Add Packman first.",
                   "libayatana-appindicator3-1",
                   "gnome-keyring"};

// Returns a pointer to one of the constants above, so callers neither free it nor outlive it.
const Family* FamilyOfName(std::string_view id) {
  if (id == "debian" || id == "ubuntu") return &kDebian;
  if (id == "fedora" || id == "rhel" || id == "centos") return &kFedora;
  if (id == "arch") return &kArch;
  // The dash in the prefix admits names such as "opensuse-tumbleweed" but not other words that
  // merely begin with "opensuse".
  if (id == "suse" || id == "opensuse" || id.starts_with("opensuse-")) return &kSuse;
  return nullptr;
}

// ID_LIKE is tried in file order and the first known name wins: ID "rocky" is unknown, so its
// first like entry, "rhel", gives kFedora.
const Family* FamilyOf(const OSRelease& rel) {
  if (const Family* f = FamilyOfName(rel.ID)) return f;
  for (const auto& like : rel.IDLike) {
    if (const Family* f = FamilyOfName(like)) return f;
  }
  return nullptr;
}

std::vector<std::string> SplitWhiteSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    // Trailing white space leaves i equal to start, so no empty entry is added: "rhel  centos"
    // followed by a space gives two entries.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Quotes need not match or come in pairs, and no backslash escape is decoded.
std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Reads at most kMaxFile bytes of a file (following links: /etc/os-release
// usually is one); nullopt when it does not open.
std::optional<std::string> ReadHead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::files::Fd f(fd);
  std::string out;
  char buf[8192];
  while (out.size() < kMaxFile) {
    // The last read is cut to the room left, so out never grows past kMaxFile.
    ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxFile - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file does; the caller gets the bytes read so
    // far, not nullopt.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

OSRelease ParseOSRelease(std::string_view text) {
  OSRelease rel;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Measured before trimming, so white space counts towards the limit.
    if (line.size() > kMaxLine) break;
    // Done before any continue below, so each pass consumes text and the loop ends. The last line
    // may lack a newline; then the whole rest is taken.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Trimming comes before TrimQuotes: a "\r" left after the closing quote would otherwise keep
    // that quote in the value.
    line = base::unicode::TrimWhiteSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = TrimQuotes(line.substr(eq + 1));
    if (key == "ID") {
      rel.ID = value;
    } else if (key == "ID_LIKE") {
      rel.IDLike = SplitWhiteSpace(value);
    } else if (key == "VERSION_ID") {
      rel.VersionID = value;
    } else if (key == "PRETTY_NAME") {
      rel.PrettyName = value;
    }
  }
  return rel;
}

OSRelease ReadOSRelease(const OSReleaseFiles& files) {
  OSRelease rel;
  std::optional<std::string> text = ReadHead(files.etc);
  // Only a failed open leads here. An /etc file that opens but is empty still counts, and the
  // release stays empty.
  if (!text) text = ReadHead(files.usrLib);
  if (text) rel = ParseOSRelease(*text);
  // Set after the parse, because the assignment above replaces the whole struct, Flatpak included.
  rel.Flatpak = access(files.flatpakInfo.c_str(), F_OK) == 0;
  return rel;
}

InstallHint AACHint(bool baseMissing, bool goodMissing, bool libavMissing, const OSRelease& rel) {
  InstallHint h{.VerifyInQA = true};
  // Checked before the family, since packages installed on the host do not reach the codecs inside
  // a Flatpak runtime.
  if (rel.Flatpak) {
    h.System = "Flatpak";
    h.Text =
        "Install the codecs extension of the Flatpak runtime "
        "(org.freedesktop.Platform.ffmpeg-full).";
    return h;
  }
  const Family* f = FamilyOf(rel);
  if (!f) {
    h.System = rel.PrettyName;
    h.Text = "Install the GStreamer libav plugin or FFmpeg from your distribution repository.";
    return h;
  }
  h.System = f->system;
  h.Text = f->note;
  std::string packages;
  for (auto [missing, name] : {std::pair{baseMissing, f->base}, std::pair{goodMissing, f->good},
                               std::pair{libavMissing, f->libav}}) {
    // Each name brings its own leading space, so install plus packages reads "sudo dnf install
    // gstreamer1-plugins-base".
    if (missing) (packages += ' ') += name;
  }
  // With no flag set, Command stays empty rather than becoming an install command without
  // packages.
  if (!packages.empty()) h.Command = std::string(f->install) + packages;
  return h;
}

InstallHint Hint(std::string_view component, const OSRelease& rel) {
  const Family* f = FamilyOf(rel);
  // An unknown family leaves System empty here, whereas AACHint falls back to PrettyName.
  InstallHint h{.System = f ? std::string(f->system) : "", .VerifyInQA = true};
  // Asks for the libav package alone, as if base and good were present; h is dropped in favour of
  // AACHint's own result.
  if (component == "AAC decoder") return AACHint(false, false, true, rel);
  if (component == "AppIndicator") {
    h.NeedsRestart = true;
    h.Text =
        "In GNOME, also turn on the extension \"AppIndicator and KStatusNotifierItem Support\".";
    if (f) h.Command = std::string(f->install) + " " + std::string(f->appind);
  } else if (component == "Secret Service") {
    h.Text = "In KDE Plasma, enable KWallet instead.";
    if (f) h.Command = std::string(f->install) + " " + std::string(f->keyring);
  } else if (component == "Global shortcuts portal") {
    h.Text = "KDE Plasma 6 or GNOME 48+ is required.";
    h.VerifyInQA = false;
  }
  return h;
}

}  // namespace sonavel::platform::linux
