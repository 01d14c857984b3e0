#!/usr/bin/env python3
"""Times boxcarve's JPEG reading and lossless cutting against djpeg -crop,
jpegtran -crop, vips and GDAL on generated 16384x16384 colour JPEGs and
prints every figure beside its target, with "met" or "missed".

The images are made once in the scratch folder (--scratch) and kept for the
next run: the texture of png_bench.py where vips is installed (Perlin noise
with Gaussian noise over it, which compresses as a photograph does), else
bench/make_image's gradient with noise, written by cjpeg at quality 90 with
4:2:0 chroma as a baseline JPEG, and a progressive copy of that file made by
jpegtran, which keeps its coefficients. cjpeg and jpegtran
(libjpeg-turbo-progs) are needed. The two take some 120 MiB; their making
needs 768 MiB more for a while, and the jobs' outputs up to 192 MiB, written
in the same folder and removed after each job.

The jobs (every output a file in the scratch folder):
  100x100 at the centre and near the bottom right of the baseline image to
    PPM, against djpeg -crop, vips crop and gdal_translate
  the 8192x8192 centre of the baseline image to PPM, against djpeg -crop
    and vips crop
  a lossless 1024x1024 JPEG cut on the 16-pixel grid, against
    jpegtran -crop, with both peak memories
  100x100 at the centre of the progressive image to PPM, against
    djpeg -crop, vips crop and gdal_translate (which refuses an image whose
    coefficients pass the memory it allows libjpeg)

djpeg cannot start a cut between two MCUs: it moves the left edge to the
MCU's and widens the cut to keep its right edge, and its outputs are checked
for that size. boxcarve has no threads; it and every peer but vips run on
one core, the quietest unless --core names one. vips runs at its defaults,
its threads on every core this script may use. Before a job its input is
read through once, which brings it into the page cache (the page cache
cannot be dropped here, so every figure is a warm-cache one). Each command
then runs once untimed, which checks its output and measures its peak
resident memory; then the tools of a job take turns for --runs rounds and
the median time is quoted. Peers that are not installed are left out, and
the figures held against them say so.
"""
import argparse
import dataclasses
import os
import shutil
import struct
import subprocess
import sys
import time

# The helpers of the other benchmarks, without leaving their compiled forms
# in the source tree.
sys.dont_write_bytecode = True
import bench
import png_bench
import tiff_bench
from tiff_bench import Command

SIDE = 16384  # the images' side; --quick divides it and the places below by QUICK_SCALE
QUICK_SCALE = 4
CUT = 100
MCU = 16  # the side of a 4:2:0 image's MCU, which djpeg's and jpegtran's cuts start on
# The places of the cuts, from the images' side, so that --quick keeps them
# in proportion: the centre cut at 8000 and the bottom one at 16200 start on
# and between MCUs of the full image, the half cut at 4096 on one.
CENTRE_FROM_MIDDLE = 192
BOTTOM_FROM_END = 184
LOSSLESS = 1024
MIB = 1024 * 1024

# The markers of a JPEG's frame header: the baseline and the progressive
# ones of Huffman coding.
SOF_BASELINE, SOF_PROGRESSIVE = 0xC0, 0xC2
# Every SOF marker; C4, C8 and CC in that range are other markers.
SOF_MARKERS = set(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}


@dataclasses.dataclass
class Setup:
    boxcarve: str
    make_image: str
    cjpeg: str
    jpegtran: str
    djpeg: str | None
    vips: str | None
    gdal: str | None
    scratch: str
    runs: int
    quick: bool
    core: int
    allowed: set
    side: int = SIDE


@dataclasses.dataclass
class Frame:
    """What a JPEG's frame header says: its SOF marker, its size and each
    component's sampling factors (horizontal, vertical)."""

    marker: int
    width: int
    height: int
    sampling: list


# ---------------------------------------------------------------- files


def jpeg_frame(path):
    """The frame header of the JPEG at PATH, or None if it has none before
    its first scan (or is no JPEG)."""
    with open(path, "rb") as f:
        if f.read(2) != b"\xff\xd8":
            return None
        while True:
            head = f.read(4)
            if len(head) < 4 or head[0] != 0xFF:
                return None
            marker, length = head[1], struct.unpack(">H", head[2:4])[0]
            if marker == 0xDA or length < 2:  # a scan before any frame
                return None
            body = f.read(length - 2)
            if len(body) < length - 2:
                return None
            if marker in SOF_MARKERS:
                if len(body) < 6:
                    return None
                height, width, components = struct.unpack(">HHB", body[1:6])
                factors = body[6:6 + 3 * components]
                sampling = [(factors[i + 1] >> 4, factors[i + 1] & 15)
                            for i in range(0, len(factors) - 2, 3)]
                return Frame(marker, width, height, sampling)


def jpeg_wrong(path, width, height):
    """What is wrong with PATH as a baseline JPEG of WIDTH x HEIGHT, or
    None."""
    if not os.path.exists(path):
        return f"wrote no {os.path.basename(path)}"
    frame = jpeg_frame(path)
    if frame is None or (frame.marker, frame.width, frame.height) != \
            (SOF_BASELINE, width, height):
        found = "no JPEG frame" if frame is None else \
            f"frame {frame.marker:#x} of {frame.width}x{frame.height}"
        return f"wrote {os.path.basename(path)} with {found}, not a {width}x{height} baseline JPEG"
    return None


def ppm_wrong(path, width, height):
    if not os.path.exists(path):
        return f"wrote no {os.path.basename(path)}"
    return png_bench.ppm_wrong(path, width, height)


# ---------------------------------------------------------------- images


def image_paths(setup, texture):
    stem = os.path.join(setup.scratch, f"{texture}-{setup.side}-q90-420")
    return {"baseline": stem + "-baseline.jpg", "progressive": stem + "-progressive.jpg"}


def image_ready(setup, path, marker):
    if not os.path.exists(path):
        return False
    frame = jpeg_frame(path)
    # Luma at 2x2 and both chromas at 1x1 are 4:2:0.
    return frame is not None and (frame.marker, frame.width, frame.height, frame.sampling) == \
        (marker, setup.side, setup.side, [(2, 2), (1, 1), (1, 1)])


def make_source(setup, texture, ppm):
    if texture == "perlin":
        if not png_bench.make_texture(setup, ppm):
            sys.exit("jpeg_bench.py: vips did not make the texture image.")
    else:
        with open(ppm, "wb") as out:
            subprocess.run([setup.make_image, "6", str(setup.side), str(setup.side), "255"],
                           stdout=out, check=True)


def write_image(setup, argv, source, path, marker):
    """Runs ARGV on SOURCE, writing a JPEG into PATH.new, and renames it
    PATH if it is the JPEG wanted, so that a broken run leaves no image
    behind. cjpeg and jpegtran take their options before the input."""
    writing = path + ".new"
    done = subprocess.run(argv + ["-outfile", writing, source], stderr=subprocess.PIPE)
    if done.returncode != 0 or not image_ready(setup, writing, marker):
        sys.exit(f"jpeg_bench.py: {os.path.basename(argv[0])} did not write {writing}: "
                 f"{done.stderr.decode(errors='replace').strip()}")
    os.rename(writing, path)


def make_images(setup):
    """Writes the baseline and the progressive JPEG in the scratch folder
    unless they are there; returns their paths by key."""
    texture = "perlin" if setup.vips else "gradient"
    paths = image_paths(setup, texture)
    raw = setup.side * setup.side * 3
    if not image_ready(setup, paths["baseline"], SOF_BASELINE):
        # The source PPM and the JPEGs, and the half cut's output later.
        need = raw + raw // 4 + raw // 2
        free = shutil.disk_usage(setup.scratch).free
        if free < need:
            sys.exit(f"jpeg_bench.py: {setup.scratch} has {free / 2**30:.1f} GiB free and the "
                     f"benchmark needs {need / 2**30:.1f} GiB.")
        ppm = os.path.join(setup.scratch, "source.ppm")
        make_source(setup, texture, ppm)
        # cjpeg writes a baseline JPEG unless told otherwise.
        write_image(setup, [setup.cjpeg, "-quality", "90", "-sample", "2x2"], ppm,
                    paths["baseline"], SOF_BASELINE)
        os.remove(ppm)
        if os.path.exists(paths["progressive"]):
            os.remove(paths["progressive"])
    if not image_ready(setup, paths["progressive"], SOF_PROGRESSIVE):
        write_image(setup, [setup.jpegtran, "-progressive", "-copy", "all"],
                    paths["baseline"], paths["progressive"], SOF_PROGRESSIVE)
    made = "vips Perlin noise with Gaussian noise" if texture == "perlin" \
        else "make_image gradient with noise"
    print(f"Images: {setup.side}x{setup.side} RGB 8-bit, {made}, written by cjpeg at quality 90, "
          f"4:2:0; the progressive one by jpegtran from the baseline one, the same coefficients:")
    for key, path in paths.items():
        size = os.path.getsize(path)
        print(f"- {key}: {size / MIB:.0f} MiB, {size / raw:.1%} of its raw samples "
              f"({os.path.basename(path)})")
    print(flush=True)
    return paths


# ---------------------------------------------------------------- the jobs


def cut_commands(setup, path, left, top, side, peers):
    """boxcarve and PEERS (of djpeg, vips and GDAL) cutting SIDE x SIDE at
    LEFT, TOP to PPM."""
    out = os.path.join(setup.scratch, "o.ppm")
    check = lambda: ppm_wrong(out, side, side)
    where = [str(left), str(top), str(side), str(side)]
    commands = {"boxcarve": Command([setup.boxcarve, "-format", "ppm", "-left", str(left), "-top",
                                     str(top), "-width", str(side), "-height", str(side), path],
                                    out, (out,), check)}
    if "djpeg" in peers and setup.djpeg:
        # djpeg's cut starts on the MCU at or left of LEFT and keeps its
        # right edge.
        wide = side + left % MCU
        commands["djpeg -crop"] = Command([setup.djpeg, "-crop", f"{side}x{side}+{left}+{top}",
                                           "-ppm", path], out, (out,),
                                          lambda: ppm_wrong(out, wide, side))
    if "vips" in peers and setup.vips:
        commands["vips"] = Command([setup.vips, "crop", path, out] + where, None, (out,), check,
                                   every_core=True)
    if "GDAL" in peers and setup.gdal:
        commands["GDAL"] = Command([setup.gdal, "-q", "-of", "PNM", "-srcwin"] + where
                                   + [path, out], None, (out,), check)
    return commands


def lossless_commands(setup, path, corner):
    """boxcarve and jpegtran cutting LOSSLESS x LOSSLESS at CORNER, CORNER
    into a JPEG without decoding it; CORNER is on the MCU grid, so that
    jpegtran's cut is the size asked."""
    out = os.path.join(setup.scratch, "o.jpg")
    check = lambda: jpeg_wrong(out, LOSSLESS, LOSSLESS)
    at, size = str(corner), str(LOSSLESS)
    commands = {"boxcarve": Command([setup.boxcarve, "-left", at, "-top", at, "-width", size,
                                     "-height", size, "-output", out, path], None, (out,), check)}
    commands["jpegtran -crop"] = Command([setup.jpegtran, "-crop",
                                          f"{LOSSLESS}x{LOSSLESS}+{corner}+{corner}", "-copy",
                                          "all", path], out, (out,), check)
    return commands


# ---------------------------------------------------------------- printing


class Targets(tiff_bench.Targets):
    """tiff_bench's targets, with a peer that refuses the image said to
    have refused it, and boxcarve's memory held against a peer's."""

    @staticmethod
    def peers(figures, figure):
        def cell(label, f):
            if f.failed.startswith("refused"):
                return f"{label} refused"
            return f"{label} failed" if f.failed else f"{label} {figure(f)}"
        return "; ".join(cell(label, f) for label, f in figures.items() if label != "boxcarve")

    def rss_against(self, job, figures, peer):
        box, other = figures["boxcarve"], figures.get(peer)
        peers = self.peers(figures, lambda f: png_bench.mib(f.rss_kib))
        target = f"peak RSS <= {peer}'s"
        if other is None:
            self.add(job, peers, target, f"{peer} is not installed", None)
        elif box.failed or other.failed:
            self.add(job, peers, target, "boxcarve failed" if box.failed else f"{peer} failed",
                     None)
        else:
            self.add(job, peers, target, png_bench.mib(box.rss_kib), box.rss_kib <= other.rss_kib)

    def rss_stated(self, job, figures):
        box = figures["boxcarve"]
        peers = self.peers(figures, lambda f: png_bench.mib(f.rss_kib))
        self.add(job, peers, "memory stated",
                 "boxcarve failed" if box.failed else png_bench.mib(box.rss_kib), None)


# What GDAL says when it will not give libjpeg the memory that a progressive
# JPEG's coefficients need: its own threshold's refusal, or libjpeg's when
# the limit GDAL set it runs out and libjpeg has no temporary files to turn to.
GDAL_REFUSALS = ("threshold", "Backing store not supported")


def mark_refusals(figures):
    """Says "refused" of GDAL where its memory limit for a progressive
    JPEG's coefficients stopped it, rather than that it failed."""
    for f in figures.values():
        if f.failed and any(words in f.failed for words in GDAL_REFUSALS):
            f.failed = "refused: " + f.failed.removeprefix("failed: ")


# ---------------------------------------------------------------- main


def parse():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release",
                    help="build folder with boxcarve and bench/make_image (default %(default)s)")
    ap.add_argument("--scratch", default="/tmp/boxcarve-jpeg-bench",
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
    cjpeg, jpegtran = bench.program("cjpeg"), bench.program("jpegtran")
    if cjpeg is None or jpegtran is None:
        sys.exit("jpeg_bench.py: cjpeg and jpegtran write the images and are not installed "
                 "(apt-get install --no-install-recommends libjpeg-turbo-progs).")
    os.makedirs(args.scratch, exist_ok=True)
    allowed = os.sched_getaffinity(0)
    core = args.core if args.core is not None else bench.quietest_core()
    os.sched_setaffinity(0, {core})
    png_bench.become_subreaper()
    setup = Setup(boxcarve=bench.program_in(args.build, "boxcarve"),
                  make_image=bench.program_in(args.build, "bench/make_image"), cjpeg=cjpeg,
                  jpegtran=jpegtran, djpeg=bench.program("djpeg"), vips=bench.program("vips"),
                  gdal=bench.program("gdal_translate"), scratch=os.path.abspath(args.scratch),
                  runs=args.runs, quick=args.quick, core=core, allowed=allowed,
                  side=SIDE // (QUICK_SCALE if args.quick else 1))
    # GDAL would write its notes on a file into o.ppm.aux.xml beside it.
    os.environ["GDAL_PAM_ENABLED"] = "NO"
    run(setup)


def describe(setup):
    print(f"Command: python3 {' '.join(sys.argv)}")
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "")
    print(f"Machine: {cpu}, {os.cpu_count()} cores; boxcarve and the peers but vips pinned to "
          f"core {setup.core}, vips on {len(setup.allowed)} cores at its default threads; "
          f"{time.strftime('%Y-%m-%d %H:%M')}; boxcarve {setup.boxcarve}")
    peers = [name for name, path in (("djpeg", setup.djpeg), ("vips", setup.vips),
                                     ("GDAL", setup.gdal)) if path]
    print(f"Peers installed: {', '.join(peers) or 'none'}, with jpegtran. "
          f"Warm page cache; median of {setup.runs} rounds"
          + ("; --quick: small images, the figures cannot be held against the targets."
             if setup.quick else "."))
    print(flush=True)


def job(setup, title, path, commands):
    tiff_bench.warm(path)
    figures = tiff_bench.run_job(setup, commands)
    mark_refusals(figures)
    png_bench.print_job(title, figures)
    return figures


def run(setup):
    describe(setup)
    images = make_images(setup)
    side, targets = setup.side, Targets()
    centre = side // 2 - CENTRE_FROM_MIDDLE // (QUICK_SCALE if setup.quick else 1)
    bottom = side - BOTTOM_FROM_END

    path = images["baseline"]
    for name, at in (("centre", centre), ("bottom right", bottom)):
        figures = job(setup, f"100x100 at the {name} (left {at}, top {at}) of the baseline JPEG "
                             f"to PPM", path,
                      cut_commands(setup, path, at, at, CUT, ("djpeg", "vips", "GDAL")))
        what = f"100x100 {name}, baseline"
        targets.at_most_times(what, figures, "djpeg -crop", 1.1)
        targets.rss_at_most(what, figures, 16)
        targets.print()

    half, quarter = side // 2, side // 4
    figures = job(setup, f"{half}x{half} at {quarter},{quarter} of the baseline JPEG to PPM", path,
                  cut_commands(setup, path, quarter, quarter, half, ("djpeg", "vips")))
    targets.at_most_times("half cut, baseline", figures, "djpeg -crop", 1.1)
    targets.print()

    corner = side // 2 - LOSSLESS // 2
    figures = job(setup, f"{LOSSLESS}x{LOSSLESS} at {corner},{corner} of the baseline JPEG into a "
                         f"JPEG, lossless", path, lossless_commands(setup, path, corner))
    what = f"lossless {LOSSLESS}x{LOSSLESS} centre, baseline"
    targets.at_most_times(what, figures, "jpegtran -crop", 1.0)
    targets.rss_stated(what, figures)
    targets.print()

    path = images["progressive"]
    figures = job(setup, f"100x100 at the centre (left {centre}, top {centre}) of the progressive "
                         f"JPEG to PPM", path,
                  cut_commands(setup, path, centre, centre, CUT, ("djpeg", "vips", "GDAL")))
    what = "100x100 centre, progressive"
    targets.at_most_times(what, figures, "djpeg -crop", 1.1)
    targets.rss_against(what, figures, "djpeg -crop")
    targets.print()

    if setup.quick:
        print("--quick: the marks below are for images a quarter the side of the targets'.\n")
    targets.print("All targets")


if __name__ == "__main__":
    main()
