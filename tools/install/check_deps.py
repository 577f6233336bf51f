#!/usr/bin/env python3
"""Checks scripts/install-deps' two lists: without --test it names only what
building and running the player need (no peer a test or benchmark starts,
so `make run` on a person's machine installs none of them), and with --test
it adds the peers and keeps everything the default names."""

import os
import subprocess
import sys

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "install-deps")

# Programs and tools that only tests and benchmarks start or use: servers,
# other players, the X server and its drivers, the sound server (a desktop
# brings its own, PulseAudio or PipeWire), buses and keyrings, fixture makers,
# the installed tree's checkers.
TEST_ONLY = """
  mpd orca nginx-light avahi-daemon avahi-utils dnsmasq-base goodvibes mpv
  icecast2 tinyproxy-bin xvfb xdotool imagemagick x11-apps x11-utils xcompmgr
  xclip openbox pulseaudio sox ffmpeg flac vorbis-tools lame playerctl
  gnome-keyring libsecret-tools dunst at-spi2-core python3-pyatspi
  gstreamer1.0-tools socat dnsutils zbar-tools python3-zeroconf
  python3-mutagen python3-pil strace valgrind sqlite3 appstream man-db
""".split()

# A few packages each list must keep: the compiler and a library for the
# build, the AAC decoder and the font for running.
NEEDED = ["build-essential", "cmake", "libsdl2-dev", "gstreamer1.0-libav", "fonts-noto-core",
          "pulseaudio-utils", "zenity", "xdg-utils"]


def packages(*args):
    out = subprocess.run([SCRIPT, "--print", *args], check=True, capture_output=True,
                         text=True).stdout
    return out.split()


def main():
    failures = []
    default = packages()
    full = packages("--test")
    if len(default) != len(set(default)):
        failures.append("the default list names a package twice")
    peers = sorted(set(default) & set(TEST_ONLY))
    if peers:
        failures.append("the default list names test peers: " + " ".join(peers))
    missing = sorted(set(default) - set(full))
    if missing:
        failures.append("--test drops packages of the default list: " + " ".join(missing))
    absent = sorted(set(TEST_ONLY) - set(full))
    if absent:
        failures.append("--test lacks test peers: " + " ".join(absent))
    lost = [p for p in NEEDED if p not in default]
    if lost:
        failures.append("the default list lacks: " + " ".join(lost))
    bad = subprocess.run([SCRIPT, "--bogus"], capture_output=True, text=True)
    if bad.returncode != 2:
        failures.append("an unknown option was not refused (status %d)" % bad.returncode)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok: %d packages by default, %d with --test" % (len(default), len(full)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
