#!/usr/bin/env python3
"""Says whether a screenshot of the main window shows its Chinese labels as
glyphs or as the boxes a font draws for a character it lacks.

    smoke_desktops_glyphs.py <screenshot.png>

The labels are lighter than the window's dark panels behind them. Each connected patch of
light pixels of a character's size is looked at: a missing glyph is drawn
as a hollow upright rectangle (all four sides inked, nothing inside, taller
than wide), which no Chinese character at this size is; the radical 口 is
as wide as it is tall. The screenshot passes when it holds many characters'
worth of patches and hardly any boxes.
"""
import struct
import sys
import zlib

INK = 35  # how much lighter than the panel behind it a label's pixel is
BLOCK = 24  # columns over which the panel's own luminance is taken
MIN_PATCHES = 40
MAX_BOXES = 2


def png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat = 8, b""
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    if depth != 8 or colour not in (2, 6):
        raise ValueError(f"unexpected PNG depth {depth} colour type {colour}")
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = prev[i], (prev[i - step] if i >= step else 0)
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        lum = [(line[x] * 3 + line[x + 1] * 6 + line[x + 2]) // 10 for x in range(0, stride, step)]
        # The darkest pixel near it stands for the panel behind a pixel.
        panel = [min(lum[i:i + BLOCK]) for i in range(0, width, BLOCK)]
        rows.append([lum[x] - panel[x // BLOCK] >= INK for x in range(width)])
        prev = line
    return width, height, rows


def patches(width, height, ink):
    """Bounding box and pixels of each 8-connected patch of ink."""
    seen = [[False] * width for _ in range(height)]
    for y in range(height):
        for x in range(width):
            if not ink[y][x] or seen[y][x]:
                continue
            stack, pixels = [(x, y)], []
            seen[y][x] = True
            while stack:
                px, py = stack.pop()
                pixels.append((px, py))
                for nx in (px - 1, px, px + 1):
                    for ny in (py - 1, py, py + 1):
                        if 0 <= nx < width and 0 <= ny < height and ink[ny][nx] and not seen[ny][nx]:
                            seen[ny][nx] = True
                            stack.append((nx, ny))
            xs, ys = [p[0] for p in pixels], [p[1] for p in pixels]
            yield min(xs), min(ys), max(xs), max(ys), set(pixels)


def box_like(x0, y0, x1, y1, pixels):
    w, h = x1 - x0 + 1, y1 - y0 + 1
    if h < 1.25 * w:
        return False
    # A side drawn between two pixel rows or columns inks the outer one or
    # the one inside it; either is inked over its whole length.
    def row(y):
        return sum((x, y) in pixels for x in range(x0, x1 + 1)) / w
    def column(x):
        return sum((x, y) in pixels for y in range(y0, y1 + 1)) / h
    sides = (max(row(y0), row(y0 + 1)), max(row(y1), row(y1 - 1)),
             max(column(x0), column(x0 + 1)), max(column(x1), column(x1 - 1)))
    if min(sides) < 0.85:
        return False
    inside = [(x, y) for x in range(x0 + 2, x1 - 1) for y in range(y0 + 2, y1 - 1)]
    return not inside or sum(p in pixels for p in inside) <= 0.03 * len(inside)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        width, height, ink = png(argv[1])
    except (OSError, ValueError) as e:
        print(f"  {argv[1]}: {e}")
        return 1
    glyphs = boxes = 0
    for x0, y0, x1, y1, pixels in patches(width, height, ink):
        w, h = x1 - x0 + 1, y1 - y0 + 1
        if not (5 <= w <= 24 and 10 <= h <= 24):
            continue
        if box_like(x0, y0, x1, y1, pixels):
            boxes += 1
        else:
            glyphs += 1
    print(f"  {glyphs} character-sized patches drawn, {boxes} drawn as the box of a missing glyph")
    return 0 if glyphs >= MIN_PATCHES and boxes <= MAX_BOXES else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
