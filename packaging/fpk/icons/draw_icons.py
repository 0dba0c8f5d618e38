#!/usr/bin/env python3
"""Draws the application icons, icon_64.png and icon_256.png, beside this file.

Run by hand when the design changes; the PNGs are committed, so building a
package needs neither Python nor an image tool. The design: a rounded square
in a blue gradient with a white arch (the tunnel) over a base line and a dot
(the NAS) at its foot. Pure standard library: shapes are sampled 4x4 per
pixel for smooth edges and written as an 8-bit RGBA PNG.
"""
import math
import os
import struct
import zlib


def inside(x, y):
    """Colour at (x, y) in the unit square, or None outside the icon."""
    r = 0.2  # corner radius of the rounded square
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    t = (x + y) / 2  # diagonal gradient
    bg = (int(22 + 20 * t), int(120 - 40 * t), int(230 - 40 * t))
    white = (255, 255, 255)
    # Arch: upper half of a ring centred at (0.5, 0.66).
    dx, dy = x - 0.5, y - 0.66
    d = math.hypot(dx, dy)
    if dy <= 0 and 0.22 <= d <= 0.31:
        return white
    # Legs of the arch down to the base line.
    if 0.66 <= y <= 0.76 and (0.19 <= x <= 0.28 or 0.72 <= x <= 0.81):
        return white
    # Base line.
    if 0.76 <= y <= 0.81 and 0.14 <= x <= 0.86:
        return white
    # The NAS: a dot under the arch.
    if math.hypot(x - 0.5, y - 0.6) <= 0.075:
        return white
    return bg


def render(size):
    n = 4
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type 0
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = inside((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            covered = acc[3] // 255
            if covered:
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered, acc[3] // (n * n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (64, 256):
        with open(os.path.join(here, f"icon_{size}.png"), "wb") as f:
            f.write(png(size, render(size)))
