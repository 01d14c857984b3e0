#!/usr/bin/env python3
"""Times boxcarve against cat on large generated images and prints the ratios.

Every timed run writes to /dev/null, so the figures are boxcarve's own work
and not the file system's. Runs of each case alternate with the others and
the median of each is quoted. Images are made once in the scratch folder.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

IMAGES = [
    # name, magic, cols, rows, maxval, whole-image target, central-cut target
    ("raw PPM 8-bit", 6, 16384, 16384, 255, 2.5, 1.5),
    ("raw PPM 16-bit", 6, 8192, 8192, 65535, 2.5, 1.5),
    ("raw PGM 8-bit", 5, 16384, 16384, 255, 5.0, 3.0),
    ("raw PBM", 4, 32768, 32768, 1, 40.0, 15.0),
    ("plain PPM", 3, 3000, 3000, 255, None, None),
    ("plain PGM", 2, 4000, 4000, 255, None, None),
    ("plain PBM", 1, 4000, 4000, 1, None, None),
]
QUICK_SCALE = 4  # --quick divides every side by this


def run(argv, stdout=subprocess.DEVNULL, shell=False):
    start = time.perf_counter()
    subprocess.run(argv, stdout=stdout, stderr=subprocess.DEVNULL, check=True, shell=shell)
    return time.perf_counter() - start


def make(tool, path, magic, cols, rows, maxval):
    if os.path.exists(path):
        return
    with open(path + ".part", "wb") as out:
        subprocess.run([tool, str(magic), str(cols), str(rows), str(maxval)], stdout=out, check=True)
    os.rename(path + ".part", path)


def medians(cases, runs):
    """Runs every case once a round, in turn, and returns each one's median."""
    times = {name: [] for name in cases}
    for _ in range(runs):
        for name, argv in cases.items():
            times[name].append(argv())
    return {name: statistics.median(t) for name, t in times.items()}


def peak_memory_kib(make_image, boxcarve, magic, cols, rows, maxval):
    """boxcarve's peak resident memory for a whole-image cut read from a pipe,
    as /usr/bin/time tells it (a child's own rusage would count the memory of
    this script, which it shares until it starts boxcarve)."""
    gen = subprocess.Popen([make_image, str(magic), str(cols), str(rows), str(maxval)], stdout=subprocess.PIPE)
    cut = subprocess.Popen(["/usr/bin/time", "-f", "%M", boxcarve], stdin=gen.stdout,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    gen.stdout.close()
    _, err = cut.communicate()
    gen.wait()
    if cut.returncode != 0:
        sys.exit("boxcarve failed on the memory run: " + err)
    return int(err.strip().splitlines()[-1])


def other_tools():
    tools = {}
    if shutil.which("vips"):
        tools["vips"] = lambda img, x, y, w, h, out: ["vips", "crop", img, out + ".ppm", str(x), str(y), str(w), str(h)]
    magick = shutil.which("magick") or shutil.which("convert")
    if magick:
        version = subprocess.run([magick, "-version"], capture_output=True, text=True).stdout
        if "ImageMagick" in version or "GraphicsMagick" in version:
            tools["ImageMagick"] = lambda img, x, y, w, h, out: [magick, img, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "ppm:-"]
    return tools


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build/release", help="build folder with boxcarve and make_image")
    ap.add_argument("--scratch", default="/tmp/boxcarve-bench", help="folder for the generated images")
    ap.add_argument("--runs", type=int, default=5, help="runs of each case; the median is quoted")
    ap.add_argument("--quick", action="store_true", help="images a sixteenth of the size, for a smoke run")
    args = ap.parse_args()

    boxcarve = os.path.abspath(os.path.join(args.build, "boxcarve"))
    make_image = os.path.abspath(os.path.join(args.build, "bench", "make_image"))
    os.makedirs(args.scratch, exist_ok=True)
    scale = QUICK_SCALE if args.quick else 1
    tools = other_tools()

    print(f"boxcarve benchmark: {args.runs} runs a case, medians; ratios are boxcarve time / cat time\n")
    print("| image | size | cat | whole cut | ratio (target) | 100x100 centre | ratio (target) | padded +100 | ratio |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    plain_rates = []
    record = None
    for name, magic, cols, rows, maxval, whole_target, centre_target in IMAGES:
        cols, rows = cols // scale, rows // scale
        img = os.path.join(args.scratch, f"p{magic}-{cols}x{rows}-{maxval}.pnm")
        make(make_image, img, magic, cols, rows, maxval)
        x, y = cols // 2 - 50, rows // 2 - 50
        cases = {
            "cat": lambda: run(["cat", img]),
            "whole": lambda: run([boxcarve, img]),
            "centre": lambda: run([boxcarve, "-left", str(x), "-top", str(y), "-width", "100", "-height", "100", img]),
            # A negative edge counts from the far side: -(cols + 100) is 100
            # columns left of the image.
            "padded": lambda: run([boxcarve, "-pad", "-left", str(-(cols + 100)), "-top", str(-(rows + 100)),
                                   "-width", str(cols + 200), "-height", str(rows + 200), img]),
        }
        for tool, argv in tools.items():
            out = os.path.join(args.scratch, "other-" + tool)
            cases[tool] = lambda argv=argv, out=out: run(argv(img, 0, 0, cols, rows, out))
        m = medians(cases, args.runs)
        ratio = {k: m[k] / m["cat"] for k in m}
        tw = f" ({whole_target:g})" if whole_target else ""
        tc = f" ({centre_target:g})" if centre_target else ""
        print(f"| {name} | {cols}x{rows} | {m['cat']:.3f} s | {m['whole']:.3f} s | {ratio['whole']:.2f}{tw} "
              f"| {m['centre']:.3f} s | {ratio['centre']:.2f}{tc} | {m['padded']:.3f} s | {ratio['padded']:.2f} |")
        for tool in tools:
            print(f"|   {tool}, whole-image cut | | | {m[tool]:.3f} s | {ratio[tool]:.2f} | | | | |")
        if magic <= 3:
            plain_rates.append((name, os.path.getsize(img) / m["whole"] / 1e6))
        if record is None:
            record = img

    print("\nPlain formats, whole-image cut (plain in, plain out): input text per second")
    for name, rate in plain_rates:
        print(f"- {name}: {rate:.0f} MB/s (target: at least 300)")

    out = os.path.join(args.scratch, "out.pnm")
    m = medians({
        "cat > FILE": lambda: run(f"cat '{record}' > '{out}'", shell=True),
        "boxcarve > FILE": lambda: run(f"'{boxcarve}' '{record}' > '{out}'", shell=True),
        "cat | cat | cat": lambda: run(f"cat '{record}' | cat | cat > /dev/null", shell=True),
        "cat | boxcarve | cat": lambda: run(f"cat '{record}' | '{boxcarve}' | cat > /dev/null", shell=True),
    }, args.runs)
    os.remove(out)
    print(f"\nFor the record, the raw PPM 8-bit whole-image cut:")
    print(f"- into a file: boxcarve {m['boxcarve > FILE']:.3f} s, cat {m['cat > FILE']:.3f} s, "
          f"ratio {m['boxcarve > FILE'] / m['cat > FILE']:.2f}")
    print(f"- in a pipeline: cat | boxcarve | cat {m['cat | boxcarve | cat']:.3f} s, "
          f"cat | cat | cat {m['cat | cat | cat']:.3f} s, ratio {m['cat | boxcarve | cat'] / m['cat | cat | cat']:.2f}")

    print("\nPeak resident memory, whole-image cut of a raw 8-bit PPM read from a pipe:")
    cols = 16384 // scale
    for rows in (1024 // scale, 16384 // scale):
        kib = peak_memory_kib(make_image, boxcarve, 6, cols, rows, 255)
        print(f"- {cols}x{rows}: {kib / 1024:.1f} MiB (target: below 8, the same for both heights)")
    if not tools:
        print("\n(vips and ImageMagick are not installed: no other tools measured)")


if __name__ == "__main__":
    main()
