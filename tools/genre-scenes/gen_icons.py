#!/usr/bin/python3
"""Paints the 32 genre icon pictures (assets/genre-icons/<name>.png) and the
application icon (assets/app-icon/app-icon.png).

    /usr/bin/python3 tools/genre-scenes/gen_icons.py [--out DIR]

Needs Debian's python3-pil; it runs with the system Python for that reason.
A genre icon is 32 x 32 dark line art on a transparent background, painted
at eight times the size and scaled down: the program recolours it (its dark
pixels keep their alpha, light ones fade out), so only the shape matters.
The application icon is 256 x 256 RGBA: a rounded tile with a gradient and a
radio dial with waves. The pictures are our own work; see assets/LICENSE.txt.
"""

import argparse
import math
import os

from PIL import Image, ImageDraw

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "assets")
S = 8           # painted at 8x, then scaled down
N = 32 * S      # canvas size
INK = (26, 26, 28, 255)
LW = int(2.2 * S)  # line width of the art


def P(x, y):
    """Grid units (0..32) to canvas pixels."""
    return (x * S, y * S)


def line(d, pts, w=LW):
    d.line([P(*p) for p in pts], fill=INK, width=w, joint="curve")
    for p in (pts[0], pts[-1]):
        x, y = P(*p)
        d.ellipse([x - w / 2, y - w / 2, x + w / 2, y + w / 2], fill=INK)


def circle(d, cx, cy, r, w=LW, fill=False):
    box = [P(cx - r, cy - r), P(cx + r, cy + r)]
    if fill:
        d.ellipse(box, fill=INK)
    else:
        d.ellipse(box, outline=INK, width=w)


def rect(d, x0, y0, x1, y1, w=LW, fill=False, r=1.5):
    box = [P(x0, y0), P(x1, y1)]
    if fill:
        d.rounded_rectangle(box, radius=r * S, fill=INK)
    else:
        d.rounded_rectangle(box, radius=r * S, outline=INK, width=w)


def poly(d, pts, fill=False, w=LW):
    if fill:
        d.polygon([P(*p) for p in pts], fill=INK)
    else:
        line(d, pts + [pts[0]], w)


def arc(d, cx, cy, r, a0, a1, w=LW):
    d.arc([P(cx - r, cy - r), P(cx + r, cy + r)], a0, a1, fill=INK, width=w)


def note(d, x, y, h=10):
    circle(d, x, y, 2.3, fill=True)
    line(d, [(x + 2, y), (x + 2, y - h)])


def guitar(d, flying=False):
    circle(d, 11, 21, 6.5)
    circle(d, 11, 21, 1.8)
    line(d, [(15.5, 16.5), (26, 6)])
    line(d, [(24, 4), (28, 8)])
    if flying:
        line(d, [(5, 6), (9, 9)])
        line(d, [(3, 11), (7, 12)])


def sine(d, y, amp, periods, x0=3, x1=29, w=LW):
    pts = []
    for i in range(0, 61):
        t = i / 60
        pts.append((x0 + (x1 - x0) * t, y + amp * math.sin(t * periods * 2 * math.pi)))
    line(d, pts, w)


def accordion(d):
    rect(d, 3, 9, 9, 24)
    rect(d, 23, 9, 29, 24)
    for i, x in enumerate(range(10, 23, 3)):
        line(d, [(x, 8 if i % 2 == 0 else 10), (x + 1.5, 16.5), (x, 25 if i % 2 == 0 else 23)])


def ambient(d):
    arc(d, 16, 16, 11, 200, 340)
    arc(d, 16, 16, 7, 200, 340)
    circle(d, 16, 19, 2.5, fill=True)
    line(d, [(4, 25), (28, 25)])


def bluegrass(d):  # a banjo
    circle(d, 12, 20, 7)
    circle(d, 12, 20, 4)
    line(d, [(17, 15), (27, 5)])
    line(d, [(25, 3), (29, 7)])


def blues(d):  # a harmonica
    rect(d, 3, 12, 29, 20, r=2)
    for x in range(7, 27, 4):
        rect(d, x, 14.5, x + 2, 17.5, fill=True, r=0.5)


def celtic(d):  # a harp
    line(d, [(7, 28), (7, 5), (25, 14), (22, 28), (7, 28)])
    for x in (11, 15, 19):
        line(d, [(x, 8 + (x - 7) * 0.45), (x, 27)], w=int(1.4 * S))


def christian(d):
    line(d, [(16, 3), (16, 29)])
    line(d, [(8, 11), (24, 11)])


def classical(d):  # a violin
    circle(d, 13, 22, 5.5)
    circle(d, 17, 13, 4)
    line(d, [(19, 10), (27, 2)])
    line(d, [(9, 27), (25, 11)], w=int(1.4 * S))


def country(d):  # a cowboy hat
    poly(d, [(10, 18), (12, 8), (16, 10), (20, 8), (22, 18)])
    arc(d, 16, 16, 13, 10, 170)


def disco(d):
    circle(d, 16, 17, 10)
    line(d, [(6, 17), (26, 17)])
    arc(d, 16, 30, 13, 235, 305)
    arc(d, 16, 4, 13, 55, 125)
    line(d, [(16, 7), (16, 2)])


def drum_and_bass(d):
    circle(d, 11, 20, 7)
    circle(d, 11, 20, 3)
    line(d, [(20, 5), (28, 13)])
    line(d, [(26, 5), (18, 13)])
    line(d, [(20, 24), (28, 24)])


def dubstep(d):
    for x, h in ((5, 8), (10, 16), (15, 22), (20, 12), (25, 18)):
        line(d, [(x, 16 - h / 2), (x, 16 + h / 2)])


def edm_pop_dance(d):
    poly(d, [(16, 3), (19, 13), (29, 16), (19, 19), (16, 29), (13, 19), (3, 16), (13, 13)])


def flamenco(d):  # a fan
    for a in range(200, 341, 28):
        x = 16 + 12 * math.cos(math.radians(a))
        y = 24 + 12 * math.sin(math.radians(a))
        line(d, [(16, 24), (x, y)])
    arc(d, 16, 24, 12, 200, 340)


def folk(d):  # an acoustic guitar
    circle(d, 12, 22, 6)
    circle(d, 16, 15, 4)
    circle(d, 12, 22, 1.5)
    line(d, [(18.5, 12.5), (27, 4)])


def funk(d):  # a star-shaped sunglass
    circle(d, 10, 16, 5)
    circle(d, 22, 16, 5)
    line(d, [(15, 16), (17, 16)])
    line(d, [(5, 14), (3, 11)])
    line(d, [(27, 14), (29, 11)])


def grunge(d):  # a torn guitar pick
    poly(d, [(6, 6), (26, 6), (16, 28)])
    line(d, [(11, 11), (14, 15), (12, 19)])


def hard_rock(d):  # devil horns hand, simplified
    line(d, [(9, 5), (9, 17)])
    line(d, [(23, 5), (23, 17)])
    rect(d, 9, 15, 23, 27, r=3)


def heavy_metal(d):
    poly(d, [(16, 3), (20, 12), (16, 29), (12, 12)])
    line(d, [(6, 12), (26, 12)])


def house(d):
    poly(d, [(5, 15), (16, 5), (27, 15)])
    rect(d, 8, 15, 24, 27, r=0.8)
    note(d, 14, 23, 6)


def indie_rock(d):
    guitar(d)
    circle(d, 25, 23, 3)


def industrial(d):  # a gear
    circle(d, 16, 16, 4)
    circle(d, 16, 16, 9)
    for a in range(0, 360, 45):
        c, s = math.cos(math.radians(a)), math.sin(math.radians(a))
        line(d, [(16 + 9 * c, 16 + 9 * s), (16 + 13 * c, 16 + 13 * s)])


def jazz(d):  # a saxophone
    line(d, [(18, 3), (18, 20)])
    arc(d, 13, 20, 5, 0, 180)
    line(d, [(8, 20), (8, 17)])
    line(d, [(15, 3), (21, 3)])
    for y in (8, 12, 16):
        circle(d, 20.5, y, 1, fill=True)


def opera(d):  # a mask
    poly(d, [(5, 9), (27, 9), (25, 19), (16, 24), (7, 19)])
    circle(d, 11.5, 14, 2.2, fill=True)
    circle(d, 20.5, 14, 2.2, fill=True)


def progressive_rock(d):  # a prism
    poly(d, [(16, 5), (26, 24), (6, 24)])
    line(d, [(2, 18), (11, 15)])
    line(d, [(21, 15), (30, 12)])
    line(d, [(21, 16), (30, 18)])


def psychedelic_rock(d):  # a spiral
    pts = []
    for i in range(0, 200):
        t = i / 199 * 5.5 * math.pi
        r = 1 + 1.9 * t / math.pi
        pts.append((16 + r * math.cos(t), 16 + r * math.sin(t)))
    line(d, pts)


def punk_rock(d):  # a safety pin
    line(d, [(6, 24), (24, 6)])
    line(d, [(8, 26), (26, 8)])
    circle(d, 25, 7, 3)
    circle(d, 6, 26, 2)


def rnb(d):  # a heart with a note
    poly(d, [(16, 27), (5, 15), (5, 9), (10, 6), (16, 10), (22, 6), (27, 9), (27, 15)])


def rock(d):
    guitar(d, flying=True)


def soul(d):  # a microphone
    rect(d, 12, 3, 20, 17, r=4)
    arc(d, 16, 13, 8, 0, 180)
    line(d, [(16, 21), (16, 27)])
    line(d, [(11, 28), (21, 28)])


def synthwave(d):  # a sun over a grid
    arc(d, 16, 16, 9, 180, 360)
    line(d, [(3, 16), (29, 16)])
    line(d, [(3, 21), (29, 21)])
    line(d, [(3, 27), (29, 27)])
    for x0, x1 in ((16, 16), (12, 7), (20, 25)):
        line(d, [(x0, 16), (x1, 28)])


def techno(d):  # a drum machine
    rect(d, 3, 7, 29, 25, r=2)
    for x in (7, 13, 19, 25):
        rect(d, x - 1.5, 16, x + 1.5, 21, fill=True, r=0.6)
    circle(d, 8, 11, 1.3, fill=True)
    circle(d, 13, 11, 1.3, fill=True)


def trance(d):
    sine(d, 12, 4, 1.5)
    sine(d, 20, 4, 1.5)


ICONS = {
    "accordion": accordion, "ambient": ambient, "bluegrass": bluegrass, "blues": blues,
    "celtic": celtic, "christian": christian, "classical": classical, "country": country,
    "disco": disco, "drum-and-bass": drum_and_bass, "dubstep": dubstep,
    "edm-pop-dance": edm_pop_dance, "flamenco": flamenco, "folk": folk, "funk": funk,
    "grunge": grunge, "hard-rock": hard_rock, "heavy-metal": heavy_metal, "house": house,
    "indie-rock": indie_rock, "industrial": industrial, "jazz": jazz, "opera": opera,
    "progressive-rock": progressive_rock, "psychedelic-rock": psychedelic_rock,
    "punk-rock": punk_rock, "rnb": rnb, "rock": rock, "soul": soul, "synthwave": synthwave,
    "techno": techno, "trance": trance,
}


def paint_icon(fn):
    img = Image.new("RGBA", (N, N), (0, 0, 0, 0))
    fn(ImageDraw.Draw(img))
    return img.resize((32, 32), Image.LANCZOS)


def app_icon():
    size = 256 * 4
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    grad = Image.new("RGBA", (size, size))
    top, bottom = (255, 94, 98), (88, 64, 235)
    gd = ImageDraw.Draw(grad)
    for y in range(size):
        t = y / (size - 1)
        gd.line([(0, y), (size, y)], fill=tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,))
    mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, size - 1, size - 1], radius=size * 0.22, fill=255)
    img.paste(grad, (0, 0), mask)
    d = ImageDraw.Draw(img)
    white = (255, 255, 255, 255)
    cx, cy = size * 0.5, size * 0.56
    # the dial
    r = size * 0.085
    d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=white)
    # the waves
    for k, rr in enumerate((0.2, 0.31, 0.42)):
        R = size * rr
        w = int(size * 0.045)
        d.arc([cx - R, cy - R, cx + R, cy + R], 215, 325, fill=white, width=w)
    # the stand
    d.rounded_rectangle([cx - size * 0.03, cy, cx + size * 0.03, size * 0.84], radius=size * 0.03,
                        fill=white)
    return img.resize((256, 256), Image.LANCZOS)


def main():
    ap = argparse.ArgumentParser(description="Paint the genre icons and the application icon.")
    ap.add_argument("--out", default=DEFAULT_OUT)
    args = ap.parse_args()
    icons = os.path.join(args.out, "genre-icons")
    os.makedirs(icons, exist_ok=True)
    for name in sorted(ICONS):
        path = os.path.join(icons, name + ".png")
        paint_icon(ICONS[name]).save(path + ".tmp", "PNG", optimize=True)
        os.replace(path + ".tmp", path)
    app = os.path.join(args.out, "app-icon")
    os.makedirs(app, exist_ok=True)
    path = os.path.join(app, "app-icon.png")
    app_icon().save(path + ".tmp", "PNG", optimize=True)
    os.replace(path + ".tmp", path)
    print("%d genre icons and the application icon -> %s" % (len(ICONS), args.out))


if __name__ == "__main__":
    main()
