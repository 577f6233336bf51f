#!/usr/bin/python3
"""Paints the 56 genre scene pictures (assets/genre-scenes/<name>.webp), and
the two sets the statistics share collage uses (assets/share-scenes/small/
at 640 x 360 and assets/share-scenes/large/ at 1672 x 940).

    /usr/bin/python3 tools/genre-scenes/gen_scenes.py [--set ui|small|large] [--out DIR]

Needs Debian's python3-pil (with its WebP support); it runs with the system
Python for that reason. Every scene is a gradient sky in the genre's colours
with a few flat motifs drawn over it (records, notes, skylines, flames, ...).
Shapes are placed by a random generator seeded with the scene's name, so a
run paints the same pictures every time. The pictures are our own work; see
assets/LICENSE.txt.
"""

import argparse
import hashlib
import math
import os
import random

from PIL import Image, ImageDraw, ImageFilter

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "assets", "genre-scenes")
W, H = 480, 320
SS = 2  # painted at twice the size, then scaled down for smooth edges
QUALITY = 78
OUT_W, OUT_H = W, H  # the saved size

# The share sets are wide (16:9). They are drawn on a 480 x 270 layout so the
# motifs keep their proportions, with the supersampling raised until the
# canvas is at least twice the saved width.
SETS = {
    "ui": (480, 320, 2, 480, 320, DEFAULT_OUT),
    "small": (480, 270, 3, 640, 360, os.path.join(REPO, "assets", "share-scenes", "small")),
    "large": (480, 270, 7, 1672, 940, os.path.join(REPO, "assets", "share-scenes", "large")),
}


def rgb(h):
    h = h.lstrip("#")
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def alpha(c, a):
    return c + (a,)


# --------------------------------------------------------------------- motifs
# Each motif draws on an RGBA layer of size (W*SS, H*SS) with the scene's
# palette and its own random generator.

def vinyl(d, r, p, cx=None, cy=None, rad=None):
    cx = cx if cx is not None else r.uniform(0.55, 0.8) * W * SS
    cy = cy if cy is not None else r.uniform(0.45, 0.65) * H * SS
    rad = rad or r.uniform(0.28, 0.36) * H * SS
    d.ellipse([cx - rad, cy - rad, cx + rad, cy + rad], fill=alpha(rgb("#111111"), 235))
    for k in range(6, 30, 4):
        rr = rad * k / 32
        d.ellipse([cx - rr, cy - rr, cx + rr, cy + rr], outline=alpha(rgb("#3a3a3a"), 160),
                  width=2 * SS)
    lr = rad * 0.3
    d.ellipse([cx - lr, cy - lr, cx + lr, cy + lr], fill=alpha(p[2], 255))
    d.ellipse([cx - 6 * SS, cy - 6 * SS, cx + 6 * SS, cy + 6 * SS], fill=alpha(rgb("#111111"), 255))


def notes(d, r, p, count=5):
    for _ in range(count):
        x, y = r.uniform(0.05, 0.9) * W * SS, r.uniform(0.15, 0.75) * H * SS
        s = r.uniform(14, 26) * SS
        c = alpha(r.choice([p[2], p[3]]), 220)
        d.ellipse([x, y + 2.2 * s, x + 1.3 * s, y + 3.1 * s], fill=c)
        d.rectangle([x + 1.1 * s, y, x + 1.3 * s, y + 2.7 * s], fill=c)
        if r.random() < 0.5:
            d.polygon([(x + 1.3 * s, y), (x + 2.1 * s, y + 0.8 * s), (x + 2.0 * s, y + 1.2 * s),
                       (x + 1.3 * s, y + 0.6 * s)], fill=c)
        else:  # a beamed pair
            x2 = x + 2.2 * s
            d.ellipse([x2, y + 2.0 * s, x2 + 1.3 * s, y + 2.9 * s], fill=c)
            d.rectangle([x2 + 1.1 * s, y - 0.2 * s, x2 + 1.3 * s, y + 2.5 * s], fill=c)
            d.polygon([(x + 1.1 * s, y), (x2 + 1.3 * s, y - 0.2 * s),
                       (x2 + 1.3 * s, y + 0.3 * s), (x + 1.1 * s, y + 0.5 * s)], fill=c)


def waves(d, r, p, count=4):
    for k in range(count):
        amp = r.uniform(8, 28) * SS
        freq = r.uniform(1.5, 4.0)
        phase = r.uniform(0, math.tau)
        base = (0.35 + 0.12 * k) * H * SS
        pts = [(x, base + amp * math.sin(phase + freq * math.tau * x / (W * SS)))
               for x in range(0, W * SS + 1, 4 * SS)]
        d.line(pts, fill=alpha(p[2 + k % 2], 170 - 25 * k), width=(5 - k) * SS)


def bars(d, r, p, count=24):
    bw = W * SS / count
    for i in range(count):
        h = (0.15 + 0.55 * abs(math.sin(i * 0.7 + r.uniform(0, 0.8)))) * H * SS
        c = mix(p[2], p[3], i / count)
        d.rectangle([i * bw + 2 * SS, H * SS - h, (i + 1) * bw - 2 * SS, H * SS], fill=alpha(c, 200))


def sun(d, r, p, cx=None, cy=None, rad=None, stripes=False):
    cx = cx if cx is not None else r.uniform(0.25, 0.75) * W * SS
    cy = cy if cy is not None else r.uniform(0.3, 0.45) * H * SS
    rad = rad or r.uniform(0.16, 0.24) * H * SS
    for k in range(8, 0, -1):
        rr = rad * (1 + k * 0.12)
        d.ellipse([cx - rr, cy - rr, cx + rr, cy + rr], fill=alpha(p[2], 14))
    d.ellipse([cx - rad, cy - rad, cx + rad, cy + rad], fill=alpha(p[2], 255))
    if stripes:
        for k in range(5):
            y = cy + rad * (0.15 + 0.17 * k)
            d.rectangle([cx - rad, y, cx + rad, y + (2 + k) * SS * 1.5], fill=alpha(p[0], 255))


def mountains(d, r, p, layers=3):
    for k in range(layers):
        base = (0.55 + 0.12 * k) * H * SS
        pts = [(0, H * SS)]
        x = 0
        while x <= W * SS:
            pts.append((x, base - r.uniform(0.05, 0.25) * H * SS))
            x += r.uniform(50, 110) * SS
        pts += [(W * SS, base - 0.1 * H * SS), (W * SS, H * SS)]
        d.polygon(pts, fill=alpha(mix(p[1], p[0], 0.3 + 0.25 * k), 255))


def skyline(d, r, p):
    x = 0
    while x < W * SS:
        w = r.uniform(24, 60) * SS
        h = r.uniform(0.2, 0.55) * H * SS
        c = mix(p[0], rgb("#000000"), 0.45)
        d.rectangle([x, H * SS - h, x + w - 3 * SS, H * SS], fill=alpha(c, 255))
        for wy in range(int(H * SS - h + 8 * SS), H * SS - 8 * SS, 14 * SS):
            for wx in range(int(x + 5 * SS), int(x + w - 10 * SS), 11 * SS):
                if r.random() < 0.45:
                    d.rectangle([wx, wy, wx + 5 * SS, wy + 6 * SS], fill=alpha(p[2], 210))
        x += w


def palms(d, r, p, count=2):
    for _ in range(count):
        bx = r.uniform(0.05, 0.95) * W * SS
        top = (bx + r.uniform(-40, 40) * SS, r.uniform(0.25, 0.4) * H * SS)
        c = alpha(mix(p[0], rgb("#000000"), 0.6), 255)
        d.line([(bx, H * SS), ((bx + top[0]) / 2 + 10 * SS, (H * SS + top[1]) / 2), top],
               fill=c, width=9 * SS)
        for k in range(7):
            ang = math.pi + k * math.pi / 6 + r.uniform(-0.1, 0.1)
            L = r.uniform(55, 80) * SS
            tip = (top[0] + L * math.cos(ang), top[1] + L * math.sin(ang) * 0.6 + 0.35 * L)
            mid = ((top[0] + tip[0]) / 2, (top[1] + tip[1]) / 2 - 12 * SS)
            d.polygon([top, mid, tip, ((top[0] + tip[0]) / 2, (top[1] + tip[1]) / 2)], fill=c)


def snow(d, r, p, count=40):
    for _ in range(count):
        x, y = r.uniform(0, W * SS), r.uniform(0, H * SS)
        s = r.uniform(3, 9) * SS
        for k in range(3):
            a = k * math.pi / 3
            d.line([(x - s * math.cos(a), y - s * math.sin(a)),
                    (x + s * math.cos(a), y + s * math.sin(a))],
                   fill=alpha(rgb("#ffffff"), 210), width=max(1, int(s / 4)))


def xmas_tree(d, r, p):
    cx, base = 0.5 * W * SS, 0.9 * H * SS
    green = alpha(rgb("#1f6b3a"), 255)
    for k in range(4):
        w = (150 - 30 * k) * SS
        top = base - (70 + 50 * k) * SS
        d.polygon([(cx - w / 2, base - 45 * k * SS), (cx + w / 2, base - 45 * k * SS), (cx, top)],
                  fill=green)
    d.rectangle([cx - 12 * SS, base, cx + 12 * SS, H * SS], fill=alpha(rgb("#5b3a1e"), 255))
    star(d, cx, base - 225 * SS, 18 * SS, alpha(rgb("#ffd54a"), 255))
    for _ in range(18):
        y = r.uniform(base - 200 * SS, base - 10 * SS)
        half = (y - (base - 220 * SS)) * 0.33
        x = cx + r.uniform(-half, half)
        c = r.choice([p[2], p[3], rgb("#ffffff")])
        d.ellipse([x - 5 * SS, y - 5 * SS, x + 5 * SS, y + 5 * SS], fill=alpha(c, 255))


def star(d, cx, cy, rad, fill):
    pts = []
    for k in range(10):
        a = -math.pi / 2 + k * math.pi / 5
        rr = rad if k % 2 == 0 else rad * 0.45
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    d.polygon(pts, fill=fill)


def stars(d, r, p, count=30):
    for _ in range(count):
        x, y = r.uniform(0, W * SS), r.uniform(0, 0.6 * H * SS)
        s = r.uniform(1, 3) * SS
        d.ellipse([x - s, y - s, x + s, y + s], fill=alpha(rgb("#ffffff"), r.randint(120, 230)))
    for _ in range(3):
        star(d, r.uniform(0.1, 0.9) * W * SS, r.uniform(0.1, 0.5) * H * SS,
             r.uniform(6, 12) * SS, alpha(p[2], 230))


def bolt(d, r, p):
    x, y = r.uniform(0.3, 0.6) * W * SS, 0.1 * H * SS
    s = r.uniform(0.9, 1.2) * SS
    pts = [(0, 0), (60, 0), (35, 90), (75, 90), (-5, 240), (20, 120), (-20, 120)]
    d.polygon([(x + px * s, y + py * s) for px, py in pts], fill=alpha(p[2], 255))


def flames(d, r, p):
    for k in range(3):
        c = alpha([rgb("#b3160c"), rgb("#f06a0f"), rgb("#ffc23b")][k], 230)
        pts = [(0, H * SS)]
        x = 0
        while x <= W * SS:
            h = r.uniform(0.25, 0.6 - 0.12 * k) * H * SS
            pts += [(x + 15 * SS, H * SS - h), (x + 30 * SS, H * SS - h * 0.35)]
            x += 30 * SS
        pts.append((W * SS, H * SS))
        d.polygon(pts, fill=c)


def globe(d, r, p, cx=None, cy=None, rad=None):
    cx = cx if cx is not None else 0.68 * W * SS
    cy = cy if cy is not None else 0.5 * H * SS
    rad = rad or 0.34 * H * SS
    line = alpha(p[2], 230)
    d.ellipse([cx - rad, cy - rad, cx + rad, cy + rad], fill=alpha(p[1], 120), outline=line,
              width=4 * SS)
    for k in (0.35, 0.7):
        d.ellipse([cx - rad * k, cy - rad, cx + rad * k, cy + rad], outline=line, width=3 * SS)
    for t in (-0.5, 0, 0.5):
        y = cy + rad * t
        half = rad * math.sqrt(1 - t * t)
        d.line([(cx - half, y), (cx + half, y)], fill=line, width=3 * SS)


def tower(d, r, p):
    cx, base, top = 0.3 * W * SS, H * SS, 0.25 * H * SS
    c = alpha(mix(p[0], rgb("#000000"), 0.5), 255)
    d.polygon([(cx - 45 * SS, base), (cx + 45 * SS, base), (cx + 4 * SS, top), (cx - 4 * SS, top)],
              fill=c)
    for k in range(1, 4):
        rr = k * 38 * SS
        d.arc([cx - rr, top - rr, cx + rr, top + rr], 200, 340, fill=alpha(p[2], 230 - 40 * k),
              width=6 * SS)
    d.ellipse([cx - 9 * SS, top - 9 * SS, cx + 9 * SS, top + 9 * SS], fill=alpha(p[3], 255))


def bubbles(d, r, p, count=3):
    for k in range(count):
        w, h = r.uniform(110, 170) * SS, r.uniform(60, 85) * SS
        x = (0.1 + 0.3 * k) * W * SS + r.uniform(-15, 15) * SS
        y = (0.15 + 0.2 * (k % 2)) * H * SS
        c = alpha(p[2 + k % 2], 225)
        d.rounded_rectangle([x, y, x + w, y + h], radius=22 * SS, fill=c)
        d.polygon([(x + 25 * SS, y + h - 2), (x + 55 * SS, y + h - 2), (x + 20 * SS, y + h + 28 * SS)],
                  fill=c)
        for j in range(3):
            d.ellipse([x + w / 2 + (j - 1) * 22 * SS - 6 * SS, y + h / 2 - 6 * SS,
                       x + w / 2 + (j - 1) * 22 * SS + 6 * SS, y + h / 2 + 6 * SS],
                      fill=alpha(p[0], 255))


def microphone(d, r, p):
    cx, cy = 0.72 * W * SS, 0.38 * H * SS
    c = alpha(rgb("#d8d8d8"), 255)
    d.rounded_rectangle([cx - 38 * SS, cy - 75 * SS, cx + 38 * SS, cy + 40 * SS], radius=38 * SS,
                        fill=c)
    for k in range(5):
        y = cy - 50 * SS + k * 16 * SS
        d.line([(cx - 30 * SS, y), (cx + 30 * SS, y)], fill=alpha(rgb("#8a8a8a"), 255), width=2 * SS)
    d.arc([cx - 58 * SS, cy - 40 * SS, cx + 58 * SS, cy + 75 * SS], 0, 180, fill=alpha(p[2], 255),
          width=7 * SS)
    d.rectangle([cx - 4 * SS, cy + 75 * SS, cx + 4 * SS, H * SS], fill=alpha(p[2], 255))


def ball(d, r, p):
    cx, cy, rad = 0.7 * W * SS, 0.55 * H * SS, 0.28 * H * SS
    black = alpha(rgb("#1b1b1b"), 255)
    patch = Image.new("RGBA", (W * SS, H * SS), (0, 0, 0, 0))
    pd = ImageDraw.Draw(patch)
    pd.ellipse([cx - rad, cy - rad, cx + rad, cy + rad], fill=alpha(rgb("#f4f4f4"), 255))

    def pentagon(px, py, size, turn):
        return [(px + size * math.cos(turn + k * math.tau / 5),
                 py + size * math.sin(turn + k * math.tau / 5)) for k in range(5)]

    pd.polygon(pentagon(cx, cy, rad * 0.33, -math.pi / 2), fill=black)
    for k in range(5):
        a = -math.pi / 2 + k * math.tau / 5
        inner = (cx + rad * 0.33 * math.cos(a), cy + rad * 0.33 * math.sin(a))
        outer = (cx + rad * 0.95 * math.cos(a), cy + rad * 0.95 * math.sin(a))
        pd.line([inner, outer], fill=black, width=4 * SS)
        pd.polygon(pentagon(outer[0], outer[1], rad * 0.28, a + math.pi / 5), fill=black)
    mask = Image.new("L", (W * SS, H * SS), 0)
    ImageDraw.Draw(mask).ellipse([cx - rad, cy - rad, cx + rad, cy + rad], fill=255)
    d._image.paste(patch, (0, 0), Image.composite(patch, Image.new("RGBA", patch.size), mask))
    d.ellipse([cx - rad, cy - rad, cx + rad, cy + rad], outline=alpha(rgb("#cfcfcf"), 255), width=2 * SS)
    # a pitch line under it
    d.rectangle([0, 0.88 * H * SS, W * SS, 0.9 * H * SS], fill=alpha(rgb("#ffffff"), 160))


def book(d, r, p):
    cx, cy = 0.62 * W * SS, 0.58 * H * SS
    w, h = 150 * SS, 95 * SS
    d.polygon([(cx, cy), (cx - w, cy - 20 * SS), (cx - w, cy + h), (cx, cy + h + 20 * SS)],
              fill=alpha(rgb("#fbf4e4"), 255))
    d.polygon([(cx, cy), (cx + w, cy - 20 * SS), (cx + w, cy + h), (cx, cy + h + 20 * SS)],
              fill=alpha(rgb("#efe4cc"), 255))
    for k in range(1, 7):
        y = cy + k * 13 * SS
        d.line([(cx - w + 15 * SS, y - 14 * SS + k), (cx - 15 * SS, y)],
               fill=alpha(rgb("#a89a7a"), 200), width=2 * SS)
        d.line([(cx + 15 * SS, y), (cx + w - 15 * SS, y - 14 * SS + k)],
               fill=alpha(rgb("#a89a7a"), 200), width=2 * SS)
    d.line([(cx, cy), (cx, cy + h + 20 * SS)], fill=alpha(p[0], 255), width=3 * SS)


def headphones(d, r, p):
    cx, cy, rad = 0.68 * W * SS, 0.55 * H * SS, 0.3 * H * SS
    c = alpha(p[2], 255)
    d.arc([cx - rad, cy - rad, cx + rad, cy + rad], 180, 360, fill=c, width=14 * SS)
    for sx in (-1, 1):
        x = cx + sx * rad
        d.rounded_rectangle([x - 26 * SS, cy - 10 * SS, x + 26 * SS, cy + 70 * SS], radius=14 * SS,
                            fill=alpha(p[3], 255))


def guitar(d, r, p):
    cx, cy, k = 0.7 * W * SS, 0.58 * H * SS, 0.72 * SS
    body = alpha(p[2], 255)
    wood = alpha(rgb("#3a2515"), 255)
    d.ellipse([cx - 62 * k, cy - 20 * k, cx + 62 * k, cy + 100 * k], fill=body)
    d.ellipse([cx - 48 * k, cy - 85 * k, cx + 48 * k, cy + 10 * k], fill=body)
    d.ellipse([cx - 18 * k, cy - 15 * k, cx + 18 * k, cy + 21 * k], fill=alpha(rgb("#1a1a1a"), 255))
    d.rectangle([cx - 9 * k, cy - 180 * k, cx + 9 * k, cy - 20 * k], fill=wood)
    d.rectangle([cx - 14 * k, cy - 212 * k, cx + 14 * k, cy - 178 * k], fill=wood)
    for j in (-4, 0, 4):
        d.line([(cx + j * k, cy - 180 * k), (cx + j * k, cy + 60 * k)],
               fill=alpha(rgb("#eeeeee"), 200), width=SS)


def piano(d, r, p):
    top = 0.7 * H * SS
    kw = W * SS / 21
    d.rectangle([0, top, W * SS, H * SS], fill=alpha(rgb("#f7f7f2"), 255))
    for i in range(22):
        d.line([(i * kw, top), (i * kw, H * SS)], fill=alpha(rgb("#777777"), 255), width=SS)
    for i in range(21):
        if i % 7 in (2, 6):
            continue
        x = (i + 1) * kw - kw * 0.3
        d.rectangle([x, top, x + kw * 0.6, top + 0.6 * (H * SS - top)], fill=alpha(rgb("#111111"), 255))


def columns(d, r, p):
    c = alpha(mix(p[1], rgb("#ffffff"), 0.55), 235)
    base = 0.85 * H * SS
    d.polygon([(0.05 * W * SS, 0.3 * H * SS), (0.5 * W * SS, 0.12 * H * SS), (0.95 * W * SS, 0.3 * H * SS)],
              fill=c)
    for k in range(6):
        x = (0.1 + 0.16 * k) * W * SS
        d.rectangle([x, 0.33 * H * SS, x + 22 * SS, base], fill=c)
        for j in range(3):
            d.line([(x + (5 + 6 * j) * SS, 0.35 * H * SS), (x + (5 + 6 * j) * SS, base - 4 * SS)],
                   fill=alpha(mix(p[1], rgb("#000000"), 0.2), 90), width=SS)
    d.rectangle([0.03 * W * SS, base, 0.97 * W * SS, base + 14 * SS], fill=c)


def staff(d, r, p):
    for k in range(5):
        y = (0.2 + 0.045 * k) * H * SS
        d.line([(0, y), (W * SS, y + 30 * SS)], fill=alpha(p[3], 150), width=2 * SS)


def arch_window(d, r, p):
    cx, w = 0.5 * W * SS, 120 * SS
    top, base = 0.12 * H * SS, 0.95 * H * SS
    glow = alpha(p[2], 230)
    d.rectangle([cx - w / 2, top + w / 2, cx + w / 2, base], fill=glow)
    d.pieslice([cx - w / 2, top, cx + w / 2, top + w], 180, 360, fill=glow)
    dark = alpha(mix(p[0], rgb("#000000"), 0.5), 255)
    d.rectangle([cx - 5 * SS, top + 20 * SS, cx + 5 * SS, base], fill=dark)
    d.rectangle([cx - w / 2, top + 0.55 * (base - top), cx + w / 2, top + 0.55 * (base - top) + 9 * SS],
                fill=dark)
    for k in range(1, 8):
        a = math.pi * (0.1 + 0.1 * k)
        d.line([(cx, top + w / 2), (cx + 400 * SS * math.cos(a), top + w / 2 + 400 * SS * math.sin(a))],
               fill=alpha(p[2], 40), width=14 * SS)


def balloons(d, r, p, count=6):
    for _ in range(count):
        x, y = r.uniform(0.05, 0.9) * W * SS, r.uniform(0.1, 0.55) * H * SS
        rad = r.uniform(22, 34) * SS
        c = rgb(r.choice(["#ff5a5f", "#ffb400", "#00a699", "#7b61ff", "#3ec1f3", "#ff7eb6"]))
        d.line([(x, y + rad * 1.2), (x + r.uniform(-20, 20) * SS, H * SS)],
               fill=alpha(rgb("#ffffff"), 180), width=2 * SS)
        d.ellipse([x - rad, y - rad * 1.2, x + rad, y + rad * 1.2], fill=alpha(c, 245))
        d.ellipse([x - rad * 0.5, y - rad * 0.8, x - rad * 0.15, y - rad * 0.35],
                  fill=alpha(rgb("#ffffff"), 110))


def smiley(d, r, p):
    cx, cy, rad = 0.7 * W * SS, 0.5 * H * SS, 0.3 * H * SS
    d.ellipse([cx - rad, cy - rad, cx + rad, cy + rad], fill=alpha(rgb("#ffd23f"), 255))
    for sx in (-1, 1):
        d.ellipse([cx + sx * rad * 0.35 - 10 * SS, cy - rad * 0.35 - 16 * SS,
                   cx + sx * rad * 0.35 + 10 * SS, cy - rad * 0.35 + 16 * SS], fill=alpha(rgb("#3b2a12"), 255))
    d.arc([cx - rad * 0.6, cy - rad * 0.5, cx + rad * 0.6, cy + rad * 0.6], 20, 160,
          fill=alpha(rgb("#3b2a12"), 255), width=9 * SS)


def grid(d, r, p):
    horizon = 0.58 * H * SS
    c = alpha(p[3], 200)
    for k in range(-12, 13):
        d.line([(W * SS / 2 + k * 18 * SS, horizon), (W * SS / 2 + k * 120 * SS, H * SS)], fill=c, width=2 * SS)
    y, step = horizon, 6 * SS
    while y < H * SS:
        d.line([(0, y), (W * SS, y)], fill=c, width=2 * SS)
        y += step
        step *= 1.35


def spiral(d, r, p):
    cx, cy = r.uniform(0.4, 0.6) * W * SS, 0.5 * H * SS
    pts = []
    for k in range(900):
        a = k * 0.05
        rr = 2 * SS + k * 0.32 * SS
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    for i in range(0, len(pts) - 10, 10):
        d.line(pts[i:i + 11], fill=alpha(mix(p[2], p[3], i / len(pts)), 210), width=5 * SS)


def rings(d, r, p):
    cx, cy = 0.5 * W * SS, 0.5 * H * SS
    colours = ["#ff3b3b", "#ff9f1c", "#ffe74c", "#3bd16f", "#3b8bff", "#9b5de5"]
    for k in range(14, 0, -1):
        rr = k * 24 * SS
        pts = [(cx + (rr + 10 * SS * math.sin(6 * t)) * math.cos(t),
                cy + (rr + 10 * SS * math.sin(6 * t)) * math.sin(t))
               for t in [i * math.tau / 180 for i in range(181)]]
        d.line(pts, fill=alpha(rgb(colours[k % 6]), 200), width=10 * SS)


def prism(d, r, p):
    cx, cy, s = 0.5 * W * SS, 0.55 * H * SS, 110 * SS
    tri = [(cx, cy - s), (cx - s * 0.95, cy + s * 0.6), (cx + s * 0.95, cy + s * 0.6)]
    d.line([(0, cy + 10 * SS), (cx - s * 0.45, cy - 5 * SS)], fill=alpha(rgb("#ffffff"), 230), width=5 * SS)
    colours = ["#ff3b3b", "#ff9f1c", "#ffe74c", "#3bd16f", "#3b8bff", "#9b5de5"]
    for k, c in enumerate(colours):
        y0 = cy - 5 * SS + k * 4 * SS
        d.polygon([(cx + s * 0.45, y0), (W * SS, cy - 40 * SS + k * 22 * SS),
                   (W * SS, cy - 18 * SS + k * 22 * SS), (cx + s * 0.45, y0 + 4 * SS)],
                  fill=alpha(rgb(c), 230))
    d.polygon(tri, outline=alpha(rgb("#ffffff"), 255), fill=alpha(p[0], 200), width=5 * SS)


def checker(d, r, p):
    s = 40 * SS
    top = 0.72 * H * SS
    for i in range(0, W * SS // s + 1):
        for j in range(0, 3):
            if (i + j) % 2 == 0:
                d.rectangle([i * s, top + j * s, (i + 1) * s, top + (j + 1) * s],
                            fill=alpha(rgb("#111111"), 255))
            else:
                d.rectangle([i * s, top + j * s, (i + 1) * s, top + (j + 1) * s],
                            fill=alpha(rgb("#f4f4f4"), 255))


def leaves(d, r, p, count=14):
    for _ in range(count):
        x, y = r.uniform(0, W * SS), r.uniform(0, H * SS)
        L = r.uniform(22, 40) * SS
        a = r.uniform(0, math.tau)
        c = alpha(r.choice([p[2], p[3]]), 200)
        ex, ey = x + L * math.cos(a), y + L * math.sin(a)
        nx, ny = -math.sin(a) * L * 0.3, math.cos(a) * L * 0.3
        d.polygon([(x, y), ((x + ex) / 2 + nx, (y + ey) / 2 + ny), (ex, ey),
                   ((x + ex) / 2 - nx, (y + ey) / 2 - ny)], fill=c)


def knot(d, r, p):
    cx, cy = 0.68 * W * SS, 0.5 * H * SS
    for k in range(3):
        a = k * math.tau / 3 - math.pi / 2
        x, y = cx + 38 * SS * math.cos(a), cy + 38 * SS * math.sin(a)
        rr = 52 * SS
        d.ellipse([x - rr, y - rr, x + rr, y + rr], outline=alpha(p[2], 255), width=9 * SS)
    d.ellipse([cx - 95 * SS, cy - 95 * SS, cx + 95 * SS, cy + 95 * SS], outline=alpha(p[3], 230), width=6 * SS)


def maracas(d, r, p):
    for k, (cx, ang) in enumerate(((0.62, -0.5), (0.8, 0.45))):
        x, y = cx * W * SS, 0.42 * H * SS
        c = alpha(p[2 + k], 255)
        hx, hy = x + 110 * SS * math.sin(ang), y + 110 * SS * math.cos(ang)
        d.line([(x, y), (hx, hy)], fill=alpha(rgb("#6b4423"), 255), width=12 * SS)
        d.ellipse([x - 42 * SS, y - 56 * SS, x + 42 * SS, y + 40 * SS], fill=c)
        for j in range(3):
            d.line([(x - 36 * SS, y - 20 * SS + j * 16 * SS), (x + 36 * SS, y - 20 * SS + j * 16 * SS)],
                   fill=alpha(rgb("#ffffff"), 170), width=4 * SS)


def fan(d, r, p):
    cx, cy, rad = 0.7 * W * SS, 0.8 * H * SS, 0.55 * H * SS
    for k in range(9):
        a0 = 200 + k * 15
        d.pieslice([cx - rad, cy - rad, cx + rad, cy + rad], a0, a0 + 15,
                   fill=alpha(p[2] if k % 2 else p[3], 235))
    d.ellipse([cx - 12 * SS, cy - 12 * SS, cx + 12 * SS, cy + 12 * SS], fill=alpha(rgb("#222222"), 255))


def gears(d, r, p):
    for (cx, cy, rad) in ((0.62, 0.45, 70), (0.85, 0.75, 50), (0.35, 0.8, 40)):
        cx, cy, rad = cx * W * SS, cy * H * SS, rad * SS
        c = alpha(mix(p[2], rgb("#555555"), 0.4), 255)
        teeth = 12
        pts = []
        for k in range(teeth * 2):
            a = k * math.pi / teeth
            rr = rad * (1.18 if k % 2 == 0 else 1.0)
            pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
        d.polygon(pts, fill=c)
        d.ellipse([cx - rad * 0.4, cy - rad * 0.4, cx + rad * 0.4, cy + rad * 0.4], fill=alpha(p[0], 255))


def trumpet(d, r, p):
    x, y = 0.35 * W * SS, 0.5 * H * SS
    c = alpha(rgb("#e8b530"), 255)
    d.rectangle([x, y - 7 * SS, x + 170 * SS, y + 7 * SS], fill=c)
    d.polygon([(x + 170 * SS, y - 7 * SS), (x + 240 * SS, y - 50 * SS), (x + 240 * SS, y + 50 * SS),
               (x + 170 * SS, y + 7 * SS)], fill=c)
    d.rectangle([x - 20 * SS, y - 4 * SS, x, y + 4 * SS], fill=c)
    for k in range(3):
        d.rectangle([x + (50 + 22 * k) * SS, y - 30 * SS, x + (60 + 22 * k) * SS, y], fill=c)
    d.rounded_rectangle([x + 40 * SS, y + 12 * SS, x + 130 * SS, y + 40 * SS], radius=14 * SS,
                        outline=c, width=7 * SS)


def dove_cross(d, r, p):
    cx, cy = 0.7 * W * SS, 0.5 * H * SS
    c = alpha(p[2], 255)
    d.rectangle([cx - 12 * SS, cy - 110 * SS, cx + 12 * SS, cy + 120 * SS], fill=c)
    d.rectangle([cx - 70 * SS, cy - 60 * SS, cx + 70 * SS, cy - 36 * SS], fill=c)
    for k in range(1, 5):
        rr = k * 45 * SS
        d.ellipse([cx - rr, cy - 48 * SS - rr, cx + rr, cy - 48 * SS + rr], outline=alpha(p[2], 60),
                  width=5 * SS)


def drum(d, r, p):
    cx, cy = 0.68 * W * SS, 0.6 * H * SS
    w, h = 120 * SS, 90 * SS
    d.rectangle([cx - w, cy - h / 2, cx + w, cy + h], fill=alpha(p[2], 255))
    d.ellipse([cx - w, cy - h / 2 - 30 * SS, cx + w, cy - h / 2 + 30 * SS], fill=alpha(rgb("#f2ece0"), 255))
    d.ellipse([cx - w, cy + h - 30 * SS, cx + w, cy + h + 30 * SS], fill=alpha(p[2], 255))
    for k in range(7):
        x = cx - w + k * w / 3
        d.line([(x, cy - h / 2 + 10 * SS), (x + w / 6, cy + h), (x + w / 3, cy - h / 2 + 10 * SS)],
               fill=alpha(rgb("#ffffff"), 200), width=3 * SS)
    for s in (-1, 1):
        d.line([(cx + s * 40 * SS, cy - 90 * SS), (cx + s * 150 * SS, cy - 170 * SS)],
               fill=alpha(rgb("#e7d2a8"), 255), width=8 * SS)


MOTIFS = {f.__name__: f for f in (
    vinyl, notes, waves, bars, sun, mountains, skyline, palms, snow, xmas_tree, stars, bolt,
    flames, globe, tower, bubbles, microphone, ball, book, headphones, guitar, piano, columns,
    staff, arch_window, balloons, smiley, grid, spiral, rings, prism, checker, leaves, knot,
    maracas, fan, gears, trumpet, dove_cross, drum)}

# name: (top colour, bottom colour, accent, second accent), motifs in drawing order
SCENES = {
    "ambient": (("#0d1b2a", "#415a77", "#a9d6e5", "#e0fbfc"), ["stars", "mountains", "waves"]),
    "audiobooks": (("#3d2c2e", "#8e6c5a", "#f2c57c", "#ddb892"), ["stars", "book"]),
    "bluegrass": (("#6f9bd1", "#d9c58b", "#6b4226", "#a3b18a"), ["mountains", "guitar"]),
    "blues": (("#0b1f4b", "#1e4fa3", "#5da9e9", "#c0d6f2"), ["skyline", "guitar", "notes"]),
    "bossa-nova": (("#ffb347", "#3aa6a0", "#fff1c1", "#2b7a78"), ["sun", "palms", "waves"]),
    "celtic-irish-folk": (("#1b4332", "#74c69d", "#d8f3dc", "#b7e4c7"), ["mountains", "leaves", "knot"]),
    "chanson": (("#2b2d42", "#8d99ae", "#ef233c", "#edf2f4"), ["skyline", "notes", "staff"]),
    "christmas": (("#0b3d2e", "#1a6a4a", "#e63946", "#f1c453"), ["snow", "xmas_tree"]),
    "classical": (("#3b2f2f", "#a47148", "#f4e3c1", "#d4a373"), ["staff", "columns", "notes"]),
    "country": (("#f4a261", "#e9c46a", "#6d4c2f", "#2a9d8f"), ["mountains", "leaves", "guitar"]),
    "culture": (("#5f0f40", "#9a031e", "#fb8b24", "#e36414"), ["columns", "book"]),
    "dancehall": (("#007a3d", "#fcd116", "#111111", "#fcd116"), ["bars", "vinyl"]),
    "disco": (("#2d0b59", "#c2185b", "#ffd6ff", "#ffb3ff"), ["stars", "vinyl", "bars"]),
    "drum-and-bass": (("#0a0a0a", "#2e1065", "#22d3ee", "#a3e635"), ["bars", "waves"]),
    "dub": (("#14213d", "#2a9134", "#fca311", "#e5e5e5"), ["waves", "drum"]),
    "dubstep": (("#120024", "#3c096c", "#c77dff", "#7bff00"), ["bars", "bolt"]),
    "edm": (("#03045e", "#7209b7", "#4cc9f0", "#f72585"), ["stars", "bars", "waves"]),
    "flamenco": (("#6a040f", "#d00000", "#ffba08", "#faa307"), ["fan", "guitar"]),
    "folk": (("#606c38", "#dda15e", "#fefae0", "#bc6c25"), ["mountains", "leaves", "guitar"]),
    "funk": (("#ff6d00", "#ff9e00", "#240046", "#5a189a"), ["rings", "vinyl"]),
    "gospel": (("#1d3557", "#457b9d", "#ffe8a3", "#f1faee"), ["arch_window", "notes"]),
    "grunge": (("#2f3e46", "#52796f", "#cad2c5", "#84a98c"), ["skyline", "guitar"]),
    "hard-rock": (("#1a1a1a", "#6a040f", "#e85d04", "#ffba08"), ["flames", "guitar", "bolt"]),
    "heavy-metal": (("#000000", "#370617", "#dc2f02", "#f48c06"), ["flames", "bolt"]),
    "hip-hop": (("#1b1b1b", "#5c2a9d", "#ffd60a", "#ffc300"), ["skyline", "microphone", "vinyl"]),
    "house": (("#10002b", "#5a189a", "#f15bb5", "#00f5d4"), ["waves", "vinyl"]),
    "humor": (("#ff9f1c", "#ffbf69", "#2ec4b6", "#cbf3f0"), ["bubbles", "smiley"]),
    "indie-rock": (("#264653", "#2a9d8f", "#e9c46a", "#f4a261"), ["sun", "skyline", "guitar"]),
    "industrial": (("#1c1c1c", "#4a4e69", "#c9ada7", "#9a8c98"), ["skyline", "gears"]),
    "jazz": (("#1a1423", "#3d314a", "#e8b530", "#96705b"), ["skyline", "trumpet", "notes"]),
    "k-pop": (("#ff99c8", "#a9def9", "#e4c1f9", "#fcf6bd"), ["stars", "microphone", "notes"]),
    "kids": (("#8ecae6", "#bde0fe", "#ffb703", "#fb8500"), ["sun", "balloons"]),
    "lo-fi": (("#3c2a4d", "#b46e7c", "#f6bd60", "#f7ede2"), ["stars", "skyline", "headphones"]),
    "news": (("#03045e", "#0077b6", "#caf0f8", "#90e0ef"), ["globe", "tower"]),
    "oldies": (("#8d5524", "#e0ac69", "#fff3b0", "#e09f3e"), ["sun", "vinyl", "notes"]),
    "opera": (("#370617", "#9d0208", "#ffd6a5", "#f48c06"), ["columns", "notes"]),
    "pop": (("#ff5d8f", "#ffa3a5", "#fff0f3", "#ffcad4"), ["stars", "notes", "microphone"]),
    "progressive-rock": (("#10002b", "#3c096c", "#ffffff", "#e0aaff"), ["stars", "prism"]),
    "psychedelic-rock": (("#7b2cbf", "#ff006e", "#ffbe0b", "#3a86ff"), ["rings", "spiral"]),
    "punk-rock": (("#111111", "#ff006e", "#fb5607", "#ffbe0b"), ["bolt", "skyline"]),
    "rap": (("#0f0f0f", "#3a3a3a", "#e63946", "#f1faee"), ["bars", "microphone"]),
    "reggae": (("#007a3d", "#fcd116", "#ce1126", "#fcd116"), ["sun", "palms", "notes"]),
    "reggaeton": (("#ff006e", "#8338ec", "#ffbe0b", "#3a86ff"), ["palms", "bars"]),
    "religion": (("#22223b", "#4a4e69", "#f2e9e4", "#c9ada7"), ["arch_window"]),
    "rnb": (("#3c1642", "#b5179e", "#ffb3c6", "#f72585"), ["waves", "microphone"]),
    "rock": (("#14110f", "#7e1e1e", "#f2a541", "#f3e9d2"), ["stars", "skyline", "guitar"]),
    "salsa": (("#d00000", "#ffba08", "#3f88c5", "#136f63"), ["maracas", "notes"]),
    "ska": (("#111111", "#4a4a4a", "#f5f5f5", "#d62828"), ["checker", "trumpet"]),
    "soul": (("#432818", "#99582a", "#ffe6a7", "#bb9457"), ["vinyl", "notes"]),
    "sports": (("#1b4332", "#40916c", "#ffffff", "#d8f3dc"), ["ball"]),
    "synthwave": (("#1a0033", "#ff2a6d", "#fdf500", "#05d9e8"), ["stars", "sun", "grid"]),
    "talk": (("#1d3557", "#457b9d", "#f1faee", "#a8dadc"), ["bubbles", "microphone"]),
    "techno": (("#000000", "#1b263b", "#00f5d4", "#9b5de5"), ["grid", "bars"]),
    "trance": (("#001219", "#005f73", "#94d2bd", "#e9d8a6"), ["stars", "spiral"]),
    "trap": (("#0b090a", "#161a1d", "#a4161a", "#f5f3f4"), ["skyline", "bars"]),
    "variety": (("#3a0ca3", "#4361ee", "#4cc9f0", "#f72585"), ["notes", "waves", "stars"]),
}


def paint(name):
    colours, motifs = SCENES[name]
    pal = [rgb(c) for c in colours]
    seed = int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "big")
    r = random.Random(seed)
    w, h = W * SS, H * SS
    img = Image.new("RGB", (w, h))
    px = ImageDraw.Draw(img)
    for y in range(h):
        px.line([(0, y), (w, y)], fill=mix(pal[0], pal[1], y / (h - 1)))
    for motif in motifs:
        layer = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        MOTIFS[motif](ImageDraw.Draw(layer), r, pal)
        img.paste(layer, (0, 0), layer)
    # a soft vignette keeps the text the UI lays over a scene readable
    shade = Image.new("L", (w, h), 0)
    ImageDraw.Draw(shade).ellipse([-w * 0.25, -h * 0.35, w * 1.25, h * 1.35], fill=255)
    shade = shade.filter(ImageFilter.GaussianBlur(60 * SS))
    img = Image.composite(img, Image.new("RGB", (w, h), mix(pal[0], (0, 0, 0), 0.6)), shade)
    return img.resize((OUT_W, OUT_H), Image.LANCZOS)


def main():
    ap = argparse.ArgumentParser(description="Paint the genre scene pictures.")
    ap.add_argument("--set", choices=sorted(SETS), default="ui")
    ap.add_argument("--out")
    args = ap.parse_args()
    global W, H, SS, OUT_W, OUT_H
    W, H, SS, OUT_W, OUT_H, default_out = SETS[args.set]
    args.out = args.out or default_out
    os.makedirs(args.out, exist_ok=True)
    total = 0
    for name in sorted(SCENES):
        path = os.path.join(args.out, name + ".webp")
        paint(name).save(path + ".tmp", "WEBP", quality=QUALITY, method=6)
        os.replace(path + ".tmp", path)
        total += os.path.getsize(path)
    print("%d scenes, %d KiB -> %s" % (len(SCENES), total // 1024, args.out))


if __name__ == "__main__":
    main()
