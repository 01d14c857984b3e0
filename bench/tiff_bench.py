#!/usr/bin/env python3
"""Times boxcarve's TIFF reading against vips, GDAL, tiffcp, tiffcrop, head
and cat on generated 16384x16384 RGB 8-bit TIFFs and prints every figure
beside its target, with "met" or "missed".

The images are made once in the scratch folder (--scratch) and kept for the
next run: the texture of png_bench.py where vips is installed (Perlin noise
with Gaussian noise over it, which compresses as a photograph does), else
bench/make_image's gradient with noise, written by tiffcp (libtiff-tools,
which the benchmark needs) four ways: strips of 128 rows uncompressed,
strips of 128 rows deflate with the horizontal predictor, tiles of 256x256
uncompressed, and tiles of 256x256 deflate with the predictor. The four take
about 2.1 GB; their making needs 1.6 GB more for a while, and so do the
jobs' outputs, written in the same folder and removed after each job.

The jobs (every cut to PPM, every output a file in the scratch folder):
  100x100 at the centre and at the bottom of the deflate strips, against
    gdal_translate and vips crop
  100x100 at the centre and at the bottom right of the deflate tiles,
    against the same
  100x100 at the centre of the uncompressed strips and tiles, against GDAL
    and `head -c 100` of the file
  the 8192x8192 centre of the deflate tiles, against vips and GDAL
  the 8192x8192 centre of the uncompressed strips, against vips and GDAL
  the whole uncompressed strips, against `tiffcp -c none` (an uncompressed
    TIFF) and cat of the file
  100x100 at the centre of the deflate tiles, against tiffcrop

boxcarve has no threads; it and every peer but vips run on one core, the
quietest unless --core names one. vips runs at its defaults, its threads on
every core this script may use. Before a job its input is read through once,
which brings it into the page cache (the page cache cannot be dropped here,
so every figure is a warm-cache one). Each command then runs once untimed,
which checks its output and measures its peak resident memory; then the
tools of a job take turns for --runs rounds and the median time is quoted.
Peers that are not installed are left out, and so are the figures held
against them.
"""
import argparse
import dataclasses
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

# The helpers of bench.py and png_bench.py, without leaving their compiled
# forms in the source tree.
sys.dont_write_bytecode = True
import bench
import png_bench

SIDE = 16384  # the images' side; --quick divides it by QUICK_SCALE
QUICK_SCALE = 4
CUT = 100
STRIP_ROWS = 128
TILE = 256
MIB = 1024 * 1024

# TIFF tags that the checks of the images and the outputs read.
IMAGE_WIDTH, IMAGE_LENGTH, BITS_PER_SAMPLE, COMPRESSION = 256, 257, 258, 259
SAMPLES_PER_PIXEL, ROWS_PER_STRIP, PREDICTOR, TILE_WIDTH, TILE_LENGTH = 277, 278, 317, 322, 323


@dataclasses.dataclass
class Layout:
    """One of the generated TIFFs: its name in the tables, its key in the
    file name, tiffcp's options that write it, and the tags that show it."""

    name: str
    key: str
    options: list
    tags: dict


def layouts(side):
    strips = {ROWS_PER_STRIP: STRIP_ROWS}
    tiles = {TILE_WIDTH: TILE, TILE_LENGTH: TILE}
    deflate = {COMPRESSION: 8, PREDICTOR: 2}
    plain = {COMPRESSION: 1}
    size = {IMAGE_WIDTH: side, IMAGE_LENGTH: side, BITS_PER_SAMPLE: 8, SAMPLES_PER_PIXEL: 3}
    # tiffcp's zip:2 is deflate at zlib's default level, 6, with the
    # horizontal predictor.
    return {
        "strips": Layout(f"strips of {STRIP_ROWS} rows, uncompressed", "strips",
                         ["-c", "none", "-s", "-r", str(STRIP_ROWS)], size | strips | plain),
        "strips-deflate": Layout(f"strips of {STRIP_ROWS} rows, deflate", "strips-deflate",
                                 ["-c", "zip:2", "-s", "-r", str(STRIP_ROWS)],
                                 size | strips | deflate),
        "tiles": Layout(f"tiles of {TILE}x{TILE}, uncompressed", "tiles",
                        ["-c", "none", "-t", "-w", str(TILE), "-l", str(TILE)],
                        size | tiles | plain),
        "tiles-deflate": Layout(f"tiles of {TILE}x{TILE}, deflate", "tiles-deflate",
                                ["-c", "zip:2", "-t", "-w", str(TILE), "-l", str(TILE)],
                                size | tiles | deflate),
    }


@dataclasses.dataclass
class Setup:
    boxcarve: str
    make_image: str
    tiffcp: str
    vips: str | None
    gdal: str | None
    tiffcrop: str | None
    scratch: str
    runs: int
    quick: bool
    core: int
    allowed: set
    side: int = SIDE


@dataclasses.dataclass
class Command:
    """One tool's run in a job: its argv, the file its standard output goes
    to (None: /dev/null), the files it writes, which are removed before each
    run, and CHECK(), which says what is wrong with what it wrote, or None.
    A command with every_core runs on all the cores this script may use."""

    argv: list
    stdout: str | None = None
    outputs: tuple = ()
    check: object = None
    every_core: bool = False


# ---------------------------------------------------------------- running


def on_cores(setup, command, run):
    """RUN() with this script on the cores that COMMAND's process should
    inherit: all of them for every_core, else the timed one."""
    if not command.every_core:
        return run()
    os.sched_setaffinity(0, setup.allowed)
    try:
        return run()
    finally:
        os.sched_setaffinity(0, {setup.core})


def remove_outputs(command):
    """Removes what the command wrote last time, files or folders, and
    flushes the disk, so that no writing of the last run goes on in the
    next."""
    for path in command.outputs:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    os.sync()


def run_job(setup, commands):
    """Figures of each command (label -> Command): a first, untimed run,
    then setup.runs rounds in turn."""
    figures = {label: png_bench.Figures() for label in commands}
    for label, command in commands.items():
        remove_outputs(command)
        try:
            figures[label].rss_kib = on_cores(
                setup, command, lambda: png_bench.peak_rss(command.argv, command.stdout))
        except bench.Failed as e:
            figures[label].failed = f"failed: {e}"
            continue
        wrong = command.check() if command.check else None
        if wrong:
            figures[label].failed = wrong
    times = {label: [] for label in commands}
    for _ in range(setup.runs):
        for label, command in commands.items():
            if figures[label].failed:
                continue
            remove_outputs(command)
            try:
                times[label].append(on_cores(
                    setup, command, lambda: png_bench.timed(command.argv, command.stdout)))
            except bench.Failed as e:
                figures[label].failed = f"failed: {e}"
    for label, t in times.items():
        if t and not figures[label].failed:
            figures[label].seconds = statistics.median(t)
    for command in commands.values():
        remove_outputs(command)
    return figures


def warm(path):
    """Reads the file through once, as `cat FILE > /dev/null` does, so that
    the jobs time it from the page cache."""
    with open(path, "rb", buffering=0) as f:
        while f.read(8 * MIB):
            pass


# ---------------------------------------------------------------- files


def tiff_tags(path):
    """The first page's tags of the TIFF at PATH (tag -> its first value,
    for the SHORT and LONG tags), or None if it is not a TIFF."""
    with open(path, "rb") as f:
        head = f.read(16)
        if len(head) < 8 or head[:2] not in (b"II", b"MM"):
            return None
        order = "<" if head[:2] == b"II" else ">"
        version = struct.unpack(order + "H", head[2:4])[0]
        if version == 42:
            offset = struct.unpack(order + "I", head[4:8])[0]
            count_form, entry_form, entry_size, offset_form = "H", "HHI4s", 12, "I"
        elif version == 43 and len(head) == 16:
            offset = struct.unpack(order + "Q", head[8:16])[0]
            count_form, entry_form, entry_size, offset_form = "Q", "HHQ8s", 20, "Q"
        else:
            return None
        f.seek(offset)
        count_bytes = f.read(struct.calcsize(count_form))
        entries = struct.unpack(order + count_form, count_bytes)[0]
        fields = [struct.unpack(order + entry_form, f.read(entry_size)) for _ in range(entries)]
        tags = {}
        for tag, kind, count, value in fields:
            form = {3: "H", 4: "I"}.get(kind)  # SHORT, LONG
            if form is None:
                continue
            if count * struct.calcsize(form) > len(value):
                f.seek(struct.unpack(order + offset_form, value)[0])
                value = f.read(struct.calcsize(form))
            tags[tag] = struct.unpack(order + form, value[:struct.calcsize(form)])[0]
        return tags


def tiff_wrong(path, width, height):
    """What is wrong with PATH as a TIFF of WIDTH x HEIGHT, or None."""
    if not os.path.exists(path):
        return f"wrote no {os.path.basename(path)}"
    tags = tiff_tags(path)
    size = None if tags is None else (tags.get(IMAGE_WIDTH), tags.get(IMAGE_LENGTH))
    if size != (width, height):
        return f"wrote {os.path.basename(path)} of size {size}, not a {width}x{height} TIFF"
    return None


def size_wrong(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        return f"wrote no {size} bytes into {os.path.basename(path)}"
    return None


# ---------------------------------------------------------------- images


def image_path(setup, layout, texture):
    return os.path.join(setup.scratch, f"{texture}-{setup.side}-{layout.key}.tif")


def image_ready(path, layout):
    if not os.path.exists(path):
        return False
    tags = tiff_tags(path)
    return tags is not None and all(tags.get(tag) == value for tag, value in layout.tags.items())


def ppm_raster_start(path, side):
    """Where the raster of the raw PPM at PATH starts; the run ends if it is
    not SIDE x SIDE at maxval 255. vips puts a comment in the header."""
    with open(path, "rb") as f:
        head = f.read(4096)
    fields, at = [], 0
    while len(fields) < 4 and at < len(head):
        if head[at:at + 1] == b"#":
            at = head.index(b"\n", at) + 1
        elif head[at:at + 1].isspace():
            at += 1
        else:
            end = at
            while end < len(head) and not head[end:end + 1].isspace():
                end += 1
            fields.append(head[at:end])
            at = end
    if fields != [b"P6", str(side).encode(), str(side).encode(), b"255"]:
        sys.exit(f"tiff_bench.py: {path} is not a raw {side}x{side} PPM at maxval 255.")
    # The raster follows the one blank after the maxval.
    return at + 1


def write_tiff_from_ppm(ppm, tif, side):
    """Wraps the raster of the raw PPM at PPM (SIDE x SIDE at maxval 255,
    as make_texture and make_image write it) into an uncompressed
    little-endian TIFF of one strip, the input from which tiffcp writes the
    benchmark's images."""
    raster = side * side * 3
    start = ppm_raster_start(ppm, side)
    ifd = 8 + raster + 6  # after the header, the raster and BitsPerSample's three values
    entries = [(256, 4, 1, side), (257, 4, 1, side), (258, 3, 3, 8 + raster),
               (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 8), (277, 3, 1, 3),
               (278, 4, 1, side), (279, 4, 1, raster), (284, 3, 1, 1)]
    with open(ppm, "rb") as src, open(tif, "wb") as out:
        out.write(struct.pack("<2sHI", b"II", 42, ifd))
        src.seek(start)
        left = raster
        while left:
            block = src.read(min(left, 8 * MIB))
            if not block:
                sys.exit(f"tiff_bench.py: {ppm} ends before its raster does.")
            out.write(block)
            left -= len(block)
        out.write(struct.pack("<3H", 8, 8, 8))
        out.write(struct.pack("<H", len(entries)))
        for tag, kind, count, value in entries:
            packed = struct.pack("<H", value) + b"\0\0" if kind == 3 and count == 1 \
                else struct.pack("<I", value)
            out.write(struct.pack("<HHI", tag, kind, count) + packed)
        out.write(struct.pack("<I", 0))


def make_images(setup):
    """Writes the four TIFFs in the scratch folder unless they are there;
    returns layout key -> (Layout, path)."""
    texture = "perlin" if setup.vips else "gradient"
    wanted = layouts(setup.side)
    paths = {key: image_path(setup, layout, texture) for key, layout in wanted.items()}
    missing = [key for key in wanted if not image_ready(paths[key], wanted[key])]
    # The missing images at their raw size at most, and two raw images more:
    # the source PPM and TIFF while they are made, two outputs after.
    raw = setup.side * setup.side * 3
    need = (len(missing) + 2) * raw
    free = shutil.disk_usage(setup.scratch).free
    if free < need:
        sys.exit(f"tiff_bench.py: {setup.scratch} has {free / 2**30:.1f} GiB free and the "
                 f"benchmark needs {need / 2**30:.1f} GiB.")
    if missing:
        ppm = os.path.join(setup.scratch, "source.ppm")
        source = os.path.join(setup.scratch, "source.tif")
        if texture == "perlin":
            if not png_bench.make_texture(setup, ppm):
                sys.exit("tiff_bench.py: vips did not make the texture image.")
        else:
            with open(ppm, "wb") as out:
                subprocess.run([setup.make_image, "6", str(setup.side), str(setup.side), "255"],
                               stdout=out, check=True)
        write_tiff_from_ppm(ppm, source, setup.side)
        os.remove(ppm)
        for key in missing:
            writing = paths[key] + ".new"
            # tiffcp holds the whole image to write tiles; -m 0 lifts its
            # limit on memory.
            argv = [setup.tiffcp, "-m", "0"] + wanted[key].options + [source, writing]
            done = subprocess.run(argv, stderr=subprocess.PIPE)
            if done.returncode != 0 or not image_ready(writing, wanted[key]):
                sys.exit(f"tiff_bench.py: tiffcp did not write {writing} as {wanted[key].name}: "
                         f"{done.stderr.decode(errors='replace').strip()}")
            os.rename(writing, paths[key])
        os.remove(source)
    made = "vips Perlin noise with Gaussian noise" if texture == "perlin" \
        else "make_image gradient with noise"
    print(f"Images: {setup.side}x{setup.side} RGB 8-bit, {made}, written by tiffcp, deflate at "
          f"level 6 with the horizontal predictor:")
    for key, layout in wanted.items():
        size = os.path.getsize(paths[key])
        print(f"- {layout.name}: {size / MIB:.0f} MiB, {size / raw:.0%} of its raw samples "
              f"({os.path.basename(paths[key])})")
    print(flush=True)
    return {key: (wanted[key], paths[key]) for key in wanted}


# ---------------------------------------------------------------- the jobs


def cut_commands(setup, path, left, top, side, peers):
    """boxcarve and PEERS (of GDAL, vips, head, tiffcrop) cutting SIDE x SIDE
    at LEFT, TOP."""
    out = os.path.join(setup.scratch, "o.ppm")
    check = lambda: png_bench.ppm_wrong(out, side, side)
    where = [str(left), str(top), str(side), str(side)]
    commands = {"boxcarve": Command([setup.boxcarve, "-format", "ppm", "-left", str(left), "-top",
                                     str(top), "-width", str(side), "-height", str(side), path],
                                    out, (out,), check)}
    if "GDAL" in peers and setup.gdal:
        commands["GDAL"] = Command([setup.gdal, "-q", "-of", "PNM", "-srcwin"] + where
                                   + [path, out], None, (out,), check)
    if "vips" in peers and setup.vips:
        commands["vips"] = Command([setup.vips, "crop", path, out] + where, None, (out,), check,
                                   every_core=True)
    if "head" in peers:
        commands["head -c 100"] = Command(["head", "-c", "100", path], out, (out,),
                                          lambda: size_wrong(out, 100))
    if "tiffcrop" in peers and setup.tiffcrop:
        cropped = os.path.join(setup.scratch, "o.tif")
        # tiffcrop counts pixels from one and takes the corners inclusive; it
        # holds the whole image, so its memory limit is lifted.
        corners = f"{left + 1},{top + 1},{left + side},{top + side}"
        commands["tiffcrop"] = Command([setup.tiffcrop, "-k", "0", "-U", "px", "-z", corners,
                                        "-c", "none", path, cropped], None, (cropped,),
                                       lambda: tiff_wrong(cropped, side, side))
    return commands


def whole_commands(setup, path):
    out = os.path.join(setup.scratch, "o.ppm")
    copy = os.path.join(setup.scratch, "o.tif")
    return {"boxcarve": Command([setup.boxcarve, "-format", "ppm", path], out, (out,),
                               lambda: png_bench.ppm_wrong(out, setup.side, setup.side)),
            "tiffcp -c none": Command([setup.tiffcp, "-c", "none", path, copy], None, (copy,),
                                      lambda: tiff_wrong(copy, setup.side, setup.side)),
            "cat": Command(["cat", path], out, (out,),
                           lambda: size_wrong(out, os.path.getsize(path)))}


# ---------------------------------------------------------------- printing


class Targets:
    """The targets of the jobs, (job, peers' figures, target, boxcarve's
    figure, met or missed), printed below each job's figures and all
    together at the end."""

    def __init__(self):
        self.rows = []
        self.printed = 0

    def add(self, job, peers, target, figure, met):
        word = "-" if met is None else "met" if met else "missed"
        self.rows.append((job, peers or "none installed", target, figure, word))

    @staticmethod
    def peers(figures, figure):
        return "; ".join(f"{label} failed" if f.failed else f"{label} {figure(f)}"
                         for label, f in figures.items() if label != "boxcarve")

    def time_at_most(self, job, figures, limit):
        box = figures["boxcarve"].seconds
        peers = self.peers(figures, lambda f: png_bench.seconds(f.seconds))
        if box is None:
            self.add(job, peers, f"<= {limit:g} s", "boxcarve failed", None)
        else:
            self.add(job, peers, f"<= {limit:g} s", png_bench.seconds(box), box <= limit)

    def time_against(self, job, figures, peer, target, verdict):
        """boxcarve's time held against PEER's: VERDICT(boxcarve's, PEER's)
        gives the figure and whether the target is met."""
        box, other = figures["boxcarve"].seconds, figures.get(peer)
        peers = self.peers(figures, lambda f: png_bench.seconds(f.seconds))
        if other is None:
            self.add(job, peers, target, f"{peer} is not installed", None)
        elif box is None or other.seconds is None:
            self.add(job, peers, target, "boxcarve failed" if box is None else f"{peer} failed",
                     None)
        else:
            self.add(job, peers, target, *verdict(box, other.seconds))

    def at_most_times(self, job, figures, peer, limit):
        def verdict(box, other):
            return f"{png_bench.seconds(box)}, {box / other:.2f}x", box / other <= limit
        self.time_against(job, figures, peer, f"<= {limit:g}x {peer}", verdict)

    def faster_by(self, job, figures, peer, factor):
        def verdict(box, other):
            return f"{png_bench.seconds(box)}, {other / box:.0f}x faster", other / box >= factor
        self.time_against(job, figures, peer, f">= {factor:g}x faster than {peer}", verdict)

    def rss_at_most(self, job, figures, limit_mib):
        box = figures["boxcarve"]
        peers = self.peers(figures, lambda f: png_bench.mib(f.rss_kib))
        target = f"peak RSS <= {limit_mib} MiB"
        if box.failed or box.rss_kib is None:
            self.add(job, peers, target, "boxcarve failed", None)
        else:
            self.add(job, peers, target, png_bench.mib(box.rss_kib),
                     box.rss_kib <= limit_mib * 1024)

    def print(self, title=None):
        """Prints the rows added since the last call, or all of them under
        TITLE."""
        rows = self.rows if title else self.rows[self.printed:]
        self.printed = len(self.rows)
        if title:
            print(f"## {title}\n")
        print("| job | peers | target | boxcarve | |")
        print("| --- | --- | --- | --- | --- |")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print(flush=True)


# ---------------------------------------------------------------- main


def parse():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release",
                    help="build folder with boxcarve and bench/make_image (default %(default)s)")
    ap.add_argument("--scratch", default="/tmp/boxcarve-tiff-bench",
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
    tiffcp = bench.program("tiffcp")
    if tiffcp is None:
        sys.exit("tiff_bench.py: tiffcp writes the images and is not installed "
                 "(apt-get install --no-install-recommends libtiff-tools).")
    os.makedirs(args.scratch, exist_ok=True)
    allowed = os.sched_getaffinity(0)
    core = args.core if args.core is not None else bench.quietest_core()
    os.sched_setaffinity(0, {core})
    png_bench.become_subreaper()
    setup = Setup(boxcarve=bench.program_in(args.build, "boxcarve"),
                  make_image=bench.program_in(args.build, "bench/make_image"), tiffcp=tiffcp,
                  vips=bench.program("vips"), gdal=bench.program("gdal_translate"),
                  tiffcrop=bench.program("tiffcrop"), scratch=os.path.abspath(args.scratch),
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
    peers = [name for name, path in (("vips", setup.vips), ("GDAL", setup.gdal),
                                     ("tiffcrop", setup.tiffcrop)) if path]
    print(f"Peers installed: {', '.join(peers) or 'none'}, with tiffcp, head and cat. "
          f"Warm page cache; median of {setup.runs} rounds"
          + ("; --quick: small images, the figures cannot be held against the targets."
             if setup.quick else "."))
    print(flush=True)


def job(setup, title, path, commands):
    warm(path)
    figures = run_job(setup, commands)
    png_bench.print_job(title, figures)
    return figures


def run(setup):
    describe(setup)
    images = make_images(setup)
    side, targets = setup.side, Targets()
    centre = side // 2 - CUT // 2
    far = side - CUT

    layout, path = images["strips-deflate"]
    for name, left, top in (("centre", centre, centre), ("bottom", centre, far)):
        figures = job(setup, f"100x100 at the {name} (left {left}, top {top}), {layout.name}", path,
                      cut_commands(setup, path, left, top, CUT, ("GDAL", "vips")))
        what = f"100x100 {name}, deflate strips"
        targets.time_at_most(what, figures, 0.05)
        targets.rss_at_most(what, figures, 16)
        targets.print()

    layout, path = images["tiles-deflate"]
    for name, left, top in (("centre", centre, centre), ("bottom right", far, far)):
        figures = job(setup, f"100x100 at the {name} (left {left}, top {top}), {layout.name}", path,
                      cut_commands(setup, path, left, top, CUT, ("GDAL", "vips")))
        targets.time_at_most(f"100x100 {name}, deflate tiles", figures, 0.03)
        targets.print()

    for key in ("strips", "tiles"):
        layout, path = images[key]
        figures = job(setup, f"100x100 at the centre (left {centre}, top {centre}), {layout.name}",
                      path, cut_commands(setup, path, centre, centre, CUT, ("GDAL", "head")))
        targets.at_most_times(f"100x100 centre, uncompressed {key}", figures, "head -c 100", 2.5)
        targets.print()

    half, quarter = side // 2, side // 4
    for key, against in (("tiles-deflate", "vips"), ("strips", None)):
        layout, path = images[key]
        figures = job(setup, f"{half}x{half} at {quarter},{quarter} to PPM, {layout.name}", path,
                      cut_commands(setup, path, quarter, quarter, half, ("vips", "GDAL")))
        what = f"half cut, {'deflate tiles' if key == 'tiles-deflate' else 'uncompressed strips'}"
        if against:
            targets.at_most_times(what, figures, against, 1.0)
        else:
            targets.time_at_most(what, figures, 0.15)
        targets.print()

    layout, path = images["strips"]
    figures = job(setup, f"The whole image to PPM, {layout.name}", path,
                  whole_commands(setup, path))
    targets.at_most_times("whole image, uncompressed strips", figures, "cat", 1.3)
    targets.print()

    layout, path = images["tiles-deflate"]
    figures = job(setup, f"100x100 at the centre (left {centre}, top {centre}), {layout.name}, "
                         f"against tiffcrop", path,
                  cut_commands(setup, path, centre, centre, CUT, ("tiffcrop",)))
    what = "100x100 centre, deflate tiles"
    targets.faster_by(what, figures, "tiffcrop", 100)
    targets.rss_at_most(what, figures, 16)
    targets.print()

    if setup.quick:
        print("--quick: the marks below are for images a quarter the side of the targets'.\n")
    targets.print("All targets")


if __name__ == "__main__":
    main()
