#!/usr/bin/env python3
"""Drops the files' pages from the page cache, so that the next read of them
comes from the disk; or leaves them cached but for holes.

    evict_cache.py [--holes PERCENT | --first-half] file1 [file2 ...]

--holes reads each file whole into the cache and then drops PERCENT of its
64 KiB blocks, chosen at random; --holes 0 leaves it wholly cached.
--first-half reads each file whole and drops the first half of it. Only
clean pages are dropped: a file written moments ago must be synced first, as
bench/run does once after making its frames.
"""
import argparse
import os
import random

BLOCK = 64 << 10


def read_whole(fd):
    while os.read(fd, 8 << 20):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    state = parser.add_mutually_exclusive_group()
    state.add_argument("--holes", type=float, metavar="PERCENT")
    state.add_argument("--first-half", action="store_true")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    chosen = random.Random()
    for path in args.paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            if args.holes is None and not args.first_half:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                continue
            read_whole(fd)
            size = os.fstat(fd).st_size
            if args.first_half:
                os.posix_fadvise(fd, 0, size // 2, os.POSIX_FADV_DONTNEED)
                continue
            for block in range(0, size, BLOCK):
                if chosen.random() * 100 < args.holes:
                    os.posix_fadvise(fd, block, BLOCK, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


if __name__ == "__main__":
    main()
