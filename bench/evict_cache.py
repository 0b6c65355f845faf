#!/usr/bin/env python3
"""Drops the files' pages from the page cache, so that the next read of them
comes from the disk.

    evict_cache.py file1 [file2 ...]

Only clean pages are dropped: a file written moments ago must be synced
first, as bench/run does once after making its frames.
"""
import os
import sys


def main(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: evict_cache.py file1 [file2 ...]")
    main(sys.argv[1:])
