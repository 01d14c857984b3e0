#!/usr/bin/env python3
"""Prints the time and peak resident memory of runs whose cost lies in the
grid rather than in the pixels, each beside its target:

  - 3000x3000 raw PGM cut in tiles of one pixel (9,000,000 tiles) into a
    missing directory, which must fail at once, and into a real one, which
    writes every tile (about 9,000,000 inodes and 13 minutes on ext4; skipped
    with a message where the file system has fewer inodes free);
  - 1000 x 2000000000 padded tiles of a 2x2 image into a missing directory;
  - a padded cut of 3 rows two billion rows above a 128x128 PGM;
  - -all over 100,000 images of 2x2 pixels, in microseconds an image.

Peak memory comes from GNU time (/usr/bin/time), as in bench.py. Run it
after a release build: bench/grid_cost.py [--build build/release]
[--scratch DIR].
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

TIME = "/usr/bin/time"
SIDE = 3000
TINY_IMAGES = 100000


def run(command, cwd):
    """(seconds, peak KiB, exit status, first line of standard error) of one
    run of COMMAND in CWD, standard output thrown away."""
    start = time.perf_counter()
    done = subprocess.run([TIME, "-f", "%M"] + command, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    lines = done.stderr.decode(errors="replace").strip().splitlines()
    peak = int(lines[-1]) if lines and lines[-1].isdigit() else -1
    message = next((l for l in lines if l.startswith("boxcarve:")), "")
    return seconds, peak, done.returncode, message


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def row(label, figures, target):
    seconds, peak, status, message = figures
    print(f"{label:<64} {seconds * 1000:10.1f} ms {peak / 1024:8.1f} MiB  exit {status}"
          f"  (target {target})")
    if message:
        print(f"{'':<4}{message}")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release", help="build folder (default %(default)s)")
    ap.add_argument("--scratch", default="/tmp/boxcarve-grid-bench",
                    help="folder for the images and tiles (default %(default)s)")
    args = ap.parse_args()
    tool = os.path.abspath(os.path.join(args.build, "boxcarve"))
    if not os.access(tool, os.X_OK):
        sys.exit(f"grid_cost.py: {tool} is not there; build it first.")
    if not os.access(TIME, os.X_OK):
        sys.exit(f"grid_cost.py: {TIME} is not installed (apt-get install time).")
    scratch = os.path.abspath(args.scratch)
    os.makedirs(scratch, exist_ok=True)
    write(os.path.join(scratch, "big.pgm"),
          b"P5\n%d %d\n255\n" % (SIDE, SIDE) + bytes(i % 251 for i in range(SIDE)) * SIDE)
    write(os.path.join(scratch, "small.pgm"), b"P5\n2 2\n255\n\x01\x02\x03\x04")
    write(os.path.join(scratch, "g.pgm"), b"P5\n128 128\n255\n" + bytes(128 * 128))
    write(os.path.join(scratch, "tiny.pgm"), b"P5\n2 2\n255\n\x01\x02\x03\x04" * TINY_IMAGES)
    shutil.rmtree(os.path.join(scratch, "missing"), ignore_errors=True)

    print(f"boxcarve {tool}, scratch {scratch}\n")
    row(f"-tile 1 on {SIDE}x{SIDE} into a missing directory",
        run([tool, "-tile", "1", "-output", "missing/{row}_{col}.pgm", "big.pgm"], scratch),
        "milliseconds, 16 MiB")
    row("-pad 1000 x 2000000000 in tiles of 1 into a missing directory",
        run([tool, "-pad", "-width", "1000", "-height", "2000000000", "-tile", "1", "-output",
             "missing/{row}_{col}.pgm", "small.pgm"], scratch),
        "milliseconds, 16 MiB")
    row("-pad -top -2147483648 -height 3 -right 3 on 128x128",
        run([tool, "-pad", "-top", "-2147483648", "-height", "3", "-right", "3", "g.pgm"],
            scratch),
        "milliseconds")
    seconds, peak, status, message = run([tool, "-all", "0", "0", "1", "1", "tiny.pgm"], scratch)
    print(f"{f'-all 0 0 1 1 over {TINY_IMAGES} images of 2x2':<64} "
          f"{seconds * 1e6 / TINY_IMAGES:10.2f} us an image, {peak / 1024:.1f} MiB, exit {status}")

    tiles = os.path.join(scratch, "tiles")
    shutil.rmtree(tiles, ignore_errors=True)
    os.makedirs(tiles)
    free = os.statvfs(tiles).f_favail
    if free and free < SIDE * SIDE + 1000:
        print(f"\n-tile 1 into a real directory: skipped, the file system of {tiles} has "
              f"{free} inodes free and the run needs {SIDE * SIDE}.")
        return
    row(f"-tile 1 on {SIDE}x{SIDE} into a real directory ({SIDE * SIDE} files)",
        run([tool, "-tile", "1", "-output", "tiles/{row}_{col}.pgm", "big.pgm"], scratch),
        "16 MiB")
    shutil.rmtree(tiles, ignore_errors=True)


if __name__ == "__main__":
    main()
