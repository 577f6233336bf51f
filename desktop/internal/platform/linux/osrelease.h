// The running distribution (os-release, Flatpak) and the install advice for
// missing desktop components, shown to the user as they are.
//
//   linux::OSRelease rel = linux::ReadOSRelease();
//   platform::InstallHint h = linux::Hint("Secret Service", rel);
//   // {System "Ubuntu / Debian", Command "sudo apt install gnome-keyring",
//   //  Text "In KDE Plasma, enable KWallet instead.", VerifyInQA true}
//
// Families by the release's ID, then its ID_LIKE entries (exact,
// case-sensitive): debian, ubuntu → "Ubuntu / Debian"; fedora, rhel, centos
// → "Fedora"; arch → "Arch Linux"; suse, opensuse, opensuse-* → "openSUSE".
//
// Pure functions, any thread; ReadOSRelease reads its files on every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace sonavel::platform::linux {

struct OSRelease {
  std::string ID;                   // "ID"
  std::vector<std::string> IDLike;  // "ID_LIKE", split at white space
  std::string VersionID;            // "VERSION_ID"
  std::string PrettyName;           // "PRETTY_NAME"
  bool Flatpak = false;             // running inside a Flatpak sandbox
  bool operator==(const OSRelease&) const = default;
};

// Reads os-release text line by line: trimmed lines, "#" comments and lines
// without "=" skipped, the key before the first "=" taken as written, the
// value with every leading and trailing quote character (" and ') removed;
// a later line of a key replaces an earlier one. A line longer than 64 KiB
// ends the reading, keeping what came before. Never fails; Flatpak false.
OSRelease ParseOSRelease(std::string_view text);

// Where the release is read from; tests point these elsewhere.
struct OSReleaseFiles {
  std::string etc = "/etc/os-release";
  std::string usrLib = "/usr/lib/os-release";
  std::string flatpakInfo = "/.flatpak-info";
};

// The release of the running system: the first of the two files that opens
// (the first 1 MiB of it), and whether the Flatpak marker exists. Every
// field stays empty when neither opens. Never fails.
OSRelease ReadOSRelease(const OSReleaseFiles& files = {});

// The advice for the AAC decoder when the GStreamer base, good and libav
// plugin sets are missing as flagged.
InstallHint AACHint(bool baseMissing, bool goodMissing, bool libavMissing, const OSRelease& rel);

// The advice for a component: "AAC decoder", "AppIndicator", "Secret
// Service", "Global shortcuts portal"; any other name gets the system only.
InstallHint Hint(std::string_view component, const OSRelease& rel);

}  // namespace sonavel::platform::linux
