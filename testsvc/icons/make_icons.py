#!/usr/bin/env python3
"""Draws the test service's window icon at 16 and 32 pixels: a blue tile with
a hub and three clients joined to it. Writes kittest-16.png and kittest-32.png
beside this script. Only the standard library is used."""

import math
import os
import struct
import zlib

SUPERSAMPLE = 4
TILE = (31, 86, 140)
LINK = (235, 240, 245)
HUB = (255, 255, 255)
CLIENT = (247, 167, 38)


def rounded_square(x, y, inset, radius):
    """Signed distance to a rounded square covering [inset, 1 - inset]."""
    cx, cy = abs(x - 0.5), abs(y - 0.5)
    half = 0.5 - inset - radius
    qx, qy = max(cx - half, 0.0), max(cy - half, 0.0)
    outside = math.hypot(qx, qy)
    inside = min(max(cx - half, cy - half), 0.0)
    return outside + inside - radius


def segment(x, y, ax, ay, bx, by):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy)


def colour_at(x, y):
    """Straight RGBA colour of the icon at (x, y) in [0, 1]^2, or None."""
    if rounded_square(x, y, 0.03, 0.18) > 0:
        return None
    hub = (0.5, 0.55)
    clients = [(0.5 + 0.31 * math.cos(a), 0.55 - 0.31 * math.sin(a))
               for a in (math.radians(90), math.radians(210), math.radians(330))]
    for c in clients:
        if math.hypot(x - c[0], y - c[1]) < 0.115:
            return CLIENT
    if math.hypot(x - hub[0], y - hub[1]) < 0.085:
        return HUB
    for c in clients:
        if segment(x, y, hub[0], hub[1], c[0], c[1]) < 0.045:
            return LINK
    return TILE


def render(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            if a:
                row += bytes([round(r / a), round(g / a), round(b / a), round(255 * a / n / n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (16, 32):
        with open(os.path.join(here, f"kittest-{size}.png"), "wb") as f:
            f.write(render(size))
