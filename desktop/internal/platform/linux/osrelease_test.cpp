/*
 * Checks the os-release parser, the choice between the files and the advice built from a release.
 * The parser tests feed text directly, and the file test points ReadOSRelease at a temporary
 * folder, so the host's own distribution plays no part. The hint tests build releases with Rel and
 * often compare whole InstallHint values, which also pins the fields that must stay at their
 * defaults.
 */
#include "platform/linux/osrelease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace sonavel::platform::linux {
namespace {

using ::sonavel::testing::TempDir;

// VersionID stays empty and Flatpak false; a test that needs the sandbox sets the flag itself.
OSRelease Rel(std::string id, std::vector<std::string> like = {}, std::string pretty = "") {
  return {.ID = std::move(id), .IDLike = std::move(like), .PrettyName = std::move(pretty)};
}

// One text holds the odd cases together, so a line that is wrongly accepted shows up as a changed
// field.
TEST(OSReleaseTest, Parse) {
  OSRelease r = ParseOSRelease(
      "# comment\n"
      "\n"
      "  PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"  \r\n"
      "ID=debian\n"
      "ID = arch\n"
      "ID_LIKE='rhel  centos\tfedora'\n"
      "VERSION_ID=\"12\"\n"
      "NAME\n"
      "id=ignored\n"
      "VERSION_ID=13\n");
  EXPECT_EQ(r.PrettyName, "Debian GNU/Linux 12 (bookworm)");
  // "ID = arch" has the key "ID " with a space, and "id" differs in case, so neither replaces
  // "debian".
  EXPECT_EQ(r.ID, "debian");
  // The double space gives no empty entry, and the tab separates like a space.
  EXPECT_EQ(r.IDLike, (std::vector<std::string>{"rhel", "centos", "fedora"}));
  // The unquoted 13 comes after the quoted "12" and replaces it.
  EXPECT_EQ(r.VersionID, "13");
  EXPECT_FALSE(r.Flatpak);
}

TEST(OSReleaseTest, OverlongLineEndsTheReading) {
  // The middle line is 70002 bytes, over the limit of 65536. The ID after it would replace
  // "fedora" if the parser merely skipped the long line.
  OSRelease r = ParseOSRelease("ID=fedora\nX=" + std::string(70000, 'x') + "\nID=arch\n");
  EXPECT_EQ(r.ID, "fedora");
}

TEST(OSReleaseTest, ReadsTheFirstFileThatOpens) {
  TempDir dir;
  OSReleaseFiles files{.etc = (dir / "etc").string(),
                       .usrLib = (dir / "usr").string(),
                       .flatpakInfo = (dir / "flatpak").string()};
  // No file has been written yet: both opens fail and the marker is absent, so every field keeps
  // its default.
  EXPECT_EQ(ReadOSRelease(files), OSRelease{});
  dir.Write("usr", "ID=arch\n");
  EXPECT_EQ(ReadOSRelease(files).ID, "arch");
  // The "usr" file is still there, so "fedora" below shows that "etc" is preferred and the two are
  // not merged.
  dir.Write("etc", "ID=fedora\n");
  // The content does not matter, as only the existence of the marker is tested.
  dir.Write("flatpak", "[Application]\n");
  OSRelease r = ReadOSRelease(files);
  EXPECT_EQ(r.ID, "fedora");
  EXPECT_TRUE(r.Flatpak);
}

// Covers a match by ID, by ID_LIKE and by the "opensuse-" prefix, plus names without a family.
TEST(HintTest, Families) {
  struct Case {
    OSRelease rel;
    const char* system;
  };
  const Case cases[] = {
      {Rel("ubuntu"), "Ubuntu / Debian"},
      {Rel("linuxmint", {"ubuntu"}), "Ubuntu / Debian"},
      {Rel("rocky", {"rhel", "centos", "fedora"}), "Fedora"},
      {Rel("opensuse-tumbleweed"), "openSUSE"},
      {Rel("manjaro", {"arch"}), "Arch Linux"},
      {Rel("Debian"), ""},  // exact, case-sensitive
      {Rel("nixos"), ""},
  };
  // "Other" is no known component, so Hint takes none of its branches and System shows the family
  // alone. The ID is printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(Hint("Other", c.rel).System, c.system) << c.rel.ID;
}

TEST(HintTest, AAC) {
  InstallHint fedora = AACHint(true, true, true, Rel("fedora"));
  EXPECT_EQ(fedora.Command,
            "sudo dnf install gstreamer1-plugins-base gstreamer1-plugins-good "
            "gstreamer1-plugin-libav");
  EXPECT_EQ(fedora.Text, "If AAC still does not play, install the FFmpeg package from RPM Fusion.");
  EXPECT_TRUE(fedora.VerifyInQA);
  EXPECT_FALSE(fedora.NeedsRestart);

  InstallHint debian = AACHint(false, false, false, Rel("debian"));
  // Nothing is missing, so Command must be empty; Debian has no note, so Text is empty too.
  EXPECT_EQ(debian, (InstallHint{.System = "Ubuntu / Debian", .VerifyInQA = true}));

  // Only the flagged package may appear in the command, with a single space before it.
  EXPECT_EQ(AACHint(false, true, false, Rel("opensuse")).Command,
            "sudo zypper install gstreamer-plugins-good");

  InstallHint solus = AACHint(false, false, true, Rel("solus", {}, "Solus"));
  // No family matches "solus", so the name shown comes from PrettyName.
  EXPECT_EQ(solus.System, "Solus");
  EXPECT_EQ(solus.Text,
            "Install the GStreamer libav plugin or FFmpeg from your distribution repository.");
  EXPECT_EQ(solus.Command, "");

  OSRelease flat = Rel("fedora");
  // The ID still says "fedora" and all three flags are set, yet no dnf command may appear: Flatpak
  // takes precedence over the family.
  flat.Flatpak = true;
  EXPECT_EQ(AACHint(true, true, true, flat),
            (InstallHint{.System = "Flatpak",
                         .Text = "Install the codecs extension of the Flatpak runtime "
                                 "(org.freedesktop.Platform.ffmpeg-full).",
                         .VerifyInQA = true}));
  EXPECT_EQ(Hint("AAC decoder", Rel("arch")).Command, "sudo pacman -S gst-libav");
}

TEST(HintTest, Components) {
  EXPECT_EQ(Hint("Secret Service", Rel("arch")),
            (InstallHint{.System = "Arch Linux",
                         .Command = "sudo pacman -S gnome-keyring",
                         .Text = "In KDE Plasma, enable KWallet instead.",
                         .VerifyInQA = true}));
  // Debian is a known family, but the portal advice has no package to install, so Command stays
  // empty.
  EXPECT_EQ(Hint("Global shortcuts portal", Rel("debian")),
            (InstallHint{.System = "Ubuntu / Debian",
                         .Text = "KDE Plasma 6 or GNOME 48+ is required.",
                         .VerifyInQA = false}));
  // Without a family System and Command are empty, while the GNOME advice and the restart flag
  // still apply.
  EXPECT_EQ(Hint("AppIndicator", Rel("nixos")),
            (InstallHint{.Text = "In GNOME, also turn on the extension \"AppIndicator and "
                                 "KStatusNotifierItem Support\".",
                         .VerifyInQA = true,
                         .NeedsRestart = true}));
  EXPECT_EQ(Hint("AppIndicator", Rel("fedora")).Command,
            "sudo dnf install libayatana-appindicator-gtk3");
  EXPECT_EQ(Hint("Something", Rel("ubuntu")),
            (InstallHint{.System = "Ubuntu / Debian", .VerifyInQA = true}));
}

}  // namespace
}  // namespace sonavel::platform::linux
