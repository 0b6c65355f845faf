#!/usr/bin/env python3
"""check_readme_numpy.py README PIXMEAN FOLDER

Runs the README's numpy lines, the fenced python block between its two
"numpy lines" markers, on a mean that PIXMEAN writes in FOLDER, and checks the
array they load against the mean worked out by hand. Exits with 77, which
CTest counts as a skip, where numpy is missing."""
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

SKIP = 77
BLOCK = re.compile(r"<!-- numpy lines: begin -->\s*```python\n(.*?)```\s*<!-- numpy lines: end -->", re.S)


def image(comment, width, height, pixels):
    header = b"IM" + struct.pack("<HHH", len(comment), width, height) + bytes(56)
    return header + comment + struct.pack(f"<{len(pixels)}H", *pixels)


def main():
    readme, tool, folder = Path(sys.argv[1]), str(Path(sys.argv[2]).resolve()), Path(sys.argv[3])
    try:
        import numpy  # noqa: F401  (the README's lines import it themselves)
    except ImportError:
        print(f"numpy not found for {sys.executable}: the README's numpy lines are not checked")
        return SKIP
    found = BLOCK.search(readme.read_text(encoding="utf-8"))
    if not found:
        print(f"{readme} has no python block between the <!-- numpy lines: begin --> and end markers")
        return 1
    lines = found.group(1)

    # Three wide and two high, so that a swapped shape shows; the output keeps
    # the last input's comment, of 25 bytes, so that an offset of 64 alone or
    # one rounded to whole pixels shows; values above 255, so that the byte
    # order shows.
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    (folder / "frame1.img").write_bytes(image(b"first", 3, 2, [1, 2, 300, 65535, 0, 4097]))
    (folder / "frame2.img").write_bytes(image(b"the last frame's comment.", 3, 2, [2, 2, 301, 65535, 1, 256]))
    expected = [[1, 2, 300], [65535, 0, 2176]]
    run = subprocess.run([tool, "frame1.img", "frame2.img", "mean.img"], cwd=folder, capture_output=True, text=True)
    if run.returncode != 0:
        print(f"{tool} exited with {run.returncode}:\n{run.stdout}{run.stderr}")
        return 1

    # The lines name the file as a user would, in the folder that holds it.
    names = {}
    previous = Path.cwd()
    try:
        os.chdir(folder)
        exec(compile(lines, f"{readme} (numpy lines)", "exec"), names)
    finally:
        os.chdir(previous)
    loaded = names.get("image")
    if loaded is None:
        print("the README's numpy lines define no array named image")
        return 1
    if loaded.dtype.str != "<u2" or loaded.shape != (2, 3) or loaded.tolist() != expected:
        print(f"the README's numpy lines loaded {loaded.dtype.str} {loaded.shape} {loaded.tolist()}; "
              f"the mean is <u2 (2, 3) {expected}")
        return 1
    print(f"the README's numpy lines load the mean: {expected}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
