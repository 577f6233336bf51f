#!/usr/bin/python3
"""Writes the application icon at the icon theme's sizes
(assets/app-icon/hicolor/<N>.png, N x N RGBA) from the 256 x 256 icon that
tools/genre-scenes/gen_icons.py paints; `make install` puts them under
share/icons/hicolor/<N>x<N>/apps/sonavel.png.

    /usr/bin/python3 tools/install/gen_hicolor.py

Needs Debian's python3-pil. Run it again after the icon changes.
"""

import os

from PIL import Image

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SRC = os.path.join(REPO, "assets", "app-icon", "app-icon.png")
OUT = os.path.join(REPO, "assets", "app-icon", "hicolor")
SIZES = [16, 22, 24, 32, 48, 64, 128, 256]


def main():
    master = Image.open(SRC).convert("RGBA")
    os.makedirs(OUT, exist_ok=True)
    for n in SIZES:
        img = master if n == master.width else master.resize((n, n), Image.LANCZOS)
        img.save(os.path.join(OUT, "%d.png" % n), optimize=True)


if __name__ == "__main__":
    main()
