#!/usr/bin/env python3
"""Writes test frames: a bright disc on a ramp that brightens from left to
right, with different noise in each frame, so that their mean is visibly
smoother. Without options it writes the three 32 x 32 sample frames into this
folder; the options make a stack of any count, size and comment elsewhere:

    python3 examples/make_examples.py --count 20 --width 320 --height 240 --comment 'test frame {n}' --out ~/frames

The frames are named PREFIX followed by their number, padded to the same
width (frame01.img ... frame20.img), so that a shell pattern lists them in
order. The noise comes from a generator seeded with --seed, so the same
options always give the same bytes."""
import argparse
import random
import struct
import sys
from pathlib import Path

HEADER_BYTES = 64
MAX_FIELD = 65535  # width, height and comment length are 16-bit fields


def frame_bytes(comment, width, height, noise):
    header = b"IM" + struct.pack("<HHH", len(comment), width, height) + bytes(HEADER_BYTES - 8)
    # The 32 x 32 samples' figure, scaled: a ramp from 8000 to 39000 across
    # the width, and a disc of 15000 more whose radius is 10/32 of the
    # smaller side, plus or minus 6000 of noise on every pixel.
    centre_x, centre_y = (width - 1) / 2, (height - 1) / 2
    radius_squared = (10 * min(width, height) / 32) ** 2
    ramp = [8000 + (31000 * x) // max(width - 1, 1) for x in range(width)]
    column_offsets = [(x - centre_x) ** 2 for x in range(width)]
    randint = noise.randint
    rows = []
    for y in range(height):
        row_offset = (y - centre_y) ** 2
        # One noise draw a pixel, in row order: the sample frames' sequence.
        row = [ramp[x] + (15000 if column_offsets[x] + row_offset < radius_squared else 0) + randint(-6000, 6000)
               for x in range(width)]
        rows.append(struct.pack(f"<{width}H", *(max(0, min(65535, value)) for value in row)))
    return header + comment + b"".join(rows)


def side(text):
    value = int(text)
    if not 1 <= value <= MAX_FIELD:
        raise argparse.ArgumentTypeError(f"{value} is not from 1 to {MAX_FIELD}")
    return value


def count(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is not 1 or more")
    return value


def main():
    parser = argparse.ArgumentParser(description="Write VeLor test frames of a chosen count, size and comment.")
    parser.add_argument("--count", type=count, default=3, help="number of frames (default 3)")
    parser.add_argument("--width", type=side, default=32, help="pixels in a row (default 32)")
    parser.add_argument("--height", type=side, default=32, help="rows (default 32)")
    parser.add_argument("--comment", help="each frame's comment, UTF-8, where {n} stands for the frame's number "
                        "and {count} for the count (default 'sample frame {n} of {count}'); '' for none")
    parser.add_argument("--prefix", default="frame", help="start of each file's name (default frame)")
    parser.add_argument("--seed", type=int, default=2026, help="seed of the noise (default 2026)")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent,
                        help="folder to write them into, made if missing (default this script's own)")
    args = parser.parse_args()

    template = "sample frame {n} of {count}" if args.comment is None else args.comment
    digits = len(str(args.count))
    comments = [template.replace("{n}", str(n)).replace("{count}", str(args.count)).encode()
                for n in range(1, args.count + 1)]
    if any(len(comment) > MAX_FIELD for comment in comments):
        parser.error(f"a comment is longer than {MAX_FIELD} bytes")
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        noise = random.Random(args.seed)
        for n, comment in enumerate(comments, start=1):
            path = args.out / f"{args.prefix}{n:0{digits}}.img"
            path.write_bytes(frame_bytes(comment, args.width, args.height, noise))
    except OSError as error:
        print(f"make_examples.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
