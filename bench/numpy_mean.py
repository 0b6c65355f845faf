#!/usr/bin/env python3
"""The plain numpy way to the same result: each input's pixels are read with
np.fromfile and added into a uint32 array, which is floor-divided at the end.

    numpy_mean.py input1 [input2 ...] output
"""
import struct
import sys

import numpy as np


def main(inputs, output):
    sums = None
    for path in inputs:
        with open(path, "rb") as f:
            head = f.read(64)
            comment_length, width, height = struct.unpack_from("<HHH", head, 2)
            comment = f.read(comment_length)
        pixels = np.fromfile(path, dtype="<u2", count=width * height, offset=64 + comment_length)
        if sums is None:
            sums = np.zeros(pixels.size, dtype=np.uint32)
        sums += pixels
    mean = (sums // len(inputs)).astype("<u2")
    with open(output, "wb") as f:
        f.write(head)
        f.write(comment)
        mean.tofile(f)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: numpy_mean.py input1 [input2 ...] output")
    main(sys.argv[1:-1], sys.argv[-1])
