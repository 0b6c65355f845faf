#!/usr/bin/env python3
"""Writes the three sample frames in this folder: a 32 x 32 disc on a ramp,
with different noise in each frame, so that their mean is visibly smoother."""
import random
import struct
from pathlib import Path

WIDTH = HEIGHT = 32
here = Path(__file__).resolve().parent
noise = random.Random(2026)

for frame in (1, 2, 3):
    comment = f"sample frame {frame} of 3".encode()
    header = b"IM" + struct.pack("<HHH", len(comment), WIDTH, HEIGHT) + bytes(56)
    pixels = []
    for y in range(HEIGHT):
        for x in range(WIDTH):
            inside = (x - 15.5) ** 2 + (y - 15.5) ** 2 < 100
            value = 8000 + 1000 * x + (15000 if inside else 0) + noise.randint(-6000, 6000)
            pixels.append(max(0, min(65535, value)))
    (here / f"frame{frame}.img").write_bytes(header + comment + struct.pack(f"<{len(pixels)}H", *pixels))
