#!/usr/bin/env python3
"""Times boxcarve's Deep Zoom pyramids against vips dzsave and split on a
generated 16384x16384 RGB PPM, measures its peak memory on a 16384x32768
one from a file and from a pipe, and prints every figure beside its target,
with "met" or "missed".

The images are made once in the scratch folder (--scratch) and kept for the
next run: the texture of png_bench.py where vips is installed (Perlin noise
with Gaussian noise over it, which compresses as a photograph does), else
bench/make_image's gradient with noise, as a raw PPM, and a copy twice as
tall, the same raster twice. The two take 2.25 GiB; the jobs' outputs up to
5.3 GiB more, written in the same folder and removed after each job.

The jobs (every pyramid Deep Zoom's, tiles of 254 with an overlap of 1):
  PPM tiles, against vips dzsave with raw TIFF tiles (vips writes no PPM
    tiles) on one thread and at its default threads, and against split
    writing as many bytes as boxcarve wrote into as many files
  PNG tiles at deflate level 6, against vips dzsave on one thread at the
    same level
  JPEG tiles at quality 75, against vips dzsave at its default threads,
    with both peak memories
  the peak memory of a pyramid of JPEG tiles of the square image and of the
    tall one, from the file and from a pipe, with vips's from the files;
    these runs are not timed

boxcarve has no threads; it and every peer but vips at its default threads
run on one core, the quietest unless --core names one; vips on one thread
runs with VIPS_CONCURRENCY=1 on that core, vips at its defaults on every
core this script may use. Before a job its input is read through once,
which brings it into the page cache (the page cache cannot be dropped here,
so every figure is a warm-cache one). Each command then runs once untimed,
which checks its output and measures its peak resident memory; then the
tools of a job take turns for --runs rounds and the median time is quoted.
Peers that are not installed are left out, and the figures held against
them say so.
"""
import argparse
import dataclasses
import math
import os
import shlex
import shutil
import sys
import time

# The helpers of the other benchmarks, without leaving their compiled forms
# in the source tree.
sys.dont_write_bytecode = True
import bench
import jpeg_bench
import png_bench
import tiff_bench
from tiff_bench import Command

SIDE = 16384  # the square image's side and the tall one's width; --quick divides it by QUICK_SCALE
QUICK_SCALE = 4
TILE = 254
OVERLAP = 1
QUALITY = 75
LEVEL = 6
MEMORY_MIB = 64
# How far apart the peak memories of the square image, the tall one and the
# pipe may lie and still be flat in the height, as bench.py holds it.
FLAT_MIB = 0.5
MIB = 1024 * 1024


@dataclasses.dataclass
class Setup:
    boxcarve: str
    make_image: str
    vips: str | None
    scratch: str
    runs: int
    quick: bool
    core: int
    allowed: set
    side: int = SIDE


@dataclasses.dataclass
class Tiles:
    """A tile format as boxcarve's -format and vips's --suffix name it, and
    the check of one tile of it."""

    name: str
    boxcarve: list
    vips_suffix: str
    extension: str
    wrong: object


PPM = Tiles("PPM", ["-format", "ppm"], "", ".ppm", png_bench.ppm_wrong)
# vips cannot write PPM tiles; its raw tiles are uncompressed TIFFs.
RAW_TIFF = Tiles("raw TIFF", [], ".tif", ".tif", tiff_bench.tiff_wrong)
PNG = Tiles("PNG", ["-format", "png", "-level", str(LEVEL)], f".png[compression={LEVEL}]", ".png",
            png_bench.png_wrong)
JPEG = Tiles("JPEG", ["-format", "jpeg", "-quality", str(QUALITY)], f".jpg[Q={QUALITY}]", ".jpg",
             jpeg_bench.jpeg_wrong)


# ---------------------------------------------------------------- files


def deep_zoom_tiles(width, height):
    """How many tiles a Deep Zoom pyramid of WIDTH x HEIGHT has: levels from
    1x1 to the image, each half the next one's size rounded up, cut into
    tiles of TILE."""
    top = math.ceil(math.log2(max(width, height)))
    count = 0
    for level in range(top + 1):
        scale = 2 ** (top - level)
        count += math.ceil(math.ceil(width / scale) / TILE) * \
            math.ceil(math.ceil(height / scale) / TILE)
    return count, top


def pyramid_wrong(name, tiles, width, height):
    """What is wrong with the Deep Zoom pyramid NAME.dzi and NAME_files of a
    WIDTH x HEIGHT image in TILES, or None: its tile count, and the size of
    its top level's first tile, which has an overlap on its right and below."""
    if not os.path.exists(name + ".dzi"):
        return f"wrote no {os.path.basename(name)}.dzi"
    want, top = deep_zoom_tiles(width, height)
    files, _ = png_bench.count_files(name + "_files", tiles.extension)
    if files != want:
        return f"wrote {files} {tiles.extension} tiles, not {want}"
    first = os.path.join(f"{name}_files", str(top), "0_0" + tiles.extension)
    return tiles.wrong(first, min(TILE + OVERLAP, width), min(TILE + OVERLAP, height))


def ppm_header(width, height):
    return f"P6\n{width} {height}\n255\n".encode()


# ---------------------------------------------------------------- images


def image_paths(setup, texture):
    stem = os.path.join(setup.scratch, f"{texture}-{setup.side}")
    return {"square": stem + "x" + str(setup.side) + ".ppm",
            "tall": stem + "x" + str(2 * setup.side) + ".ppm"}


def write_tall(square, tall, side):
    """Writes TALL, the raster of the SIDE x SIDE PPM at SQUARE twice under
    one header."""
    start = tiff_bench.ppm_raster_start(square, side)
    with open(tall, "wb") as out:
        out.write(ppm_header(side, 2 * side))
        for _ in range(2):
            with open(square, "rb") as src:
                src.seek(start)
                shutil.copyfileobj(src, out, 8 * MIB)


def make_images(setup):
    """Writes the square and the tall PPM in the scratch folder unless they
    are there; returns their paths by key."""
    texture = "perlin" if setup.vips else "gradient"
    paths = image_paths(setup, texture)
    side, raw = setup.side, setup.side * setup.side * 3
    # Both images, and the outputs of the first job, which stay until it
    # ends: three pyramids of raw tiles, the file that split cuts and
    # split's files, each some 1.4 times the raster.
    need = 3 * raw + 7 * raw - sum(os.path.getsize(p) for p in paths.values()
                                   if os.path.exists(p))
    free = shutil.disk_usage(setup.scratch).free
    if free < need:
        sys.exit(f"pyramid_bench.py: {setup.scratch} has {free / 2**30:.1f} GiB free and the "
                 f"benchmark needs {need / 2**30:.1f} GiB.")
    sizes = {"square": (side, side), "tall": (side, 2 * side)}
    for key, path in paths.items():
        if os.path.exists(path) and not png_bench.ppm_wrong(path, *sizes[key]):
            continue
        # vips takes the format from the extension.
        writing = path.removesuffix(".ppm") + ".new.ppm"
        if key == "square":
            jpeg_bench.make_source(setup, texture, writing)
        else:
            write_tall(paths["square"], writing, side)
        wrong = png_bench.ppm_wrong(writing, *sizes[key])
        if wrong:
            sys.exit(f"pyramid_bench.py: {writing}: {wrong}.")
        os.rename(writing, path)
    made = "vips Perlin noise with Gaussian noise" if texture == "perlin" \
        else "make_image gradient with noise"
    print(f"Images: RGB 8-bit raw PPM, {made}: {side}x{side} ({os.path.basename(paths['square'])}) "
          f"and {side}x{2 * side}, the same raster twice ({os.path.basename(paths['tall'])}).")
    print(flush=True)
    return paths


def write_split_source(path, size, source):
    """Writes SIZE bytes into PATH, the bytes of SOURCE over and over, for
    split to cut as boxcarve's pyramid holds them."""
    with open(path, "wb") as out:
        left = size
        with open(source, "rb") as src:
            while left:
                block = src.read(min(left, 8 * MIB))
                if not block:
                    src.seek(0)
                    continue
                out.write(block)
                left -= len(block)


# ---------------------------------------------------------------- the jobs


def boxcarve_pyramid(setup, path, tiles, name, piped=False):
    """boxcarve writing the pyramid NAME of PATH in TILES, from the file or
    through cat from a pipe."""
    argv = [setup.boxcarve, "-pyramid", "dzi"] + tiles.boxcarve + ["-output", name]
    if piped:
        argv = ["sh", "-c", f"cat {shlex.quote(path)} | {shlex.join(argv)}"]
    else:
        argv.append(path)
    return argv


def pyramid_command(argv, name, tiles, width, height, every_core=False):
    return Command(argv, None, (name + ".dzi", name + "_files"),
                   lambda: pyramid_wrong(name, tiles, width, height), every_core)


def vips_pyramid(setup, path, tiles, name, one_thread):
    """vips dzsave writing the pyramid NAME of PATH in TILES, on one thread
    or at its defaults; its defaults are Deep Zoom's tiles of 254 and
    overlap of 1."""
    argv = [setup.vips, "dzsave", path, name, "--tile-size", str(TILE), "--overlap", str(OVERLAP),
            "--suffix", tiles.vips_suffix]
    return ["env", "VIPS_CONCURRENCY=1"] + argv if one_thread else argv


def pyramid_commands(setup, path, width, height, box_tiles, vips_runs):
    """boxcarve's pyramid of PATH in BOX_TILES and vips's in its tiles, on
    one thread or at its defaults by VIPS_RUNS (label -> (Tiles, one
    thread))."""
    name = os.path.join(setup.scratch, "box")
    commands = {"boxcarve": pyramid_command(boxcarve_pyramid(setup, path, box_tiles, name), name,
                                            box_tiles, width, height)}
    if setup.vips:
        for n, (label, (tiles, one_thread)) in enumerate(vips_runs.items()):
            name = os.path.join(setup.scratch, f"vips{n}")
            commands[label] = pyramid_command(vips_pyramid(setup, path, tiles, name, one_thread),
                                              name, tiles, width, height,
                                              every_core=not one_thread)
    return commands


def split_command(setup, files, size, source):
    """split cutting SOURCE, of SIZE bytes, into FILES files in a new
    folder, which a shell makes before it becomes split."""
    folder = os.path.join(setup.scratch, "split")
    suffix = len(str(files))
    line = (f"mkdir {shlex.quote(folder)} && exec split -n {files} -a {suffix} "
            f"{shlex.quote(source)} {shlex.quote(os.path.join(folder, 'x'))}")

    def wrong():
        got = png_bench.count_files(folder, "")
        return None if got == (files, size) else \
            f"wrote {got[0]} files of {got[1]} bytes, not {files} of {size}"

    return Command(["sh", "-c", line], None, (folder,), wrong)


def pyramid_size(setup, path, width, height):
    """The files and bytes of boxcarve's pyramid of PPM tiles of PATH, from
    an untimed run: the figures split is to match."""
    name = os.path.join(setup.scratch, "probe")
    command = pyramid_command(boxcarve_pyramid(setup, path, PPM, name), name, PPM, width, height)
    tiff_bench.remove_outputs(command)
    try:
        png_bench.timed(command.argv, None)
    except bench.Failed as e:
        sys.exit(f"pyramid_bench.py: boxcarve did not write the pyramid of PPM tiles: {e}")
    wrong = command.check()
    if wrong:
        sys.exit(f"pyramid_bench.py: boxcarve's pyramid of PPM tiles is wrong: it {wrong}.")
    files, size = png_bench.count_files(name + "_files", "")
    files, size = files + 1, size + os.path.getsize(name + ".dzi")
    tiff_bench.remove_outputs(command)
    return files, size


# ---------------------------------------------------------------- printing


class Targets(tiff_bench.Targets):
    """tiff_bench's targets, with boxcarve's peak memories over several
    heights held against a limit and against each other."""

    def rss_flat(self, job, figures, limit_mib, spread_mib):
        boxes = {label: f for label, f in figures.items() if label.startswith("boxcarve")}
        others = {label: f for label, f in figures.items() if label not in boxes}
        peers = "; ".join(f"{label} failed" if f.failed else f"{label} {png_bench.mib(f.rss_kib)}"
                          for label, f in others.items())
        target = f"peak RSS <= {limit_mib} MiB, within {spread_mib:g} MiB over the heights"
        failed = [label for label, f in boxes.items() if f.failed]
        if failed:
            self.add(job, peers, target, f"{failed[0]} failed", None)
            return
        rss = [f.rss_kib for f in boxes.values()]
        figure = "; ".join(f"{label.removeprefix('boxcarve').strip(', ')} "
                           f"{png_bench.mib(f.rss_kib)}" for label, f in boxes.items())
        self.add(job, peers, target, figure,
                 max(rss) <= limit_mib * 1024 and max(rss) - min(rss) <= spread_mib * 1024)


# ---------------------------------------------------------------- main


def parse():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release",
                    help="build folder with boxcarve and bench/make_image (default %(default)s)")
    ap.add_argument("--scratch", default="/tmp/boxcarve-pyramid-bench",
                    help="folder for the images, kept, and the outputs (default %(default)s)")
    ap.add_argument("--runs", type=int, default=5, help="timed rounds of each job (default 5)")
    ap.add_argument("--core", type=int,
                    help="core to pin the timed processes to (default: the quietest)")
    ap.add_argument("--quick", action="store_true",
                    help="images a quarter the side, for a smoke run; the figures are not held "
                         "against the targets")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    return args


def main():
    args = parse()
    os.makedirs(args.scratch, exist_ok=True)
    allowed = os.sched_getaffinity(0)
    core = args.core if args.core is not None else bench.quietest_core()
    os.sched_setaffinity(0, {core})
    png_bench.become_subreaper()
    setup = Setup(boxcarve=bench.program_in(args.build, "boxcarve"),
                  make_image=bench.program_in(args.build, "bench/make_image"),
                  vips=bench.program("vips"), scratch=os.path.abspath(args.scratch),
                  runs=args.runs, quick=args.quick, core=core, allowed=allowed,
                  side=SIDE // (QUICK_SCALE if args.quick else 1))
    run(setup)


def describe(setup):
    print(f"Command: python3 {' '.join(sys.argv)}")
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "")
    print(f"Machine: {cpu}, {os.cpu_count()} cores; boxcarve, split and vips on one thread "
          f"pinned to core {setup.core}, vips at its default threads on {len(setup.allowed)} "
          f"cores; {time.strftime('%Y-%m-%d %H:%M')}; boxcarve {setup.boxcarve}")
    print(f"Peers installed: {'vips' if setup.vips else 'none'}, with split. Deep Zoom pyramids, "
          f"tiles of {TILE} with an overlap of {OVERLAP}. Warm page cache; median of "
          f"{setup.runs} rounds"
          + ("; --quick: small images, the figures cannot be held against the targets."
             if setup.quick else "."))
    print(flush=True)


def job(setup, title, path, commands):
    tiff_bench.warm(path)
    figures = tiff_bench.run_job(setup, commands)
    png_bench.print_job(title, figures)
    return figures


def run(setup):
    describe(setup)
    images = make_images(setup)
    side, targets = setup.side, Targets()
    square = images["square"]
    size = f"{side}x{side}"

    files, total = pyramid_size(setup, square, side, side)
    source = os.path.join(setup.scratch, "split-source.bin")
    write_split_source(source, total, square)
    commands = pyramid_commands(setup, square, side, side, PPM,
                                {"vips raw TIFF, 1 thread": (RAW_TIFF, True),
                                 "vips raw TIFF, default threads": (RAW_TIFF, False)})
    commands["split"] = split_command(setup, files, total, source)
    figures = job(setup, f"Deep Zoom pyramid of the {size} PPM, PPM tiles ({files} files, "
                         f"{total / MIB:.0f} MiB; split cuts as many bytes into as many files)",
                  square, commands)
    os.remove(source)
    targets.at_most_times("Deep Zoom, PPM tiles", figures, "split", 2.0)
    targets.print()

    figures = job(setup, f"Deep Zoom pyramid of the {size} PPM, PNG tiles at level {LEVEL}",
                  square, pyramid_commands(setup, square, side, side, PNG,
                                           {"vips, 1 thread": (PNG, True)}))
    targets.at_most_times(f"Deep Zoom, PNG tiles at level {LEVEL}", figures, "vips, 1 thread",
                          1.0)
    targets.print()

    figures = job(setup, f"Deep Zoom pyramid of the {size} PPM, JPEG tiles at quality {QUALITY}",
                  square, pyramid_commands(setup, square, side, side, JPEG,
                                           {"vips, default threads": (JPEG, False)}))
    what = f"Deep Zoom, JPEG tiles Q{QUALITY}"
    targets.at_most_times(what, figures, "vips, default threads", 1.0)
    targets.rss_at_most(what, figures, MEMORY_MIB)
    targets.print()

    tall = images["tall"]
    name = os.path.join(setup.scratch, "box")
    commands = {}
    for label, path, height, piped in (
            (f"boxcarve, {side} rows", square, side, False),
            (f"boxcarve, {2 * side} rows", tall, 2 * side, False),
            (f"boxcarve, {2 * side} rows from a pipe", tall, 2 * side, True)):
        commands[label] = pyramid_command(boxcarve_pyramid(setup, path, JPEG, name, piped), name,
                                          JPEG, side, height)
    if setup.vips:
        for label, path, height in ((f"vips, {side} rows", square, side),
                                    (f"vips, {2 * side} rows", tall, 2 * side)):
            vname = os.path.join(setup.scratch, "vips")
            commands[label] = pyramid_command(vips_pyramid(setup, path, JPEG, vname, False),
                                              vname, JPEG, side, height, every_core=True)
    tiff_bench.warm(tall)
    figures = tiff_bench.run_job(dataclasses.replace(setup, runs=0), commands)
    png_bench.print_job(f"Peak memory of Deep Zoom pyramids of JPEG tiles, {side} columns "
                        f"(not timed)", figures)
    targets.rss_flat(f"peak RSS at {side} columns, any height", figures, MEMORY_MIB, FLAT_MIB)
    targets.print()

    if setup.quick:
        print("--quick: the marks below are for images a quarter the side of the targets'.\n")
    targets.print("All targets")


if __name__ == "__main__":
    main()
